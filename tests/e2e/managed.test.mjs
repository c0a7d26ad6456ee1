// The plugin executable launched as Grafana launches it: cookie, handshake, Unix socket,
// control services, interrupts, the incoming size limit and Shutdown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  connect, grpc, launchPlugin, queryRequest, unary,
} from '../../tools/host/plugin_host.mjs';
import protoLoader from '@grpc/proto-loader';

const REFUSAL = 'This binary is a plugin. These are not meant to be executed directly.\n' +
  'Please execute the program that consumes these plugins, which will\n' +
  'load any plugins automatically\n';

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvik-e2e-'));
}

// Launches a plugin, runs `body`, then stops it through Shutdown and checks a clean end.
async function withPlugin(options, body) {
  const plugin = await launchPlugin(options);
  try {
    assert.ok(plugin.handshake, 'no handshake line; stderr:\n' + plugin.stderr);
    const clients = connect(plugin.handshake, options.connect);
    try {
      await body(plugin, clients);
      await shutdown(clients);
    } finally {
      clients.close();
    }
    const { code } = await plugin.exit;
    assert.equal(code, 0, plugin.stderr);
    return plugin;
  } finally {
    plugin.kill();
  }
}

// Shutdown cancels every running call, itself included, so its answer may not arrive: the
// client then sees the call cancelled, reset (INTERNAL) or the connection gone.
async function shutdown(clients) {
  try {
    await unary(clients.controller, 'Shutdown', {});
  } catch (err) {
    assert.ok([1, 13, 14].includes(err.code), `Shutdown failed with ${err.code} ${err.message}`);
  }
}

test('refuses to start without the exact cookie', async (t) => {
  for (const cookie of [undefined, '', 'Datasource']) {
    await t.test(`cookie ${JSON.stringify(cookie)}`, async () => {
      const plugin = await launchPlugin({ env: { grafana_plugin_type: cookie } });
      const { code } = await plugin.exit;
      assert.equal(code, 1);
      assert.equal(plugin.stdout, '');
      assert.equal(plugin.handshake, null);
      const serving = plugin.stderr.indexOf('"@message":"Serving plugin"');
      assert.ok(serving >= 0, plugin.stderr);
      assert.ok(plugin.stderr.endsWith(REFUSAL), plugin.stderr);
      assert.ok(serving < plugin.stderr.indexOf(REFUSAL));
    });
  }
});

test('handshake announces a private socket in TMPDIR', async () => {
  const dir = tempDir();
  let socketPath;
  const plugin = await withPlugin({ tmpdir: dir }, async (p) => {
    assert.equal(p.stdout, `1|2|unix|${p.handshake.address}|grpc|\n`);
    socketPath = p.handshake.address;
    assert.equal(path.dirname(socketPath), dir);
    assert.match(path.basename(socketPath), /^plugin\d+$/);
    const st = fs.statSync(socketPath);
    assert.ok(st.isSocket());
    assert.equal(st.mode & 0o077, 0, 'other users must not be able to connect');
    const address = p.records().find((r) => r['@message'] === 'plugin address');
    assert.deepEqual({ network: address.network, address: address.address },
                     { network: 'unix', address: socketPath });
    assert.equal(address['@level'], 'debug');
  });
  assert.equal(fs.existsSync(socketPath), false, 'socket file left behind');
  const exited = plugin.records().at(-1);
  assert.equal(exited['@message'], 'Plugin server exited');
  assert.match(exited['@timestamp'], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)$/);
  fs.rmSync(dir, { recursive: true });
});

test('protocol version is 2 whatever Grafana offers', async (t) => {
  const cases = [
    { versions: undefined, complaint: '' },
    { versions: '1', complaint: '' },
    { versions: '3', complaint: '' },
    { versions: '1,2', complaint: '' },
    { versions: '2,x', complaint: 'server sent invalid plugin version "x"' },
  ];
  for (const c of cases) {
    await t.test(`PLUGIN_PROTOCOL_VERSIONS=${c.versions}`, async () => {
      const plugin = await withPlugin({ env: { PLUGIN_PROTOCOL_VERSIONS: c.versions } },
                                      async (p) => assert.equal(p.handshake.app, '2'));
      if (c.complaint) {
        // No line end after the complaint: the next record continues on its line.
        assert.ok(plugin.stderr.includes(c.complaint + '{"@level"'), plugin.stderr);
      } else {
        assert.ok(!plugin.stderr.includes('invalid plugin version'));
      }
    });
  }
});

test('TMPDIR unset or empty puts the socket in /tmp', async (t) => {
  for (const tmpdir of [undefined, '']) {
    await t.test(`TMPDIR=${JSON.stringify(tmpdir)}`, async () => {
      await withPlugin({ env: { TMPDIR: tmpdir } }, async (p) => {
        assert.match(p.handshake.address, /^\/tmp\/plugin\d+$/);
      });
    });
  }
});

test('a socket that cannot be created ends serving before the handshake', async () => {
  const plugin = await launchPlugin({ tmpdir: '/nonexistent-tarnvik-dir' });
  const { code } = await plugin.exit;
  assert.equal(code, 0);
  assert.equal(plugin.stdout, '');
  const records = plugin.records();
  const failed = records.findIndex((r) => r['@message'] === 'plugin init error');
  assert.ok(failed >= 0, plugin.stderr);
  assert.equal(records[failed]['@level'], 'error');
  assert.match(records[failed].error, /nonexistent-tarnvik-dir/);
  assert.equal(records.at(-1)['@message'], 'Plugin server exited');
});

test('health answers for "plugin" and the empty name only', async () => {
  await withPlugin({}, async (_p, clients) => {
    for (const service of ['plugin', '']) {
      const res = await unary(clients.health, 'Check', { service });
      assert.equal(res.status, 'SERVING');
    }
    await assert.rejects(unary(clients.health, 'Check', { service: 'pluginv2.Data' }),
                         { code: 5, details: 'unknown service' });
  });
});

test('two interrupts are counted and logged, and serving goes on', async () => {
  await withPlugin({}, async (p, clients) => {
    p.child.kill('SIGINT');
    await p.waitForRecord((r) => r.count === 1);
    p.child.kill('SIGINT');
    const second = await p.waitForRecord((r) => r.count === 2);
    assert.equal(second['@level'], 'trace');
    assert.equal(second['@message'], 'plugin received interrupt signal, ignoring');
    const res = await unary(clients.health, 'Check', { service: 'plugin' });
    assert.equal(res.status, 'SERVING');
  });
});

test('a request over 16 MiB is refused and the server carries on', async () => {
  await withPlugin({}, async (_p, clients) => {
    const request = queryRequest({ url: 'http://127.0.0.1:9' }, [{ sql: 'x', from: 0, to: 1 }]);
    request.queries[0].json = Buffer.alloc(16 * 1024 * 1024 + 16, 0x20);
    await assert.rejects(unary(clients.data, 'QueryData', request), { code: 8 });
    const res = await unary(clients.health, 'Check', { service: '' });
    assert.equal(res.status, 'SERVING');
    // The refused call never reached the routing, so the metrics did not count it.
    const metrics = await unary(clients.diagnostics, 'CollectMetrics', {});
    const text = metrics.metrics.prometheus.toString();
    assert.ok(!text.includes('grpc_method="QueryData"'), text);
    assert.match(text, /grpc_server_started_total\{grpc_method="Check"/);
  });
});

test('Shutdown cancels a running call and ends the process', async () => {
  const plugin = await launchPlugin({});
  const clients = connect(plugin.handshake);
  try {
    // A Watch call that only ends when the server stops.
    const watch = clients.health.Watch({ service: 'plugin' });
    const first = new Promise((resolve) => watch.once('data', resolve));
    const ended = new Promise((resolve) => watch.on('error', resolve).on('end', resolve));
    assert.equal((await first).status, 'SERVING');
    await shutdown(clients);
    const end = await ended;
    // However the transport reports it (cancelled, reset or unavailable), the call is over.
    assert.ok(end instanceof Error && end.code !== 0, String(end));
    const { code } = await plugin.exit;
    assert.equal(code, 0);
    assert.equal(fs.existsSync(plugin.handshake.address), false);
    assert.equal(plugin.records().at(-1)['@message'], 'Plugin server exited');
  } finally {
    clients.close();
    plugin.kill();
  }
});

// Sends reflection requests one after another on one stream and collects the answers.
function reflect(handshake, requests) {
  const definition = protoLoader.loadSync(
    path.join(path.dirname(new URL(import.meta.url).pathname), 'protos/reflection.proto'),
    { keepCase: true, defaults: true, oneofs: true });
  const { ServerReflection } = grpc.loadPackageDefinition(definition).grpc.reflection.v1alpha;
  const client = new ServerReflection(`unix:${handshake.address}`, grpc.credentials.createInsecure());
  return new Promise((resolve, reject) => {
    const answers = [];
    const call = client.ServerReflectionInfo();
    call.on('data', (a) => answers.push(a));
    call.on('error', (err) => { client.close(); reject(err); });
    call.on('end', () => { client.close(); resolve(answers); });
    for (const r of requests) call.write(r);
    call.end();
  });
}

test('reflection lists and describes every service of the server', async () => {
  await withPlugin({}, async (p) => {
    const answers = await reflect(p.handshake, [
      { list_services: '' },
      { file_containing_symbol: 'grpc.health.v1.Health' },
      { file_containing_symbol: 'pluginv2.Data' },
      { file_containing_symbol: 'no.such.Service' },
    ]);
    assert.equal(answers.length, 4);
    const names = answers[0].list_services_response.service.map((s) => s.name).sort();
    assert.deepEqual(names, [
      'grpc.health.v1.Health', 'grpc.reflection.v1alpha.ServerReflection', 'plugin.GRPCBroker',
      'plugin.GRPCController', 'plugin.GRPCStdio', 'pluginv2.Data', 'pluginv2.Diagnostics',
      'pluginv2.Resource', 'pluginv2.Stream',
    ]);
    for (const [i, file] of [[1, 'health.proto'], [2, 'backend.proto']]) {
      const files = answers[i].file_descriptor_response?.file_descriptor_proto ?? [];
      assert.ok(files.length > 0, JSON.stringify(answers[i]));
      assert.ok(files.some((b) => b.includes(Buffer.from(file))), file);
    }
    assert.equal(answers[3].error_response?.error_code, 5);
  });
});
