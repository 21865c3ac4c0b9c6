#!/usr/bin/env node
// A small central server for the demo: accepts the services' Socket.IO connections and shows
// every event it receives in a readable form.
//   node demo/collector.js [--port 3000] [--host 127.0.0.1]
'use strict';

const http = require('http');
const path = require('path');
const { Server } = require(path.join(__dirname, '..', 'tests', 'peers', 'node_modules', 'socket.io'));

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const port = Number(opt('--port', '3000'));
const host = opt('--host', '127.0.0.1');

const time = () => new Date().toISOString().slice(11, 23);
const counts = {};

const server = http.createServer();
const io = new Server(server);
io.on('connection', (socket) => {
  console.log(`${time()}  connected      ${JSON.stringify(socket.handshake.auth)} (sid ${socket.id})`);
  socket.onAny((name, payload) => {
    counts[name] = (counts[name] || 0) + 1;
    if (name === 'ioController:plcSync') {
      const tags = payload.tags || payload.variables || [];
      console.log(`${time()}  plcSync        ${payload.plcId || ''}  ${Array.isArray(tags) ? tags.length + ' tags' : ''}`);
      if (Array.isArray(tags)) for (const t of tags.slice(0, 8)) console.log(`                 - ${t}`);
    } else if (name === 'ioController:plcEvent') {
      console.log(`${time()}  plcEvent       ${JSON.stringify(payload)}`);
    } else if (name === 'ioController:metrics') {
      const d = (payload && payload.data) || {};
      const cpu = d.cpu ? JSON.stringify(d.cpu).slice(0, 80) : '';
      console.log(`${time()}  metrics        ${d.timestamp || ''} cpu ${cpu}`);
    } else {
      console.log(`${time()}  ${name}  ${JSON.stringify(payload).slice(0, 200)}`);
    }
  });
  socket.on('disconnect', (reason) => console.log(`${time()}  disconnected   ${socket.id} (${reason})`));
});
server.listen(port, host, () => console.log(`collector listening on http://${host}:${port}`));
const stop = () => {
  console.log(`collector: events received ${JSON.stringify(counts)}`);
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
