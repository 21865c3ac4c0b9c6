#!/usr/bin/env node
'use strict';
// Self-test of the OPC UA test server (tests/peers/opcua_server.js): starts it with basic.json and
// checks, through node-opcua's own client, what the C++ tests rely on: fixture order in Browse,
// continuation points, exact 64-bit and Float values, the injected faults, user-name logins with
// an encrypted password, and the stdin commands.
//
//   node tests/integration/opcua_peer/selftest.js
//
// Exits 0 when every check passed, 1 with a list of failed checks otherwise.

const path = require('path');
const {opcua, fixtures, Checks, ServerPeer, connectClient, browseAll} = require('./peer_util');
const {
  AttributeIds,
  BrowseDirection,
  NodeClass,
  DataType,
  UserTokenType,
  MessageSecurityMode,
  SecurityPolicy,
  TimestampsToReturn
} = opcua;

const checks = new Checks('opcua_server self-test', 150000);
const check = checks.check.bind(checks);
const eq = checks.eq.bind(checks);

async function readValue(session, nodeId) {
  return (await session.read({nodeId, attributeId: AttributeIds.Value})).value;
}

async function main() {
  const peer = new ServerPeer([
    '--port', '0', '--host', '127.0.0.1', '--fixture', path.join(fixtures, 'basic.json'), '--max-browse',
    '10', '--users', 'alice:s3cret pass,bob:pw', '--user-token-policies', 'Basic256Sha256'
  ]);
  const port = await peer.listening();
  const client = await connectClient(port);

  // Endpoints: one None endpoint offering anonymous and encrypted user-name tokens only.
  const endpoints = await client.getEndpoints();
  eq('endpoints offered', endpoints.map((e) => [e.securityMode, e.securityPolicyUri]),
     [[MessageSecurityMode.None, SecurityPolicy.None]]);
  const userTokens = endpoints[0].userIdentityTokens.filter((t) => t.tokenType === UserTokenType.UserName);
  // The one user-name policy asks the client to encrypt the password (RSA-OAEP with the server
  // certificate) although the channel itself is not secured.
  eq('user-name token policy', userTokens.map((t) => t.securityPolicyUri), [SecurityPolicy.Basic256Sha256]);
  check('the None endpoint carries the server certificate', endpoints[0].serverCertificate.length > 0);
  eq('endpoint URL names the bind address', endpoints[0].endpointUrl, `opc.tcp://127.0.0.1:${port}`);

  const session = await client.createSession();
  const namespaces = await session.readNamespaceArray();
  eq('namespace array', namespaces, [
    'http://opcfoundation.org/UA/', 'urn:edge-test:basic', 'urn:edge-test:basic:plc',
    'http://edge-test.example/types', 'http://edge-test.example/extra'
  ]);

  // Browse order is the fixture's order, behind the standard nodes of the Objects folder.
  const objects = await browseAll(session, 'i=85');
  const ours = objects.refs.map((r) => r.nodeId.toString()).filter((id) => id.startsWith('ns=2;'));
  eq('Objects children in fixture order', ours, [
    'ns=2;s=Scalars', 'ns=2;s=Typed', 'ns=2;s=Machine', 'ns=2;s=Views', 'ns=2;s=Many', 'ns=2;s=Ids',
    'ns=2;s=Faults'
  ]);
  const machine = await browseAll(session, 'ns=2;s=Machine');
  eq('Machine children with node classes',
     machine.refs.map((r) => `${NodeClass[r.nodeClass]} ${r.nodeId.toString()}`), [
       'Variable ns=2;s=Machine.Speed', 'Variable ns=2;s=Machine.Count', 'Variable ns=2;s=Machine.Running',
       'Variable ns=2;s=Machine.State', 'Variable ns=2;s=Machine.Total', 'Method ns=2;s=Machine.Reset',
       'Object ns=2;s=Shared'
     ]);
  const views = await browseAll(session, 'ns=2;s=Views');
  eq('Shared object has a second path', views.refs.map((r) => r.nodeId.toString()), ['ns=2;s=Shared']);
  const speed = await browseAll(session, 'ns=2;s=Machine.Speed');
  eq('Speed has two properties and a child variable', speed.refs.map((r) => r.nodeId.toString()),
     ['ns=2;s=Machine.Speed.Unit', 'ns=2;s=Machine.Speed.EURange', 'ns=2;s=Machine.Speed.Setpoint']);

  // Continuation points: 60 children, at most 10 per answer.
  const many = await browseAll(session, 'ns=2;s=Many');
  eq('first Browse answer is capped', many.firstPage, 10);
  eq('BrowseNext pages', many.pages, 6);
  eq('all 60 children in order', many.refs.map((r) => r.nodeId.toString()),
     [...Array.from({length: 60}, (_, i) => `ns=2;s=Many.${String(i + 1).padStart(2, '0')}`)]);

  // Values that must survive exactly.
  const u64 = await readValue(session, 'ns=2;s=Scalars.UInt64');
  eq('UInt64 max', [DataType[u64.dataType], u64.value], ['UInt64', [0xffffffff, 0xffffffff]]);
  const i64 = await readValue(session, 'ns=2;s=Scalars.Int64');
  eq('Int64 min', [DataType[i64.dataType], i64.value], ['Int64', [0x80000000, 0]]);
  const f = await readValue(session, 'ns=2;s=Scalars.Float');
  eq('Float 0.1 as float32', [DataType[f.dataType], f.value], ['Float', Math.fround(0.1)]);
  const d = await readValue(session, 'ns=2;s=Scalars.Double');
  eq('Double 2.0', [DataType[d.dataType], d.value], ['Double', 2]);
  const empty = await readValue(session, 'ns=2;s=Scalars.StringEmpty');
  eq('empty String', [DataType[empty.dataType], empty.value], ['String', '']);
  const nul = await readValue(session, 'ns=2;s=Scalars.Null');
  eq('null value', DataType[nul.dataType], 'Null');
  const arr = await readValue(session, 'ns=2;s=Scalars.Int32Array');
  eq('Int32 array', [DataType[arr.dataType], Array.from(arr.value)], ['Int32', [1, 2, 3]]);
  const range = await readValue(session, 'ns=2;s=Typed.Range');
  eq('structure value', [DataType[range.dataType], range.value.low, range.value.high],
     ['ExtensionObject', -10, 110]);
  const mode = await readValue(session, 'ns=2;s=Typed.Mode');
  eq('enumeration value', [DataType[mode.dataType], mode.value], ['Int32', 1]);

  // Data types: a custom subtype two levels below Double, an enumeration, a missing type node.
  const typeOf = async (nodeId) =>
      (await session.read({nodeId, attributeId: AttributeIds.DataType})).value.value.toString();
  eq('ProcessTemperature data type', await typeOf('ns=2;s=Typed.ProcessTemperature'), 'ns=3;i=3002');
  const superOf = async (id) => {
    const r = await session.browse({
      nodeId: id,
      browseDirection: BrowseDirection.Inverse,
      referenceTypeId: 'HasSubtype',
      includeSubtypes: false,
      nodeClassMask: 0,
      resultMask: 63
    });
    return (r.references || []).map((x) => x.nodeId.toString());
  };
  eq('ProcessTemperature -> Temperature', await superOf('ns=3;i=3002'), ['ns=3;i=3001']);
  eq('Temperature -> Double', await superOf('ns=3;i=3001'), ['ns=0;i=11']);
  const unknownType = await typeOf('ns=2;s=Faults.UnknownType');
  eq('variable typed by a missing node', unknownType, 'ns=3;i=9999');
  const missing = await session.read({nodeId: 'ns=3;i=9999', attributeId: AttributeIds.BrowseName});
  eq('the missing type node is unknown', missing.statusCode.name, 'BadNodeIdUnknown');

  // Injected faults.
  const denied = await session.read({nodeId: 'ns=2;s=Faults.TypeDenied', attributeId: AttributeIds.DataType});
  eq('DataType read denied', denied.statusCode.name, 'BadUserAccessDenied');
  const deniedValue = await readValue(session, 'ns=2;s=Faults.TypeDenied');
  eq('its value still reads', deniedValue.value, 1);
  const locked = await browseAll(session, 'ns=2;s=Faults.Locked');
  eq('children of Locked cannot be listed', locked.status.name, 'BadUserAccessDenied');

  // Commands: set keeps the data type and reaches subscribers; get; tick; wrong input.
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 100,
    requestedLifetimeCount: 100,
    requestedMaxKeepAliveCount: 10,
    publishingEnabled: true
  });
  const item = await subscription.monitor(
      {nodeId: 'ns=2;s=Machine.Speed', attributeId: AttributeIds.Value},
      {samplingInterval: 0, queueSize: 10, discardOldest: true}, TimestampsToReturn.Both);
  const seen = [];
  let notify = null;
  item.on('changed', (dv) => {
    seen.push(dv.value.value);
    if (notify) notify();
  });
  const waitFor = (pred, ms) => new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    notify = () => {
      if (pred()) {
        clearTimeout(t);
        resolve();
      }
    };
    notify();
  });
  await waitFor(() => seen.includes(12.5), 3000);
  eq('set Double', await peer.command('set ns=2;s=Machine.Speed 99.25'), 'OK set ns=2;s=Machine.Speed');
  await waitFor(() => seen.includes(99.25), 3000);
  check('subscriber sees the set value', seen.includes(99.25), JSON.stringify(seen));
  eq('get', await peer.command('get ns=2;s=Machine.Speed'), 'OK 99.25');
  eq('set UInt64', await peer.command('set ns=2;s=Scalars.UInt64 "18446744073709551614"'),
     'OK set ns=2;s=Scalars.UInt64');
  eq('UInt64 after set', (await readValue(session, 'ns=2;s=Scalars.UInt64')).value, [0xffffffff, 0xfffffffe]);
  const wrongType = await peer.command('set ns=2;s=Machine.Speed "fast"');
  check('set with a wrong type is refused', wrongType.startsWith('ERR '), wrongType);
  const unknown = await peer.command('set ns=2;s=Nope 1');
  check('set of an unknown node is refused', unknown.startsWith('ERR '), unknown);
  const tick = await peer.command('tick');
  eq('tick changes the five changing variables', tick, 'OK tick 5');
  eq('tick steps a UInt64 exactly', await peer.command('get ns=2;s=Machine.Total'),
     'OK "18446744073709551611"');
  eq('tick toggles Boolean', (await readValue(session, 'ns=2;s=Machine.Running')).value, true);
  eq('session count', await peer.command('sessions'), 'OK sessions 1');

  // Faults switched on and off at run time.
  eq('deny-browse command', await peer.command('deny-browse i=85'), 'OK deny-browse i=85');
  eq('Objects cannot be listed', (await browseAll(session, 'i=85')).status.name, 'BadUserAccessDenied');
  eq('allow-browse command', await peer.command('allow-browse i=85'), 'OK allow-browse i=85');
  eq('Objects listed again', (await browseAll(session, 'i=85')).status.name, 'Good');
  eq('fail-service command', await peer.command('fail-service Read BadTooManyOperations'),
     'OK fail-service Read BadTooManyOperations');
  let readFault = null;
  try {
    await readValue(session, 'ns=2;s=Scalars.Double');
  } catch (err) {
    readFault = err.message;
  }
  check('a failing service answers with its status', /BadTooManyOperations/.test(readFault || ''), readFault);
  eq('fail-service off', await peer.command('fail-service Read off'), 'OK fail-service Read off');
  eq('the service works again', (await readValue(session, 'ns=2;s=Scalars.Double')).value, 2);
  check(
      'an unknown service is refused',
      (await peer.command('fail-service Nope BadInternalError')).startsWith('ERR '));

  // Status-change faults reach the subscription's owner.
  const statuses = [];
  subscription.on('status_changed', (status) => statuses.push(status.value >>> 0));
  eq('status-change command', await peer.command('status-change 0x40000000'), 'OK status-change 1');
  eq('expire-subscriptions command', await peer.command('expire-subscriptions'), 'OK expire-subscriptions 1');
  for (let i = 0; i < 40 && statuses.length < 2; i++) await new Promise((r) => setTimeout(r, 100));
  eq('status changes seen by the client', statuses, [0x40000000, 0x800a0000]);
  await session.close();

  // User-name logins: the client encrypts the password as the token policy asks.
  const alice =
      await client.createSession({type: UserTokenType.UserName, userName: 'alice', password: 's3cret pass'});
  eq('alice reads after login', (await readValue(alice, 'ns=2;s=Scalars.Double')).value, 2);
  eq('close-sessions command', await peer.command('close-sessions'), 'OK close-sessions 1');
  eq('no session left after close-sessions', await peer.command('sessions'), 'OK sessions 0');
  await alice.close().catch(() => {});
  let refused = null;
  try {
    const s =
        await client.createSession({type: UserTokenType.UserName, userName: 'alice', password: 'wrong'});
    await s.close();
  } catch (err) {
    refused = err.message;
  }
  check(
      'a wrong password is refused',
      refused !== null &&
          /BadUserAccessDenied|BadIdentityTokenRejected|BadIdentityTokenInvalid/.test(refused),
      refused);
  await client.disconnect();

  eq('shutdown command', await peer.command('shutdown'), 'OK shutdown');
  const exit = await peer.exited;
  eq('exit status after shutdown', exit.code, 0);
}

checks.run(main);
