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

const path = require('path');
const { splitEvent, openRecord, createServer, listen } = require(path.join(__dirname, '..', '..', 'peers', 'sio_recording.js'));

let port = 0;
let recordFile = null;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--port') port = Number(process.argv[++i]);
  else if (process.argv[i] === '--record') recordFile = process.argv[++i];
  else throw new Error(`unknown option ${process.argv[i]}`);
}
if (!recordFile) throw new Error('--record FILE is required');
const record = openRecord(recordFile);

const { httpServer, io } = createServer();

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
listen(httpServer, port);
