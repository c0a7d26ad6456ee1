// The checks of Grafana's plugin validator that fit a backend plugin written in C++, applied to
// a plugin zip and to its unpacked folder. Each check returns problems as { rule, message };
// an empty list passes. Grafana's own validator is a Go program fetched at run time; these are
// its public rules, re-stated for what this plugin ships, under the validator's rule names
// (plus "changelog" and "stray", which name our own checks of the same kind). Its rules that
// read Go build information, the signature's MANIFEST, the plugin id's catalogue pattern or
// the network are left out.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// Grafana's names for the platforms a backend executable is built for, and the ELF machine
// and class that each Linux architecture's file must have.
const ELF_MACHINE = { amd64: [62, 2], arm64: [183, 2], arm: [40, 1], 386: [3, 1] };
const OS_NAMES = ['linux', 'darwin', 'windows', 'freebsd'];
const PLUGIN_TYPES = ['app', 'datasource', 'panel', 'renderer', 'secretsmanager'];
// plugin.json's top-level members in Grafana's schema.
const MANIFEST_MEMBERS = new Set([
  '$schema', 'id', 'type', 'name', 'info', 'dependencies', 'includes', 'routes', 'backend',
  'executable', 'alerting', 'annotations', 'metrics', 'logs', 'tracing', 'streaming', 'mixed',
  'builtIn', 'category', 'queryOptions', 'explore', 'hideFromList', 'preload', 'skipDataQuery',
  'autoEnabled', 'state', 'iam', 'roles', 'extensions', 'grafanaDependency', 'languages',
  'backgroundMode',
]);
const SEMVER = /^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$/;
const IMAGE_TYPES = ['.svg', '.png', '.jpg', '.jpeg', '.gif', '.webp'];
// Files that have no place in a shipped plugin: debuggers' and editors' leftovers, build
// objects, archive tools' metadata, the development mode's address file.
const STRAY = [
  /(^|\/)\./, /(^|\/)__MACOSX(\/|$)/, /(^|\/)node_modules(\/|$)/, /(^|\/)__debug_bin/,
  /(^|\/)standalone\.txt$/, /\.(debug|dwo|dwp|pdb|o|a|orig|rej|swp|log)$/, /~$/,
];
const LICENSE_MARKERS = [
  /Apache License\s+Version 2\.0/, /MIT License/, /GNU AFFERO GENERAL PUBLIC LICENSE/,
  /GNU GENERAL PUBLIC LICENSE/, /BSD \d-Clause License/, /Mozilla Public License Version 2\.0/,
];
const TEMPLATE_README = /Grafana (Data Source|Panel|App) Plugin Template|create-plugin/i;

const problem = (rule, message) => ({ rule, message });

// Every file and folder under `dir`, as slash-separated paths relative to it.
function walk(dir) {
  return fs.readdirSync(dir, { recursive: true }).map((p) => p.split(path.sep).join('/')).sort();
}

// The zip's own layout: one top folder named after the plugin id, plugin.json directly in it.
export function checkArchive(zip, pluginId) {
  const out = [];
  const names = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).split('\n')
    .filter(Boolean);
  const tops = [...new Set(names.map((n) => n.split('/')[0]))];
  if (tops.length !== 1) out.push(problem('archive', `top-level entries ${tops.join(', ')}`));
  if (tops[0] !== pluginId) {
    out.push(problem('archive', `the top folder is "${tops[0]}", not the plugin id "${pluginId}"`));
  }
  if (names.some((n) => !n.includes('/'))) out.push(problem('archive', 'files at the top level'));
  if (!names.includes(`${tops[0]}/plugin.json`)) {
    out.push(problem('archive', 'no plugin.json in the top folder'));
  }
  return out;
}

function checkManifest(m) {
  const out = [];
  const bad = (message) => out.push(problem('metadata', message));
  for (const key of Object.keys(m)) {
    if (!MANIFEST_MEMBERS.has(key)) bad(`unknown member "${key}"`);
  }
  if (typeof m.id !== 'string' || !/^[a-z0-9]+(-[a-z0-9]+)+$/.test(m.id)) bad(`id ${m.id}`);
  if (!PLUGIN_TYPES.includes(m.type)) bad(`type ${m.type}`);
  if (typeof m.id === 'string' && !m.id.endsWith(`-${m.type}`)) {
    out.push(problem('typesuffix', `id ${m.id} does not end in -${m.type}`));
  }
  if (typeof m.name !== 'string' || !m.name.trim()) bad('no name');
  for (const flag of ['backend', 'alerting', 'metrics', 'annotations', 'logs', 'streaming']) {
    if (flag in m && typeof m[flag] !== 'boolean') bad(`${flag} is not a boolean`);
  }
  if (m.backend && (typeof m.executable !== 'string' || !/^[A-Za-z0-9_.-]+$/.test(m.executable))) {
    bad('a backend plugin needs a plain executable name');
  }
  const info = m.info ?? {};
  if (typeof info.author?.name !== 'string' || !info.author.name) bad('no info.author.name');
  if (!SEMVER.test(info.version ?? '')) {
    out.push(problem('version', `info.version "${info.version}" is not semantic`));
  }
  if (!/^\d{4}-\d{2}-\d{2}$/.test(info.updated ?? '')) bad(`info.updated "${info.updated}"`);
  if (typeof info.logos?.small !== 'string' || typeof info.logos?.large !== 'string') {
    out.push(problem('logos', 'info.logos needs small and large'));
  }
  if (typeof info.description !== 'string' || !info.description.trim() ||
      !Array.isArray(info.keywords) || info.keywords.length === 0) {
    out.push(problem('discoverability', 'info.description and info.keywords are needed'));
  }
  for (const link of info.links ?? []) {
    if (typeof link.name !== 'string' || !/^https?:\/\//.test(link.url ?? '')) {
      bad(`link ${JSON.stringify(link)}`);
    }
  }
  if ('screenshots' in info && !Array.isArray(info.screenshots)) bad('info.screenshots');
  for (const shot of info.screenshots ?? []) {
    if (typeof shot.name !== 'string' || typeof shot.path !== 'string') {
      out.push(problem('screenshots', `screenshot ${JSON.stringify(shot)} needs name and path`));
    }
  }
  const dep = m.dependencies?.grafanaDependency;
  if (typeof dep !== 'string' || !/^>=\s*\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?$/.test(dep)) {
    out.push(problem('grafanadependency', `grafanaDependency "${dep}" is not ">=x.y.z"`));
  }
  if (m.dependencies && 'plugins' in m.dependencies && !Array.isArray(m.dependencies.plugins)) {
    bad('dependencies.plugins is not a list');
  }
  return out;
}

// A path named in plugin.json: relative, inside the folder, an existing image.
function checkImagePath(dir, rule, p) {
  if (typeof p !== 'string') return [];
  if (path.isAbsolute(p) || p.startsWith('./') || p.split('/').includes('..') ||
      p.startsWith('public/')) {
    return [problem('metadatapaths', `${rule} path "${p}" must be relative to plugin.json`)];
  }
  const file = path.join(dir, p);
  if (!fs.existsSync(file) || !fs.statSync(file).isFile()) {
    return [problem(rule, `"${p}" is not in the folder`)];
  }
  if (!IMAGE_TYPES.includes(path.extname(p).toLowerCase())) {
    return [problem(rule, `"${p}" is not an image`)];
  }
  if (path.extname(p).toLowerCase() === '.svg' &&
      /<script|\son[a-z]+\s*=|javascript:/i.test(fs.readFileSync(file, 'utf8'))) {
    return [problem('unsafesvg', `"${p}" holds script`)];
  }
  if (fs.statSync(file).size === 0) return [problem(rule, `"${p}" is empty`)];
  return [];
}

// ELF class and machine of `file`, or null when it is no ELF file.
function elfMachine(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const b = Buffer.alloc(20);
    if (fs.readSync(fd, b, 0, 20, 0) < 20 || b.toString('latin1', 0, 4) !== '\x7fELF') return null;
    return [b.readUInt16LE(18), b[4]];
  } finally {
    fs.closeSync(fd);
  }
}

function checkExecutables(dir, m, files) {
  const out = [];
  if (!m.backend || typeof m.executable !== 'string') return out;
  const pattern = new RegExp(`^${m.executable.replace(/[.]/g, '\\.')}_([a-z]+)_([a-z0-9]+)(\\.exe)?$`);
  const found = files.filter((f) => pattern.test(f));
  if (found.length === 0) {
    out.push(problem('backend', `no ${m.executable}_<os>_<arch> executable at the top of the folder`));
  }
  for (const f of found) {
    const [, os, arch] = pattern.exec(f);
    const file = path.join(dir, f);
    if (!OS_NAMES.includes(os) || !(arch in ELF_MACHINE)) {
      out.push(problem('backend', `${f}: unknown platform ${os}/${arch}`));
      continue;
    }
    if ((fs.statSync(file).mode & 0o111) !== 0o111) {
      out.push(problem('binarypermissions', `${f} is not executable by everyone`));
    }
    if (os === 'linux') {
      const got = elfMachine(file);
      if (!got || got[0] !== ELF_MACHINE[arch][0] || got[1] !== ELF_MACHINE[arch][1]) {
        out.push(problem('backend', `${f} is no ELF executable for ${arch} (${got})`));
      }
    }
  }
  return out;
}

// The unpacked plugin folder `dir`. `moduleJs`: whether the front-end must be there.
export function checkFolder(dir, { moduleJs = true } = {}) {
  const out = [];
  const manifestFile = path.join(dir, 'plugin.json');
  if (!fs.existsSync(manifestFile)) return [problem('metadata', 'no plugin.json')];
  let m;
  try {
    m = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  } catch (err) {
    return [problem('metadata', `plugin.json: ${err.message}`)];
  }
  out.push(...checkManifest(m));
  const files = walk(dir);
  const top = files.filter((f) => !f.includes('/'));

  out.push(...checkImagePath(dir, 'logos', m.info?.logos?.small));
  if (m.info?.logos?.large !== m.info?.logos?.small) {
    out.push(...checkImagePath(dir, 'logos', m.info?.logos?.large));
  }
  for (const shot of m.info?.screenshots ?? []) out.push(...checkImagePath(dir, 'screenshots', shot.path));

  const readme = path.join(dir, 'README.md');
  if (!fs.existsSync(readme) || !fs.readFileSync(readme, 'utf8').trim()) {
    out.push(problem('readme', 'no README.md'));
  } else {
    const text = fs.readFileSync(readme, 'utf8');
    if (TEMPLATE_README.test(text)) out.push(problem('templatereadme', 'README.md is the template\'s'));
    for (const [, target] of text.matchAll(/!\[[^\]]*\]\(([^)\s]+)/g)) {
      if (!/^https?:\/\//.test(target) && !fs.existsSync(path.join(dir, target))) {
        out.push(problem('readme', `README.md shows ${target}, which is not in the folder`));
      }
    }
  }
  const license = top.find((f) => /^LICENSE(\.md|\.txt)?$/.test(f));
  if (!license) {
    out.push(problem('license', 'no LICENSE'));
  } else if (!LICENSE_MARKERS.some((re) => re.test(fs.readFileSync(path.join(dir, license), 'utf8')))) {
    out.push(problem('license', `${license} is no licence text that is recognised`));
  }
  const changelog = path.join(dir, 'CHANGELOG.md');
  if (!fs.existsSync(changelog)) {
    out.push(problem('changelog', 'no CHANGELOG.md'));
  } else if (m.info?.version &&
             !new RegExp(`^#+ .*\\b${m.info.version.replace(/[.]/g, '\\.')}\\b`, 'm')
               .test(fs.readFileSync(changelog, 'utf8'))) {
    out.push(problem('changelog', `CHANGELOG.md has no heading for version ${m.info.version}`));
  }
  if (moduleJs) {
    const module = path.join(dir, 'module.js');
    if (!fs.existsSync(module)) {
      out.push(problem('modulejs', 'no module.js'));
    } else if (/from\s+['"]app\/|require\(['"]app\//.test(fs.readFileSync(module, 'utf8'))) {
      out.push(problem('legacyplatform', 'module.js imports Grafana\'s internal app/ modules'));
    }
  }
  out.push(...checkExecutables(dir, m, top));
  for (const f of files) {
    const stat = fs.lstatSync(path.join(dir, f));
    if (stat.isSymbolicLink()) out.push(problem('archive', `${f} is a symbolic link`));
    if (STRAY.some((re) => re.test(f))) out.push(problem('stray', `${f} does not belong in a plugin`));
  }
  return out;
}
