// The plugin validator's checks (plugin_validator.mjs) against small plugin folders: a folder
// that passes, and for each rule a fault that must be reported under that rule. The package
// test applies the same checks to the real zip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { checkArchive, checkFolder } from './plugin_validator.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const LICENSE = fs.readFileSync(path.join(here, '../../LICENSE'), 'utf8');

// The first bytes of an ELF executable of the given class and machine.
function elf(cls, machine) {
  const b = Buffer.alloc(64);
  b.write('\x7fELF', 0, 'latin1');
  b[4] = cls;
  b[5] = 1;
  b.writeUInt16LE(2, 16);
  b.writeUInt16LE(machine, 18);
  return b;
}

// A folder that passes every check.
function goodFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvik-validator-'));
  const manifest = {
    type: 'datasource', name: 'Example', id: 'acme-example-datasource', backend: true,
    alerting: true, metrics: true, executable: 'gpx_example',
    info: {
      description: 'Reads examples', author: { name: 'Acme' }, keywords: ['example'],
      logos: { small: 'img/logo.svg', large: 'img/logo.svg' },
      links: [{ name: 'Site', url: 'https://example.com' }],
      screenshots: [{ name: 'Editor', path: 'img/editor.png' }],
      version: '1.2.3', updated: '2027-01-02',
    },
    dependencies: { grafanaDependency: '>=10.4.0', plugins: [] },
  };
  const files = {
    'plugin.json': JSON.stringify(manifest),
    'README.md': '# Example\n\n![editor](img/editor.png)\n',
    'CHANGELOG.md': '# Changelog\n\n## 1.2.3\n\nFirst.\n',
    LICENSE,
    'module.js': 'define(["@grafana/data"], function () {});',
    'img/logo.svg': '<svg xmlns="http://www.w3.org/2000/svg"/>',
    'img/editor.png': '\x89PNG',
    gpx_example_linux_amd64: elf(2, 62),
    gpx_example_linux_arm64: elf(2, 183),
    'lib/linux_amd64/libc.so.6': 'x',
  };
  for (const [name, body] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), body);
  }
  for (const exe of ['gpx_example_linux_amd64', 'gpx_example_linux_arm64']) {
    fs.chmodSync(path.join(dir, exe), 0o755);
  }
  return dir;
}

const edit = (dir, file, change) => {
  const p = path.join(dir, file);
  const m = JSON.parse(fs.readFileSync(p, 'utf8'));
  change(m);
  fs.writeFileSync(p, JSON.stringify(m));
};

test('a complete folder passes', () => {
  const dir = goodFolder();
  try {
    assert.deepEqual(checkFolder(dir), []);
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
});

test('each fault is reported under its rule', async (t) => {
  const cases = [
    ['metadata', (d) => fs.writeFileSync(path.join(d, 'plugin.json'), '{"id": ')],
    ['metadata', (d) => edit(d, 'plugin.json', (m) => { m.excutable = m.executable; })],
    ['metadata', (d) => edit(d, 'plugin.json', (m) => { delete m.info.author; })],
    ['typesuffix', (d) => edit(d, 'plugin.json', (m) => { m.id = 'acme-example-app'; })],
    ['version', (d) => edit(d, 'plugin.json', (m) => { m.info.version = '1.2'; })],
    ['grafanadependency', (d) => edit(d, 'plugin.json', (m) => { m.dependencies.grafanaDependency = '10.x'; })],
    ['logos', (d) => fs.rmSync(path.join(d, 'img/logo.svg'))],
    ['unsafesvg', (d) => fs.writeFileSync(path.join(d, 'img/logo.svg'), '<svg><script>alert(1)</script></svg>')],
    ['metadatapaths', (d) => edit(d, 'plugin.json', (m) => { m.info.logos.large = '/img/logo.svg'; })],
    ['metadatapaths', (d) => edit(d, 'plugin.json', (m) => { m.info.screenshots[0].path = '../editor.png'; })],
    ['screenshots', (d) => edit(d, 'plugin.json', (m) => { m.info.screenshots[0].path = 'img/missing.png'; })],
    ['screenshots', (d) => edit(d, 'plugin.json', (m) => { delete m.info.screenshots[0].name; })],
    ['discoverability', (d) => edit(d, 'plugin.json', (m) => { m.info.keywords = []; })],
    ['readme', (d) => fs.rmSync(path.join(d, 'README.md'))],
    ['readme', (d) => fs.writeFileSync(path.join(d, 'README.md'), '# X\n![a](img/gone.png)\n')],
    ['templatereadme', (d) => fs.appendFileSync(path.join(d, 'README.md'), 'Grafana Data Source Plugin Template\n')],
    ['license', (d) => fs.rmSync(path.join(d, 'LICENSE'))],
    ['license', (d) => fs.writeFileSync(path.join(d, 'LICENSE'), 'All rights reserved.\n')],
    ['changelog', (d) => fs.rmSync(path.join(d, 'CHANGELOG.md'))],
    ['changelog', (d) => edit(d, 'plugin.json', (m) => { m.info.version = '1.2.4'; })],
    ['modulejs', (d) => fs.rmSync(path.join(d, 'module.js'))],
    ['legacyplatform', (d) => fs.writeFileSync(path.join(d, 'module.js'), 'import x from "app/plugins/sdk";')],
    ['backend', (d) => {
      for (const f of ['gpx_example_linux_amd64', 'gpx_example_linux_arm64']) fs.rmSync(path.join(d, f));
    }],
    ['backend', (d) => fs.writeFileSync(path.join(d, 'gpx_example_linux_arm64'), elf(2, 62))],
    ['backend', (d) => fs.writeFileSync(path.join(d, 'gpx_example_linux_mips'), elf(1, 8))],
    ['binarypermissions', (d) => fs.chmodSync(path.join(d, 'gpx_example_linux_arm64'), 0o644)],
    ['stray', (d) => fs.writeFileSync(path.join(d, 'lib/linux_amd64/libc.so.6.debug'), 'x')],
    ['stray', (d) => fs.writeFileSync(path.join(d, 'standalone.txt'), '127.0.0.1:7000')],
    ['stray', (d) => fs.writeFileSync(path.join(d, '.DS_Store'), 'x')],
    ['archive', (d) => fs.symlinkSync('libc.so.6', path.join(d, 'lib/linux_amd64/libc.so'))],
  ];
  for (const [rule, fault] of cases) {
    await t.test(`${rule}: ${fault.toString().slice(6, 90)}`, () => {
      const dir = goodFolder();
      try {
        fault(dir);
        const rules = checkFolder(dir).map((p) => p.rule);
        assert.ok(rules.includes(rule), `expected ${rule}, got ${JSON.stringify(checkFolder(dir))}`);
      } finally {
        fs.rmSync(dir, { recursive: true });
      }
    });
  }
  await t.test('module.js is not asked for when the front-end is left out', () => {
    const dir = goodFolder();
    try {
      fs.rmSync(path.join(dir, 'module.js'));
      assert.deepEqual(checkFolder(dir, { moduleJs: false }), []);
    } finally {
      fs.rmSync(dir, { recursive: true });
    }
  });
});

test('the archive holds one folder named after the plugin id, plugin.json in it', async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvik-validator-zip-'));
  t.after(() => fs.rmSync(scratch, { recursive: true }));
  const zipOf = (name, entries) => {
    const stage = path.join(scratch, name);
    for (const e of entries) {
      fs.mkdirSync(path.dirname(path.join(stage, e)), { recursive: true });
      fs.writeFileSync(path.join(stage, e), '{}');
    }
    const zip = path.join(scratch, `${name}.zip`);
    execFileSync('cmake', ['-E', 'tar', 'cf', zip, '--format=zip', ...fs.readdirSync(stage)], { cwd: stage });
    return zip;
  };
  const id = 'acme-example-datasource';
  assert.deepEqual(checkArchive(zipOf('good', [`${id}/plugin.json`, `${id}/img/logo.svg`]), id), []);
  for (const [name, entries] of [
    ['renamed', ['example/plugin.json']],
    ['two', [`${id}/plugin.json`, 'other/plugin.json']],
    ['loose', [`${id}/plugin.json`, 'README.md']],
    ['nested', [`${id}/dist/plugin.json`]],
  ]) {
    const got = checkArchive(zipOf(name, entries), id);
    assert.ok(got.length > 0 && got.every((p) => p.rule === 'archive'), `${name}: ${JSON.stringify(got)}`);
  }
});
