#!/usr/bin/env node
// Socket.IO v4 server for the fault tests: records what arrives, with the time it arrived, and
// can refuse or kick its clients.
//
// Usage: node fault_sio_peer.js --record FILE [--port N] [--refuse MESSAGE] [--kick-after-ms N]
//   Prints "LISTENING <port>" once it accepts connections (127.0.0.1 only).
//   Appends one JSON line per record, written synchronously (they survive a SIGKILL); "t" is the
//   arrival time in milliseconds since the epoch:
//     {"type":"attempt","t":T}                        an Engine.IO connection (every connection
//                                                     attempt that got that far, refused or not)
//     {"type":"connect","t":T,"auth":{...}}           a Socket.IO connection accepted
//     {"type":"refused","t":T,"auth":{...}}           one refused (--refuse)
//     {"type":"event","t":T,"name":NAME,"text":TEXT}  TEXT: the event's one argument exactly as
//                                                     the client wrote it (numbers kept exact)
//     {"type":"disconnect","t":T,"reason":TEXT}
//   --refuse MESSAGE     every Socket.IO connection is refused with a CONNECT_ERROR carrying it
//   --kick-after-ms N    every accepted client is disconnected (server side) N ms after connecting
// SIGTERM/SIGINT end it at once.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { Server } = require(path.join(__dirname, '..', '..', 'peers', 'node_modules', 'socket.io'));

const opts = { port: 0, record: null, refuse: null, kickAfterMs: 0 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => {
    if (i + 1 >= process.argv.length) throw new Error(`option ${a} needs a value`);
    return process.argv[++i];
  };
  if (a === '--port') opts.port = Number(next());
  else if (a === '--record') opts.record = next();
  else if (a === '--refuse') opts.refuse = next();
  else if (a === '--kick-after-ms') opts.kickAfterMs = Number(next());
  else throw new Error(`unknown option ${a}`);
}
if (!opts.record) throw new Error('--record FILE is required');
const fd = fs.openSync(opts.record, 'a');
const record = (obj) => fs.writeSync(fd, JSON.stringify({ t: Date.now(), ...obj }) + '\n');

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

// Events count only while the Socket.IO connection is accepted and not yet ended (after a kick
// or a refusal the server's application never sees them).
io.engine.on('connection', (raw) => {
  record({ type: 'attempt' });
  raw.on('message', (data) => {
    if (typeof data !== 'string' || !raw.live) return;
    const ev = splitEvent(data);
    if (ev) record({ type: 'event', name: ev.name, text: ev.text });
  });
});
if (opts.refuse !== null) {
  io.use((socket, next) => {
    record({ type: 'refused', auth: socket.handshake.auth });
    next(new Error(opts.refuse));
  });
}
io.on('connection', (socket) => {
  record({ type: 'connect', auth: socket.handshake.auth });
  socket.conn.live = true;
  socket.on('disconnect', (reason) => {
    socket.conn.live = false;
    record({ type: 'disconnect', reason });
  });
  if (opts.kickAfterMs > 0) setTimeout(() => socket.disconnect(true), opts.kickAfterMs);
});

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
httpServer.listen(opts.port, '127.0.0.1', () => process.stdout.write(`LISTENING ${httpServer.address().port}\n`));
