#!/usr/bin/env node
// Socket.IO v4 sink: records auth payloads, counts events per name, checks plcEvent/plcSync payloads.
// Writes a JSON summary to --out every second; SIGUSR1 writes an immediate snapshot to <out>.snap
// (and restarts the distinct-key window); SIGTERM/SIGINT prints the summary line and exits.
"use strict";
const fs = require("fs");
const http = require("http");
const { Server } = require("socket.io");

const argv = process.argv.slice(2);
const opt = { port: 3000, host: "127.0.0.1", out: "" };
for (let i = 0; i < argv.length; i += 2) {
  const k = argv[i].replace(/^--/, "");
  if (!(k in opt) || argv[i + 1] === undefined) {
    console.error("usage: sink.js [--port 3000] [--host 127.0.0.1] [--out summary.json]");
    process.exit(2);
  }
  opt[k] = k === "port" ? Number(argv[i + 1]) : argv[i + 1];
}

const now = () => performance.timeOrigin + performance.now(); // epoch ms, sub-ms resolution
const KEY_RE = /^ns=[1-9]\d*;s=.+$/;
const PROBE_RE = /Tag\.0000[1-4]$/;
const st = {
  startedAt: now(), connections: 0, disconnects: 0, auth: [], events: {},
  plcEvent: { bad: 0, badSample: null, keysAll: new Set(), keysWindow: new Set(), probe: {} },
  plcSync: { firstAt: null, count: 0, bad: 0, tags: null, plcId: null, tagsMatchEventKeys: null },
};

function record(name, payload) {
  const t = now();
  const e = st.events[name] || (st.events[name] = { count: 0, first: t, last: t });
  e.count++; e.last = t;
  if (name === "ioController:plcEvent") {
    const ok = payload && typeof payload === "object" && typeof payload.key === "string" && KEY_RE.test(payload.key) &&
      ["boolean", "number", "string"].includes(typeof payload.value) && Object.keys(payload).length === 2;
    if (!ok) { st.plcEvent.bad++; st.plcEvent.badSample = st.plcEvent.badSample || payload; return; }
    st.plcEvent.keysAll.add(payload.key);
    if (PROBE_RE.test(payload.key)) st.plcEvent.probe[payload.key] = payload.value; // last value of Tag.00001..4
    st.plcEvent.keysWindow.add(payload.key);
  } else if (name === "ioController:plcSync") {
    const s = st.plcSync;
    const ok = payload && Array.isArray(payload.tags) && payload.tags.every((k) => typeof k === "string" && KEY_RE.test(k)) &&
      typeof payload.plcId === "string" && /^urn:.+:\d+\.\d+\.\d+\.\d+$/.test(payload.plcId);
    if (!ok) { s.bad++; return; }
    s.count++; s.tags = payload.tags; s.plcId = payload.plcId;
    if (s.firstAt === null) {
      s.firstAt = t;
      if (opt.out) writeAtomic(opt.out, JSON.stringify(summary()) + "\n"); // let measure.sh see it at once
    }
  }
}

function summary() {
  const t = now();
  const events = {};
  for (const [n, e] of Object.entries(st.events)) {
    const span = (e.last - e.first) / 1000;
    events[n] = { count: e.count, first: e.first, last: e.last, rate: span > 0 ? +(e.count / span).toFixed(1) : null };
  }
  const s = st.plcSync;
  let syncTagsMissingFromEvents = null;
  // A tag key is "<NodeId>/qorvan/<type>/qorvan/<display name>"; events carry the bare NodeId.
  const nodeIdOf = (k) => { const m = /^(.*?)\/qorvan\/[A-Za-z0-9]+\/qorvan\//.exec(k); return m ? m[1] : k; };
  if (s.tags) syncTagsMissingFromEvents = s.tags.filter((k) => !st.plcEvent.keysAll.has(nodeIdOf(k))).length;
  return {
    t, connections: st.connections, disconnects: st.disconnects, auth: st.auth,
    transports: [...io.sockets.sockets.values()].map((s) => s.conn.transport.name), events,
    plcEvent: { bad: st.plcEvent.bad, badSample: st.plcEvent.badSample, distinctKeys: st.plcEvent.keysAll.size,
      distinctKeysWindow: st.plcEvent.keysWindow.size, probe: st.plcEvent.probe },
    plcSync: { firstAt: s.firstAt, count: s.count, bad: s.bad, plcId: s.plcId, tagCount: s.tags ? s.tags.length : null,
      uniqueTagCount: s.tags ? new Set(s.tags).size : null, syncTagsMissingFromEvents },
  };
}

function writeAtomic(file, text) {
  fs.writeFileSync(file + ".tmp", text);
  fs.renameSync(file + ".tmp", file);
}

const httpServer = http.createServer();
const io = new Server(httpServer, { maxHttpBufferSize: 1e8 });
io.on("connection", (socket) => {
  st.connections++;
  st.auth.push({ at: now(), auth: socket.handshake.auth, transport: socket.conn.transport.name });
  if (st.auth.length > 20) st.auth.splice(0, st.auth.length - 20);
  socket.onAny((name, payload) => record(name, payload));
  socket.on("disconnect", () => { st.disconnects++; });
});
httpServer.listen(opt.port, opt.host, () => {
  console.log(`SINK READY http://${opt.host}:${opt.port}`);
});

if (opt.out) {
  setInterval(() => writeAtomic(opt.out, JSON.stringify(summary()) + "\n"), 1000).unref();
  process.on("SIGUSR1", () => {
    writeAtomic(opt.out + ".snap", JSON.stringify(summary()) + "\n");
    st.plcEvent.keysWindow = new Set();
  });
}
const stop = () => {
  const line = JSON.stringify(summary());
  if (opt.out) writeAtomic(opt.out, line + "\n");
  console.log(line);
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
