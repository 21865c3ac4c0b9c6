#!/usr/bin/env node
// Socket.IO v4 test server for the integration tests and benchmarks.
//
// Usage: node sio_server.js [options]
//   --port N              TCP port; 0 (default) picks a free one
//   --host ADDR           listening address (default 127.0.0.1)
//   --tls-key FILE        with --tls-cert: serve HTTPS/WSS with this key and certificate
//   --tls-cert FILE
//   --path P              Engine.IO path (default /socket.io)
//   --record FILE         append one JSON line per connection, event and disconnect:
//                           {"type":"connect","id":SID,"auth":{...},"query":{...}}
//                           {"type":"event","id":SID,"name":NAME,"args":[...]}
//                           {"type":"disconnect","id":SID,"reason":TEXT}
//                         lines are written synchronously, so they survive a SIGKILL
//   --refuse MESSAGE      refuse every connection with a CONNECT_ERROR carrying MESSAGE
//   --kick-after-ms N     disconnect each client (server side) N ms after it connected
//   --ping-interval MS    Engine.IO pingInterval (default 25000)
//   --ping-timeout MS     Engine.IO pingTimeout (default 20000)
//   --max-payload BYTES   Engine.IO maxHttpBufferSize (default 1e6); also announced as maxPayload.
//                         A larger message makes the server drop that connection
//   --sid TEXT            the Socket.IO session id given to every client (default: a random one)
//   --quiet               no line per connection on stdout
//
// Stdout lines (for the test to wait on):
//   LISTENING <port>                 once the server accepts connections
//   CONNECTED <sid>                  per connection (unless --quiet)
//   EVENTS <n>                       answer to an event named "peer:report": the number of
//                                    other events received so far (all connections)
// Signals: SIGUSR2 disconnects every client server-side (the clients see a server
// disconnect); SIGTERM/SIGINT exit at once.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { Server } = require(path.join(__dirname, 'node_modules', 'socket.io'));

function parseArgs(argv) {
  const o = {
    port: 0, host: '127.0.0.1', tlsKey: null, tlsCert: null, path: '/socket.io', record: null,
    refuse: null, kickAfterMs: 0, pingInterval: 25000, pingTimeout: 20000, maxPayload: 1e6,
    sid: null, quiet: false,
  };
  for (let i = 2; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`option ${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--port': o.port = Number(next()); break;
      case '--host': o.host = next(); break;
      case '--tls-key': o.tlsKey = next(); break;
      case '--tls-cert': o.tlsCert = next(); break;
      case '--path': o.path = next(); break;
      case '--record': o.record = next(); break;
      case '--refuse': o.refuse = next(); break;
      case '--kick-after-ms': o.kickAfterMs = Number(next()); break;
      case '--ping-interval': o.pingInterval = Number(next()); break;
      case '--ping-timeout': o.pingTimeout = Number(next()); break;
      case '--max-payload': o.maxPayload = Number(next()); break;
      case '--sid': o.sid = next(); break;
      case '--quiet': o.quiet = true; break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  return o;
}

const opts = parseArgs(process.argv);
let recordFd = null;
if (opts.record) recordFd = fs.openSync(opts.record, 'a');
function record(obj) {
  if (recordFd !== null) fs.writeSync(recordFd, JSON.stringify(obj) + '\n');
}

const httpServer = opts.tlsKey
  ? https.createServer({ key: fs.readFileSync(opts.tlsKey), cert: fs.readFileSync(opts.tlsCert) })
  : http.createServer();

const io = new Server(httpServer, {
  path: opts.path,
  pingInterval: opts.pingInterval,
  pingTimeout: opts.pingTimeout,
  maxHttpBufferSize: opts.maxPayload,
  transports: ['websocket', 'polling'],
});

if (opts.sid !== null) {
  // Middlewares run before the CONNECT answer, which carries socket.id.
  io.use((socket, next) => {
    socket.id = opts.sid;
    next();
  });
}
if (opts.refuse !== null) {
  io.use((socket, next) => next(new Error(opts.refuse)));
}

let eventCount = 0;
io.on('connection', (socket) => {
  record({ type: 'connect', id: socket.id, auth: socket.handshake.auth, query: socket.handshake.query });
  if (!opts.quiet) process.stdout.write(`CONNECTED ${socket.id}\n`);
  socket.onAny((name, ...args) => {
    if (name === 'peer:report') {
      process.stdout.write(`EVENTS ${eventCount}\n`);
      return;
    }
    eventCount++;
    record({ type: 'event', id: socket.id, name, args });
  });
  socket.on('disconnect', (reason) => record({ type: 'disconnect', id: socket.id, reason }));
  if (opts.kickAfterMs > 0) setTimeout(() => socket.disconnect(true), opts.kickAfterMs);
});

process.on('SIGUSR2', () => io.disconnectSockets(true));
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));

httpServer.listen(opts.port, opts.host, () => {
  process.stdout.write(`LISTENING ${httpServer.address().port}\n`);
});
