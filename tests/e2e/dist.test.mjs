// The packaged plugin: the dist target's plugin.json, the front-end (module.js and the logo)
// and the executable under the name Grafana derives from it, started the way Grafana starts it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { buildDir, connect, launchPlugin, PLUGIN_ID, unary } from '../../tools/host/plugin_host.mjs';

// Grafana's names for the running platform.
const GOARCH = { x64: 'amd64', arm64: 'arm64' }[os.arch()] ?? os.arch();

test('dist holds plugin.json and an executable Grafana can find and launch', async () => {
  const out = execFileSync('cmake', ['--build', buildDir(), '--target', 'dist'], { encoding: 'utf8' });
  const cache = execFileSync('cmake', ['-L', '-N', buildDir()], { encoding: 'utf8' });
  const dir = /Laying out (\S+):/.exec(out)?.[1] ?? cache.match(/TARNVIK_DIST_DIR:PATH=(.*)/)[1];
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

  const executable = path.join(dir, `${manifest.executable}_linux_${GOARCH}`);
  fs.accessSync(executable, fs.constants.X_OK);
  const plugin = await launchPlugin({ executable });
  try {
    assert.ok(plugin.handshake, plugin.stderr);
    const clients = connect(plugin.handshake);
    const res = await unary(clients.health, 'Check', { service: 'plugin' });
    assert.equal(res.status, 'SERVING');
    await unary(clients.controller, 'Shutdown', {}).catch(() => {});
    clients.close();
    assert.equal((await plugin.exit).code, 0);
  } finally {
    plugin.kill();
  }
});
