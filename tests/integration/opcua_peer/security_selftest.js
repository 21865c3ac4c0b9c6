#!/usr/bin/env node
'use strict';
// Self-test of the secure channel options of tests/peers/opcua_server.js and of
// tests/peers/tcp_recorder.js, through node-opcua's own client: every policy in Sign and
// SignAndEncrypt, discovery over None on a server without a None endpoint, a trust list that
// refuses an unknown client until "trust-client", the server certificate as DER, a second
// certificate on the same port, short token lifetimes, and what the wire shows of a value.
//
//   node tests/integration/opcua_peer/security_selftest.js
//
// Exits 0 when every check passed, 1 with a list of failed checks otherwise.

const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const readline = require('readline');
const {spawn, spawnSync} = require('child_process');
const {opcua, peers, fixtures, Checks, ServerPeer, pkiRoot} = require('./peer_util');
const {
  OPCUAClient,
  OPCUACertificateManager,
  MessageSecurityMode,
  SecurityPolicy,
  AttributeIds,
  UserTokenType
} = opcua;

const checks = new Checks('opcua_server security self-test', 220000);
const check = checks.check.bind(checks);
const eq = checks.eq.bind(checks);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'edge-peer-security-'));
const clientPki = path.join(pkiRoot(), 'client-security_selftest');
const VALUE = 'wire-check 4711';
const TAG = 'ns=2;s=Scalars.String';
const short = (uri) => String(uri).split('#').pop();
const kind = (e) => `${MessageSecurityMode[e.securityMode]}:${short(e.securityPolicyUri)}`;

function makeClient(mode, policyUri, extra, pki = clientPki) {
  return OPCUAClient.create({
    endpointMustExist: false,
    securityMode: mode,
    securityPolicy: policyUri,
    clientCertificateManager:
        new OPCUACertificateManager({rootFolder: pki, automaticallyAcceptUnknownCertificate: true}),
    connectionStrategy: {maxRetry: 0},
    requestedSessionTimeout: 60000,
    ...extra
  });
}

// Connects, reads the test String in a session (with `user`, or anonymous), closes; the
// server's `channels` answer is taken while the session is open.
async function readThrough(port, mode, policyUri, peer, user, pki) {
  const client = makeClient(mode, policyUri, {}, pki);
  try {
    await client.connect(`opc.tcp://127.0.0.1:${port}`);
    const session = await client.createSession(user);
    const dv = await session.read({nodeId: TAG, attributeId: AttributeIds.Value});
    const channels = peer ? await peer.command('channels') : '';
    await session.close();
    return {value: dv.value.value, channels};
  } catch (err) {
    return {error: err.message.split('\n')[0]};
  } finally {
    await client.disconnect().catch(() => {});
  }
}

// tcp_recorder.js relaying to `port`, its bytes in <out>.c2s and <out>.s2c.
class Recorder {
  constructor(port, out) {
    this.out = out;
    this.child = spawn(
        process.execPath,
        [
          path.join(peers, 'tcp_recorder.js'), '--listen-port', '0', '--target', `127.0.0.1:${port}`, '--out',
          out
        ],
        {stdio: ['pipe', 'pipe', 'inherit']});
    this.lines = readline.createInterface({input: this.child.stdout})[Symbol.asyncIterator]();
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }
  async listening() {
    const m = /^LISTENING (\d+)$/.exec((await this.lines.next()).value || '');
    if (!m) throw new Error('tcp_recorder did not print LISTENING <port>');
    return Number(m[1]);
  }
  async command(text) {
    this.child.stdin.write(text + '\n');
    return (await this.lines.next()).value;
  }
  bytes() {
    return Buffer.concat([fs.readFileSync(`${this.out}.c2s`), fs.readFileSync(`${this.out}.s2c`)]);
  }
  stop() {
    this.child.stdin.end();
    return this.exited;
  }
}

function certificateUri(der) {
  const m = /URI:([^,]*)/.exec(new crypto.X509Certificate(der).subjectAltName || '');
  return m ? m[1] : null;
}

async function main() {
  // Lists that leave a mode or policy without a partner are command-line errors (status 2).
  for (const args
           of [['--security-modes', 'SignAndEncrypt', '--security-policies', 'None'],
               ['--security-modes', 'None', '--security-policies', 'Basic256Sha256'],
               ['--security-modes', 'None,Sign', '--security-policies', 'Basic256Sha256'],
               ['--security-policies', 'Basic192'], ['--security-modes', 'Encrypt']]) {
    const r = spawnSync(process.execPath, [path.join(peers, 'opcua_server.js'), ...args], {timeout: 30000});
    eq(`exit status of ${args.join(' ')}`, r.status, 2);
  }

  const trust = path.join(work, 'trust');
  const secure = [
    ['Sign', 'Basic256Sha256'], ['Sign', 'Aes128_Sha256_RsaOaep'], ['Sign', 'Aes256_Sha256_RsaPss'],
    ['SignAndEncrypt', 'Basic256Sha256'], ['SignAndEncrypt', 'Aes128_Sha256_RsaOaep'],
    ['SignAndEncrypt', 'Aes256_Sha256_RsaPss']
  ];
  const plc = new ServerPeer([
    '--port', '0', '--host', '127.0.0.1', '--fixture', path.join(fixtures, 'basic.json'),
    '--security-policies', 'Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss', '--security-modes',
    'Sign,SignAndEncrypt', '--trust-clients', trust, '--min-token-lifetime', '1000', '--users', 'alice:pw'
  ]);
  const port = await plc.listening();
  eq('set the test value', await plc.command(`set ${TAG} ${JSON.stringify(VALUE)}`), `OK set ${TAG}`);

  // Discovery over a None channel still answers, and lists only the secure endpoints.
  const discovery = makeClient(MessageSecurityMode.None, SecurityPolicy.None);
  await discovery.connect(`opc.tcp://127.0.0.1:${port}`);
  const endpoints = await discovery.getEndpoints();
  await discovery.disconnect();
  eq('secure endpoints only', endpoints.map(kind), secure.map(([m, p]) => `${m}:${p}`));
  eq('a secure endpoint offers anonymous and a user name secured by the channel',
     endpoints[0].userIdentityTokens.map((t) => [t.tokenType, t.securityPolicyUri || null]),
     [[UserTokenType.UserName, null], [UserTokenType.Anonymous, null]]);

  // The certificate as DER: the one the endpoints carry, naming the application URI.
  const m = /^OK certificate (\S+) ([0-9a-f]{40})$/.exec(await plc.command('certificate'));
  check('certificate answer', m !== null);
  const der = m ? fs.readFileSync(m[1]) : Buffer.alloc(0);
  check(
      'certificate file is the endpoints\' certificate',
      der.equals(Buffer.from(endpoints[0].serverCertificate)));
  eq('certificate thumbprint', m && m[2], crypto.createHash('sha1').update(der).digest('hex'));
  eq('certificate URI is the application URI', certificateUri(der), endpoints[0].server.applicationUri);

  // An unknown client is refused and lands in the rejected folder, until trusted.
  const refused = await readThrough(port, MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256);
  check(
      'unknown client refused', /BadSecurityChecksFailed/.test(refused.error || ''), JSON.stringify(refused));
  eq('rejected-clients', await plc.command('rejected-clients'),
     'OK rejected-clients 1 BadCertificateUntrusted');
  eq('one certificate in the rejected folder', fs.readdirSync(path.join(trust, 'rejected')).length, 1);
  const ours = path.join(work, 'client.der');
  fs.writeFileSync(
      ours,
      new crypto.X509Certificate(fs.readFileSync(path.join(clientPki, 'own/certs/client_certificate.pem')))
          .raw);
  eq('trust-client', await plc.command(`trust-client ${ours}`), `OK trust-client ${ours}`);
  check(
      'trust-client of a missing file fails',
      /^ERR /.test(await plc.command(`trust-client ${path.join(work, 'none.der')}`)));
  eq('trusted: the rejected folder is empty', fs.readdirSync(path.join(trust, 'rejected')).length, 0);

  // Another client, refused, then copied into trusted/certs (and taken out of rejected, which
  // would win) while the server runs: let in once the folder watch has seen it.
  {
    const otherPki = `${clientPki}-copied`;
    const mode = MessageSecurityMode.SignAndEncrypt;
    const first = await readThrough(port, mode, SecurityPolicy.Basic256Sha256, null, undefined, otherPki);
    check('second unknown client refused', first.error !== undefined, JSON.stringify(first));
    const rejected = path.join(trust, 'rejected');
    for (const file of fs.readdirSync(rejected)) fs.unlinkSync(path.join(rejected, file));
    fs.copyFileSync(
        path.join(otherPki, 'own/certs/client_certificate.pem'),
        path.join(trust, 'trusted/certs/copied.pem'));
    let r = {};
    for (let i = 0; i < 40 && r.value === undefined; i++) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      r = await readThrough(port, mode, SecurityPolicy.Basic256Sha256, null, undefined, otherPki);
    }
    eq('copied certificate let in', r.value, VALUE);
  }

  // Every policy in both modes; the server shows the channel's mode and policy.
  const refusedSoFar = await plc.command('rejected-clients');
  for (const [mode, policy] of secure) {
    const r = await readThrough(port, MessageSecurityMode[mode], SecurityPolicy[policy], plc);
    eq(`${mode} ${policy}: value`, r.value, VALUE);
    check(
        `${mode} ${policy}: channels`, (r.channels || '').split(' ').includes(`${mode}:${policy}`),
        r.channels || r.error);
  }
  const login = await readThrough(
      port, MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Aes128_Sha256_RsaOaep, null,
      {type: UserTokenType.UserName, userName: 'alice', password: 'pw'});
  eq('user name over SignAndEncrypt', login.value, VALUE);
  const wrong = await readThrough(
      port, MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Aes128_Sha256_RsaOaep, null,
      {type: UserTokenType.UserName, userName: 'alice', password: 'nope'});
  check('wrong password refused', wrong.error !== undefined);
  eq('no trusted client refused', await plc.command('rejected-clients'), refusedSoFar);

  // A 1 s token lifetime: the channel renews every 750 ms and every read still succeeds.
  {
    const client = makeClient(
        MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Aes256_Sha256_RsaPss,
        {defaultSecureTokenLifetime: 1000});
    const lifetimes = [];
    client.on('security_token_renewed', (_channel, token) => lifetimes.push(token && token.revisedLifetime));
    await client.connect(`opc.tcp://127.0.0.1:${port}`);
    const session = await client.createSession();
    const before = Number((await plc.command('tokens')).split(' ')[2]);
    let reads = 0;
    let good = 0;
    for (let i = 0; i < 200 && lifetimes.length < 3; i++) {
      const dv = await session.read({nodeId: TAG, attributeId: AttributeIds.Value});
      reads++;
      if (dv.statusCode.isGood()) good++;
      await new Promise((r) => setTimeout(r, 50));
    }
    eq('three renewals at the lifetime asked for', lifetimes.slice(0, 3), [1000, 1000, 1000]);
    eq('reads across renewals', good, reads);
    const after = Number((await plc.command('tokens')).split(' ')[2]);
    check('the server counts the renewals', after - before >= 3, `${before} -> ${after}`);
    await session.close();
    await client.disconnect();
  }

  // The wire of a SignAndEncrypt session shows neither the value nor the tag name.
  {
    const recorder = new Recorder(port, path.join(work, 'encrypted'));
    const via = await recorder.listening();
    const r = await readThrough(via, MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256);
    eq('encrypted read through the recorder', r.value, VALUE);
    const stats = (await recorder.command('stats')).split(' ');
    check(
        'recorder counted connections and bytes',
        Number(stats[2]) >= 1 && Number(stats[4]) > 0 && Number(stats[5]) > 0, stats.join(' '));
    const bytes = recorder.bytes();
    eq('recorded bytes are the counted ones', bytes.length, Number(stats[4]) + Number(stats[5]));
    check('encrypted: value not on the wire', !bytes.includes(VALUE));
    check('encrypted: tag name not on the wire', !bytes.includes('Scalars.String'));
    eq('recorder ends when stdin closes', await recorder.stop(), 0);
  }
  eq('exit status', (await plc.stop()).code, 0);

  // Same port, same URI, another certificate; None and the deprecated policies (Basic128Rsa15
  // makes the script run itself again with node's PKCS#1 v1.5 flag); clients trusted as they come.
  const second = new ServerPeer([
    '--port', String(port), '--host', '127.0.0.1', '--fixture', path.join(fixtures, 'basic.json'),
    '--certificate-name', 'second', '--security-policies', 'None,Basic256,Basic128Rsa15', '--security-modes',
    'None,Sign'
  ]);
  eq('second server on the same port', await second.listening(), port);
  const m2 = /^OK certificate (\S+) ([0-9a-f]{40})$/.exec(await second.command('certificate'));
  check('second certificate differs', m2 !== null && m !== null && m2[2] !== m[2] && m2[1] !== m[1]);
  eq('second certificate names the same URI', m2 && certificateUri(fs.readFileSync(m2[1])),
     certificateUri(der));
  {
    const client = makeClient(MessageSecurityMode.None, SecurityPolicy.None);
    await client.connect(`opc.tcp://127.0.0.1:${port}`);
    eq('None and deprecated endpoints', (await client.getEndpoints()).map(kind),
       ['None:None', 'Sign:Basic256', 'Sign:Basic128Rsa15']);
    await client.disconnect();
  }
  const basic256 = await readThrough(port, MessageSecurityMode.Sign, SecurityPolicy.Basic256, second);
  eq('Sign Basic256, the client taken in without a trust list', basic256.value, 'hello, plant');
  {
    const recorder = new Recorder(port, path.join(work, 'plain'));
    const via = await recorder.listening();
    const r = await readThrough(via, MessageSecurityMode.None, SecurityPolicy.None, second);
    eq('None read through the recorder', r.value, 'hello, plant');
    check('None: channels', (r.channels || '').split(' ').includes('None:None'), r.channels);
    const bytes = recorder.bytes();
    check('None: value on the wire', bytes.includes('hello, plant'));
    check('None: tag name on the wire', bytes.includes('Scalars.String'));
    eq('recorder exit status', await recorder.stop(), 0);
  }
  eq('second: no client refused', await second.command('rejected-clients'), 'OK rejected-clients 0 -');
  eq('second exit status', (await second.stop()).code, 0);
  fs.rmSync(work, {recursive: true, force: true});
}

checks.run(main);
