#!/usr/bin/env node
'use strict';
/*
 * OPC UA test server built on node-opcua, driven by a JSON fixture.
 *
 * Started as a child process by the integration and end-to-end tests. stdout carries only the
 * protocol below; everything node-opcua logs goes to stderr.
 *
 *   node tests/peers/opcua_server.js --fixture tests/fixtures/opcua/basic.json --port 0
 *   -> LISTENING 40123
 *
 * Options (see tests/peers/README.md for the full table):
 *   --port N                  TCP port, 0 picks a free one (default 0)
 *   --host IP                 bind address and host name in the endpoint URLs (default: all addresses)
 *   --fixture FILE            address space description (default: empty address space)
 *   --users u:p[,u2:p2]       accept these user-name logins (offers the user-name token policies)
 *   --no-anonymous            refuse anonymous sessions
 *   --user-token-policies L   comma list of user-name token security policies offered on the None
 *                             endpoint: Basic256Sha256, Aes128_Sha256_RsaOaep, Basic256,
 *                             Aes256_Sha256_RsaPss, Basic128Rsa15, none (plain text password).
 *                             Default: Basic256Sha256,Aes128_Sha256_RsaOaep,Basic256.
 *                             Basic128Rsa15 needs node's --security-revert=CVE-2023-46809: the
 *                             script then runs itself again in a child node with that flag.
 *   --secure-endpoints        also offer Basic256Sha256 Sign and SignAndEncrypt endpoints
 *   --security-policies L     channel security policies offered, comma list of None,
 *                             Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss and the
 *                             deprecated Basic256, Basic128Rsa15
 *   --security-modes L        message security modes offered, comma list of None, Sign,
 *                             SignAndEncrypt. Endpoints: None/None when both lists hold None, and
 *                             every secure mode with every secure policy. A list left out follows
 *                             the other; every entry must make an endpoint. Without a None
 *                             endpoint, GetEndpoints still answers on a None channel (sessions there
 *                             are refused)
 *   --trust-clients auto|DIR  auto (default): every client certificate is taken in. DIR: a trust
 *                             list (DIR/trusted/certs, DIR/issuers/certs, DIR/rejected, ...):
 *                             an unknown client certificate is refused and written to DIR/rejected
 *   --server-pki DIR          the server's own certificate store (DIR/own/certs/certificate.pem,
 *                             DIR/own/private/private_key.pem), made when missing
 *   --certificate-name NAME   a certificate of its own in the --pki cache, for the same URI
 *   --max-browse N            at most N references per node in one Browse answer; the rest comes
 *                             through continuation points and BrowseNext
 *   --max-monitored-per-call N  operation limit for CreateMonitoredItems and friends
 *   --max-nodes-per-read N    operation limit MaxNodesPerRead, stated in ServerCapabilities
 *   --max-nodes-per-browse N  operation limit MaxNodesPerBrowse (also bounds BrowseNext), stated
 *   --change-every-ms N       bump every variable flagged "changing" every N ms (at least 10)
 *   --application-uri URI     replaces the fixture's applicationUri (namespace 1)
 *   --namespaces u1,u2,...    replaces the fixture's namespace list (namespaces 2, 3, ...)
 *   --pki DIR                 certificate cache (default $EDGE_OPCUA_PKI or $TMPDIR/edge-opcua-pki);
 *                             the certificate of a URI is in <DIR>/server-<hash>[-NAME]/PKI
 *   --no-stdin                do not read commands from stdin (and do not stop when it closes)
 *   --min-token-lifetime MS   shortest secure channel token lifetime granted (node-opcua: 2500)
 *   --strict-token-lifetime   refuse (BadCommunicationError, channel closed) a message sent under
 *                             a token older than its lifetime: a client that fails to renew in
 *                             time loses its connection instead of going unnoticed
 *   --fail-service S[=STATUS] answer every request of service S (CreateSubscription, Browse, Read,
 *                             ActivateSession, ...) with a ServiceFault STATUS (default
 *                             BadInternalError); repeatable
 *   --max-sessions N          hold at most N sessions (ServerCapabilities MaxSessions, default 200),
 *                             as a PLC with a small session table: CreateSession beyond N is
 *                             answered BadTooManySessions, and a session created but never
 *                             activated keeps its place until it is closed or times out
 *                             (node-opcua alone would drop the oldest such session to make room)
 *
 * Commands on stdin, one per line, each answered with exactly one line on stdout:
 *   set <nodeId> <json value>   -> OK set <nodeId> | ERR <reason>   (value keeps the variable's type)
 *   get <nodeId>                -> OK <json value>
 *   tick                        -> OK tick <number of variables changed>
 *   change-every-ms <N> [<count>] -> OK change-every-ms <N>: from now on bump every "changing"
 *                                  variable every N ms (at least 10), as --change-every-ms does;
 *                                  with <count>, stop after that many steps; 0 stops the steps
 *   ticks                       -> OK ticks <steps> <span ms> <slowest ms>: steps made so far
 *                                  (timed and "tick"), the time from the first to the latest,
 *                                  and the longest one step took to write its values
 *   sessions                    -> OK sessions <count of open sessions>
 *   subscriptions               -> OK subscriptions <count of subscriptions, those of closed or
 *                                  abandoned sessions that still live included>
 *   close-sessions              -> OK close-sessions <count>  (server side close, clients see it)
 *   status-change <hex code>    -> OK status-change <count>: every live subscription sends a
 *                                  StatusChangeNotification with that code and stays as it is
 *   expire-subscriptions        -> OK expire-subscriptions <count>: every live subscription ends
 *                                  as on lifetime expiry (StatusChangeNotification BadTimeout)
 *   deny-browse <nodeId>        -> OK deny-browse <nodeId>: every Browse of that node fails
 *                                  (BadUserAccessDenied) until allow-browse <nodeId>
 *   tokens                      -> OK tokens <issued> <refused>: secure channel tokens issued
 *                                  (opened and renewed) and messages refused under an expired token
 *   faults <S>                  -> OK faults <count>: requests of service S answered with a fault
 *   requests <S>                -> OK requests <count> <largest>: requests of service S (Read,
 *                                  Browse, BrowseNext) received so far, and the most nodes
 *                                  (continuation points for BrowseNext) that one of them held
 *   fail-service <S> <STATUS>   -> OK fail-service <S> <STATUS>: as --fail-service from now on;
 *                                  STATUS "off" restores the service
 *   channels                    -> OK channels <n> <mode>:<policy> ...: the open secure channels
 *   certificate                 -> OK certificate <DER file> <SHA-1 thumbprint>: the server's
 *                                  certificate
 *   trust-client <file>         -> OK trust-client <file>: trust that client certificate (DER or
 *                                  PEM) from now on, also one refused before
 *   rejected-clients            -> OK rejected-clients <n> <status of the latest|->: client
 *                                  certificates refused when a secure channel opened
 *   shutdown                    -> OK shutdown, then the process ends with status 0
 *
 * Fixture format (JSON object; all members optional):
 *   "applicationUri": "urn:..."        the server's application URI; it is namespace 1
 *   "applicationName": "text"
 *   "namespaces": ["urn:...", ...]     registered in order as namespaces 2, 3, ...
 *   "dataTypes": [ {                   custom data types, created before the nodes
 *       "nodeId": "ns=3;i=3001", "name": "Temperature",
 *       "subtypeOf": "Double" | "<another custom type name>" | "<standard type name>",
 *       "enumeration": ["Idle", "Running"],       (instead of subtypeOf: an enumeration type)
 *       "abstract": false } ]
 *   "objects": [ node, ... ]           children of the Objects folder, in browse order
 *   "objectsFault": "browse-denied"    every Browse of the Objects folder itself fails
 * A node is one of
 *   { "kind": "folder"|"object", "nodeId": "...", "name": "...", "displayName": ...,
 *     "children": [ node, ... ], "fault": "browse-denied" }
 *   { "kind": "variable", "nodeId": "...", "name": "...", "displayName": ...,
 *     "dataType": "<built-in or data type name or NodeId text>", "array": true|false,
 *     "value": <json>, "changing": true|false, "writable": true|false,
 *     "length": N                       (a changing String: each step is "tick <n>" padded with
 *                                        "." to N characters)
 *     "properties": [ variable, ... ]   (HasProperty children)
 *     "children": [ variable, ... ]     (HasComponent children)
 *     "fault": "datatype-read-denied" }
 *   { "kind": "method", "nodeId": "...", "name": "..." }
 *   { "kind": "ref", "nodeId": "...", "reference": "Organizes" }   a second path to a node
 *   { "kind": "repeat", "count": N, "node": { ... "{i}" ... } }    N copies, {i} = 1..N, {i2} = 01..N
 * "nodeId" is the standard text form (i=, s=, g=, b=, with ns= for namespaces other than 0).
 * "displayName" is a text or {"text": ..., "locale": ...}; it defaults to "name".
 * "reference" (any node) overrides the reference from its parent: Organizes under a folder or the
 * Objects folder, HasComponent under an object or variable by default.
 *
 * Values (by the built-in type the data type maps to): Boolean true/false; integer types as JSON
 * numbers or decimal strings (Int64/UInt64 should be strings so 18446744073709551615 stays exact);
 * Float/Double numbers or "NaN"/"Infinity"/"-Infinity"; String, XmlElement text; DateTime ISO text;
 * Guid text; ByteString base64 text; LocalizedText text or {"text","locale"}; QualifiedName
 * {"namespaceIndex","name"} or "name"; NodeId text; StatusCode number; a structure is an object of
 * its fields; an enumeration an integer; arrays with "array": true; null for a null value.
 *
 * Browse order: node-opcua lists a node's references in the order they were added. Every child
 * reference is made from the child's side, in fixture order, so a Browse lists the children in
 * the fixture's order, after the node's own nodeset references (under Objects: Locations, Server
 * and Aliases come first). A "ref" placed after its target keeps its place; one placed before its target is
 * added at the end, once the target exists.
 */

// The protocol owns stdout: route every library log line to stderr before node-opcua loads.
const protocolOut = process.stdout;
console.log = console.error;
console.info = console.error;
console.warn = console.error;
console.debug = console.error;

const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const readline = require('readline');

const {failer, eachOption, wholeNumber, printUsage} = require('./peer_args');

const fail = failer('opcua_server');

// Secure channel policies and modes the server can offer, by their short names.
const CHANNEL_POLICY_NAMES =
    ['None', 'Basic256Sha256', 'Aes128_Sha256_RsaOaep', 'Aes256_Sha256_RsaPss', 'Basic256', 'Basic128Rsa15'];
const SECURITY_MODE_NAMES = ['None', 'Sign', 'SignAndEncrypt'];

function parseArgs(argv) {
  const o = {
    port: 0,
    host: undefined,
    fixture: undefined,
    users: [],
    anonymous: true,
    userTokenPolicies: ['Basic256Sha256', 'Aes128_Sha256_RsaOaep', 'Basic256'],
    secureEndpoints: false,
    securityPolicies: undefined,
    securityModes: undefined,
    trustClients: 'auto',
    serverPki: undefined,
    certificateName: undefined,
    maxBrowse: 0,
    maxMonitoredPerCall: 0,
    changeEveryMs: 0,
    applicationUri: undefined,
    namespaces: undefined,
    pki: process.env.EDGE_OPCUA_PKI || path.join(os.tmpdir(), 'edge-opcua-pki'),
    stdin: true,
    minTokenLifetime: undefined,
    strictTokenLifetime: false,
    failServices: [],
    maxSessions: 0
  };
  const listArg = (name, text, known) => {
    const list = text.split(',').filter((s) => s.length > 0);
    for (const item of list)
      if (!known.includes(item)) fail(`${name}: unknown '${item}' (known: ${known.join(', ')})`);
    if (list.length === 0) fail(`${name} needs at least one entry`);
    return list;
  };
  const intArg = (name, text) => wholeNumber(fail, name, text);
  eachOption(argv, fail, (a, next) => {
    switch (a) {
      case '--port':
        o.port = intArg(a, next());
        if (o.port > 65535) fail('--port out of range');
        break;
      case '--host':
        o.host = next();
        break;
      case '--fixture':
        o.fixture = next();
        break;
      case '--users':
        for (const pair of next().split(',')) {
          const at = pair.indexOf(':');
          if (at <= 0) fail(`--users wants user:password pairs, got '${pair}'`);
          o.users.push([pair.slice(0, at), pair.slice(at + 1)]);
        }
        break;
      case '--no-anonymous':
        o.anonymous = false;
        break;
      case '--user-token-policies':
        o.userTokenPolicies = next().split(',').filter((s) => s.length > 0);
        break;
      case '--secure-endpoints':
        o.secureEndpoints = true;
        break;
      case '--security-policies':
        o.securityPolicies = listArg(a, next(), CHANNEL_POLICY_NAMES);
        break;
      case '--security-modes':
        o.securityModes = listArg(a, next(), SECURITY_MODE_NAMES);
        break;
      case '--trust-clients':
        o.trustClients = next();
        break;
      case '--server-pki':
        o.serverPki = next();
        break;
      case '--certificate-name':
        o.certificateName = next();
        if (!/^[A-Za-z0-9_.-]{1,64}$/.test(o.certificateName))
          fail('--certificate-name wants letters, digits, "_", "-" or "." (at most 64)');
        break;
      case '--max-browse':
        o.maxBrowse = intArg(a, next());
        break;
      case '--max-monitored-per-call':
        o.maxMonitoredPerCall = intArg(a, next());
        break;
      case '--max-nodes-per-read':
        o.maxNodesPerRead = intArg(a, next());
        break;
      case '--max-nodes-per-browse':
        o.maxNodesPerBrowse = intArg(a, next());
        break;
      case '--change-every-ms':
        o.changeEveryMs = intArg(a, next());
        break;
      case '--application-uri':
        o.applicationUri = next();
        break;
      case '--namespaces':
        o.namespaces = next().split(',').filter((s) => s.length > 0);
        break;
      case '--pki':
        o.pki = next();
        break;
      case '--no-stdin':
        o.stdin = false;
        break;
      case '--min-token-lifetime':
        o.minTokenLifetime = intArg(a, next());
        break;
      case '--strict-token-lifetime':
        o.strictTokenLifetime = true;
        break;
      case '--max-sessions':
        o.maxSessions = intArg(a, next());
        if (o.maxSessions < 1) fail('--max-sessions needs at least 1');
        break;
      case '--fail-service': {
        const [service, status] = next().split('=');
        o.failServices.push([service, status || 'BadInternalError']);
        break;
      }
      case '-h':
      case '--help':
        printUsage(__filename, protocolOut);
        break;
      default:
        fail(`unknown argument '${a}'`);
    }
  });
  o.endpoints = channelEndpoints(o);
  return o;
}

// The [mode, policy] pairs the server offers, by short name. A list left out follows the other
// one: policies None and Basic256Sha256 go with modes None and Sign/SignAndEncrypt. Without
// either list: None alone, and with --secure-endpoints also Basic256Sha256 Sign and
// SignAndEncrypt. Every listed entry must take part in an endpoint, so that a typo in a test
// shows at once.
function channelEndpoints(o) {
  const secure = (x) => x !== 'None';
  let modes = o.securityModes;
  let policies = o.securityPolicies;
  if (!modes && !policies) {
    modes = o.secureEndpoints ? SECURITY_MODE_NAMES : ['None'];
    policies = o.secureEndpoints ? ['None', 'Basic256Sha256'] : ['None'];
  } else if (!modes) {
    modes = [
      ...(policies.includes('None') ? ['None'] : []),
      ...(policies.some(secure) ? ['Sign', 'SignAndEncrypt'] : [])
    ];
  } else if (!policies) {
    policies =
        [...(modes.includes('None') ? ['None'] : []), ...(modes.some(secure) ? ['Basic256Sha256'] : [])];
  }
  const pairs = [];
  if (modes.includes('None') && policies.includes('None')) pairs.push(['None', 'None']);
  for (const mode of modes.filter(secure)) {
    for (const policy of policies.filter(secure)) pairs.push([mode, policy]);
  }
  const pairing = 'mode None goes with policy None, Sign and SignAndEncrypt with the other policies';
  for (const mode of modes) {
    if (!pairs.some(([m]) => m === mode))
      fail(`security mode ${mode} has no policy to go with it: ${pairing}`);
  }
  for (const policy of policies) {
    if (!pairs.some(([, p]) => p === policy))
      fail(`security policy ${policy} has no mode to go with it: ${pairing}`);
  }
  return pairs;
}

const options = parseArgs(process.argv);

// RSA PKCS#1 v1.5 decryption (the Basic128Rsa15 password and channel policy) is refused by node 20
// unless it runs with --security-revert, which only the command line can give: run this script
// again in a child node that has it. The child reads the same stdin; its stdout passes through here without
// node's warning line, so the protocol stays the same.
const REVERT_FLAG = '--security-revert=CVE-2023-46809';
const needsPkcs1Decryption =
    (options.users.length > 0 && options.userTokenPolicies.includes('Basic128Rsa15')) ||
    options.endpoints.some(([, policy]) => policy === 'Basic128Rsa15');
if (needsPkcs1Decryption && !process.execArgv.includes(REVERT_FLAG)) {
  const {spawn} = require('child_process');
  const child = spawn(
      process.execPath, [REVERT_FLAG, ...process.execArgv, __filename, ...process.argv.slice(2)],
      {stdio: ['inherit', 'pipe', 'inherit'], env: {...process.env, EDGE_OPCUA_PARENT: String(process.pid)}});
  readline.createInterface({input: child.stdout}).on('line', (line) => {
    if (!line.startsWith('SECURITY WARNING:')) process.stdout.write(line + '\n');
  });
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => child.kill(sig));
  child.on('exit', (code) => process.exit(code === null ? 1 : code));
  return;
}
if (process.env.EDGE_OPCUA_PARENT) {
  // Started by the wrapper above: end with it, also when it was killed outright.
  const parent = Number(process.env.EDGE_OPCUA_PARENT);
  setInterval(() => {
    if (process.ppid !== parent) process.exit(1);
  }, 500).unref();
}
function readFixture(file) {
  if (!file) return {};
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    process.stderr.write(`opcua_server: cannot read fixture ${file}: ${err.message}\n`);
    process.exit(1);
  }
}
const fixture = readFixture(options.fixture);
const applicationUri = options.applicationUri || fixture.applicationUri || 'urn:edge-test:opcua-server';
const namespaceUris = options.namespaces || fixture.namespaces || [];

const opcua = require('node-opcua');
const {
  OPCUAServer,
  OPCUACertificateManager,
  SecurityPolicy,
  MessageSecurityMode,
  DataType,
  Variant,
  VariantArrayType,
  DataValue,
  StatusCodes,
  StatusCode,
  AttributeIds,
  NodeClass,
  resolveNodeId,
  LocalizedText,
  QualifiedName,
  BrowseResult,
  UserTokenType,
  UserTokenPolicy,
  StatusChangeNotification,
  ServiceFault,
  ServerSecureChannelLayer,
  TokenStack
} = opcua;

// ---------------------------------------------------------------------------------------------
// Certificates: node-opcua makes a self-signed certificate on first start, which takes seconds.
// It is kept per application URI (the URI is inside the certificate) and reused by later runs;
// node-opcua creates it under a file lock, so parallel first starts are safe.
// A `name` keeps a second certificate for the same URI (a PLC whose certificate changed).
function pkiFolder(root, uri, name) {
  const tag = crypto.createHash('sha1').update(uri).digest('hex').slice(0, 12);
  return path.join(root, name ? `server-${tag}-${name}` : `server-${tag}`);
}

// ---------------------------------------------------------------------------------------------
// Values

const INT_RANGES = {
  SByte: [-128n, 127n],
  Byte: [0n, 255n],
  Int16: [-32768n, 32767n],
  UInt16: [0n, 65535n],
  Int32: [-2147483648n, 2147483647n],
  UInt32: [0n, 4294967295n],
  Int64: [-9223372036854775808n, 9223372036854775807n],
  UInt64: [0n, 18446744073709551615n]
};

function toBigInt(json, typeName) {
  if (typeof json === 'number') {
    if (!Number.isInteger(json)) throw new Error(`${typeName} needs an integer, got ${json}`);
    if (!Number.isSafeInteger(json))
      throw new Error(`${typeName} ${json} is not exact in JSON: write it as a string`);
    return BigInt(json);
  }
  if (typeof json === 'string' && /^-?\d+$/.test(json)) return BigInt(json);
  throw new Error(`${typeName} needs an integer or a decimal string, got ${JSON.stringify(json)}`);
}

function int64Parts(b) {
  const u = b < 0n ? (1n << 64n) + b : b;
  return [Number(u >> 32n), Number(u & 0xffffffffn)];
}

function fromInt64Parts(parts, signed) {
  let u = (BigInt(parts[0] >>> 0) << 32n) | BigInt(parts[1] >>> 0);
  if (signed && u >= 1n << 63n) u -= 1n << 64n;
  return u;
}

function toFloat(json, typeName) {
  if (typeof json === 'number') return json;
  if (json === 'NaN') return NaN;
  if (json === 'Infinity') return Infinity;
  if (json === '-Infinity') return -Infinity;
  throw new Error(`${typeName} needs a number, got ${JSON.stringify(json)}`);
}

function toLocalizedText(json) {
  if (typeof json === 'string') return new LocalizedText({text: json});
  if (json && typeof json === 'object')
    return new LocalizedText({text: json.text ?? null, locale: json.locale ?? null});
  if (json === null) return new LocalizedText({text: null});
  throw new Error(`LocalizedText needs a text or {text, locale}, got ${JSON.stringify(json)}`);
}

// Converts one JSON scalar into the JS form node-opcua uses for the built-in type `typeName`.
function scalarFromJson(typeName, json, ctx) {
  switch (typeName) {
    case 'Boolean':
      if (typeof json !== 'boolean')
        throw new Error(`Boolean needs true or false, got ${JSON.stringify(json)}`);
      return json;
    case 'SByte':
    case 'Byte':
    case 'Int16':
    case 'UInt16':
    case 'Int32':
    case 'UInt32':
    case 'Int64':
    case 'UInt64': {
      const b = toBigInt(json, typeName);
      const [lo, hi] = INT_RANGES[typeName];
      if (b < lo || b > hi) throw new Error(`${json} is out of range for ${typeName}`);
      return typeName.endsWith('64') ? int64Parts(b) : Number(b);
    }
    case 'Float':
    case 'Double':
      return toFloat(json, typeName);
    case 'String':
    case 'XmlElement':
      if (typeof json !== 'string') throw new Error(`${typeName} needs a text, got ${JSON.stringify(json)}`);
      return json;
    case 'DateTime': {
      const d = new Date(json);
      if (typeof json !== 'string' || Number.isNaN(d.getTime()))
        throw new Error(`DateTime needs ISO text, got ${JSON.stringify(json)}`);
      return d;
    }
    case 'Guid':
      if (typeof json !== 'string' || !/^[0-9a-fA-F]{8}-([0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}$/.test(json))
        throw new Error(`Guid needs GUID text, got ${JSON.stringify(json)}`);
      return json.toUpperCase();
    case 'ByteString':
      if (typeof json !== 'string')
        throw new Error(`ByteString needs base64 text, got ${JSON.stringify(json)}`);
      return Buffer.from(json, 'base64');
    case 'LocalizedText':
      return toLocalizedText(json);
    case 'QualifiedName':
      if (typeof json === 'string') return new QualifiedName({name: json, namespaceIndex: 0});
      return new QualifiedName({name: json.name, namespaceIndex: json.namespaceIndex || 0});
    case 'NodeId':
    case 'ExpandedNodeId':
      return resolveNodeId(json);
    case 'StatusCode':
      if (typeof json !== 'number') throw new Error(`StatusCode needs a number, got ${JSON.stringify(json)}`);
      return StatusCode.makeStatusCode(json >>> 0);
    case 'ExtensionObject':
      if (!ctx || !ctx.dataTypeNode) throw new Error('a structure value needs a structure data type');
      return ctx.addressSpace.constructExtensionObject(ctx.dataTypeNode, json);
    default:
      throw new Error(`values of built-in type ${typeName} are not supported by the fixture`);
  }
}

function scalarToJson(typeName, v) {
  if (v === null || v === undefined) return null;
  switch (typeName) {
    case 'Int64':
    case 'UInt64':
      return fromInt64Parts(v, typeName === 'Int64').toString();
    case 'Float':
    case 'Double':
      return Number.isFinite(v) ? v : String(v);
    case 'DateTime':
      return v.toISOString();
    case 'ByteString':
      return v.toString('base64');
    case 'LocalizedText':
      return {text: v.text, locale: v.locale};
    case 'QualifiedName':
      return {namespaceIndex: v.namespaceIndex, name: v.name};
    case 'NodeId':
    case 'ExpandedNodeId':
    case 'StatusCode':
      return typeName === 'StatusCode' ? v.value : v.toString();
    case 'ExtensionObject':
      return JSON.parse(JSON.stringify(v));
    default:
      return v;
  }
}

// ---------------------------------------------------------------------------------------------
// Address space

class FixtureBuilder {
  constructor(addressSpace) {
    this.as = addressSpace;
    this.customTypes = new Map();  // name -> UADataType
    this.variables = new Map();    // nodeId text -> { node, typeName, dataTypeNode, array, changing }
    this.deferredRefs = [];
    this.browseDenied = new Set();
    this.steps = {count: 0, first: 0, last: 0, slowest: 0};  // every tick(), for the "ticks" command
  }

  namespaceOf(nodeIdText) {
    const id = resolveNodeId(nodeIdText);
    const ns = id.namespace < this.as.getNamespaceArray().length ? this.as.getNamespace(id.namespace) : null;
    if (!ns) throw new Error(`${nodeIdText}: namespace ${id.namespace} is not registered`);
    return {ns, id};
  }

  resolveDataType(name) {
    if (this.customTypes.has(name)) return this.customTypes.get(name);
    if (/^(ns=\d+;)?[isgb]=/.test(name)) {
      const id = resolveNodeId(name);
      return this.as.findDataType(id) || {missing: true, nodeId: id};
    }
    const dt = this.as.findDataType(name);
    if (!dt) throw new Error(`unknown data type '${name}'`);
    return dt;
  }

  addDataTypes(list) {
    for (const t of list || []) {
      const {ns, id} = this.namespaceOf(t.nodeId);
      let node;
      if (t.enumeration) {
        node = ns.addEnumerationType({nodeId: id, browseName: t.name, enumeration: t.enumeration});
      } else {
        const base = this.resolveDataType(t.subtypeOf);
        if (base.missing) throw new Error(`data type ${t.name}: unknown base ${t.subtypeOf}`);
        node = ns.createDataType({nodeId: id, browseName: t.name, isAbstract: !!t.abstract, subtypeOf: base});
      }
      this.customTypes.set(t.name, node);
    }
  }

  displayNameOf(nodeDef) {
    if (nodeDef.displayName === undefined) return undefined;
    return toLocalizedText(nodeDef.displayName);
  }

  // Every child reference is stored on the child pointing back to its parent: node-opcua then
  // lists them on the parent in insertion order, behind the parent's own nodeset references.
  linkToParent(child, parent, referenceType) {
    child.addReference({referenceType, isForward: false, nodeId: parent.nodeId});
  }

  defaultReference(parent, nodeDef) {
    if (nodeDef.reference) return nodeDef.reference;
    if (parent.nodeClass === NodeClass.Variable) return 'HasComponent';
    const folderType = this.as.findObjectType('FolderType');
    return parent.typeDefinition && parent.typeDefinition.toString() === folderType.nodeId.toString() ?
        'Organizes' :
        'HasComponent';
  }

  addChildren(parent, list) {
    for (const nodeDef of list || []) this.addNode(parent, nodeDef);
  }

  addNode(parent, nodeDef) {
    switch (nodeDef.kind) {
      case 'folder':
      case 'object':
        return this.addObject(parent, nodeDef);
      case 'variable':
        return this.addVariable(parent, nodeDef, this.defaultReference(parent, nodeDef));
      case 'method':
        return this.addMethod(parent, nodeDef);
      case 'ref':
        return this.addRef(parent, nodeDef);
      case 'repeat':
        for (let i = 1; i <= nodeDef.count; i++) {
          const text = JSON.stringify(nodeDef.node)
                           .replaceAll('{i}', String(i))
                           .replaceAll('{i2}', String(i).padStart(2, '0'));
          this.addNode(parent, JSON.parse(text));
        }
        return;
      default:
        throw new Error(`unknown node kind '${nodeDef.kind}' (${nodeDef.nodeId})`);
    }
  }

  addObject(parent, nodeDef) {
    const {ns, id} = this.namespaceOf(nodeDef.nodeId);
    const node = ns.addObject({
      nodeId: id,
      browseName: new QualifiedName({name: nodeDef.name, namespaceIndex: id.namespace}),
      displayName: this.displayNameOf(nodeDef),
      typeDefinition: nodeDef.kind === 'folder' ? 'FolderType' : 'BaseObjectType'
    });
    this.linkToParent(node, parent, this.defaultReference(parent, nodeDef));
    if (nodeDef.fault === 'browse-denied')
      this.browseDenied.add(node.nodeId.toString());
    else if (nodeDef.fault)
      throw new Error(`unknown fault '${nodeDef.fault}' on ${nodeDef.nodeId}`);
    this.addChildren(node, nodeDef.children);
    return node;
  }

  addMethod(parent, nodeDef) {
    const {ns, id} = this.namespaceOf(nodeDef.nodeId);
    const method = ns.addMethod(
        parent,
        {nodeId: id, browseName: new QualifiedName({name: nodeDef.name, namespaceIndex: id.namespace})});
    method.bindMethod((_inputs, _context, callback) => callback(null, {statusCode: StatusCodes.Good}));
    return method;
  }

  addRef(parent, nodeDef) {
    const target = this.as.findNode(resolveNodeId(nodeDef.nodeId));
    const referenceType = nodeDef.reference || 'Organizes';
    if (target)
      this.linkToParent(target, parent, referenceType);
    else
      this.deferredRefs.push({parent, nodeId: nodeDef.nodeId, referenceType});
  }

  finishDeferredRefs() {
    for (const r of this.deferredRefs) {
      const target = this.as.findNode(resolveNodeId(r.nodeId));
      if (!target) throw new Error(`ref to unknown node ${r.nodeId}`);
      this.linkToParent(target, r.parent, r.referenceType);
    }
  }

  addVariable(parent, nodeDef, referenceType) {
    const {ns, id} = this.namespaceOf(nodeDef.nodeId);
    const dt = this.resolveDataType(nodeDef.dataType || 'BaseDataType');
    // A data type whose node does not exist: make the node with BaseDataType and point its
    // DataType attribute at the missing node afterwards, so that mapping it fails in the client.
    const creationType = dt.missing ? this.as.findDataType('BaseDataType') : dt;
    const typeName = dt.missing ? null : DataType[this.as.findCorrespondingBasicDataType(dt)];
    const array = !!nodeDef.array;
    const info = {
      typeName,
      dataTypeNode: dt.missing ? null : dt,
      array,
      changing: !!nodeDef.changing,
      tick: 0,
      length: nodeDef.length || 0
    };
    const writable = nodeDef.writable !== false;
    const access = writable ? 'CurrentRead | CurrentWrite' : 'CurrentRead';
    const node = ns.addVariable({
      nodeId: id,
      browseName: new QualifiedName({name: nodeDef.name, namespaceIndex: id.namespace}),
      displayName: this.displayNameOf(nodeDef),
      dataType: creationType,
      valueRank: array ? 1 : -1,
      arrayDimensions: array ? [0] : undefined,
      accessLevel: access,
      userAccessLevel: access,
      minimumSamplingInterval: 0,
      // node-opcua only makes PropertyType nodes through propertyOf
      propertyOf: referenceType === 'HasProperty' ? parent : undefined
    });
    if (dt.missing) node.dataType = dt.nodeId;
    info.node = node;
    if (referenceType !== 'HasProperty') this.linkToParent(node, parent, referenceType);
    if (typeName !== null)
      this.writeValue(info, nodeDef.value === undefined ? null : nodeDef.value);
    else
      node.setValueFromSource(new Variant({dataType: DataType.Null}), StatusCodes.Good);
    this.variables.set(node.nodeId.toString(), info);

    if (nodeDef.fault === 'datatype-read-denied') {
      const read = node.readAttribute.bind(node);
      node.readAttribute = (context, attributeId, ...rest) => attributeId === AttributeIds.DataType ?
          new DataValue({statusCode: StatusCodes.BadUserAccessDenied}) :
          read(context, attributeId, ...rest);
    } else if (nodeDef.fault) {
      throw new Error(`unknown fault '${nodeDef.fault}' on ${nodeDef.nodeId}`);
    }
    for (const p of nodeDef.properties || []) this.addVariable(node, {...p, kind: 'variable'}, 'HasProperty');
    for (const c of nodeDef.children || [])
      this.addVariable(node, {...c, kind: 'variable'}, c.reference || 'HasComponent');
    return node;
  }

  variantFor(info, json) {
    const ctx = {addressSpace: this.as, dataTypeNode: info.dataTypeNode};
    const dataType = DataType[info.typeName];
    if (json === null) return new Variant({dataType: DataType.Null});
    if (info.array) {
      if (!Array.isArray(json))
        throw new Error(`an array variable needs a JSON array, got ${JSON.stringify(json)}`);
      return new Variant({
        dataType,
        arrayType: VariantArrayType.Array,
        value: json.map((x) => scalarFromJson(info.typeName, x, ctx))
      });
    }
    return new Variant(
        {dataType, arrayType: VariantArrayType.Scalar, value: scalarFromJson(info.typeName, json, ctx)});
  }

  writeValue(info, json) {
    info.node.setValueFromSource(this.variantFor(info, json), StatusCodes.Good, new Date());
  }

  readValueJson(info) {
    const v = info.node.readValue().value;
    if (!v || v.dataType === DataType.Null) return null;
    if (v.arrayType !== VariantArrayType.Scalar)
      return Array.from(v.value, (x) => scalarToJson(info.typeName, x));
    return scalarToJson(info.typeName, v.value);
  }

  // One step of a "changing" variable: integers count up (wrapping inside the type's range),
  // floating-point numbers add 0.5, booleans toggle, texts count, date-times take the clock.
  tickOne(info) {
    info.tick++;
    const cur = this.readValueJson(info);
    const t = info.typeName;
    let next;
    if (info.array) return false;
    if (INT_RANGES[t]) {
      const [lo, hi] = INT_RANGES[t];
      let b = cur === null ? 0n : BigInt(cur) + 1n;
      if (b > hi) b = lo;
      next = t.endsWith('64') ? b.toString() : Number(b);
    } else if (t === 'Float' || t === 'Double')
      next = (typeof cur === 'number' ? cur : 0) + 0.5;
    else if (t === 'Boolean')
      next = !cur;
    else if (t === 'String')
      next = `tick ${info.tick}`.padEnd(info.length, '.');
    else if (t === 'DateTime')
      next = new Date().toISOString();
    else
      return false;
    this.writeValue(info, next);
    return true;
  }

  tick() {
    const started = Date.now();
    let n = 0;
    for (const info of this.variables.values())
      if (info.changing && this.tickOne(info)) n++;
    const s = this.steps;
    s.count++;
    if (s.count === 1) s.first = started;
    s.last = started;
    s.slowest = Math.max(s.slowest, Date.now() - started);
    return n;
  }
}

// Service faults on demand: while a service is switched to failing, every request of it is
// answered with a ServiceFault carrying the chosen status, before node-opcua looks at it.
class ServiceFaults {
  constructor(server) {
    this.server = server;
    this.original = new Map();
    this.counts = new Map();  // faulted requests per service
  }

  set(service, statusName) {
    const key = `_on_${service}Request`;
    const handler = this.original.get(service) || this.server[key];
    if (typeof handler !== 'function') throw new Error(`unknown service '${service}'`);
    if (statusName === 'off') {
      if (this.original.has(service)) this.server[key] = this.original.get(service);
      this.original.delete(service);
      return;
    }
    const status = StatusCodes[statusName];
    if (!status || !status.isBad || !status.isBad())
      throw new Error(`'${statusName}' is not a Bad status code name`);
    this.original.set(service, handler);
    const counts = this.counts;
    this.server[key] = function(message, channel) {
      counts.set(service, (counts.get(service) || 0) + 1);
      const fault = new ServiceFault();
      fault.responseHeader.serviceResult = status;
      channel.send_response('MSG', fault, message, () => {});
    };
  }
}

function liveSubscriptions(server) {
  return Object.values(server.engine._sessions || {})
      .flatMap((session) => session.publishEngine ? session.publishEngine.subscriptions : []);
}

const BROWSE_DENIED_STATUS = StatusCodes.BadUserAccessDenied;

// Browse of a node in `denied` (NodeId texts; the set may change at run time) fails as a whole.
function installBrowseFaults(addressSpace, denied) {
  const browse = addressSpace.browseSingleNode.bind(addressSpace);
  addressSpace.browseSingleNode = (nodeId, description, context) => {
    const key = resolveNodeId(nodeId).toString();
    if (denied.has(key)) return new BrowseResult({statusCode: BROWSE_DENIED_STATUS, references: []});
    return browse(nodeId, description, context);
  };
}

// The server never hands out more than `max` references per node in one Browse answer, whatever
// the client asks for, so that continuation points and BrowseNext are exercised.
function installBrowseLimit(server, max) {
  if (!max) return;
  const onBrowse = server._on_BrowseRequest;
  server._on_BrowseRequest = function(message, channel) {
    const request = message.request;
    if (!request.requestedMaxReferencesPerNode || request.requestedMaxReferencesPerNode > max) {
      request.requestedMaxReferencesPerNode = max;
    }
    return onBrowse.call(this, message, channel);
  };
}

// How many requests of Read, Browse and BrowseNext came in, and the most nodes one of them held.
function installRequestSizes(server) {
  const sizes = new Map();
  const field = {Read: 'nodesToRead', Browse: 'nodesToBrowse', BrowseNext: 'continuationPoints'};
  for (const [service, member] of Object.entries(field)) {
    const key = `_on_${service}Request`;
    const handler = server[key];
    sizes.set(service, {count: 0, largest: 0});
    server[key] = function(message, channel) {
      const s = sizes.get(service);
      s.count++;
      s.largest = Math.max(s.largest, (message.request[member] || []).length);
      return handler.call(this, message, channel);
    };
  }
  return sizes;
}

const USER_TOKEN_POLICIES = {
  Basic256Sha256: SecurityPolicy.Basic256Sha256,
  Aes128_Sha256_RsaOaep: SecurityPolicy.Aes128_Sha256_RsaOaep,
  Basic256: SecurityPolicy.Basic256,
  Basic128Rsa15: SecurityPolicy.Basic128Rsa15,
  Aes256_Sha256_RsaPss: SecurityPolicy.Aes256_Sha256_RsaPss,
  none: null
};

// node-opcua never offers these on its None endpoint by itself; trimEndpoints adds them.
const EXTRA_USER_TOKEN_POLICIES = {
  [SecurityPolicy.Aes256_Sha256_RsaPss]: 'username_aes256Sha256RsaPss'
};

// Secure channel tokens: how many were issued, how many messages came under an expired one.
const tokenStats = {
  issued: 0,
  refused: 0
};
function installTokenWatch() {
  if (options.minTokenLifetime !== undefined)
    ServerSecureChannelLayer.g_MinimumSecureTokenLifetime = options.minTokenLifetime;
  const push = TokenStack.prototype.pushNewToken;
  TokenStack.prototype.pushNewToken = function(...args) {
    tokenStats.issued += 1;
    return push.apply(this, args);
  };
  // The server looks up the token of every MSG chunk here; an unknown token closes the channel.
  const getToken = TokenStack.prototype.getToken;
  TokenStack.prototype.getToken = function(tokenId) {
    const token = getToken.call(this, tokenId);
    if (token && options.strictTokenLifetime && token.createdAt &&
        Date.now() - token.createdAt.getTime() > token.revisedLifetime) {
      tokenStats.refused += 1;
      return null;
    }
    return token;
  };
}

// The short name of a security policy URI (Basic256Sha256 for ...#Basic256Sha256).
const policyName = (uri) => String(uri || '').split('#').pop();

// node-opcua offers a fixed list of user token policies on a None endpoint and an endpoint for
// every mode and policy it was given; keep only what was asked for: the endpoints of
// options.endpoints (and the discovery-only None endpoint node-opcua adds when None is not
// offered), on a None endpoint the listed user-name policies (none at all without users) and
// anonymous unless refused, on a secure endpoint anonymous unless refused and, with users, one
// user-name policy secured by the channel's own policy.
function trimEndpoints(server) {
  const wanted = new Set(options.users.length === 0 ? [] : options.userTokenPolicies.map((p) => {
    if (!(p in USER_TOKEN_POLICIES)) fail(`unknown user token policy '${p}'`);
    return USER_TOKEN_POLICIES[p];
  }));
  const pairs = new Set(options.endpoints.map(([mode, policy]) => `${mode} ${policy}`));
  for (const endpoint of server.endpoints) {
    const descriptions = endpoint.endpointDescriptions();
    const keep = descriptions.filter(
        (d) => d.restricted ||
            pairs.has(`${MessageSecurityMode[d.securityMode]} ${policyName(d.securityPolicyUri)}`));
    descriptions.splice(0, descriptions.length, ...keep);
    for (const d of descriptions) {
      if (d.securityMode !== MessageSecurityMode.None) {
        d.userIdentityTokens = d.userIdentityTokens.filter((t) => {
          if (t.tokenType === UserTokenType.Anonymous) return options.anonymous;
          return t.tokenType === UserTokenType.UserName && options.users.length > 0;
        });
        continue;
      }
      const tokens = d.userIdentityTokens.filter((t) => {
        if (t.tokenType === UserTokenType.Anonymous) return options.anonymous;
        return t.tokenType === UserTokenType.UserName && t.securityPolicyUri &&
            wanted.has(t.securityPolicyUri);
      });
      for (const [uri, policyId] of Object.entries(EXTRA_USER_TOKEN_POLICIES)) {
        if (wanted.has(uri) && !tokens.some((t) => t.securityPolicyUri === uri))
          tokens.push(
              new UserTokenPolicy({policyId, tokenType: UserTokenType.UserName, securityPolicyUri: uri}));
      }
      if (wanted.has(null)) {
        tokens.unshift(new UserTokenPolicy(
            {policyId: 'username_unsecure', tokenType: UserTokenType.UserName, securityPolicyUri: null}));
      }
      d.userIdentityTokens = tokens;
    }
  }
}

// Client certificates refused when a secure channel opens (untrusted, or not fit for use), and
// the status of the latest refusal.
const refusedClients = {
  count: 0,
  latest: '-'
};
function installClientCertificateWatch() {
  const check = ServerSecureChannelLayer.prototype.checkCertificate;
  ServerSecureChannelLayer.prototype.checkCertificate = async function(certificate) {
    const status = await check.call(this, certificate);
    if (status.isNotGood()) {
      refusedClients.count += 1;
      refusedClients.latest = status.name;
      process.stderr.write(`opcua_server: refused a client certificate: ${status.name}\n`);
    }
    return status;
  };
}

// The OpenSecureChannel of a client is checked against `trust`, a store apart from the one that
// holds the server's own certificate: every endpoint asks its certificateManager.
function useClientTrustStore(server, trust) {
  for (const endpoint of server.endpoints) endpoint.certificateManager = trust;
}

// The server's certificate as a DER file beside node-opcua's PEM, written whole (rename), so a
// test can copy it into a client's trust list; returns its path and SHA-1 thumbprint.
function publishCertificate(server, ownFolder) {
  const der = Buffer.from(server.getCertificateChain()[0]);
  const file = path.join(ownFolder, 'own', 'certs', 'certificate.der');
  if (!fs.existsSync(file) || !fs.readFileSync(file).equals(der)) {
    const temp = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(temp, der);
    fs.renameSync(temp, file);
  }
  const x509 = new crypto.X509Certificate(der);
  const uri = /URI:([^,]*)/.exec(x509.subjectAltName || '');
  const expected = server.serverInfo.applicationUri;
  if (!uri || uri[1] !== expected) {
    process.stderr.write(
        `opcua_server: the certificate names URI ${uri ? uri[1] : '(none)'}, not the ` +
        `application URI ${expected}\n`);
  }
  const thumbprint = crypto.createHash('sha1').update(der).digest('hex');
  process.stderr.write(`opcua_server: certificate ${file} (SHA-1 ${thumbprint})\n`);
  return {file, thumbprint};
}

// A certificate file, DER or PEM, as DER.
function readCertificate(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('latin1').includes('-----BEGIN CERTIFICATE-----'))
    return Buffer.from(new crypto.X509Certificate(bytes).raw);
  return bytes;
}

const initializeManager = (manager) =>
    new Promise((resolve, reject) => manager.initialize((err) => (err ? reject(err) : resolve())));

async function main() {
  installTokenWatch();
  installClientCertificateWatch();
  const cache = pkiFolder(options.pki, applicationUri);
  const ownFolder = options.serverPki ?
      path.resolve(options.serverPki) :
      path.join(pkiFolder(options.pki, applicationUri, options.certificateName), 'PKI');
  // With "auto" the server's own store doubles as the trust list and takes every client in.
  const serverCertificateManager =
      new OPCUACertificateManager({rootFolder: ownFolder, automaticallyAcceptUnknownCertificate: true});
  let clientTrust = serverCertificateManager;
  if (options.trustClients !== 'auto') {
    clientTrust = new OPCUACertificateManager(
        {rootFolder: path.resolve(options.trustClients), automaticallyAcceptUnknownCertificate: false});
    await initializeManager(clientTrust);
  }
  const userCertificateManager = new OPCUACertificateManager(
      {rootFolder: path.join(cache, 'UserPKI'), automaticallyAcceptUnknownCertificate: true});
  const users = new Map(options.users);
  const securityModes = [...new Set(options.endpoints.map(([mode]) => MessageSecurityMode[mode]))];
  // The user-name policies of the None endpoint come from this list too; trimEndpoints drops the
  // channel endpoints that were not asked for.
  const policies = [
    SecurityPolicy.None, SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep,
    SecurityPolicy.Basic256
  ];
  if (options.userTokenPolicies.includes('Basic128Rsa15')) policies.push(SecurityPolicy.Basic128Rsa15);
  for (const [, policy] of options.endpoints) {
    if (!policies.includes(SecurityPolicy[policy])) policies.push(SecurityPolicy[policy]);
  }

  const serverCapabilities = {
    maxBrowseContinuationPoints: 100,
    maxSessions: options.maxSessions || 200,
    operationLimits: {}
  };
  if (options.maxMonitoredPerCall)
    serverCapabilities.operationLimits.maxMonitoredItemsPerCall = options.maxMonitoredPerCall;
  if (options.maxNodesPerRead) serverCapabilities.operationLimits.maxNodesPerRead = options.maxNodesPerRead;
  if (options.maxNodesPerBrowse)
    serverCapabilities.operationLimits.maxNodesPerBrowse = options.maxNodesPerBrowse;

  const server = new OPCUAServer({
    port: options.port,
    host: options.host,
    hostname: options.host,
    serverCertificateManager,
    userCertificateManager,
    nodeset_filename: [opcua.nodesets.standard],
    serverInfo: {
      applicationUri,
      productUri: 'urn:edge-test:opcua-peer',
      applicationName: {text: fixture.applicationName || 'edge test OPC UA server', locale: 'en'}
    },
    buildInfo: {productName: 'edge test OPC UA server', manufacturerName: 'edge tests'},
    securityModes,
    securityPolicies: policies,
    allowAnonymous: options.anonymous,
    userManager: {isValidUser: (user, password) => users.has(user) && users.get(user) === password},
    maxConnectionsPerEndpoint: 200,
    serverCapabilities,
    isAuditing: false
  });
  await server.initialize();
  useClientTrustStore(server, clientTrust);
  const certificate = publishCertificate(server, ownFolder);
  if (options.maxSessions) {
    // A full table makes room only from sessions already closed, never from one that was
    // created and not activated: such a session is what a client that does not close it after
    // a refused login leaves behind.
    const engine = server.engine;
    const oldestInactive = engine.getOldestInactiveSession.bind(engine);
    engine.getOldestInactiveSession = () => {
      const session = oldestInactive();
      return session && session.status !== 'new' ? session : null;
    };
  }

  const addressSpace = server.engine.addressSpace;
  for (const uri of namespaceUris) addressSpace.registerNamespace(uri);
  const builder = new FixtureBuilder(addressSpace);
  builder.addDataTypes(fixture.dataTypes);
  builder.addChildren(addressSpace.rootFolder.objects, fixture.objects);
  builder.finishDeferredRefs();
  if (fixture.objectsFault === 'browse-denied')
    builder.browseDenied.add(addressSpace.rootFolder.objects.nodeId.toString());
  else if (fixture.objectsFault)
    throw new Error(`unknown objectsFault '${fixture.objectsFault}'`);
  installBrowseFaults(addressSpace, builder.browseDenied);
  installBrowseLimit(server, options.maxBrowse);
  const requestSizes = installRequestSizes(server);

  const faults = new ServiceFaults(server);
  for (const [service, status] of options.failServices) faults.set(service, status);
  await server.start();
  trimEndpoints(server);

  let stopping = false;
  let changer = null;
  const stop = async (status) => {
    if (stopping) return;
    stopping = true;
    if (changer) clearInterval(changer);
    setTimeout(() => process.exit(status), 3000).unref();
    try {
      await server.shutdown(0);
    } catch (err) {
      process.stderr.write(`opcua_server: shutdown failed: ${err.message}\n`);
    }
    process.exit(status);
  };
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));

  // At least 10 ms between steps, so a test cannot make the server spin. With `count`, the
  // steps end after that many.
  const changeEvery = (ms, count) => {
    if (changer) clearInterval(changer);
    changer = null;
    if (ms <= 0) return;
    let left = count;
    changer = setInterval(() => {
      builder.tick();
      if (left !== undefined && --left <= 0) {
        clearInterval(changer);
        changer = null;
      }
    }, Math.max(10, ms));
  };
  changeEvery(options.changeEveryMs);

  const answer = (line) => protocolOut.write(line + '\n');
  const command = async (line) => {
    const text = line.trim();
    if (text === '' || stopping) return;
    const space = text.indexOf(' ');
    const verb = space < 0 ? text : text.slice(0, space);
    const rest = space < 0 ? '' : text.slice(space + 1).trim();
    try {
      switch (verb) {
        case 'set':
        case 'get': {
          // The NodeId text may hold blanks (ns=12;s=Line 1/Speed): for "set" the value
          // is the longest tail that parses as JSON.
          let nodeIdText = rest;
          let json;
          if (verb === 'set') {
            let split = -1;
            for (let i = rest.indexOf(' '); i >= 0; i = rest.indexOf(' ', i + 1)) {
              try {
                json = JSON.parse(rest.slice(i + 1));
                split = i;
                break;
              } catch (_) {
                /* try a shorter tail */
              }
            }
            if (split < 0) throw new Error('usage: set <nodeId> <json value>');
            nodeIdText = rest.slice(0, split);
          }
          const info = builder.variables.get(resolveNodeId(nodeIdText).toString());
          if (!info) throw new Error(`no fixture variable ${nodeIdText}`);
          if (info.typeName === null) throw new Error(`${nodeIdText} has no usable data type`);
          if (verb === 'get') return answer(`OK ${JSON.stringify(builder.readValueJson(info))}`);
          builder.writeValue(info, json);
          return answer(`OK set ${nodeIdText}`);
        }
        case 'tick':
          return answer(`OK tick ${builder.tick()}`);
        case 'change-every-ms': {
          const [ms, count] = rest.split(/\s+/);
          if (!/^\d+$/.test(ms || '') || (count !== undefined && !/^[1-9]\d*$/.test(count)))
            throw new Error('usage: change-every-ms <ms> [<count>]');
          changeEvery(Number(ms), count === undefined ? undefined : Number(count));
          return answer(`OK change-every-ms ${ms}`);
        }
        case 'ticks': {
          const s = builder.steps;
          return answer(`OK ticks ${s.count} ${s.last - s.first} ${s.slowest}`);
        }
        case 'sessions':
          return answer(`OK sessions ${server.engine.currentSessionCount}`);
        case 'subscriptions':
          return answer(`OK subscriptions ${server.engine.currentSubscriptionCount}`);
        case 'close-sessions': {
          const sessions = Object.values(server.engine._sessions || {});
          for (const s of sessions) server.engine.closeSession(s.authenticationToken, true, 'Terminated');
          return answer(`OK close-sessions ${sessions.length}`);
        }
        case 'status-change': {
          if (!/^(0x)?[0-9a-fA-F]{1,8}$/.test(rest))
            throw new Error('usage: status-change <hex status code>');
          const code = StatusCode.makeStatusCode(parseInt(rest.replace(/^0x/, ''), 16) >>> 0);
          const subscriptions = liveSubscriptions(server);
          for (const sub of subscriptions) {
            sub._addNotificationMessage(new StatusChangeNotification({status: code}));
            sub._publish_pending_notifications();
          }
          return answer(`OK status-change ${subscriptions.length}`);
        }
        case 'expire-subscriptions': {
          // What the server does when a subscription's lifetime runs out.
          const subscriptions = liveSubscriptions(server);
          for (const sub of subscriptions) {
            sub._addNotificationMessage(new StatusChangeNotification({status: StatusCodes.BadTimeout}));
            sub.terminate();
          }
          return answer(`OK expire-subscriptions ${subscriptions.length}`);
        }
        case 'deny-browse':
        case 'allow-browse': {
          const key = resolveNodeId(rest).toString();
          if (!addressSpace.findNode(key)) throw new Error(`no node ${rest}`);
          if (verb === 'deny-browse')
            builder.browseDenied.add(key);
          else
            builder.browseDenied.delete(key);
          return answer(`OK ${verb} ${rest}`);
        }
        case 'tokens':
          return answer(`OK tokens ${tokenStats.issued} ${tokenStats.refused}`);
        case 'fail-service': {
          const [service, status] = rest.split(/\s+/);
          if (!service || !status) throw new Error('usage: fail-service <Service> <BadStatusName|off>');
          faults.set(service, status);
          return answer(`OK fail-service ${service} ${status}`);
        }
        case 'faults':
          return answer(`OK faults ${faults.counts.get(rest) || 0}`);
        case 'requests': {
          const sizes = requestSizes.get(rest);
          if (!sizes) throw new Error('usage: requests <Read|Browse|BrowseNext>');
          return answer(`OK requests ${sizes.count} ${sizes.largest}`);
        }
        case 'channels': {
          // Secure channels that are open, each as <mode>:<policy>.
          const open = server.endpoints.flatMap((e) => e.getChannels()).filter((c) => c.status === 'open');
          const kinds =
              open.map((c) => `${MessageSecurityMode[c.securityMode]}:${policyName(c.securityPolicy)}`);
          return answer(`OK channels ${open.length}${kinds.map((k) => ' ' + k).join('')}`);
        }
        case 'certificate':
          return answer(`OK certificate ${certificate.file} ${certificate.thumbprint}`);
        case 'trust-client': {
          if (!rest) throw new Error('usage: trust-client <certificate file, DER or PEM>');
          await clientTrust.trustCertificate(readCertificate(rest));
          return answer(`OK trust-client ${rest}`);
        }
        case 'rejected-clients':
          return answer(`OK rejected-clients ${refusedClients.count} ${refusedClients.latest}`);
        case 'shutdown':
          answer('OK shutdown');
          return stop(0);
        default:
          throw new Error(`unknown command '${verb}'`);
      }
    } catch (err) {
      answer(`ERR ${String(err.message).replace(/\n/g, ' ')}`);
    }
  };
  if (options.stdin) {
    const rl = readline.createInterface({input: process.stdin});
    // One answer per command, in order, also when a command waits (trust-client).
    let pending = Promise.resolve();
    rl.on('line', (line) => {
      pending = pending.then(() => command(line));
    });
    rl.on('close', () => stop(0));
  }
  answer(`LISTENING ${server.endpoints[0].port}`);
}

main().catch((err) => {
  process.stderr.write(`opcua_server: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
