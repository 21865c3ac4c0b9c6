#!/usr/bin/env node
// Socket.IO v4 server for the integrity tests: records every event exactly as the client wrote
// it, and says on request how much it has recorded, so that a test waits without reading the
// record while it grows.
//
// Usage: node integrity_sio_peer.js --record FILE [--port N]
//   Prints "LISTENING <port>" once it accepts connections (127.0.0.1 only).
//   Appends one JSON line per record, written synchronously; "t" is the arrival time in
//   milliseconds since the epoch:
//     {"type":"connect","t":T,"auth":{...}}
//     {"type":"event","t":T,"name":NAME,"text":TEXT}  TEXT: the event's one argument exactly as
//                                                     the client wrote it
//     {"type":"disconnect","t":T,"reason":TEXT}
//   Commands on stdin, one answer line each:
//     count [NAME]  ->  OK count <events (of that name)> <connections> <disconnections>
// SIGTERM/SIGINT or the end of stdin end it at once.
'use strict';

const path = require('path');
const readline = require('readline');
const { splitEvent, openRecord, createServer, listen } = require(path.join(__dirname, '..', '..', 'peers', 'sio_recording.js'));

const opts = { port: 0, record: null };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (i + 1 >= process.argv.length) throw new Error(`option ${a} needs a value`);
  if (a === '--port') opts.port = Number(process.argv[++i]);
  else if (a === '--record') opts.record = process.argv[++i];
  else throw new Error(`unknown option ${a}`);
}
if (!opts.record) throw new Error('--record FILE is required');
const record = openRecord(opts.record, { stamped: true });

const { httpServer, io } = createServer();
const events = new Map();  // name -> events recorded
let connections = 0;
let disconnections = 0;
io.engine.on('connection', (raw) => {
  raw.on('message', (data) => {
    if (typeof data !== 'string') return;
    const ev = splitEvent(data);
    if (!ev) return;
    events.set(ev.name, (events.get(ev.name) || 0) + 1);
    record({ type: 'event', name: ev.name, text: ev.text });
  });
});
io.on('connection', (socket) => {
  connections++;
  record({ type: 'connect', auth: socket.handshake.auth });
  socket.on('disconnect', (reason) => {
    disconnections++;
    record({ type: 'disconnect', reason });
  });
});

readline.createInterface({ input: process.stdin })
  .on('line', (line) => {
    const [verb, name] = line.trim().split(/\s+/);
    if (verb !== 'count') return process.stdout.write(`ERR unknown command '${line.trim()}'\n`);
    let n = 0;
    for (const [k, v] of events) if (name === undefined || k === name) n += v;
    process.stdout.write(`OK count ${n} ${connections} ${disconnections}\n`);
  })
  .on('close', () => process.exit(0));
listen(httpServer, opts.port);
