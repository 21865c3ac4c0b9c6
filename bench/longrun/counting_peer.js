#!/usr/bin/env node
// Socket.IO v4 server for long runs: instead of recording every event it checks the counters.
//
// Usage: node counting_peer.js --port N --state FILE [--host ADDR]
//
// Every `ioController:plcEvent` whose value is an integer is taken as the next reading of a
// counter named by its key (the PLC test servers step such tags by one per change). Per key the
// peer remembers the last value and counts:
//   next      value == last + 1                 (nothing lost, nothing repeated)
//   repeats   value <= last                     (sent twice, or out of order)
//   gaps      value >  last + 1; `missing` adds the values skipped
// A gap or repeat on the first value of a key that this process sees after a restart (the last
// value came from the state file) is counted apart as `*_at_restart`: those events were in
// flight when the previous process stopped.
//
// The state (last value per key and all counters) is written to FILE on SIGTERM/SIGINT and on
// SIGUSR1, and read back at start, so a stopped and restarted peer goes on counting.
// Stdout: "LISTENING <port>" once it accepts connections; "CONNECTED <ms>" per connection, ms
// counted from the LISTENING line; one summary line per SIGUSR1:
//   STATS {...counters...}
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { Server } = require(path.join(__dirname, '..', '..', 'tests', 'peers', 'node_modules', 'socket.io'));

const opts = { port: 0, host: '127.0.0.1', state: null };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--port') opts.port = Number(process.argv[++i]);
  else if (a === '--host') opts.host = process.argv[++i];
  else if (a === '--state') opts.state = process.argv[++i];
  else throw new Error(`unknown option ${a}`);
}
if (!opts.state) throw new Error('--state FILE is required');

const fresh = {
  starts: 0, connects: 0, disconnects: 0, events: 0, plc_events: 0, syncs: 0, other_events: 0,
  counter_events: 0, next: 0, repeats: 0, gaps: 0, missing: 0, repeats_at_restart: 0,
  gaps_at_restart: 0, missing_at_restart: 0, keys: 0,
};
let state = { counters: { ...fresh }, last: {} };
try {
  state = JSON.parse(fs.readFileSync(opts.state, 'utf8'));
} catch (_) {
  /* first start */
}
const c = state.counters;
c.starts++;
const last = new Map(Object.entries(state.last));
const fromBefore = new Set(last.keys());  // keys whose last value came from the previous process

function save() {
  c.keys = last.size;
  const text = JSON.stringify({ counters: c, last: Object.fromEntries(last) });
  fs.writeFileSync(opts.state + '.tmp', text);
  fs.renameSync(opts.state + '.tmp', opts.state);
}

function onPlcEvent(payload) {
  const { key, value } = payload;
  if (typeof key !== 'string' || !Number.isInteger(value)) return;
  c.counter_events++;
  const atRestart = fromBefore.delete(key);
  if (!last.has(key)) {
    last.set(key, value);
    return;
  }
  const prev = last.get(key);
  if (value === prev + 1) {
    c.next++;
  } else if (value <= prev) {
    c.repeats++;
    if (atRestart) c.repeats_at_restart++;
  } else {
    c.gaps++;
    c.missing += value - prev - 1;
    if (atRestart) {
      c.gaps_at_restart++;
      c.missing_at_restart += value - prev - 1;
    }
  }
  last.set(key, Math.max(prev, value));
}

const httpServer = http.createServer();
const io = new Server(httpServer, { transports: ['websocket', 'polling'], maxHttpBufferSize: 64e6 });
let listeningAt = Date.now();
io.on('connection', (socket) => {
  c.connects++;
  process.stdout.write(`CONNECTED ${Date.now() - listeningAt}\n`);
  socket.onAny((name, payload) => {
    c.events++;
    if (name === 'ioController:plcEvent') {
      c.plc_events++;
      if (payload && typeof payload === 'object') onPlcEvent(payload);
    } else if (name === 'ioController:plcSync') {
      c.syncs++;
    } else {
      c.other_events++;
    }
  });
  socket.on('disconnect', () => c.disconnects++);
});

const stop = () => {
  save();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.on('SIGUSR1', () => {
  save();
  process.stdout.write(`STATS ${JSON.stringify(c)}\n`);
});
httpServer.listen(opts.port, opts.host, () => {
  listeningAt = Date.now();
  process.stdout.write(`LISTENING ${httpServer.address().port}\n`);
});
