#!/usr/bin/env node
'use strict';
// Self-test of the small fixtures the bridge tests use (catalogue_order, no_urn, plc_a/b/c):
// exact browse order and NodeId kinds, namespace arrays and their first "urn:" entry, changing
// tags (tick and --change-every-ms), and the process life cycle (SIGTERM, SIGKILL and a restart
// on the same port).
//
//   node tests/integration/opcua_peer/fixtures_selftest.js

const path = require('path');
const {opcua, fixtures, Checks, ServerPeer, connectClient, browseAll} = require('./peer_util');
const {
  AttributeIds,
  NodeClass,
  TimestampsToReturn,
  UserTokenType,
  MonitoringMode,
  CreateMonitoredItemsRequest
} = opcua;

const checks = new Checks('opcua fixtures self-test', 200000);
const check = checks.check.bind(checks);
const eq = checks.eq.bind(checks);

const start = (fixture, extra = [], port = 0) => new ServerPeer([
  '--port', String(port), '--host', '127.0.0.1', '--fixture', path.join(fixtures, `${fixture}.json`), ...extra
]);

// Depth-first walk below the Objects folder through the fixture's own objects (the standard
// Server, Locations and Aliases objects are left out), listing every Variable child met.
async function variablesInWalkOrder(session) {
  const out = [];
  const walk = async (nodeId, top) => {
    for (const ref of (await browseAll(session, nodeId)).refs) {
      const id = ref.nodeId.toString();
      if (top && id.startsWith('ns=0;i=')) continue;
      if (ref.nodeClass === NodeClass.Variable) out.push(id);
      if (ref.nodeClass === NodeClass.Object) await walk(ref.nodeId, false);
    }
  };
  await walk('i=85', true);
  return out;
}

const operator = {
  type: UserTokenType.UserName,
  userName: 'operator',
  password: 'plain text'
};
const firstUrn = (namespaces) => namespaces.find((u) => u.startsWith('urn:'));

async function main() {
  const order = start('catalogue_order');
  const noUrn = start('no_urn');
  const plcA = start('plc_a', ['--change-every-ms', '100']);
  const plcB = start('plc_b', [
    '--users', 'operator:plain text', '--no-anonymous', '--user-token-policies', 'none',
    '--max-monitored-per-call', '2'
  ]);
  const plcC = start('plc_c');
  await Promise.all([order, noUrn, plcA, plcB, plcC].map((p) => p.listening()));

  // catalogue_order: children in fixture order, every NodeId kind, ns=12, two paths, properties.
  {
    const client = await connectClient(order.port);
    const session = await client.createSession();
    const ns = await session.readNamespaceArray();
    eq('catalogue_order has 13 namespaces', [ns.length, ns[12]], [13, 'http://edge-test.example/line-12']);
    eq('variables in walk order', await variablesInWalkOrder(session), [
      'ns=2;s=A', 'ns=2;s=C', 'ns=2;s=B', 'ns=0;s=Foo', 'ns=2;i=7',
      'ns=2;g=09087E75-8E5E-499B-954F-F2A9603DB28A', 'ns=2;b=M/RbKBsRVkePCePcx24oRA==', 'ns=2;s=',
      'ns=12;s=Line 1/Speed', 'ns=2;s=Shared', 'ns=2;s=D', 'ns=2;s=Shared', 'ns=2;s=WithProps'
    ]);
    const emptyId = await session.read({nodeId: 'ns=2;s=', attributeId: AttributeIds.Value});
    eq('the empty string identifier reads', emptyId.value.value, 14);
    const line = await session.read({nodeId: 'ns=12;s=Line 1/Speed', attributeId: AttributeIds.DisplayName});
    eq('display name with a blank', line.value.value.text, 'Line 1 Speed');
    const props = await browseAll(session, 'ns=2;s=WithProps');
    eq('WithProps has a property and a child variable', props.refs.map((r) => r.nodeId.toString()),
       ['ns=2;s=WithProps.Unit', 'ns=2;s=WithProps.Child']);
    await session.close();
    await client.disconnect();
  }

  // Namespace arrays: which "urn:" entry comes first, and a server with none at all.
  for (const [name, peer, urn, changing] of [
           ['no_urn', noUrn, undefined, 2], ['plc_a', plcA, 'urn:edge-test:plc-a', 3],
           ['plc_b', plcB, 'urn:edge-test:plc-b', 3], ['plc_c', plcC, 'urn:edge-test:plc-c', 3]]) {
    const client = await connectClient(peer.port);
    const session = await client.createSession(peer === plcB ? operator : undefined);
    const ns = await session.readNamespaceArray();
    eq(`${name}: namespace 0`, ns[0], 'http://opcfoundation.org/UA/');
    eq(`${name}: first urn: entry`, firstUrn(ns), urn);
    eq(`${name}: tick`, await peer.command('tick'), `OK tick ${changing}`);
    await session.close();
    await client.disconnect();
  }

  // plc_b: anonymous refused, a plain-text password policy, and the monitored-items limit.
  {
    const client = await connectClient(plcB.port);
    const endpoints = await client.getEndpoints();
    eq('plc_b: only a plain user-name token policy',
       endpoints[0].userIdentityTokens.map((t) => [t.tokenType, t.securityPolicyUri || null]),
       [[UserTokenType.UserName, null]]);
    let anonymous = null;
    try {
      await (await client.createSession()).close();
    } catch (err) {
      anonymous = err.message;
    }
    check('plc_b: anonymous session refused', anonymous !== null, anonymous);
    const session = await client.createSession(operator);
    const subscription =
        await session.createSubscription2({requestedPublishingInterval: 100, publishingEnabled: true});
    const items = ['ns=3;s=Line2.Temperature', 'ns=3;s=Line2.Pieces', 'ns=2;s=Line2.Mode'].map(
        (nodeId, i) => ({
          itemToMonitor: {nodeId, attributeId: AttributeIds.Value},
          monitoringMode: MonitoringMode.Reporting,
          requestedParameters: {clientHandle: i + 1, samplingInterval: 100, queueSize: 1}
        }));
    let tooMany = null;
    try {
      await session.createMonitoredItems(new CreateMonitoredItemsRequest({
        subscriptionId: subscription.subscriptionId,
        timestampsToReturn: TimestampsToReturn.Both,
        itemsToCreate: items
      }));
    } catch (err) {
      tooMany = err.message;
    }
    check(
        'plc_b: three monitored items in one call exceed the limit of 2',
        /BadTooManyOperations/.test(tooMany || ''), tooMany);
    await session.close();
    await client.disconnect();
  }

  // --change-every-ms: a subscriber sees the counter move by itself.
  {
    const client = await connectClient(plcA.port);
    const session = await client.createSession();
    const subscription = await session.createSubscription2({
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 100,
      requestedMaxKeepAliveCount: 10,
      publishingEnabled: true
    });
    const item = await subscription.monitor(
        {nodeId: 'ns=2;s=PlcA.Count', attributeId: AttributeIds.Value}, {samplingInterval: 0, queueSize: 10},
        TimestampsToReturn.Both);
    const values = new Set();
    item.on('changed', (dv) => values.add(dv.value.value));
    for (let i = 0; i < 50 && values.size < 3; i++) await new Promise((r) => setTimeout(r, 100));
    check('changing tags change on their own', values.size >= 3, JSON.stringify([...values]));

    // SIGTERM while a subscriber is connected and values keep changing ends with status 0.
    const term = plcA.exited;
    plcA.child.kill('SIGTERM');
    eq('SIGTERM exit status', (await term).code, 0);
    await client.disconnect().catch(() => {});
  }

  // SIGKILL, then a restart on the same port serves again.
  const oldPort = plcC.port;
  const killed = plcC.exited;
  plcC.child.kill('SIGKILL');
  await killed;
  const again = start('plc_c', [], oldPort);
  const port = await again.listening();
  eq('restart on the same port', port, oldPort);
  {
    const client = await connectClient(port);
    const session = await client.createSession();
    eq('restarted server answers', firstUrn(await session.readNamespaceArray()), 'urn:edge-test:plc-c');
    await session.close();
    await client.disconnect();
  }

  const exits = await Promise.all([order, noUrn, plcB, again].map((p) => p.stop()));
  eq('exit status when stdin closes', exits.map((e) => e.code), [0, 0, 0, 0]);
}

checks.run(main);
