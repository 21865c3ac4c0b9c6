#!/usr/bin/env node
'use strict';
// Self-test of the hostile OPC UA TCP peer (tests/peers/opcua_hostile.js): every mode sends the
// bytes and makes the connection moves that the client's fault tests expect of it.
//
//   node tests/integration/opcua_peer/hostile_selftest.js

const path = require('path');
const net = require('net');
const {spawn} = require('child_process');

const script = path.resolve(__dirname, '../../peers/opcua_hostile.js');

function hello(url = 'opc.tcp://127.0.0.1:4840/') {
  const u = Buffer.from(url, 'utf8');
  const b = Buffer.alloc(32 + u.length);
  b.write('HELF', 0, 'ascii');
  b.writeUInt32LE(b.length, 4);
  b.writeUInt32LE(0, 8);
  b.writeUInt32LE(65536, 12);
  b.writeUInt32LE(65536, 16);
  b.writeUInt32LE(0, 20);
  b.writeUInt32LE(0, 24);
  b.writeInt32LE(u.length, 28);
  u.copy(b, 32);
  return b;
}

// A stand-in for an OpenSecureChannel request: the peer only looks at the header's size.
function openRequest() {
  const b = Buffer.alloc(132, 0x44);
  b.write('OPNF', 0, 'ascii');
  b.writeUInt32LE(b.length, 4);
  return b;
}

function startPeer(args) {
  const child = spawn(process.execPath, [script, ...args], {stdio: ['pipe', 'pipe', 'inherit']});
  return new Promise((resolve, reject) => {
    let out = '';
    const t = setTimeout(() => reject(new Error(`no LISTENING line from ${args.join(' ')}`)), 10000);
    child.stdout.on('data', (d) => {
      out += d.toString();
      const m = /^LISTENING (\d+)\n/.exec(out);
      if (m) {
        clearTimeout(t);
        resolve({child, port: Number(m[1])});
      }
    });
  });
}

// Connects, sends `messages` (the next one once something came back), and records what arrives
// until the peer ends the connection or `ms` passes.
function converse(port, messages, ms) {
  return new Promise((resolve) => {
    const started = Date.now();
    const result = {data: Buffer.alloc(0), ended: false, error: null, firstDataMs: null, endMs: null};
    const socket = net.connect({port, host: '127.0.0.1'});
    let sent = 0;
    const sendNext = () => {
      if (sent < messages.length) socket.write(messages[sent++]);
    };
    socket.on('connect', sendNext);
    socket.on('data', (d) => {
      if (result.firstDataMs === null) result.firstDataMs = Date.now() - started;
      result.data = Buffer.concat([result.data, d]);
      sendNext();
    });
    const finish = () => {
      clearTimeout(timer);
      socket.destroy();
      resolve(result);
    };
    socket.on('end', () => {
      result.ended = true;
      result.endMs = Date.now() - started;
      finish();
    });
    socket.on('error', (err) => {
      result.error = err.code || err.message;
      finish();
    });
    const timer = setTimeout(finish, ms);
  });
}

const failures = [];
function check(name, ok, detail) {
  if (!ok) {
    failures.push(name);
    process.stdout.write(`FAIL ${name}${detail === undefined ? '' : `: ${detail}`}\n`);
  }
}
const typeOf = (b) => b.subarray(0, 4).toString('latin1');
const sizeOf = (b) => (b.length >= 8 ? b.readUInt32LE(4) : -1);

const cases = [
  {
    args: ['--mode', 'silent'],
    run: (port) => converse(port, [hello()], 400),
    check: (r) => check(
        'silent: nothing, connection kept', r.data.length === 0 && !r.ended && !r.error, JSON.stringify(r))
  },
  {
    args: ['--mode', 'silent', '--max-connection-ms', '300'],
    run: (port) => converse(port, [hello()], 3000),
    check: (r) => check(
        'connections are closed after --max-connection-ms', r.ended || r.error !== null, JSON.stringify(r))
  },
  {
    args: ['--mode', 'slow', '--delay-ms', '400'],
    run: (port) => converse(port, [hello()], 1500),
    check: (r) => check(
        'slow: valid Acknowledge after the delay, then silence',
        typeOf(r.data) === 'ACKF' && r.data.length === 28 && r.firstDataMs >= 350 && !r.ended,
        `${typeOf(r.data)} ${r.data.length} bytes after ${r.firstDataMs} ms`)
  },
  {
    args: ['--mode', 'garbage', '--seed', '7'],
    run: (port) => converse(port, [hello()], 400),
    check: (r) => check(
        'garbage: 64..1024 bytes that do not start with a message type',
        r.data.length >= 64 && r.data.length <= 1024 && !/[A-Za-z]/.test(String.fromCharCode(r.data[0])),
        `${r.data.length} bytes`)
  },
  {
    args: ['--mode', 'truncated'],
    run: (port) => converse(port, [hello()], 2000),
    check: (r) => check(
        'truncated: header announces 28, 12 bytes sent, then close',
        typeOf(r.data) === 'ACKF' && sizeOf(r.data) === 28 && r.data.length === 12 && r.ended,
        JSON.stringify({type: typeOf(r.data), size: sizeOf(r.data), n: r.data.length, ended: r.ended}))
  },
  {
    args: ['--mode', 'oversized'],
    run: (port) => converse(port, [hello()], 400),
    check: (r) => check(
        'oversized: header announces 2 GiB',
        typeOf(r.data) === 'ACKF' && sizeOf(r.data) === 0x80000000 && r.data.length === 72,
        JSON.stringify({type: typeOf(r.data), size: sizeOf(r.data), n: r.data.length}))
  },
  {
    args: ['--mode', 'oversized', '--stage', 'open'],
    run: (port) => converse(port, [hello(), openRequest()], 600),
    check: (r) => check(
        'oversized at stage open: valid Acknowledge, then a 2 GiB OPN header',
        typeOf(r.data) === 'ACKF' && typeOf(r.data.subarray(28)) === 'OPNF' &&
            sizeOf(r.data.subarray(28)) === 0x80000000,
        `${r.data.length} bytes`)
  },
  {
    args: ['--mode', 'drop-mid-chunk'],
    run: (port) => converse(port, [hello()], 2000),
    check: (r) => check(
        'drop-mid-chunk: half an Acknowledge, then close',
        typeOf(r.data) === 'ACKF' && r.data.length === 14 && r.ended, `${r.data.length}`)
  },
  {
    args: ['--mode', 'drop-mid-chunk', '--stage', 'open'],
    run: (port) => converse(port, [hello(), openRequest()], 2000),
    check: (r) => check(
        'drop-mid-chunk at stage open: half an OPN chunk, then close',
        r.data.length === 28 + 1024 && typeOf(r.data.subarray(28)) === 'OPNF' && r.ended, `${r.data.length}`)
  },
  {
    args: ['--mode', 'bad-ack'],
    run: (port) => converse(port, [hello()], 400),
    check: (r) => check(
        'bad-ack: receive buffer 0 and chunk count 0xFFFFFFFF',
        typeOf(r.data) === 'ACKF' && r.data.length === 28 && r.data.readUInt32LE(12) === 0 &&
            r.data.readUInt32LE(24) === 0xffffffff,
        r.data.toString('hex'))
  },
  {
    args: ['--mode', 'err'],
    run: (port) => converse(port, [hello()], 2000),
    check: (r) => check(
        'err: a well-formed Error message, then close',
        typeOf(r.data) === 'ERRF' && sizeOf(r.data) === r.data.length &&
            r.data.readUInt32LE(8) === 0x80830000 && r.ended,
        r.data.toString('hex'))
  },
  {
    args: ['--mode', 'close'],
    run: (port) => converse(port, [hello()], 2000),
    check: (r) => check('close: no bytes, orderly close', r.data.length === 0 && r.ended, JSON.stringify(r))
  },
  {
    args: ['--mode', 'reset'],
    run: (port) => converse(port, [hello()], 2000),
    check: (r) => check('reset: connection reset', r.error === 'ECONNRESET', JSON.stringify(r))
  }
];

async function main() {
  const deadline = setTimeout(() => {
    process.stdout.write('FAIL hostile self-test did not finish within 30 s\n');
    process.exit(1);
  }, 30000);
  const peers = await Promise.all(cases.map((c) => startPeer(c.args)));
  const results = await Promise.all(cases.map((c, i) => c.run(peers[i].port)));
  cases.forEach((c, i) => c.check(results[i]));
  // stdin closing ends every peer.
  const exits = peers.map((p) => new Promise((resolve) => p.child.on('exit', (code) => resolve(code))));
  for (const p of peers) p.child.stdin.end();
  const codes = await Promise.all(exits);
  check('peers exit 0 when stdin closes', codes.every((c) => c === 0), JSON.stringify(codes));
  clearTimeout(deadline);
  if (failures.length) {
    process.stdout.write(`${failures.length} of ${cases.length + 1} checks failed\n`);
    process.exit(1);
  }
  process.stdout.write(`all ${cases.length + 1} checks passed\n`);
}

main().catch((err) => {
  process.stdout.write(`FAIL ${err.stack}\n`);
  process.exit(1);
});
