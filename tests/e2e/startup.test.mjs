// The start-up step of the built executable: the command line, the profiler endpoint,
// standalone mode over TCP, locator mode, and the debug build's kill step.
//
// "standalone.txt" lives beside the executable and switches every later start into locator
// mode, so each test that may write or read one runs its own copy of the executable in a
// temporary directory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import protoLoader from '@grpc/proto-loader';

import {
  PLUGIN_ID, connect, decodeResponse, grpc, launchPlugin, pluginExecutable, protos, queryRequest,
  startSampleEndpoint, unary,
} from '../../tools/host/plugin_host.mjs';

const LOCATOR_VAR = 'GF_PLUGIN_GRPC_ADDRESS_NORVEX_TARNVIK_BACKEND_DATASOURCE';
const usage = (program) => `Usage of ${program}:\n  -standalone\n    \tshould this run standalone\n`;
const DAY = Date.UTC(2024, 0, 1);

// The environment of a developer's shell: none of Grafana's launch variables or our hooks.
function handEnv(extra = {}) {
  const env = { ...process.env };
  for (const k of ['grafana_plugin_type', 'PLUGIN_PROTOCOL_VERSIONS', 'PLUGIN_CLIENT_CERT',
                   LOCATOR_VAR, 'GF_PLUGINS_PROFILER', 'GF_PLUGINS_PROFILER_PORT']) {
    delete env[k];
  }
  return { ...env, ...extra };
}

// Starts `executable` with `args`, collecting its output.
function start(executable, args = [], env = handEnv()) {
  const child = spawn(executable, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const p = {
    child,
    stdout: '',
    stderr: '',
    exit: new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal }))),
    records() {
      return p.stderr.split('\n').filter((l) => l.startsWith('{"@level"')).map((l) => JSON.parse(l));
    },
    async until(check, what, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      while (!check()) {
        if (Date.now() > deadline) {
          throw new Error(`${what} did not happen; stdout:\n${p.stdout}\nstderr:\n${p.stderr}`);
        }
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    kill(signal = 'SIGKILL') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    },
  };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { p.stdout += d; });
  child.stderr.on('data', (d) => { p.stderr += d; });
  return p;
}

// A copy of the plugin at `rel` inside a fresh temporary directory.
function pluginCopy(t, rel = 'gpx_tarnvik') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvik-startup-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const exe = path.join(dir, rel);
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.copyFileSync(pluginExecutable(), exe);
  fs.chmodSync(exe, 0o755);
  return { dir, exe, pluginDir: path.dirname(exe) };
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Asks for the service list through reflection on one stream; resolves with the answers.
function reflectOverTcp(port) {
  const definition = protoLoader.loadSync(
    path.join(path.dirname(new URL(import.meta.url).pathname), 'protos/reflection.proto'),
    { keepCase: true, defaults: true, oneofs: true });
  const { ServerReflection } = grpc.loadPackageDefinition(definition).grpc.reflection.v1alpha;
  const client = new ServerReflection(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
  return new Promise((resolve, reject) => {
    const answers = [];
    const call = client.ServerReflectionInfo();
    call.on('data', (a) => answers.push(a));
    call.on('error', (err) => { client.close(); reject(err); });
    call.on('end', () => { client.close(); resolve(answers); });
    call.write({ list_services: '' });
    call.end();
  });
}

// Resolves once something accepts TCP connections on the port. The server's record comes just
// before it listens, so a client that connects on seeing the record can still be refused on
// a busy machine.
async function untilListening(port, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const accepted = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (accepted) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function tcpClients(port) {
  const p = protos();
  const address = `127.0.0.1:${port}`;
  const creds = grpc.credentials.createInsecure();
  return {
    data: new p.pluginv2.Data(address, creds),
    diagnostics: new p.pluginv2.Diagnostics(address, creds),
    health: new p.grpc.health.v1.Health(address, creds),
    close() { this.data.close(); this.diagnostics.close(); this.health.close(); },
  };
}

test('command line: help, errors and where parsing stops', async (t) => {
  const { exe } = pluginCopy(t);
  const cases = [
    { args: ['-h'], status: 0, text: usage(exe) },
    { args: ['--help'], status: 0, text: usage(exe) },
    { args: ['-x'], status: 2, text: 'flag provided but not defined: -x\n' + usage(exe) },
    { args: ['-standalone=yes'], status: 2,
      text: 'invalid boolean value "yes" for -standalone: parse error\n' + usage(exe) },
    { args: ['---standalone'], status: 2, text: 'bad flag syntax: ---standalone\n' + usage(exe) },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), async () => {
      const p = start(exe, c.args);
      const { code } = await p.exit;
      assert.equal(code, c.status);
      assert.equal(p.stdout, '');
      // The profiler switch comes first, as one record; the command-line text follows it.
      const [record, ...rest] = p.stderr.split('\n');
      assert.deepEqual(JSON.parse(record)['enabled'], false);
      assert.equal(rest.join('\n'), c.text);
    });
  }

  await t.test('-standalone false: the option is set, "false" ends the options', async () => {
    const p = start(exe, ['-standalone', 'false']);
    const { code } = await p.exit;
    assert.equal(code, 1);
    const last = p.records().at(-1);
    assert.equal(last['@level'], 'error');
    assert.equal(last['@message'], 'standalone address must be specified');
    assert.equal(fs.existsSync(path.join(path.dirname(exe), 'standalone.txt')), false);
  });
});

test('profiler index answers on the chosen port', async (t) => {
  const port = await freePort();
  const plugin = await launchPlugin({
    executable: pluginCopy(t).exe,
    env: { GF_PLUGINS_PROFILER: PLUGIN_ID, GF_PLUGINS_PROFILER_PORT: String(port) },
  });
  t.after(() => plugin.kill());
  assert.ok(plugin.handshake, plugin.stderr);
  const profiler = plugin.records().filter((r) => r['@message'] === 'Profiler');
  assert.deepEqual(profiler.map((r) => [r['@level'], r.enabled, r.port]),
                   [['info', true, undefined], ['info', undefined, String(port)]]);

  const index = await fetch(`http://127.0.0.1:${port}/debug/pprof/`);
  assert.equal(index.status, 200);
  const body = await index.text();
  for (const link of ['heap', 'profile?seconds=30', 'trace?seconds=1', 'cmdline', 'symbol']) {
    assert.ok(body.includes(`href="${link}"`), body);
  }

  // google-pprof fetches the heap profile and names its frames through the symbol page.
  const pprofDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvik-pprof-'));
  t.after(() => fs.rmSync(pprofDir, { recursive: true, force: true }));
  const { stdout } = await promisify(execFile)(
    'google-pprof', ['--text', `http://127.0.0.1:${port}/debug/pprof/heap`],
    { env: { ...process.env, PPROF_TMPDIR: pprofDir }, timeout: 60000 });
  assert.match(stdout, /^Total: /m);
  assert.match(stdout, /GetHeapProfile/);
});

test('standalone serves the plugin over TCP and leaves its address for locator mode',
     { timeout: 60000 }, async (t) => {
  const endpoint = await startSampleEndpoint();
  t.after(() => endpoint.stop());
  const { exe, pluginDir } = pluginCopy(t);
  const port = await freePort();
  const address = `:${port}`;

  const standalone = start(exe, ['-standalone'], handEnv({ [LOCATOR_VAR]: address }));
  t.after(() => standalone.kill());
  await standalone.until(
    () => standalone.records().some((r) => r['@message'] === 'Standalone plugin server'),
    'the standalone server record');
  const record = standalone.records().find((r) => r['@message'] === 'Standalone plugin server');
  assert.equal(record['@level'], 'debug');
  assert.deepEqual(record.capabilities, ['diagnostics', 'resources', 'data', 'stream']);
  assert.ok(!standalone.records().some((r) => r['@message'] === 'Serving plugin'));
  assert.equal(standalone.stdout, '', 'no handshake line in standalone mode');

  const file = path.join(pluginDir, 'standalone.txt');
  assert.equal(fs.readFileSync(file, 'utf8'), address);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);

  await untilListening(port);
  const clients = tcpClients(port);
  t.after(() => clients.close());
  const request = queryRequest({ url: endpoint.url, database: 'sample' }, [{
    refId: 'A', format: 'table', from: DAY, to: DAY + 60000,
    sql: 'SELECT host, cpu FROM cpu WHERE time >= $from AND time < $to ORDER BY host',
  }]);
  const answer = decodeResponse(await unary(clients.data, 'QueryData', request));
  assert.equal(answer.A.error, '');
  assert.equal(answer.A.frames.length, 1);
  const [hosts, cpu] = answer.A.frames[0].fields;
  assert.deepEqual([hosts.name, cpu.name], ['host', 'cpu']);
  assert.ok(['db-1', 'web-1', 'web-2'].every((h) => hosts.values.includes(h)), hosts.values);

  // The default 4 MiB receive limit, and none of managed mode's control services.
  const big = queryRequest({ url: endpoint.url }, [{ sql: 'x'.repeat(4 * 1024 * 1024), from: 0, to: 1 }]);
  await assert.rejects(unary(clients.data, 'QueryData', big), (err) => err.code === 8);
  await assert.rejects(unary(clients.health, 'Check', { service: 'plugin' }),
                       (err) => err.code === 12);
  // Reflection belongs to the managed server only.
  await assert.rejects(reflectOverTcp(port), (err) => err.code === 12);

  // The interrupt signal ends standalone mode; the address file stays.
  standalone.kill('SIGINT');
  assert.equal((await standalone.exit).signal, 'SIGINT');
  assert.equal(fs.readFileSync(file, 'utf8'), address);

  // Grafana's next launch finds the file and points Grafana at that address.
  const locator = await launchPlugin({ executable: exe });
  t.after(() => locator.kill());
  assert.equal(locator.stdout, `1|2|tcp|${address}|grpc\n`);
  assert.deepEqual(locator.records().map((r) => r['@message']), ['Profiler']);
});

test('standalone without an address fails with status 1', async (t) => {
  const { exe, pluginDir } = pluginCopy(t);
  const p = start(exe, ['--standalone']);
  assert.equal((await p.exit).code, 1);
  assert.deepEqual(p.records().map((r) => [r['@level'], r['@message']]),
                   [['info', 'Profiler'], ['error', 'standalone address must be specified']]);
  assert.equal(fs.existsSync(path.join(pluginDir, 'standalone.txt')), false);
});

test('locator mode: the address from the variable, then a reminder every 10 seconds',
     { timeout: 30000 }, async (t) => {
  const { exe } = pluginCopy(t);
  const p = start(exe, [], handEnv({ [LOCATOR_VAR]: 'localhost:7000', grafana_plugin_type: 'x' }));
  t.after(() => p.kill());
  await p.until(() => p.stdout.length > 0, 'the locator line');
  assert.equal(p.stdout, '1|2|tcp|localhost:7000|grpc\n');
  const started = Date.now();
  await p.until(() => p.stdout.split('\n').length > 2, 'the reminder line', 15000);
  const elapsed = Date.now() - started;
  assert.ok(elapsed > 8000, `reminder after ${elapsed} ms`);
  assert.match(p.stdout.split('\n')[1],
               /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] using address: localhost:7000$/);
  // No cookie check (the cookie is wrong), no server, nothing else on either stream.
  assert.deepEqual(p.records().map((r) => r['@message']), ['Profiler']);
  assert.equal(p.child.exitCode, null);
});

test('address file: read whole, and empty counts as absent', async (t) => {
  await t.test('a line end stays inside the address', async (tt) => {
    const { exe, pluginDir } = pluginCopy(tt);
    fs.writeFileSync(path.join(pluginDir, 'standalone.txt'), 'localhost:7000\n');
    const p = start(exe, [], handEnv({ grafana_plugin_type: 'datasource' }));
    tt.after(() => p.kill());
    await p.until(() => p.stdout.endsWith('|grpc\n'), 'the locator line');
    assert.equal(p.stdout, '1|2|tcp|localhost:7000\n|grpc\n');
  });

  await t.test('an empty file leaves managed mode', async (tt) => {
    const { exe, pluginDir } = pluginCopy(tt);
    fs.writeFileSync(path.join(pluginDir, 'standalone.txt'), '');
    const p = await launchPlugin({ executable: exe });
    tt.after(() => p.kill());
    assert.equal(p.handshake?.network, 'unix', p.stdout + p.stderr);
    const clients = connect(p.handshake);
    tt.after(() => clients.close());
    try {
      await unary(clients.controller, 'Shutdown', {});
    } catch (err) {
      assert.ok([1, 13, 14].includes(err.code), err.message);
    }
    assert.equal((await p.exit).code, 0);
  });
});

test('debug build: free port, dist directory and the kill step', { timeout: 60000 }, async (t) => {
  // <root>/pkg/__debug_bin serves for <root>/dist, where Grafana runs the packaged plugin.
  const { dir, exe } = pluginCopy(t, 'pkg/__debug_bin');
  const dist = path.join(dir, 'dist');
  fs.mkdirSync(dist);
  // Stands in for the copy Grafana runs: a process under the manifest's executable name.
  const name = `tnvk${process.pid.toString(16)}`.slice(0, 15);
  fs.copyFileSync('/bin/sleep', path.join(dist, name));
  fs.chmodSync(path.join(dist, name), 0o755);
  fs.writeFileSync(path.join(dist, 'plugin.json'), JSON.stringify({ id: PLUGIN_ID, executable: name }));
  const victim = start(path.join(dist, name), ['60']);
  t.after(() => victim.kill());
  await new Promise((r) => setTimeout(r, 100));

  const debug = start(exe, ['-standalone'], handEnv({ [LOCATOR_VAR]: ':1' }));
  t.after(() => debug.kill());
  assert.equal((await victim.exit).signal, 'SIGKILL');
  await debug.until(() => fs.existsSync(path.join(dist, 'standalone.txt')), 'the address file');
  assert.match(debug.stderr,
               new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Killing process: ${victim.child.pid}$`, 'm'));

  const address = fs.readFileSync(path.join(dist, 'standalone.txt'), 'utf8');
  assert.match(address, /^:\d+$/, 'a port of its own, not the variable\'s');
  assert.notEqual(address, ':1');
  await debug.until(
    () => debug.records().some((r) => r['@message'] === 'Standalone plugin server'),
    'the standalone server record');
  await untilListening(Number(address.slice(1)));
  const clients = tcpClients(Number(address.slice(1)));
  t.after(() => clients.close());
  const metrics = await unary(clients.diagnostics, 'CollectMetrics', {});
  assert.ok(metrics.metrics.prometheus.length > 0);
});
