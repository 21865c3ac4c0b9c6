#!/usr/bin/env node
'use strict';
/*
 * Recording TCP relay for wire checks: every connection accepted is relayed to --target byte for
 * byte, both ways, and every byte is also appended to a file per direction, so a test can look
 * for a text in what went over the wire (a value that must not show in an encrypted session and
 * must show in an unsecured one).
 *
 *   node tests/peers/tcp_recorder.js --listen-port 0 --target 127.0.0.1:4840 --out /tmp/wire
 *   -> LISTENING 40125
 *
 * Options:
 *   --listen-port N    TCP port to accept on, 0 picks a free one (default 0)
 *   --host IP          bind address (default 127.0.0.1)
 *   --target HOST:PORT where each connection is relayed to (required)
 *   --out FILE         the bytes go to FILE.c2s (client to server) and FILE.s2c (server to
 *                      client); both are created empty at start (required)
 *   --max-bytes N      record at most N bytes per direction (default 268435456); relaying goes on
 *   --no-stdin         do not read commands from stdin (and do not stop when it closes)
 *
 * The files hold the streams of all connections one after the other, each read appended whole
 * as it arrives and written before it is passed on: a connection's bytes stay contiguous unless
 * two connections carry data at the same time. A connection whose target cannot be reached is
 * closed; when one side closes or fails, the other is closed too.
 *
 * Commands on stdin, one per line, each answered with exactly one line on stdout:
 *   stats     -> OK stats <connections accepted> <open> <c2s bytes> <s2c bytes>  (bytes recorded)
 *   shutdown  -> OK shutdown, then the process ends with status 0
 * Ends with status 0 on SIGTERM, SIGINT or when stdin closes; 2 on a command-line error.
 */

const fs = require('fs');
const net = require('net');
const readline = require('readline');

const MAX_CONNECTIONS = 64;

const {failer, eachOption, wholeNumber, printUsage} = require('./peer_args');

const fail = failer('tcp_recorder');

function parseArgs(argv) {
  const o =
      {listenPort: 0, host: '127.0.0.1', target: null, out: null, maxBytes: 256 * 1024 * 1024, stdin: true};
  const int = (name, text) => wholeNumber(fail, name, text);
  eachOption(argv, fail, (a, next) => {
    switch (a) {
      case '--listen-port':
        o.listenPort = int(a, next());
        if (o.listenPort > 65535) fail('--listen-port out of range');
        break;
      case '--host':
        o.host = next();
        break;
      case '--target': {
        const m = /^(.+):(\d{1,5})$/.exec(next());
        if (!m || Number(m[2]) > 65535) fail('--target wants HOST:PORT');
        o.target = {host: m[1].replace(/^\[(.*)\]$/, '$1'), port: Number(m[2])};
        break;
      }
      case '--out':
        o.out = next();
        break;
      case '--max-bytes':
        o.maxBytes = int(a, next());
        break;
      case '--no-stdin':
        o.stdin = false;
        break;
      case '-h':
      case '--help':
        printUsage(__filename);
        break;
      default:
        fail(`unknown argument '${a}'`);
    }
  });
  if (!o.target) fail('--target HOST:PORT is required');
  if (!o.out) fail('--out FILE is required');
  return o;
}

const options = parseArgs(process.argv);

// One append-only file per direction; written synchronously, so that once a byte has been
// passed on it is also in the file.
class Recording {
  constructor(file, limit) {
    this.fd = fs.openSync(file, 'w');
    this.bytes = 0;
    this.limit = limit;
  }
  append(chunk) {
    const room = Math.max(0, this.limit - this.bytes);
    const part = chunk.length <= room ? chunk : chunk.subarray(0, room);
    if (part.length > 0) fs.writeSync(this.fd, part);
    this.bytes += part.length;
  }
}

const c2s = new Recording(`${options.out}.c2s`, options.maxBytes);
const s2c = new Recording(`${options.out}.s2c`, options.maxBytes);
let accepted = 0;
const open = new Set();

// Passes `from`'s bytes to `to` through `recording`, holding `from` back while `to` is full.
function relay(from, to, recording) {
  from.on('data', (chunk) => {
    recording.append(chunk);
    if (!to.write(chunk)) {
      from.pause();
      to.once('drain', () => from.resume());
    }
  });
  from.on('end', () => to.end());
}

const server = net.createServer({allowHalfOpen: true}, (client) => {
  if (open.size >= MAX_CONNECTIONS) {
    client.destroy();
    return;
  }
  accepted += 1;
  const id = accepted;
  const upstream = net.connect({host: options.target.host, port: options.target.port, allowHalfOpen: true});
  const pair = {client, upstream};
  open.add(pair);
  client.pause();
  let closed = 0;
  const done = () => {
    if (++closed < 2) return;
    open.delete(pair);
  };
  const abort = (side) => (err) => {
    process.stderr.write(`tcp_recorder: connection ${id}: ${side} ${err.code || err.message}\n`);
    client.destroy();
    upstream.destroy();
  };
  client.on('error', abort('client'));
  upstream.on('error', abort('target'));
  client.on('close', () => {
    upstream.destroy();
    done();
  });
  upstream.on('close', () => {
    client.destroy();
    done();
  });
  upstream.on('connect', () => {
    relay(client, upstream, c2s);
    relay(upstream, client, s2c);
    client.resume();
  });
});
server.on('error', (err) => {
  process.stderr.write(`tcp_recorder: ${err.message}\n`);
  process.exit(1);
});

const stop = () => {
  for (const {client, upstream} of open) {
    client.destroy();
    upstream.destroy();
  }
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

server.listen(options.listenPort, options.host, () => {
  const answer = (line) => process.stdout.write(line + '\n');
  if (options.stdin) {
    const rl = readline.createInterface({input: process.stdin});
    rl.on('line', (line) => {
      const verb = line.trim();
      if (verb === '') return;
      if (verb === 'stats') return answer(`OK stats ${accepted} ${open.size} ${c2s.bytes} ${s2c.bytes}`);
      if (verb === 'shutdown') {
        answer('OK shutdown');
        return stop();
      }
      answer(`ERR unknown command '${verb}'`);
    });
    rl.on('close', stop);
  }
  answer(`LISTENING ${server.address().port}`);
});
