// Shared parts of the recording Socket.IO v4 test peers: the server, the record file of JSON
// lines, and the split of an EVENT packet into its name and its argument exactly as written.
'use strict';

const fs = require('fs');
const http = require('http');
const { Server } = require('socket.io');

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

// Appends one JSON line per call, written synchronously so that the lines survive a SIGKILL;
// with `stamped`, each line starts with "t", the arrival time in milliseconds since the epoch.
function openRecord(file, { stamped = false } = {}) {
  const fd = fs.openSync(file, 'a');
  return (obj) => fs.writeSync(fd, JSON.stringify(stamped ? { t: Date.now(), ...obj } : obj) + '\n');
}

function createServer() {
  const httpServer = http.createServer();
  const io = new Server(httpServer, { transports: ['websocket', 'polling'], maxHttpBufferSize: 64e6 });
  return { httpServer, io };
}

// Listens on 127.0.0.1 and prints "LISTENING <port>"; SIGTERM and SIGINT end the peer at once.
function listen(httpServer, port) {
  process.on('SIGTERM', () => process.exit(0));
  process.on('SIGINT', () => process.exit(0));
  httpServer.listen(port, '127.0.0.1', () => process.stdout.write(`LISTENING ${httpServer.address().port}\n`));
}

module.exports = { splitEvent, openRecord, createServer, listen };
