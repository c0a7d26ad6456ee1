// Automatic mutual TLS: Grafana passes its client certificate in PLUGIN_CLIENT_CERT, the
// plugin announces a fresh server certificate in the handshake and accepts only clients
// that present Grafana's certificate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { connect, launchPlugin, tlsCredentials, unary } from '../../tools/host/plugin_host.mjs';

let dir;
// Two self-signed client identities: Grafana's, and a stranger's.
const ids = {};

function makeClientIdentity(name) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.pem`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', `/CN=${name}`,
    '-addext', 'extendedKeyUsage=clientAuth', '-addext', 'basicConstraints=critical,CA:TRUE'],
  { stdio: 'ignore' });
  return { clientKey: fs.readFileSync(key, 'utf8'), clientCert: fs.readFileSync(cert, 'utf8') };
}

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvik-mtls-'));
  ids.grafana = makeClientIdentity('grafana');
  ids.stranger = makeClientIdentity('stranger');
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Health check over TLS with `identity` (or none); resolves to the status code.
async function checkWith(handshake, identity) {
  const clients = connect(handshake, { credentials: tlsCredentials(handshake, identity) });
  try {
    await unary(clients.health, 'Check', { service: 'plugin' }, { deadlineMs: 5000 });
    return 0;
  } catch (err) {
    return err.code;
  } finally {
    clients.close();
  }
}

async function stop(plugin, identity) {
  const clients = connect(plugin.handshake, { credentials: tlsCredentials(plugin.handshake, identity) });
  try {
    await unary(clients.controller, 'Shutdown', {});
  } catch {
    // Shutdown cancels its own call; the exit status below is what counts.
  }
  clients.close();
  const { code } = await plugin.exit;
  assert.equal(code, 0, plugin.stderr);
}

test('announces a self-signed localhost certificate and accepts only Grafana', async () => {
  const plugin = await launchPlugin({ env: { PLUGIN_CLIENT_CERT: ids.grafana.clientCert } });
  try {
    assert.ok(plugin.handshake, plugin.stderr);
    const { cert } = plugin.handshake;
    assert.ok(cert.length > 0);
    assert.ok(!cert.includes('='), 'base64 without padding');
    assert.match(cert, /^[A-Za-z0-9+/]+$/);
    const x509 = new X509Certificate(Buffer.from(cert, 'base64'));
    assert.match(x509.subject, /CN=localhost/);
    assert.equal(x509.issuer, x509.subject);
    assert.ok(x509.checkIssued(x509), 'its own issuer');
    assert.ok(x509.verify(x509.publicKey), 'signed with its own key');
    assert.equal(x509.publicKey.asymmetricKeyDetails.namedCurve, 'secp521r1');
    assert.equal(x509.subjectAltName, 'DNS:localhost');
    assert.equal(x509.ca, true);
    assert.ok(x509.checkHost('localhost'));
    assert.ok(plugin.records().some((r) => r['@message'] === 'configuring server automatic mTLS' &&
                                           r['@level'] === 'info'));

    assert.equal(await checkWith(plugin.handshake, ids.grafana), 0);
    assert.notEqual(await checkWith(plugin.handshake, undefined), 0, 'client without certificate');
    assert.notEqual(await checkWith(plugin.handshake, ids.stranger), 0, 'unknown client');
    // Failed handshakes are logged as records, never as loose text on standard error.
    for (const line of plugin.stderr.split('\n').filter(Boolean)) {
      assert.ok(line.startsWith('{"@level"'), line);
    }
    await stop(plugin, ids.grafana);
  } finally {
    plugin.kill();
  }
});

test('an unreadable client certificate is logged and every client is refused', async () => {
  const text = 'not a certificate';
  const plugin = await launchPlugin({ env: { PLUGIN_CLIENT_CERT: text } });
  try {
    assert.ok(plugin.handshake, plugin.stderr);
    const rec = plugin.records().find((r) => r['@message'] === 'client cert provided but failed to parse');
    assert.ok(rec, plugin.stderr);
    assert.equal(rec['@level'], 'error');
    assert.equal(rec.cert, text);
    assert.ok(plugin.handshake.cert.length > 0);
    assert.notEqual(await checkWith(plugin.handshake, ids.grafana), 0);
    assert.notEqual(await checkWith(plugin.handshake, undefined), 0);
  } finally {
    plugin.kill();
    await plugin.exit;
    fs.rmSync(plugin.handshake?.address ?? '', { force: true });
  }
});
