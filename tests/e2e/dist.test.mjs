// The packaged plugin: the dist target's folder (plugin.json, the front-end's module.js and
// logo, the launcher under the name Grafana derives from it, lib/ with the program, its loader
// and libraries), the zip the package target writes, and the unpacked zip started the way
// Grafana starts it, on the build machine and alone in an otherwise empty root directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import dns from 'node:dns/promises';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

import {
  buildDir, connect, decodeResponse, launchPlugin, PLUGIN_ID, queryRequest, startSampleEndpoint,
  unary,
} from '../../tools/host/plugin_host.mjs';

// Grafana's names for the running platform.
const GOARCH = { x64: 'amd64', arm64: 'arm64' }[os.arch()] ?? os.arch();
const DAY = Date.UTC(2024, 0, 1);  // the sample data's day: 3 hosts, one row each per minute

let distDir;
let zip;
let scratch;

// Both outputs are made here, once: the test files run side by side, and only this one
// builds into the dist folder.
before(() => {
  const out = execFileSync('cmake', ['--build', buildDir(), '--target', 'package'],
                           { encoding: 'utf8' });
  distDir = /Laying out (\S+):/.exec(out)?.[1] ??
            execFileSync('cmake', ['-L', '-N', buildDir()], { encoding: 'utf8' })
              .match(/TARNVIK_DIST_DIR:PATH=(.*)/)[1];
  zip = /Writing (\S+\.zip)/.exec(out)?.[1];
  assert.ok(zip, out);
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvik-dist-'));
});

after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// The program headers of an ELF file: [{ type }].
function programHeaders(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 0, 4), '\x7fELF', `${file} is not an ELF file`);
  assert.equal(b[4], 2, 'expected a 64-bit ELF file');
  const phoff = Number(b.readBigUInt64LE(0x20));
  const phentsize = b.readUInt16LE(0x36);
  const phnum = b.readUInt16LE(0x38);
  return Array.from({ length: phnum }, (_, i) => ({ type: b.readUInt32LE(phoff + i * phentsize) }));
}
const PT_DYNAMIC = 2;
const PT_INTERP = 3;

// Every file mapped into process `pid`, as paths seen from this process.
function mappedFiles(pid) {
  const files = new Set();
  for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const file = line.split(/\s+/).slice(5).join(' ');
    if (file.startsWith('/')) files.add(file);
  }
  return [...files];
}

// Shutdown, then the exit status; kills the plugin if it is still running afterwards.
async function shutDown(plugin, clients) {
  await unary(clients.controller, 'Shutdown', {}).catch(() => {});
  clients.close();
  const exit = await Promise.race([plugin.exit, new Promise((r) => setTimeout(r, 10000, null))]);
  plugin.kill();
  return exit;
}

test('dist holds plugin.json and an executable Grafana can find and launch', async () => {
  const cache = execFileSync('cmake', ['-L', '-N', buildDir()], { encoding: 'utf8' });
  const dir = distDir;
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'plugin.json'), 'utf8'));
  assert.equal(manifest.id, PLUGIN_ID);
  assert.equal(manifest.type, 'datasource');
  assert.equal(manifest.backend, true);
  assert.equal(manifest.alerting, true);
  assert.equal(typeof manifest.executable, 'string');
  // What offers the data source in the panel editor, and the logos the catalogue shows.
  assert.equal(manifest.metrics, true);
  for (const logo of [manifest.info.logos.small, manifest.info.logos.large]) {
    assert.ok(fs.statSync(path.join(dir, logo)).size > 0, logo);
  }
  assert.match(manifest.dependencies.grafanaDependency, /^>=\d+\.\d+\.\d+$/);
  // The front-end, unless the build was configured without npm.
  if (/TARNVIK_FRONTEND:BOOL=ON/.test(cache)) {
    assert.match(fs.readFileSync(path.join(dir, 'module.js'), 'utf8'), /^define\(\[/);
  }

  const executable = path.join(distDir, `${manifest.executable}_linux_${GOARCH}`);
  fs.accessSync(executable, fs.constants.X_OK);
  // A static program: no loader of the host's is asked for, no shared library either.
  const types = programHeaders(executable).map((h) => h.type);
  assert.ok(!types.includes(PT_INTERP) && !types.includes(PT_DYNAMIC), `types ${types}`);

  const plugin = await launchPlugin({ executable });
  try {
    assert.ok(plugin.handshake, plugin.stderr);
    const clients = connect(plugin.handshake);
    const res = await unary(clients.health, 'Check', { service: 'plugin' });
    assert.equal(res.status, 'SERVING');
    // Everything the running plugin has mapped comes from its own folder.
    const outside = mappedFiles(plugin.child.pid).filter((f) => !f.startsWith(distDir + '/'));
    assert.deepEqual(outside, []);
    // Named after the executable, so that process searches by that name find it.
    assert.equal(fs.readFileSync(`/proc/${plugin.child.pid}/comm`, 'utf8').trim(),
                 path.basename(executable).slice(0, 15));
    assert.equal((await shutDown(plugin, clients))?.code, 0, plugin.stderr);
  } finally {
    plugin.kill();
  }
});

test('the launcher passes arguments, output and the exit status through, and finds its folder',
     async (t) => {
  const manifest = JSON.parse(fs.readFileSync(path.join(distDir, 'plugin.json'), 'utf8'));
  const executable = path.join(distDir, `${manifest.executable}_linux_${GOARCH}`);
  const run = (args, env = {}) => spawnSync(executable, args, {
    env: { ...process.env, ...env }, encoding: 'utf8', timeout: 20000,
  });
  await t.test('help: usage under the name it was started by, status 0', () => {
    const got = run(['-h']);
    assert.equal(got.status, 0);
    assert.ok(got.stderr.split('\n').includes(`Usage of ${executable}:`), got.stderr);
  });
  await t.test('an undefined option: status 2', () => {
    assert.equal(run(['-nope']).status, 2);
  });
  await t.test('no cookie: the refusal, status 1', () => {
    const got = run([], { grafana_plugin_type: '' });
    assert.equal(got.status, 1);
    assert.match(got.stderr, /This binary is a plugin/);
  });
  await t.test('the profiler shows the command line Grafana ran, not the loader\'s', async () => {
    const port = await new Promise((resolve) => {
      const probe = net.createServer().listen(0, '127.0.0.1', () => {
        const { port: p } = probe.address();
        probe.close(() => resolve(p));
      });
    });
    const plugin = await launchPlugin({ executable, env: {
      GF_PLUGINS_PROFILER: PLUGIN_ID, GF_PLUGINS_PROFILER_PORT: String(port) } });
    try {
      assert.ok(plugin.handshake, plugin.stderr);
      const res = await fetch(`http://127.0.0.1:${port}/debug/pprof/cmdline`);
      assert.equal(await res.text(), executable);
      assert.equal((await shutDown(plugin, connect(plugin.handshake)))?.code, 0, plugin.stderr);
    } finally {
      plugin.kill();
    }
  });
  await t.test('standalone.txt beside the launcher: locator mode with its address', async () => {
    const file = path.join(distDir, 'standalone.txt');
    fs.writeFileSync(file, '127.0.0.1:7999');
    try {
      const plugin = await launchPlugin({ executable });
      plugin.kill();
      assert.equal(plugin.stdout.split('\n')[0], '1|2|tcp|127.0.0.1:7999|grpc');
    } finally {
      fs.rmSync(file, { force: true });
    }
  });
});

test('package writes a zip of the plugin folder and its SHA-256', () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(distDir, 'plugin.json'), 'utf8'));
  assert.equal(path.basename(zip), `${PLUGIN_ID}-${manifest.info.version}.zip`);
  const [sum, name] = fs.readFileSync(`${zip}.sha256`, 'utf8').trim().split(/ +/);
  assert.equal(name, path.basename(zip));
  assert.equal(sum, createHash('sha256').update(fs.readFileSync(zip)).digest('hex'));

  // One top directory named after the plugin, holding what dist holds, modes kept.
  const unpacked = path.join(scratch, 'unzip');
  execFileSync('unzip', ['-q', zip, '-d', unpacked]);
  assert.deepEqual(fs.readdirSync(unpacked), [PLUGIN_ID]);
  const top = path.join(unpacked, PLUGIN_ID);
  const list = (dir) => fs.readdirSync(dir, { recursive: true }).filter((f) => f !== 'standalone.txt').sort();
  assert.deepEqual(list(top), list(distDir));
  const executable = `${manifest.executable}_linux_${GOARCH}`;
  for (const file of [executable, 'lib/tarnvik-plugin', 'lib/ld-linux-x86-64.so.2']) {
    if (GOARCH !== 'amd64' && file.includes('x86-64')) continue;
    assert.ok(fs.statSync(path.join(top, file)).mode & 0o100, `${file} is not executable`);
  }
  assert.equal(fs.readFileSync(path.join(top, 'lib/tarnvik-plugin')).length,
               fs.readFileSync(path.join(distDir, 'lib/tarnvik-plugin')).length);
  assert.ok(list(top).includes('plugin.json'));
});

// ---- alone in an empty root ----

const HOST_NAME = 'tarnvik-db.chroot.test';  // known only to the root's /etc/hosts
const PLUGIN_PATH = `/var/lib/grafana/plugins/${PLUGIN_ID}`;

// A root directory with the unpacked zip, /etc/hosts, one CA bundle, /tmp, /proc mounted
// and the device nodes a container has. `remove` unmounts and deletes it.
function makeRoot(caPem) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvik-root-'));
  let mounted = false;
  const remove = () => {
    if (mounted) {
      execFileSync('umount', ['-l', path.join(root, 'proc')]);
      mounted = false;
    }
    fs.rmSync(root, { recursive: true, force: true });
  };
  process.on('exit', () => { if (mounted) execFileSync('umount', ['-l', path.join(root, 'proc')]); });
  try {
    fs.mkdirSync(path.dirname(path.join(root, PLUGIN_PATH)), { recursive: true });
    execFileSync('unzip', ['-q', zip, '-d', path.dirname(path.join(root, PLUGIN_PATH))]);
    fs.mkdirSync(path.join(root, 'etc'));
    fs.writeFileSync(path.join(root, 'etc/hosts'), `127.0.0.1 localhost\n127.0.0.1 ${HOST_NAME}\n`);
    fs.mkdirSync(path.join(root, 'certs'));
    fs.writeFileSync(path.join(root, 'certs/ca.pem'), caPem);
    fs.mkdirSync(path.join(root, 'tmp'), { mode: 0o1777 });
    fs.mkdirSync(path.join(root, 'dev'));
    for (const [name, major, minor] of [['null', 1, 3], ['zero', 1, 5], ['full', 1, 7],
                                        ['random', 1, 8], ['urandom', 1, 9], ['tty', 5, 0]]) {
      const node = path.join(root, 'dev', name);
      execFileSync('mknod', ['-m', '666', node, 'c', String(major), String(minor)]);
    }
    fs.symlinkSync('/proc/self/fd', path.join(root, 'dev/fd'));
    for (const [i, name] of ['stdin', 'stdout', 'stderr'].entries()) {
      fs.symlinkSync(`/proc/self/fd/${i}`, path.join(root, 'dev', name));
    }
    fs.mkdirSync(path.join(root, 'proc'));
    execFileSync('mount', ['-t', 'proc', 'proc', path.join(root, 'proc')]);
    mounted = true;
  } catch (err) {
    remove();
    throw err;
  }
  return { root, remove };
}

// A TLS server for HOST_NAME, self-signed, that passes every connection on to `port`.
function tlsFront(dir, port) {
  const key = path.join(dir, 'front.key');
  const cert = path.join(dir, 'front.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', `/CN=${HOST_NAME}`,
    '-addext', `subjectAltName=DNS:${HOST_NAME}`, '-addext', 'basicConstraints=critical,CA:TRUE'],
  { stdio: 'ignore' });
  const server = tls.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) },
    (socket) => {
      const upstream = net.connect(port, '127.0.0.1');
      socket.pipe(upstream).pipe(socket);
      socket.on('error', () => upstream.destroy());
      upstream.on('error', () => socket.destroy());
    });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port, caPem: fs.readFileSync(cert), close: () => server.close(),
  })));
}

const isRoot = process.getuid?.() === 0;
test('the unpacked zip runs alone in an empty root, over HTTP and HTTPS',
     { skip: isRoot ? false : 'needs root to chroot and mount /proc (CI runs as root)' },
     async (t) => {
  // The name must come from the root's /etc/hosts, not from anywhere outside.
  await assert.rejects(dns.lookup(HOST_NAME));
  const endpoint = await startSampleEndpoint();
  const endpointPort = new URL(endpoint.url).port;
  const front = await tlsFront(scratch, endpointPort);
  const { root, remove } = makeRoot(front.caPem);
  t.after(() => { remove(); front.close(); endpoint.stop(); });

  const chroot = ['/usr/sbin/chroot', '/usr/bin/chroot', '/sbin/chroot'].find(fs.existsSync);
  const launch = (env) => launchPlugin({
    executable: chroot, args: [root, `${PLUGIN_PATH}/gpx_tarnvik_linux_${GOARCH}`],
    // Nothing of this machine's environment: only what Grafana sets, and the trust bundle.
    baseEnv: { PATH: '/usr/bin:/bin', TMPDIR: '/tmp' }, env,
  });
  const dayCount = (url) => queryRequest({ url, database: 'sample' }, [{
    refId: 'N', format: 'table', from: DAY, to: DAY + 86_400_000,
    sql: 'SELECT count(*) AS n FROM cpu WHERE time >= $from AND time < $to',
  }]);

  const plugin = await launch({ SSL_CERT_FILE: '/certs/ca.pem' });
  try {
    assert.ok(plugin.handshake, plugin.stderr);
    assert.equal(plugin.handshake.network, 'unix');
    assert.match(plugin.handshake.address, /^\/tmp\/plugin\d+$/);
    // The socket path is the plugin's, inside the root.
    const clients = connect({ ...plugin.handshake, address: root + plugin.handshake.address });
    for (const url of [`http://${HOST_NAME}:${endpointPort}`, `https://${HOST_NAME}:${front.port}`]) {
      const res = decodeResponse(await unary(clients.data, 'QueryData', dayCount(url)));
      assert.equal(res.N.error, '', `${url}: ${plugin.stderr}`);
      assert.deepEqual(res.N.frames[0].fields.map((f) => f.values), [[3 * 1440]], url);
    }
    const outside = mappedFiles(plugin.child.pid)
      .filter((f) => !f.startsWith(`${root}${PLUGIN_PATH}/`));
    assert.deepEqual(outside, []);
    assert.equal((await shutDown(plugin, clients))?.code, 0, plugin.stderr);
    assert.deepEqual(fs.readdirSync(path.join(root, 'tmp')), [], 'the socket file stayed');
  } finally {
    plugin.kill();
  }

  // Without the bundle nothing vouches for the front's certificate: the HTTPS success above
  // came through SSL_CERT_FILE.
  const untrusting = await launch({});
  try {
    assert.ok(untrusting.handshake, untrusting.stderr);
    const clients = connect({ ...untrusting.handshake, address: root + untrusting.handshake.address });
    const res = decodeResponse(await unary(clients.data, 'QueryData',
                                           dayCount(`https://${HOST_NAME}:${front.port}`)));
    assert.match(res.N.error, /certificate/i);
    assert.equal((await shutDown(untrusting, clients))?.code, 0, untrusting.stderr);
  } finally {
    untrusting.kill();
  }
});
