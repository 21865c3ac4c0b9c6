#!/usr/bin/env node
// Socket.IO v4 server for the PLC bridge tests that keeps the events as they came on the wire.
//
// Usage: node raw_sio_peer.js --record FILE [--port N]
//   Prints "LISTENING <port>" once it accepts connections (127.0.0.1 only).
//   Appends one JSON line per connection and per received message, written synchronously:
//     {"type":"connect","auth":{...}}
//     {"type":"event","name":NAME,"text":PAYLOAD_TEXT}   PAYLOAD_TEXT: the event's one argument
//                                                         exactly as the client wrote it
//     {"type":"disconnect","reason":TEXT}
//   Numbers are kept as text, so 18446744073709551615 and 2.0 can be checked digit for digit.
// SIGUSR2 makes it stop reading its connections (prints "PAUSED"). SIGTERM/SIGINT end it at once.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { Server } = require(path.join(__dirname, '..', '..', 'peers', 'node_modules', 'socket.io'));

let port = 0;
let recordFile = null;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--port') port = Number(process.argv[++i]);
  else if (process.argv[i] === '--record') recordFile = process.argv[++i];
  else throw new Error(`unknown option ${process.argv[i]}`);
}
if (!recordFile) throw new Error('--record FILE is required');
const fd = fs.openSync(recordFile, 'a');
const record = (obj) => fs.writeSync(fd, JSON.stringify(obj) + '\n');

const httpServer = http.createServer();
const io = new Server(httpServer, { transports: ['websocket', 'polling'], maxHttpBufferSize: 64e6 });

// An EVENT packet in text: "2" [namespace ","] [ack id] JSON array. The array's first element is
// the event name; the rest of the text after `["name",` up to the final "]" is the payload.
function splitEvent(text) {
  if (!text.startsWith('2')) return null;
  const start = text.indexOf('[');
  if (start < 0) return null;
  const body = text.slice(start);
  const m = /^\["((?:[^"\\]|\\.)*)",/.exec(body);
  if (!m || !body.endsWith(']')) return null;
  return { name: JSON.parse(`"${m[1]}"`), text: body.slice(m[0].length, -1) };
}

const engineSockets = new Set();
io.engine.on('connection', (raw) => {
  engineSockets.add(raw);
  raw.on('close', () => engineSockets.delete(raw));
  raw.on('message', (data) => {
    if (typeof data !== 'string') return;
    const ev = splitEvent(data);
    if (ev) record({ type: 'event', name: ev.name, text: ev.text });
  });
});
io.on('connection', (socket) => {
  record({ type: 'connect', auth: socket.handshake.auth });
  socket.on('disconnect', (reason) => record({ type: 'disconnect', reason }));
});

// SIGUSR2: stop reading every connection (a server that takes no more data). A client that
// closes its link then waits out its whole close time-out.
process.on('SIGUSR2', () => {
  for (const raw of engineSockets) {
    const ws = raw.transport && raw.transport.socket;
    if (ws && ws._socket) ws._socket.pause();
  }
  process.stdout.write('PAUSED\n');
});
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
httpServer.listen(port, '127.0.0.1', () => process.stdout.write(`LISTENING ${httpServer.address().port}\n`));
