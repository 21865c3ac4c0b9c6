#!/usr/bin/env node
'use strict';
/*
 * The reference side of opcua_browse_bench: node-opcua's OPCUAClient doing the same work as our
 * client, one run per "run" line on stdin:
 *   connect (security None), create and activate an anonymous session, browse the Objects
 *   folder recursively (forward hierarchical references with subtypes, every continuation point
 *   followed with BrowseNext, one request at a time, each node browsed once; descends into
 *   Objects and Variables outside namespace 0), close the session, disconnect.
 *
 *   node bench/opcua/browse_node.js --host 127.0.0.1 --port 4840
 *   -> READY                     once node-opcua is loaded
 *   run -> {"wall_us":..., "cpu_us":..., "references":..., "browsed":...}
 *   quit (or end of stdin) -> the process ends
 *
 * stdout carries only these lines; node-opcua's own output goes to stderr.
 */
const protocolOut = process.stdout;
console.log = console.error;
console.info = console.error;
console.warn = console.error;
console.debug = console.error;

const path = require('path');
const readline = require('readline');
const {createRequire} = require('module');
const peerRequire = createRequire(path.join(__dirname, '..', '..', 'tests', 'peers', 'package.json'));
const opcua = peerRequire('node-opcua');
const {OPCUAClient, MessageSecurityMode, SecurityPolicy, BrowseDirection, NodeClass, resolveNodeId} = opcua;

function parseArgs(argv) {
  const o = {host: '127.0.0.1', port: 4840};
  for (let i = 2; i < argv.length; i++) {
    if (argv[i] === '--host') o.host = argv[++i];
    else if (argv[i] === '--port') o.port = Number(argv[++i]);
    else {
      process.stderr.write(`browse_node: unknown argument '${argv[i]}'\n`);
      process.exit(2);
    }
  }
  return o;
}
const options = parseArgs(process.argv);
const endpoint = `opc.tcp://${options.host}:${options.port}/`;

const HIERARCHICAL = resolveNodeId('HierarchicalReferences');

async function browseAll(session, nodeId) {
  let result = await session.browse({
    nodeId,
    referenceTypeId: HIERARCHICAL,
    includeSubtypes: true,
    browseDirection: BrowseDirection.Forward,
    nodeClassMask: 0,
    resultMask: 0x3f
  });
  if (result.statusCode.isNotGood()) throw new Error(`browse ${nodeId}: ${result.statusCode}`);
  const refs = [...result.references];
  while (result.continuationPoint && result.continuationPoint.length > 0) {
    result = await session.browseNext(result.continuationPoint, false);
    if (result.statusCode.isNotGood()) throw new Error(`browseNext ${nodeId}: ${result.statusCode}`);
    refs.push(...result.references);
  }
  return refs;
}

async function walk(session) {
  const seen = new Set();
  let references = 0;
  let browsed = 0;
  const visit = async (nodeId) => {
    browsed += 1;
    const refs = await browseAll(session, nodeId);
    references += refs.length;
    for (const r of refs) {
      const target = r.nodeId;
      if (target.namespace === 0) continue;
      if (r.nodeClass !== NodeClass.Object && r.nodeClass !== NodeClass.Variable) continue;
      const key = target.toString();
      if (seen.has(key)) continue;
      seen.add(key);
      await visit(target);
    }
  };
  await visit(resolveNodeId('ObjectsFolder'));
  return {references, browsed};
}

async function oneRun() {
  const t0 = process.hrtime.bigint();
  const c0 = process.cpuUsage();
  const client = OPCUAClient.create({
    applicationName: 'browse bench',
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: {maxRetry: 0, initialDelay: 100, maxDelay: 200}
  });
  await client.connect(endpoint);
  const session = await client.createSession();
  const counts = await walk(session);
  await session.close();
  await client.disconnect();
  const cpu = process.cpuUsage(c0);
  const wall = Number(process.hrtime.bigint() - t0) / 1000;
  return {wall_us: Math.round(wall), cpu_us: cpu.user + cpu.system, ...counts};
}

const rl = readline.createInterface({input: process.stdin});
let queue = Promise.resolve();
rl.on('line', (line) => {
  const command = line.trim();
  queue = queue.then(async () => {
    if (command === 'quit') process.exit(0);
    if (command !== 'run') return protocolOut.write(`ERR unknown command '${command}'\n`);
    try {
      protocolOut.write(JSON.stringify(await oneRun()) + '\n');
    } catch (err) {
      protocolOut.write(`ERR ${String(err.message).replace(/\n/g, ' ')}\n`);
    }
  });
});
rl.on('close', () => queue.then(() => process.exit(0)));
protocolOut.write('READY\n');
