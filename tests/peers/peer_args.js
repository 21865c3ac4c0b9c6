'use strict';
// Command-line reading shared by the test peers. A fault in the arguments ends the peer with
// exit status 2 and one line on stderr that names the peer.

const fs = require('fs');

// The peer's `fail(message)`.
function failer(peer) {
  return (message) => {
    process.stderr.write(`${peer}: ${message}\n`);
    process.exit(2);
  };
}

// Calls handle(option, next) for each argument after the script's name; next() takes the
// option's value, and fails when there is none.
function eachOption(argv, fail, handle) {
  for (let i = 2; i < argv.length; i++) {
    const a = argv[i];
    handle(a, () => {
      if (i + 1 >= argv.length) fail(`${a} needs a value`);
      return argv[++i];
    });
  }
}

// The option's value as a whole number.
function wholeNumber(fail, name, text) {
  if (!/^\d+$/.test(text || '')) fail(`${name} needs a whole number, got '${text}'`);
  return Number(text);
}

// Prints the comment at the head of the peer's file (its usage) and exits.
function printUsage(file, out = process.stdout) {
  out.write(fs.readFileSync(file, 'utf8').split('*/')[0] + '*/\n');
  process.exit(0);
}

module.exports = {failer, eachOption, wholeNumber, printUsage};
