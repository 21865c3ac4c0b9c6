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

const path = require('path');
const { splitEvent, openRecord, createServer, listen } = require(path.join(__dirname, '..', '..', 'peers', 'sio_recording.js'));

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
const record = openRecord(opts.record, { stamped: true });

const { httpServer, io } = createServer();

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

listen(httpServer, opts.port);
