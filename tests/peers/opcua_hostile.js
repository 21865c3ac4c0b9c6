#!/usr/bin/env node
'use strict';
/*
 * Hostile OPC UA TCP peer for fault tests: a plain TCP server (no OPC UA stack) that misbehaves
 * in one chosen way. It prints exactly one line "LISTENING <port>" on stdout once it accepts.
 *
 *   node tests/peers/opcua_hostile.js --mode garbage --port 0
 *
 * Options:
 *   --mode M           silent | slow | garbage | truncated | oversized | drop-mid-chunk | bad-ack |
 *                      err | close | reset | cut-chunked | unknown-id | endless-chunks |
 *                      keepalive-storm | stray-publish-storm | huge-create-session | status-flood |
 *                      event-flood | status-trickle | long-node-id   (required)
 *   --port N           TCP port, 0 picks a free one (default 0)
 *   --host IP          bind address (default: all addresses)
 *   --stage S          hello (default): the fault answers the client's Hello;
 *                      open: the client gets a valid Acknowledge, the fault answers its
 *                      OpenSecureChannel request instead (silent, slow, bad-ack ignore it)
 *   --delay-ms N       slow: wait before the Acknowledge (default 15000)
 *   --seed N           garbage: seed of the byte generator (default 1)
 *   --max-connection-ms N  every connection is closed after this long (default 60000, at most 60000)
 *   --upstream H:P     the relay modes: the real OPC UA server that the connections are relayed to
 *   --nonce-bytes N    huge-create-session: the size of the forged server nonce (default 15 MiB)
 *   --chunk-bytes N    huge-create-session: the size of the forged answer's chunks (default the client's
 *                      receive buffer size, at most 64 KiB; at least 8192)
 *   --count N          status-flood, event-flood, long-node-id: notifications per forged message
 *                      (default 1000000)
 *   --node-id-bytes N  long-node-id: the length of the forged variable's string identifier (default 1 MiB)
 *   --no-stdin         do not stop when stdin closes
 *
 * Modes:
 *   silent          accepts the connection, reads and discards, never answers
 *   slow            answers the Hello with a valid Acknowledge after --delay-ms, then is silent
 *   garbage         answers every read with 64..1024 pseudo-random bytes; the first byte is never an
 *                   ASCII letter, so no answer starts with a valid message type
 *   truncated       a valid Acknowledge header announcing 28 bytes, only 12 of them sent, then close
 *                   (stage open: an "OPNF" header announcing 4096 bytes, 100 sent, then close)
 *   oversized       a header announcing a 2 GiB (0x80000000 bytes) message, then 64 bytes of body,
 *                   then silence until the client closes
 *   drop-mid-chunk  the first half of a valid 28-byte Acknowledge, then close
 *                   (stage open: half of a 2048-byte "OPNF" chunk, then close)
 *   bad-ack         an Acknowledge with receive buffer 0, send buffer 0, max message size 1 and
 *                   max chunk count 0xFFFFFFFF, then silence
 *   err             a valid Error message (BadTcpEndpointUrlInvalid, reason text), then close
 *   close           closes the connection (FIN) in answer to the Hello (stage open: to the next message)
 *   reset           resets the connection (RST) in answer to the Hello (stage open: to the next message)
 *   cut-chunked     relays every connection to --upstream unchanged (a working session) until the
 *                   server sends the first intermediate chunk (type C) of a MSG message, such as a
 *                   large Browse answer: only its first half is passed on, then both connections
 *                   are closed. One line per cut on stderr: "cut <bytes> of a <size>-byte chunk"
 *   unknown-id      relays to --upstream like cut-chunked; once the server has sent --after MSG
 *                   messages (default 20), one final MSG chunk follows for request id 0x7FFFFFF0,
 *                   which no client asked for (sequence number and channel continue the server's)
 *   endless-chunks  relays to --upstream; once the server has sent --after MSG messages, the
 *                   server's answers are held back and intermediate MSG chunks of 60000 bytes
 *                   follow for the client's latest request, one every 2 ms, without end
 *   keepalive-storm relays to --upstream; once the server has answered a CreateSubscription, every
 *                   Publish request of the client is held back from the server and answered at once
 *                   with a keep-alive (no notifications) for that subscription. Sequence numbers are
 *                   renumbered both ways, so neither end sees a gap
 *   stray-publish-storm  like keepalive-storm, but each answer names subscription id 0x7FFFFFF0,
 *                   which the client does not hold
 *   huge-create-session  relays to --upstream; the server's CreateSession answer is replaced by one
 *                   of about --nonce-bytes bytes (its server nonce that long), sent in chunks of the
 *                   client's receive buffer size (at most 64 KiB; --chunk-bytes), renumbered like
 *                   keepalive-storm
 *   status-flood    relays to --upstream; once the client's subscription exists (its id read from
 *                   the server's CreateSubscription answer), each Publish request of the client is
 *                   answered by the relay itself, at once, with one NotificationMessage of --count
 *                   StatusChangeNotifications (code Good, 14 bytes each; default 1000000), sent in
 *                   chunks of 65536 bytes; the request never reaches the server. The chunks of
 *                   both ends are renumbered so that each sequence stays whole (the relay counts on
 *                   no channel renewal during a test)
 *   event-flood     as status-flood, with one EventNotificationList of --count events of one
 *                   field each (an Int32) in place of the status changes
 *   status-trickle  as status-flood, with one StatusChangeNotification (Good) per message: a
 *                   status change at the client's round-trip speed
 *   long-node-id    as status-flood, with one DataChangeNotification of --count changes of client
 *                   handle 1 (a Boolean, 7 bytes each) in place of the status changes; besides, the
 *                   first Browse answer of a connection that lists a Variable gets one more Variable
 *                   in front of it, ns=3;s=Long.xxx... with an identifier of --node-id-bytes bytes,
 *                   sent in chunks of the client's receive buffer size. The client's requests that
 *                   name it (its node class read) reach the server with the listed Variable's NodeId
 *                   in its place, so the server answers for a Variable; the client's chunks are
 *                   renumbered so that the server sees a whole sequence
 *
 * Commands on stdin (one line each, one line answered on stdout):
 *   publishes       "publishes <n>": Publish requests answered by keepalive-storm or stray-publish-storm
 *   sessions        "sessions <n>": CreateSession answers replaced by huge-create-session
 *   listings        "listings <n>": Browse answers given the long NodeId by long-node-id
 *
 * Bounds: at most 64 connections at once (more are closed at once), at most 1 MiB of client
 * bytes buffered per connection, every connection closed after --max-connection-ms.
 * Ends on SIGTERM, SIGINT or when stdin closes.
 */

const net = require('net');
const {failer, eachOption, wholeNumber, printUsage} = require('./peer_args');

const MODES = [
  'silent', 'slow', 'garbage', 'truncated', 'oversized', 'drop-mid-chunk', 'bad-ack', 'err', 'close', 'reset',
  'cut-chunked', 'unknown-id', 'endless-chunks', 'keepalive-storm', 'stray-publish-storm', 'huge-create-session',
  'status-flood', 'event-flood', 'status-trickle', 'long-node-id'
];
// Modes that answer the client's Publish requests with forged notification floods.
const PUBLISH_FORGERS = ['status-flood', 'event-flood', 'status-trickle', 'long-node-id'];
const RELAYS = ['cut-chunked', 'unknown-id', 'endless-chunks', 'keepalive-storm', 'stray-publish-storm',
                'huge-create-session', ...PUBLISH_FORGERS];
// The relay modes that look at each whole chunk both ways and renumber the sequence.
const REWRITERS = ['keepalive-storm', 'stray-publish-storm', 'huge-create-session'];
const MAX_CONNECTIONS = 64;
const MAX_BUFFERED = 1024 * 1024;

const fail = failer('opcua_hostile');

function parseArgs(argv) {
  const o = {
    mode: null,
    port: 0,
    host: undefined,
    stage: 'hello',
    delayMs: 15000,
    seed: 1,
    maxConnectionMs: 60000,
    upstream: null,
    after: 20,
    nonceBytes: 15 * 1024 * 1024,
    count: 1000000,
    nodeIdBytes: 1024 * 1024,
    chunkBytes: 0,
    stdin: true
  };
  const int = (name, text) => wholeNumber(fail, name, text);
  eachOption(argv, fail, (a, next) => {
    if (a === '--mode')
      o.mode = next();
    else if (a === '--port')
      o.port = int(a, next());
    else if (a === '--host')
      o.host = next();
    else if (a === '--stage')
      o.stage = next();
    else if (a === '--delay-ms')
      o.delayMs = int(a, next());
    else if (a === '--seed')
      o.seed = int(a, next());
    else if (a === '--upstream') {
      const m = /^(.+):(\d+)$/.exec(next());
      if (!m) fail('--upstream wants host:port');
      o.upstream = {host: m[1], port: Number(m[2])};
    } else if (a === '--nonce-bytes')
      o.nonceBytes = Math.min(64 * 1024 * 1024, int(a, next()));
    else if (a === '--after')
      o.after = int(a, next());
    else if (a === '--count')
      o.count = Math.min(2000000, int(a, next()));
    else if (a === '--node-id-bytes')
      o.nodeIdBytes = Math.max(1, Math.min(16 * 1024 * 1024, int(a, next())));
    else if (a === '--chunk-bytes')
      o.chunkBytes = Math.max(8192, Math.min(65536, int(a, next())));
    else if (a === '--max-connection-ms')
      o.maxConnectionMs = Math.min(60000, int(a, next()));
    else if (a === '-h' || a === '--help')
      printUsage(__filename);
    else if (a === '--no-stdin')
      o.stdin = false;
    else
      fail(`unknown argument '${a}'`);
  });
  if (!MODES.includes(o.mode)) fail(`--mode must be one of ${MODES.join(', ')}`);
  if (o.stage !== 'hello' && o.stage !== 'open') fail('--stage must be hello or open');
  if (RELAYS.includes(o.mode) !== (o.upstream !== null))
    fail(`--upstream goes with --mode ${RELAYS.join(', ')}`);
  if (o.port > 65535) fail('--port out of range');
  return o;
}

const options = parseArgs(process.argv);

function header(type, chunk, size) {
  const b = Buffer.alloc(8);
  b.write(type, 0, 'ascii');
  b.write(chunk, 3, 'ascii');
  b.writeUInt32LE(size >>> 0, 4);
  return b;
}

function acknowledge(receiveBuffer, sendBuffer, maxMessage, maxChunks) {
  const body = Buffer.alloc(20);
  body.writeUInt32LE(0, 0);  // protocol version
  body.writeUInt32LE(receiveBuffer >>> 0, 4);
  body.writeUInt32LE(sendBuffer >>> 0, 8);
  body.writeUInt32LE(maxMessage >>> 0, 12);
  body.writeUInt32LE(maxChunks >>> 0, 16);
  return Buffer.concat([header('ACK', 'F', 28), body]);
}

const VALID_ACK = acknowledge(65536, 65536, 16 * 1024 * 1024, 0);

function errorMessage() {
  const reason = Buffer.from('hostile peer refuses this endpoint', 'utf8');
  const body = Buffer.alloc(8 + reason.length);
  body.writeUInt32LE(0x80830000, 0);  // BadTcpEndpointUrlInvalid
  body.writeInt32LE(reason.length, 4);
  reason.copy(body, 8);
  return Buffer.concat([header('ERR', 'F', 8 + body.length), body]);
}

// mulberry32: small, seedable, good enough to make bytes that are not a protocol.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = generator(options.seed);

function garbage() {
  const n = 64 + Math.floor(random() * 961);
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = Math.floor(random() * 256);
  // never an ASCII letter first, so the bytes cannot read as a message type
  while ((b[0] >= 0x41 && b[0] <= 0x5a) || (b[0] >= 0x61 && b[0] <= 0x7a)) b[0] = Math.floor(random() * 256);
  return b;
}

// The fault itself, given the socket; `stage` tells which message it answers.
function inject(socket, stage) {
  const open = stage === 'open';
  switch (options.mode) {
    case 'garbage':
      socket.write(garbage());
      return;
    case 'truncated':
      if (open)
        socket.end(Buffer.concat([header('OPN', 'F', 4096), Buffer.alloc(92, 0x11)]));
      else
        socket.end(VALID_ACK.subarray(0, 12));
      return;
    case 'oversized':
      socket.write(Buffer.concat([header(open ? 'OPN' : 'ACK', 'F', 0x80000000), Buffer.alloc(64, 0x22)]));
      return;
    case 'drop-mid-chunk':
      if (open)
        socket.end(Buffer.concat([header('OPN', 'F', 2048), Buffer.alloc(1016, 0x33)]));
      else
        socket.end(VALID_ACK.subarray(0, 14));
      return;
    case 'bad-ack':
      socket.write(acknowledge(0, 0, 1, 0xffffffff));
      return;
    case 'err':
      socket.end(errorMessage());
      return;
    case 'close':
      socket.end();
      return;
    case 'reset':
      socket.resetAndDestroy();
      return;
    default:
      return;
  }
}

const sockets = new Set();

// The connection to the real server behind a relay mode; each side's end ends the other.
function connectUpstream(socket) {
  const upstream = net.connect(options.upstream);
  sockets.add(upstream);
  upstream.on('close', () => {
    sockets.delete(upstream);
    socket.destroy();
  });
  upstream.on('error', () => {});
  socket.on('close', () => upstream.destroy());
  return upstream;
}

// cut-chunked: a relay to the real server that passes the server's messages on whole (by the size
// in their headers) until the first intermediate MSG chunk, of which only the first half passes.
function relay(socket) {
  const upstream = connectUpstream(socket);
  const closeBoth = () => {
    socket.destroy();
    upstream.destroy();
  };
  let flood = null;
  socket.on('close', () => {
    if (flood) clearInterval(flood);
  });
  // The client's latest request id (from its MSG chunks; a chunk may span reads, so only whole
  // chunks at the start of a read are looked at: enough for a client that writes them whole).
  let latestRequest = 0;
  socket.on('data', (data) => {
    if (data.length >= 24 && data.toString('ascii', 0, 3) === 'MSG') latestRequest = data.readUInt32LE(20);
    upstream.write(data);
  });
  let pending = Buffer.alloc(0);
  let messages = 0, channel = 0, token = 0, sequence = 0;
  // A MSG chunk as the server would write it next.
  const forged = (kind, requestId, payload) => {
    const out = Buffer.alloc(24 + payload.length);
    out.write('MSG' + kind, 0, 'ascii');
    out.writeUInt32LE(out.length, 4);
    out.writeUInt32LE(channel, 8);
    out.writeUInt32LE(token, 12);
    out.writeUInt32LE(++sequence >>> 0, 16);
    out.writeUInt32LE(requestId, 20);
    payload.copy(out, 24);
    return out;
  };
  upstream.on('data', (data) => {
    if (flood) return;  // the server's answers are held back from now on
    if (pending.length + data.length > MAX_BUFFERED) return closeBoth();
    pending = Buffer.concat([pending, data]);
    while (pending.length >= 8) {
      const size = pending.readUInt32LE(4);
      if (size < 8 || size > MAX_BUFFERED) return closeBoth();
      if (pending.length < size) return;
      const type = pending.toString('ascii', 0, 3);
      const chunk = pending.toString('ascii', 3, 4);
      if (type === 'MSG' && size >= 24) {
        channel = pending.readUInt32LE(8);
        token = pending.readUInt32LE(12);
        sequence = pending.readUInt32LE(16);
        if (chunk === 'F') messages++;
      }
      if (options.mode !== 'cut-chunked' && messages >= options.after) {
        socket.write(pending.subarray(0, size));
        pending = Buffer.alloc(0);
        if (options.mode === 'unknown-id') {
          socket.write(forged('F', 0x7FFFFFF0, Buffer.alloc(64)));
          messages = -1e9;  // once per connection
          return;
        }
        const body = Buffer.alloc(60000 - 24, 0x41);
        flood = setInterval(() => {
          if (socket.writableLength < MAX_BUFFERED) socket.write(forged('C', latestRequest, body));
        }, 2);
        return;
      }
      if (options.mode === 'cut-chunked' && type === 'MSG' && chunk === 'C') {
        const half = Math.floor(size / 2);
        socket.write(pending.subarray(0, half), () => closeBoth());
        process.stderr.write(`cut ${half} of a ${size}-byte chunk\n`);
        pending = Buffer.alloc(0);
        return;
      }
      socket.write(pending.subarray(0, size));
      pending = pending.subarray(size);
    }
  });
}

// The rewriting relays (keepalive-storm, stray-publish-storm, huge-create-session).
const counts = {publishes: 0, sessions: 0, listings: 0};
const typeId = (chunk) => (chunk.length >= 28 && chunk[24] === 0x01 && chunk[25] === 0) ? chunk.readUInt16LE(26) : -1;
// Where the sequence number of a chunk is: after the symmetric header of MSG and CLO, after the
// asymmetric one of OPN (policy URI, certificate and thumbprint, each length-prefixed).
function sequenceOffset(chunk) {
  const type = chunk.toString('ascii', 0, 3);
  if (type === 'MSG' || type === 'CLO') return chunk.length >= 24 ? 16 : -1;
  if (type !== 'OPN') return -1;
  let at = 12;
  for (let i = 0; i < 3; i++) {
    if (chunk.length < at + 4) return -1;
    const n = chunk.readInt32LE(at);
    at += 4 + Math.max(0, n);
  }
  return chunk.length >= at + 8 ? at : -1;
}
// Splits a stream into whole chunks (by the size in their headers); null on a malformed one.
function chunker(onChunk, limit) {
  let pending = Buffer.alloc(0);
  return (data) => {
    if (pending.length + data.length > limit) return null;
    pending = pending.length ? Buffer.concat([pending, data]) : data;
    while (pending.length >= 8) {
      const size = pending.readUInt32LE(4);
      if (size < 8 || size > limit) return null;
      if (pending.length < size) break;
      onChunk(Buffer.from(pending.subarray(0, size)));
      pending = pending.subarray(size);
    }
    return true;
  };
}

function rewrite(socket) {
  const upstream = connectUpstream(socket);
  const closeBoth = () => {
    socket.destroy();
    upstream.destroy();
  };
  let toServer = 0, toClient = 0;  // the next sequence numbers each way (0: take the sender's)
  let channel = 0, token = 0, subscription = null, clientBuffer = 65536;
  const renumber = (chunk, next) => {
    const at = sequenceOffset(chunk);
    if (at < 0) return next;
    if (next === 0) next = chunk.readUInt32LE(at);
    chunk.writeUInt32LE(next >>> 0, at);
    return next + 1;
  };
  const toClientChunk = (chunk) => {
    toClient = renumber(chunk, toClient);
    socket.write(chunk);
  };
  const forged = (kind, requestId, payload) => {
    const out = Buffer.alloc(24 + payload.length);
    out.write('MSG' + kind, 0, 'ascii');
    out.writeUInt32LE(out.length, 4);
    out.writeUInt32LE(channel, 8);
    out.writeUInt32LE(token, 12);
    out.writeUInt32LE(requestId, 20);
    payload.copy(out, 24);
    return out;
  };
  // ResponseHeader: timestamp, request handle, good result, no diagnostics, no strings, no extra.
  const responseHeader = (handle) => {
    const b = Buffer.alloc(24);
    b.writeBigUInt64LE(BigInt(Date.now() + 11644473600000) * 10000n, 0);
    b.writeUInt32LE(handle >>> 0, 8);
    b.writeInt32LE(-1, 17);
    return b;
  };
  const fromClient = chunker((chunk) => {
    const type = chunk.toString('ascii', 0, 3);
    if (type === 'HEL' && chunk.length >= 28) clientBuffer = chunk.readUInt32LE(12);
    if (type === 'MSG' && chunk.toString('ascii', 3, 4) === 'F' && typeId(chunk) === 826 && subscription !== null &&
        options.mode !== 'huge-create-session') {
      // Answered here, never seen by the server.
      const requestId = chunk.readUInt32LE(20);
      const body = Buffer.alloc(4 + 24 + 4 + 4 + 1 + 4 + 8 + 4 + 4 + 4);
      body.writeUInt32LE(0x033d0001, 0);  // PublishResponse
      responseHeader(requestId).copy(body, 4);
      let at = 28;
      const id = options.mode === 'stray-publish-storm' ? 0x7FFFFFF0 : subscription;
      body.writeUInt32LE(id >>> 0, at); at += 4;
      body.writeInt32LE(0, at); at += 4;  // available sequence numbers
      body.writeUInt8(0, at); at += 1;    // more notifications
      body.writeUInt32LE(1, at); at += 4;  // sequence number of the keep-alive
      responseHeader(0).copy(body, at, 0, 8); at += 8;  // publish time
      body.writeInt32LE(0, at); at += 4;  // notification data
      body.writeInt32LE(0, at); at += 4;  // results
      body.writeInt32LE(0, at);           // diagnostic infos
      counts.publishes++;
      toClientChunk(forged('F', requestId, body));
      return;
    }
    toServer = renumber(chunk, toServer);
    upstream.write(chunk);
  }, MAX_BUFFERED);
  socket.on('data', (data) => {
    if (fromClient(data) === null) closeBoth();
  });
  const fromServer = chunker((chunk) => {
    const type = chunk.toString('ascii', 0, 3);
    if (type === 'MSG') {
      channel = chunk.readUInt32LE(8);
      token = chunk.readUInt32LE(12);
      if (typeId(chunk) === 790 && chunk.length >= 56) subscription = chunk.readUInt32LE(52);
      if (typeId(chunk) === 464 && options.mode === 'huge-create-session') {
        // CreateSessionResponse: session and token ids, timeout, then the nonce that is too long.
        const requestId = chunk.readUInt32LE(20);
        const head = Buffer.alloc(4 + 24 + 4 + 4 + 8 + 4);
        head.writeUInt32LE(0x01d00001, 0);
        responseHeader(requestId).copy(head, 4);
        head.writeUInt32LE(0x00010001, 28);  // session id ns=0;i=1 (four-byte form)
        head.writeUInt32LE(0x00020001, 32);  // authentication token
        head.writeDoubleLE(60000, 36);
        head.writeInt32LE(options.nonceBytes, 44);
        const tail = Buffer.alloc(4 + 4 + 4 + 4 + 4 + 4);
        tail.writeInt32LE(-1, 0);  // certificate
        tail.writeInt32LE(0, 4);   // endpoints
        tail.writeInt32LE(0, 8);   // software certificates
        tail.writeInt32LE(-1, 12);  // signature algorithm
        tail.writeInt32LE(-1, 16);  // signature
        const body = Buffer.concat([head, Buffer.alloc(options.nonceBytes, 0x5a), tail]);
        const room = (options.chunkBytes || Math.max(1024, Math.min(clientBuffer, 65536))) - 24;
        for (let at = 0; at < body.length; at += room) {
          const last = at + room >= body.length;
          toClientChunk(forged(last ? 'F' : 'C', requestId, body.subarray(at, at + room)));
        }
        counts.sessions++;
        return;
      }
    }
    toClientChunk(chunk);
  }, MAX_BUFFERED);
  upstream.on('data', (data) => {
    if (fromServer(data) === null) closeBoth();
  });
}

// The encoded NodeId at `off` of `b`: its length in bytes.
function nodeIdLength(b, off) {
  switch (b[off] & 0x0f) {
    case 0: return 2;
    case 1: return 4;
    case 2: return 7;
    case 3: case 5: return 7 + Math.max(0, b.readInt32LE(off + 3));
    case 4: return 19;
    default: return -1;
  }
}

// The service response header that the relay writes: no diagnostics, strings or extra header.
function responseHeader(requestHandle) {
  const h = Buffer.alloc(8 + 4 + 4 + 1 + 4 + 3);
  h.writeBigInt64LE(BigInt(Date.now()) * 10000n + 116444736000000000n, 0);
  h.writeUInt32LE(requestHandle >>> 0, 8);
  h.writeUInt32LE(0, 12);
  h.writeUInt8(0, 16);
  h.writeInt32LE(0, 17);
  return h;  // the additional header: NodeId 00 00, encoding 00
}

// A notification array of one ExtensionObject: `typeId` (a numeric NodeId of namespace 0) with
// `body` as its binary encoding.
function oneNotification(typeId, body) {
  const ext = Buffer.alloc(4 + 1 + 4 + 4);
  ext.writeInt32LE(1, 0);
  ext.writeUInt8(0x01, 4);
  ext.writeUInt8(0x00, 5);
  ext.writeUInt16LE(typeId, 6);
  ext.writeUInt8(1, 8);
  ext.writeInt32LE(body.length, 9);
  return Buffer.concat([ext, body]);
}

// One PublishResponse body (with its encoding id) for the subscription, as the mode asks.
function forgedPublishResponse(requestHandle, subscriptionId, sequence) {
  const count = options.mode === 'status-trickle' ? 1 : options.count;
  const parts = [Buffer.from([0x01, 0x00, 0x3d, 0x03]), responseHeader(requestHandle)];
  const head = Buffer.alloc(4 + 4 + 1 + 4 + 8);
  head.writeUInt32LE(subscriptionId >>> 0, 0);
  head.writeInt32LE(0, 4);  // available sequence numbers
  head.writeUInt8(0, 8);    // more notifications
  head.writeUInt32LE(sequence >>> 0, 9);
  head.writeBigInt64LE(BigInt(Date.now()) * 10000n + 116444736000000000n, 13);
  parts.push(head);
  if (options.mode === 'event-flood') {
    // One EventNotificationList: events of one Int32 field (client handle 1).
    const one = Buffer.alloc(4 + 4 + 5);
    one.writeUInt32LE(1, 0);
    one.writeInt32LE(1, 4);
    one.writeUInt8(6, 8);
    one.writeInt32LE(7, 9);
    const body = Buffer.alloc(4 + one.length * count);
    body.writeInt32LE(count, 0);
    for (let i = 0; i < count; i++) one.copy(body, 4 + i * one.length);
    parts.push(oneNotification(916, body));
  } else if (options.mode === 'long-node-id') {
    // One DataChangeNotification: `count` changes of client handle 1, each a Boolean DataValue.
    const body = Buffer.alloc(4 + 7 * count + 4);
    body.writeInt32LE(count, 0);
    for (let i = 0; i < count; i++) {
      const at = 4 + 7 * i;
      body.writeUInt32LE(1, at);
      body[at + 4] = 0x01;  // value only
      body[at + 5] = 0x01;  // Boolean
      body[at + 6] = i & 1;
    }
    body.writeInt32LE(-1, 4 + 7 * count);  // no diagnostic infos
    parts.push(oneNotification(811, body));
  } else {
    // `count` StatusChangeNotifications, each its own ExtensionObject (14 bytes).
    const one = Buffer.from([0x01, 0x00, 0x34, 0x03, 0x01, 0x05, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00]);
    const list = Buffer.alloc(4 + one.length * count);
    list.writeInt32LE(count, 0);
    for (let i = 0; i < count; i++) one.copy(list, 4 + i * one.length);
    parts.push(list);
  }
  parts.push(Buffer.alloc(8));  // results, diagnostic infos: empty arrays
  return Buffer.concat(parts);
}

// The encoded ExpandedNodeId at `off` of `b`: its length in bytes (namespace URI and server index
// included).
function expandedNodeIdLength(b, off) {
  let n = nodeIdLength(b, off);
  if (n < 0) return -1;
  if (b[off] & 0x80) n += 4 + Math.max(0, b.readInt32LE(off + n));
  if (b[off] & 0x40) n += 4;
  return n;
}

// The string at `off` of `b`: its length in bytes, prefix included.
const stringLength = (b, off) => 4 + Math.max(0, b.readInt32LE(off));

// The encoded NodeId ns=3;s=Long.xxx... of long-node-id.
function longNodeId() {
  const text = Buffer.alloc(options.nodeIdBytes, 0x78);
  text.write('Long.', 0, 'ascii');
  const head = Buffer.alloc(7);
  head[0] = 0x03;
  head.writeUInt16LE(3, 1);
  head.writeInt32LE(text.length, 3);
  return Buffer.concat([head, text]);
}

// A BrowseResponse body (from its encoding id on) with the long Variable in front of its first
// result's references, and the NodeId of the first Variable listed there; null when the first
// result lists no Variable.
function withLongVariable(body, longId) {
  try {
    let off = 4 + 8 + 4 + 4;  // encoding id, timestamp, handle, result
    if (body[off] !== 0) return null;  // diagnostics: not looked into
    off += 1;
    const strings = body.readInt32LE(off);
    off += 4;
    for (let i = 0; i < strings; i++) off += stringLength(body, off);
    off += nodeIdLength(body, off);
    if (body[off++] === 0x01) off += stringLength(body, off);
    if (body.readInt32LE(off) < 1) return null;
    off += 4 + 4;  // results, the first one's status
    off += stringLength(body, off);  // continuation point
    const countAt = off;
    const count = body.readInt32LE(off);
    off += 4;
    const listStart = off;
    for (let i = 0; i < count; i++) {
      off += nodeIdLength(body, off) + 1;  // reference type, forward
      const idAt = off;
      off += expandedNodeIdLength(body, off);
      const id = Buffer.from(body.subarray(idAt, off));
      off += 2;
      off += stringLength(body, off);  // browse name
      const mask = body[off++];
      if (mask & 0x01) off += stringLength(body, off);
      if (mask & 0x02) off += stringLength(body, off);
      const nodeClass = body.readInt32LE(off);
      off += 4;
      off += expandedNodeIdLength(body, off);
      if (nodeClass !== 2 || (id[0] & 0xc0) !== 0) continue;
      const name = Buffer.from('LongId', 'ascii');
      const nameString = Buffer.alloc(4 + name.length);
      nameString.writeInt32LE(name.length, 0);
      name.copy(nameString, 4);
      const reference = Buffer.concat([
        Buffer.from([0x00, 47, 0x01]), longId, Buffer.from([3, 0]), nameString, Buffer.from([0x02]), nameString,
        Buffer.from([2, 0, 0, 0, 0x00, 63])
      ]);
      const head = Buffer.from(body.subarray(0, listStart));
      head.writeInt32LE(count + 1, countAt);
      return {body: Buffer.concat([head, reference, body.subarray(listStart)]), standIn: id};
    }
  } catch (e) {
    // A listing that does not parse is passed on as it is.
  }
  return null;
}

// status-flood and friends: a relay that answers the client's Publish requests itself, and
// renumbers the server's chunks so that the forged ones fit in the sequence.
function forgingRelay(socket) {
  const upstream = connectUpstream(socket);
  let channel = 0, token = 0, lastSequence = 0, shift = 0, subscriptionId = 0, messageSequence = 0;
  let clientBuffer = 65536;
  // long-node-id: the encoded long NodeId, the NodeId the server is asked in its place once
  // listed, the client's request chunks in progress and the next sequence number to the server.
  const longId = options.mode === 'long-node-id' ? longNodeId() : null;
  let standIn = null, toServer = 0, heldBytes = 0;
  let swallowed = 0;  // Publish requests of the client answered here, not passed on
  const requestChunks = new Map();
  // A message body cut into MSG chunks of `room` bytes of body each (headers filled by `fill`).
  const cut = (body, requestId, room, fill) => {
    for (let off = 0; off < body.length; off += room) {
      const piece = body.subarray(off, Math.min(body.length, off + room));
      const out = Buffer.alloc(24 + piece.length);
      out.write(off + room >= body.length ? 'MSGF' : 'MSGC', 0, 'ascii');
      out.writeUInt32LE(out.length, 4);
      out.writeUInt32LE(channel, 8);
      out.writeUInt32LE(token, 12);
      out.writeUInt32LE(requestId, 20);
      piece.copy(out, 24);
      fill(out, off === 0);
    }
  };
  // Server to client: whole chunks, MSG ones renumbered; the subscription id noted.
  const fromServer = chunker((chunk) => {
    if (chunk.toString('ascii', 0, 3) === 'MSG' && chunk.length >= 28) {
      channel = chunk.readUInt32LE(8);
      token = chunk.readUInt32LE(12);
      lastSequence = chunk.readUInt32LE(16);
      if (longId && standIn === null && chunk[3] === 0x46 && typeId(chunk) === 530) {
        const listed = withLongVariable(chunk.subarray(24), longId);
        if (listed) {
          standIn = listed.standIn;
          counts.listings++;
          cut(listed.body, chunk.readUInt32LE(20), Math.min(clientBuffer, 65536) - 24, (out, first) => {
            if (!first) shift++;
            out.writeUInt32LE((lastSequence + shift) >>> 0, 16);
            socket.write(out);
          });
          return;
        }
      }
      chunk.writeUInt32LE((lastSequence + shift) >>> 0, 16);
      if (chunk[3] === 0x46 && typeId(chunk) === 790) {
        // CreateSubscriptionResponse: the id follows the response header.
        let off = 28 + 17;
        const strings = chunk.readInt32LE(off);
        off += 4;
        for (let i = 0; i < strings; i++) off += 4 + Math.max(0, chunk.readInt32LE(off));
        off += nodeIdLength(chunk, off) + 1;
        subscriptionId = chunk.readUInt32LE(off);
      }
    }
    socket.write(chunk);
  }, MAX_BUFFERED);
  upstream.on('data', (data) => {
    if (fromServer(data) === null) socket.destroy();
  });
  // long-node-id: a request of the client on its way to the server, the long NodeId replaced by
  // the stand-in, renumbered.
  const toServerChunk = (chunk) => {
    if (chunk.toString('ascii', 0, 3) !== 'MSG' || chunk.length < 24) return upstream.write(chunk);
    const requestId = chunk.readUInt32LE(20);
    const held = requestChunks.get(requestId) || [];
    held.push(chunk.subarray(24));
    heldBytes += chunk.length - 24;
    if (heldBytes > 2 * longId.length + MAX_BUFFERED) return socket.destroy();
    if (chunk[3] === 0x43) return requestChunks.set(requestId, held);
    requestChunks.delete(requestId);
    for (const piece of held) heldBytes -= piece.length;
    let body = held.length === 1 ? held[0] : Buffer.concat(held);
    // Found by its first bytes (the header and "Long."), then compared whole.
    const start = longId.subarray(0, 12);
    for (let at = standIn ? body.indexOf(start) : -1; at >= 0; at = body.indexOf(start, at + 1)) {
      if (body.length - at < longId.length || body.compare(longId, 0, longId.length, at, at + longId.length) !== 0)
        continue;
      body = Buffer.concat([body.subarray(0, at), standIn, body.subarray(at + longId.length)]);
    }
    if (toServer === 0) toServer = chunk.readUInt32LE(16) - held.length + 1;
    cut(body, requestId, 65536 - 24, (out) => {
      out.writeUInt32LE(chunk.readUInt32LE(8), 8);
      out.writeUInt32LE(chunk.readUInt32LE(12), 12);
      out.writeUInt32LE(toServer++ >>> 0, 16);
      upstream.write(out);
    });
  };
  // Client to server: whole chunks; a Publish request once the subscription exists is answered here.
  const fromClient = chunker((chunk) => {
    if (chunk.toString('ascii', 0, 3) === 'HEL' && chunk.length >= 28) clientBuffer = chunk.readUInt32LE(12);
    const publish = subscriptionId !== 0 && chunk.toString('ascii', 0, 4) === 'MSGF' && typeId(chunk) === 826;
    if (!publish) {
      if (longId) return toServerChunk(chunk);
      // The client's chunks after a Publish answered here close the gap it left in the sequence.
      const type = chunk.toString('ascii', 0, 3);
      if (swallowed > 0 && (type === 'MSG' || type === 'CLO') && chunk.length >= 24)
        chunk.writeUInt32LE((chunk.readUInt32LE(16) - swallowed) >>> 0, 16);
      upstream.write(chunk);
      return;
    }
    swallowed++;
    const requestId = chunk.readUInt32LE(20);
    const tokenLength = nodeIdLength(chunk, 28);
    const requestHandle = tokenLength < 0 ? 0 : chunk.readUInt32LE(28 + tokenLength + 8);
    const body = forgedPublishResponse(requestHandle, subscriptionId, ++messageSequence);
    cut(body, requestId, 65536 - 24, (out) => {
      shift++;
      out.writeUInt32LE((lastSequence + shift) >>> 0, 16);
      socket.write(out);
    });
  }, MAX_BUFFERED);
  socket.on('data', (data) => {
    if (fromClient(data) === null) socket.destroy();
  });
}

function handle(socket) {
  if (sockets.size >= MAX_CONNECTIONS) {
    socket.destroy();
    return;
  }
  sockets.add(socket);
  if (RELAYS.includes(options.mode)) {
    socket.on('error', () => {});
    const limit = setTimeout(() => socket.destroy(), options.maxConnectionMs);
    socket.on('close', () => {
      sockets.delete(socket);
      clearTimeout(limit);
    });
    if (REWRITERS.includes(options.mode)) return rewrite(socket);
    if (PUBLISH_FORGERS.includes(options.mode)) return forgingRelay(socket);
    return relay(socket);
  }
  const timers = [];
  const later = (ms, fn) => timers.push(setTimeout(fn, ms));
  later(options.maxConnectionMs, () => socket.destroy());
  socket.on('close', () => {
    sockets.delete(socket);
    for (const t of timers) clearTimeout(t);
  });
  socket.on('error', () => {});

  let buffered = Buffer.alloc(0);
  let phase = 'hello';  // hello -> open -> done
  socket.on('data', (data) => {
    if (socket.destroyed) return;
    if (options.mode === 'silent') return;
    if (options.mode === 'garbage' && options.stage === 'hello') return inject(socket, 'hello');
    if (phase === 'done') {
      if (options.mode === 'garbage') inject(socket, 'open');
      return;
    }
    if (buffered.length + data.length > MAX_BUFFERED) return socket.destroy();
    buffered = Buffer.concat([buffered, data]);
    // Wait for one whole message (the size is in the header) before answering it.
    if (buffered.length < 8) return;
    const size = buffered.readUInt32LE(4);
    if (size < 8 || size > MAX_BUFFERED) return socket.destroy();
    if (buffered.length < size) return;
    buffered = buffered.subarray(size);
    if (phase === 'hello') {
      if (options.mode === 'slow') {
        phase = 'done';
        later(options.delayMs, () => socket.write(VALID_ACK));
      } else if (options.stage === 'open' && !['bad-ack', 'slow'].includes(options.mode)) {
        phase = 'open';
        socket.write(VALID_ACK);
      } else {
        phase = 'done';
        inject(socket, 'hello');
      }
    } else {
      phase = 'done';
      inject(socket, 'open');
    }
  });
}

const server = net.createServer(handle);
server.maxConnections = MAX_CONNECTIONS + 1;
server.on('error', (err) => fail(err.message));
server.listen({port: options.port, host: options.host}, () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});

function stop() {
  for (const s of sockets) s.destroy();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000).unref();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (options.stdin) {
  let line = '';
  process.stdin.on('data', (data) => {
    line += data.toString('utf8');
    for (let nl = line.indexOf('\n'); nl >= 0; nl = line.indexOf('\n')) {
      const command = line.slice(0, nl).trim();
      line = line.slice(nl + 1);
      if (command in counts) process.stdout.write(`${command} ${counts[command]}\n`);
    }
    if (line.length > 4096) line = '';
  });
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
}
