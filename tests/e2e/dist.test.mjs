// The packaged plugin: the dist target's folder (plugin.json, the front-end's module.js and
// logo, the documents, for each architecture a launcher under the name Grafana derives from
// it, and in lib/ the program of each architecture with its loader and libraries in a folder
// of its own), the zip the package target writes, checked by the validator's rules, and the
// unpacked zip started the way Grafana starts it, on the build machine and alone in an
// otherwise empty root directory. The architectures other than this machine's run under
// qemu-user (binfmt_misc), and must answer with the very frames this machine's build sends.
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
import { checkArchive, checkFolder } from './plugin_validator.mjs';

// Grafana's names for the running platform.
const GOARCH = { x64: 'amd64', arm64: 'arm64' }[os.arch()] ?? os.arch();
const DAY = Date.UTC(2024, 0, 1);  // the sample data's day: 3 hosts, one row each per minute

let distDir;
let zip;
let scratch;
// The architectures the folder carries, this machine's first: ['amd64', 'arm64'].
let arches;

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
  const manifest = JSON.parse(fs.readFileSync(path.join(distDir, 'plugin.json'), 'utf8'));
  const prefix = `${manifest.executable}_linux_`;
  arches = fs.readdirSync(distDir).filter((f) => f.startsWith(prefix))
    .map((f) => f.slice(prefix.length)).sort((a, b) => (b === GOARCH) - (a === GOARCH));
  assert.equal(arches[0], GOARCH, `no launcher for this machine in ${distDir}`);
});

// Where an architecture's files are in the folder.
const launcherOf = (dir, arch) => path.join(dir, `gpx_tarnvik_linux_${arch}`);
const programOf = (dir, arch) => path.join(dir, 'lib', `tarnvik-plugin_linux_${arch}`);
const libDirOf = (dir, arch) => path.join(dir, 'lib', `linux_${arch}`);
const LOADER = { amd64: 'ld-linux-x86-64.so.2', arm64: 'ld-linux-aarch64.so.1', arm: 'ld-linux-armhf.so.3' };
const loaderOf = (dir, arch) => path.join(dir, 'lib', LOADER[arch]);
const ELF_MACHINE = { amd64: 62, arm64: 183, arm: 40 };
// qemu-user's own file, mapped into each process it runs for another architecture.
const QEMU = { arm64: 'aarch64', arm: 'arm' };
function emulator(arch) {
  if (arch === GOARCH) return null;
  const entry = `/proc/sys/fs/binfmt_misc/qemu-${QEMU[arch]}`;
  assert.ok(fs.existsSync(entry) && /^enabled/.test(fs.readFileSync(entry, 'utf8')),
            `the folder carries ${arch}, but binfmt_misc runs no qemu for it: run tools/install-deps.sh --cross`);
  return fs.readFileSync(entry, 'utf8').match(/^interpreter (\S+)/m)[1];
}
// The mapped files of a plugin process started from `dir` that are not its architecture's own.
function foreignMappings(pid, dir, arch) {
  const own = libDirOf(dir, arch) + '/';
  const qemu = emulator(arch);
  const isQemu = (f) => qemu !== null && fs.existsSync(f) &&
                        fs.realpathSync(f) === fs.realpathSync(qemu);
  return mappedFiles(pid).filter((f) => !f.startsWith(own) && f !== programOf(dir, arch) &&
                                        f !== loaderOf(dir, arch) && !isQemu(f));
}

after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// The machine and the program headers of an ELF file: { machine, headers: [{ type }] }.
function elfFile(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 0, 4), '\x7fELF', `${file} is not an ELF file`);
  const wide = b[4] === 2;
  const phoff = wide ? Number(b.readBigUInt64LE(0x20)) : b.readUInt32LE(0x1c);
  const phentsize = b.readUInt16LE(wide ? 0x36 : 0x2a);
  const phnum = b.readUInt16LE(wide ? 0x38 : 0x2c);
  return {
    machine: b.readUInt16LE(0x12),
    headers: Array.from({ length: phnum }, (_, i) => ({ type: b.readUInt32LE(phoff + i * phentsize) })),
  };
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

test('dist holds plugin.json and, per architecture, an executable Grafana can find and launch',
     async (t) => {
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

  for (const arch of arches) {
    await t.test(`linux_${arch}: a static launcher that starts only its own architecture's files`,
                 async () => {
      const executable = launcherOf(dir, arch);
      fs.accessSync(executable, fs.constants.X_OK);
      // A static program: no loader of the host's is asked for, no shared library either.
      const elf = elfFile(executable);
      assert.equal(elf.machine, ELF_MACHINE[arch]);
      const types = elf.headers.map((h) => h.type);
      assert.ok(!types.includes(PT_INTERP) && !types.includes(PT_DYNAMIC), `types ${types}`);
      assert.equal(elfFile(programOf(dir, arch)).machine, ELF_MACHINE[arch]);

      const plugin = await launchPlugin({ executable });
      try {
        assert.ok(plugin.handshake, plugin.stderr);
        const clients = connect(plugin.handshake);
        const res = await unary(clients.health, 'Check', { service: 'plugin' });
        assert.equal(res.status, 'SERVING');
        // Everything the running plugin has mapped is its architecture's own (and, for
        // another architecture, qemu's).
        assert.deepEqual(foreignMappings(plugin.child.pid, dir, arch), []);
        // Named after the executable, so that process searches by that name find it.
        assert.equal(fs.readFileSync(`/proc/${plugin.child.pid}/comm`, 'utf8').trim(),
                     path.basename(executable).slice(0, 15));
        assert.equal((await shutDown(plugin, clients))?.code, 0, plugin.stderr);
      } finally {
        plugin.kill();
      }
    });
  }
});

test('every architecture answers a table and a time series query with the same frame bytes',
     async (t) => {
  if (arches.length < 2) {
    t.skip('the folder carries one architecture (TARNVIK_ARCHITECTURES=native)');
    return;
  }
  const endpoint = await startSampleEndpoint();
  t.after(() => endpoint.stop());
  const request = queryRequest({ url: endpoint.url, database: 'sample' }, [
    { refId: 'T', format: 'table', from: DAY, to: DAY + 3_600_000,
      sql: 'SELECT time, host, region, cpu, mem FROM cpu WHERE time >= $from AND time < $to ORDER BY time, host' },
    { refId: 'S', format: 'time_series', from: DAY, to: DAY + 86_400_000, alias: '$tag_host mean cpu',
      offset: '1h',
      sql: 'SELECT (time / 3600000) * 3600000 AS time, host, round(avg(cpu), 2) AS cpu FROM cpu WHERE time >= $from AND time < $to GROUP BY 1, host ORDER BY 1' },
  ]);
  const answers = {};
  for (const arch of arches) {
    const plugin = await launchPlugin({ executable: launcherOf(distDir, arch) });
    try {
      assert.ok(plugin.handshake, `${arch}: ${plugin.stderr}`);
      const clients = connect(plugin.handshake);
      answers[arch] = await unary(clients.data, 'QueryData', request);
      assert.equal((await shutDown(plugin, clients))?.code, 0, plugin.stderr);
    } finally {
      plugin.kill();
    }
  }
  const native = answers[GOARCH].responses;
  // The answer is worth comparing: a table of 60 minutes x 3 hosts, one series per host.
  const decoded = decodeResponse(answers[GOARCH]);
  assert.equal(decoded.T.error, '');
  assert.equal(decoded.T.frames.length, 1);
  assert.equal(decoded.T.frames[0].fields[0].values.length, 180);
  assert.equal(decoded.S.error, '');
  assert.equal(decoded.S.frames.length, 3);
  for (const arch of arches.slice(1)) {
    for (const refId of ['T', 'S']) {
      const got = answers[arch].responses[refId];
      assert.equal(got.error, native[refId].error, `${arch} ${refId}`);
      assert.equal(got.frames.length, native[refId].frames.length, `${arch} ${refId}`);
      got.frames.forEach((frame, i) => {
        assert.ok(Buffer.from(frame).equals(Buffer.from(native[refId].frames[i])),
                  `${arch} ${refId} frame ${i} differs from ${GOARCH}'s`);
      });
    }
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
  for (const arch of arches) {
    for (const file of [launcherOf(top, arch), programOf(top, arch), loaderOf(top, arch)]) {
      assert.ok(fs.statSync(file).mode & 0o100, `${file} is not executable`);
    }
    assert.equal(fs.readFileSync(programOf(top, arch)).length,
                 fs.readFileSync(programOf(distDir, arch)).length);
  }
  assert.ok(list(top).includes('plugin.json'));

  // What Grafana's plugin validator checks, as far as it applies to this plugin.
  const cache = execFileSync('cmake', ['-L', '-N', buildDir()], { encoding: 'utf8' });
  assert.deepEqual(checkArchive(zip, PLUGIN_ID), []);
  assert.deepEqual(checkFolder(top, { moduleJs: /TARNVIK_FRONTEND:BOOL=ON/.test(cache) }), []);
  const changelog = fs.readFileSync(path.join(top, 'CHANGELOG.md'), 'utf8');
  assert.match(changelog, new RegExp(`^## ${manifest.info.version.replaceAll('.', '\\.')}\\b`, 'm'));

  // The notices name each package whose files are carried, with its copyright text: the
  // C library and gRPC for every architecture.
  const notices = fs.readFileSync(path.join(top, 'NOTICES.txt'), 'utf8');
  for (const pkg of ['libc6', 'libgrpc29', 'libcurl4', 'libsimdjson14']) {
    const heading = new RegExp(`^==== ${pkg} \\(linux ([a-z0-9, ]+)\\) ====$`, 'm').exec(notices);
    assert.ok(heading, `no notice for ${pkg}`);
    assert.deepEqual(heading[1].split(', ').sort(), [...arches].sort(), pkg);
  }
  assert.match(notices, /Copyright/);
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
  const launch = (arch, env) => launchPlugin({
    executable: chroot, args: [root, `${PLUGIN_PATH}/gpx_tarnvik_linux_${arch}`],
    // Nothing of this machine's environment: only what Grafana sets, and the trust bundle.
    baseEnv: { PATH: '/usr/bin:/bin', TMPDIR: '/tmp' }, env,
  });
  const dayCount = (url) => queryRequest({ url, database: 'sample' }, [{
    refId: 'N', format: 'table', from: DAY, to: DAY + 86_400_000,
    sql: 'SELECT count(*) AS n FROM cpu WHERE time >= $from AND time < $to',
  }]);

  for (const arch of arches) {
    await t.test(`linux_${arch}`, async () => {
      const plugin = await launch(arch, { SSL_CERT_FILE: '/certs/ca.pem' });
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
        assert.deepEqual(foreignMappings(plugin.child.pid, root + PLUGIN_PATH, arch), []);
        assert.equal((await shutDown(plugin, clients))?.code, 0, plugin.stderr);
        assert.deepEqual(fs.readdirSync(path.join(root, 'tmp')), [], 'the socket file stayed');
      } finally {
        plugin.kill();
      }

      // Without the bundle nothing vouches for the front's certificate: the HTTPS success above
      // came through SSL_CERT_FILE.
      const untrusting = await launch(arch, {});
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
  }
});
