'use strict';
// Shared pieces of the OPC UA peer self-tests: starting tests/peers/opcua_server.js as a child
// with a line channel, a node-opcua client with a cached certificate, Browse with
// continuation points, and a small check list that reports every failed check.

const path = require('path');
const os = require('os');
const {spawn} = require('child_process');
const readline = require('readline');

const root = path.resolve(__dirname, '../../..');
const peers = path.join(root, 'tests/peers');
const fixtures = path.join(root, 'tests/fixtures/opcua');

// Library log lines go to stderr so the test's own lines stay readable.
console.log = console.error;
console.warn = console.error;
const opcua = require(require.resolve('node-opcua', {paths: [peers]}));
const {OPCUAClient, OPCUACertificateManager, BrowseDirection} = opcua;

class Checks {
  constructor(name, timeoutMs) {
    this.name = name;
    this.failures = [];
    this.count = 0;
    this.deadline = setTimeout(() => {
      process.stdout.write(`FAIL ${name} did not finish within ${timeoutMs / 1000} s\n`);
      process.exit(1);
    }, timeoutMs);
  }
  check(what, ok, detail) {
    this.count++;
    if (!ok) {
      const line = `${what}${detail === undefined ? '' : `: ${detail}`}`;
      this.failures.push(line);
      process.stdout.write(`FAIL ${line}\n`);
    }
  }
  eq(what, actual, expected) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    this.check(what, a === e, `got ${a}, want ${e}`);
  }
  // Runs `body` and ends the process: status 0 when every check passed.
  run(body) {
    body()
        .catch(
            (err) => this.check('no unexpected failure', false, err && err.stack ? err.stack : String(err)))
        .finally(() => {
          clearTimeout(this.deadline);
          if (this.failures.length) {
            process.stdout.write(`${this.name}: ${this.failures.length} of ${this.count} checks failed\n`);
            process.exit(1);
          }
          process.stdout.write(`${this.name}: all ${this.count} checks passed\n`);
          process.exit(0);
        });
  }
}

// One opcua_server.js child; stdout lines are read one at a time.
class ServerPeer {
  constructor(args) {
    this.child = spawn(
        process.execPath, [path.join(peers, 'opcua_server.js'), ...args], {stdio: ['pipe', 'pipe', 'pipe']});
    this.stderr = '';
    this.child.stderr.on('data', (d) => {
      this.stderr = (this.stderr + d.toString()).slice(-4000);
    });
    this.lines = [];
    this.waiters = [];
    readline.createInterface({input: this.child.stdout}).on('line', (l) => {
      const w = this.waiters.shift();
      if (w)
        w(l);
      else
        this.lines.push(l);
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({code, signal})));
  }
  nextLine(ms) {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const t = setTimeout(
          () => reject(new Error(`no line from the server in ${ms} ms; stderr: ${this.stderr}`)), ms);
      this.waiters.push((l) => {
        clearTimeout(t);
        resolve(l);
      });
    });
  }
  // Waits for "LISTENING <port>" and returns the port. Start-up is slow on a busy machine.
  async listening() {
    const line = await this.nextLine(120000);
    const m = /^LISTENING (\d+)$/.exec(line);
    if (!m) throw new Error(`first line is not LISTENING <port>: ${line}`);
    this.port = Number(m[1]);
    return this.port;
  }
  command(text) {
    this.child.stdin.write(text + '\n');
    return this.nextLine(10000);
  }
  stop() {
    this.child.stdin.end();
    return this.exited;
  }
}

function pkiRoot() {
  return process.env.EDGE_OPCUA_PKI || path.join(os.tmpdir(), 'edge-opcua-pki');
}

async function connectClient(port) {
  const client = OPCUAClient.create({
    endpointMustExist: false,
    clientCertificateManager: new OPCUACertificateManager({
      // one folder per script: two self-tests may create their first certificate at the same time
      rootFolder: path.join(pkiRoot(), `client-${path.basename(process.argv[1], '.js')}`),
      automaticallyAcceptUnknownCertificate: true
    }),
    connectionStrategy: {maxRetry: 0},
    requestedSessionTimeout: 60000
  });
  await client.connect(`opc.tcp://127.0.0.1:${port}`);
  return client;
}

// The complete list of hierarchical children, following continuation points.
async function browseAll(session, nodeId) {
  const first = await session.browse({
    nodeId,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: 'HierarchicalReferences',
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63
  });
  let refs = first.references || [];
  let cp = first.continuationPoint;
  let pages = 1;
  while (cp && cp.length) {
    const next = await session.browseNext(cp, false);
    refs = refs.concat(next.references || []);
    cp = next.continuationPoint;
    pages++;
  }
  return {status: first.statusCode, refs, pages, firstPage: (first.references || []).length};
}

module.exports = {
  opcua,
  root,
  peers,
  fixtures,
  Checks,
  ServerPeer,
  pkiRoot,
  connectClient,
  browseAll
};
