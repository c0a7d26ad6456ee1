// The development host (tools/host/host.mjs) as its users run it: option checks, a missing
// build, the printed frames, basic authentication through the sample endpoint, and above all
// that the plugin it launches never stays behind: not after a timeout, not after SIGINT or
// SIGTERM, not when the plugin ignores Shutdown, and not when its output goes to `head`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import {
  formatFrame, repoRoot, rowCount, startSampleEndpoint,
} from '../../tools/host/plugin_host.mjs';

const HOST = path.join(repoRoot, 'tools/host/host.mjs');
const SQL = 'SELECT count(*) AS n FROM cpu WHERE time >= $from AND time < $to';
const DAY = ['--from', '2024-01-01T00:00:00Z', '--to', '2024-01-02T00:00:00Z'];

let endpoint;
let scratch;
before(async () => {
  endpoint = await startSampleEndpoint();
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvik-host-'));
});
after(() => {
  endpoint.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

// A fresh TMPDIR for one run: the plugin's socket goes there, and it marks the plugin's
// process (its environment holds it) so that a left-over one can be found.
let runs = 0;
function freshTmp() {
  const dir = path.join(scratch, `run${++runs}`);
  fs.mkdirSync(dir);
  return dir;
}

// Processes whose environment holds TMPDIR=`dir`.
function processesMarkedBy(dir) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
    } catch {
      continue;  // ended meanwhile, or not ours
    }
    if (environ.split('\0').includes(`TMPDIR=${dir}`)) found.push(Number(pid));
  }
  return found;
}

// Runs host.mjs; `whenStarted(child)` may act on the running host.
function runHost(args, { env = {}, whenStarted, shell } = {}) {
  const child = shell
    ? spawn('bash', ['-c', shell, 'host', HOST, ...args], { env: { ...process.env, ...env } })
    : spawn(process.execPath, [HOST, ...args], { env: { ...process.env, ...env } });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  whenStarted?.(child);
  return new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

async function until(predicate, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The plugin of a finished run is gone and has left nothing in its TMPDIR.
async function assertNothingLeft(tmp) {
  // A killed process may take a moment to be reaped by init.
  await until(() => processesMarkedBy(tmp).length === 0, 'the plugin to end', 5000)
    .catch(() => assert.deepEqual(processesMarkedBy(tmp), [], 'the plugin still runs'));
  assert.deepEqual(fs.readdirSync(tmp), [], 'the socket file stayed');
}

test('options that cannot work are refused with one line and status 2, before any launch',
     async () => {
  const cases = [
    [['--format', 'graph'], /--format: "graph" is not one of table, time_series/],
    [['--format', 'Table'], /--format: "Table" is not one of/],
    [['--timeout', '0'], /--timeout: not a positive number: 0/],
    [['--timeout', 'soon'], /--timeout: not a positive number: soon/],
    [['--max-rows', '1.5'], /--max-rows: not a positive whole number: 1.5/],
    [['--from', 'yesterday'], /--from: not a time: yesterday/],
    [['--nope'], /Unknown option '--nope'/],
  ];
  // Were an option let through, the missing build would answer status 1 instead.
  const env = { TARNVIK_BUILD: path.join(scratch, 'no-build') };
  for (const [extra, want] of cases) {
    const got = await runHost(['--url', endpoint.url, '--sql', SQL, ...extra], { env });
    assert.equal(got.code, 2, `${extra}: ${got.stderr}`);
    assert.equal(got.stderr.trimEnd().split('\n').length, 1, got.stderr);
    assert.match(got.stderr, want);
  }
});

test('a missing build is one clear line', async () => {
  const build = path.join(scratch, 'no-build');
  const got = await runHost(['--url', endpoint.url, '--sql', SQL],
                            { env: { TARNVIK_BUILD: build } });
  assert.equal(got.code, 1);
  assert.equal(got.stderr.trimEnd().split('\n').length, 1, got.stderr);
  assert.match(got.stderr, new RegExp(`no plugin executable at ${build}/pkg/main/tarnvik-plugin`));
});

test('row counts read "1 row" and "N rows"', () => {
  const frame = (n) => ({
    name: 'f', refId: 'A',
    fields: [{ name: 'n', type: 'Int64', labels: {}, config: null,
               values: Array.from({ length: n }, (_, i) => i) }],
  });
  for (const [n, maxRows, head, tail] of [
    [0, 20, '(refId A, 0 rows)', null],
    [1, 20, '(refId A, 1 row)', null],
    [2, 20, '(refId A, 2 rows)', null],
    [3, 2, '(refId A, 3 rows)', '... 1 more row'],
    [4, 1, '(refId A, 4 rows)', '... 3 more rows'],
  ]) {
    const lines = formatFrame(frame(n), { maxRows }).split('\n');
    assert.ok(lines[0].endsWith(head), lines[0]);
    assert.equal(lines.at(-1) === tail, tail !== null, lines.at(-1));
  }
  assert.deepEqual([0, 1, 2].map(rowCount), ['0 rows', '1 row', '2 rows']);
});

test('queries the sample day, and hints at the range when the default hour is empty', async () => {
  const day = await runHost(['--url', endpoint.url, '--database', 'sample', '--sql', SQL, ...DAY]);
  assert.equal(day.code, 0, day.stderr);
  assert.match(day.stdout, /\(refId A, 1 row\)/);
  assert.match(day.stdout, /^4320\s*$/m);
  assert.doesNotMatch(day.stdout, /default range/);

  const hour = await runHost(['--url', endpoint.url, '--database', 'sample',
                              '--sql', 'SELECT time, cpu FROM cpu WHERE time >= $from AND time < $to']);
  assert.equal(hour.code, 0, hour.stderr);
  assert.match(hour.stdout, /0 rows/);
  assert.match(hour.stdout, /no rows in the default range, the last hour; --from and --to/);
});

test('basic authentication against a sample endpoint that requires it', async (t) => {
  const guarded = await startSampleEndpoint({ args: ['--user', 'reader', '--password', 'secret'] });
  t.after(() => guarded.stop());
  const base = ['--url', guarded.url, '--database', 'sample', '--sql', SQL, ...DAY];
  for (const [name, creds, wantCode, want] of [
    ['right password', ['--user', 'reader', '--password', 'secret'], 0, /1 row/],
    ['wrong password', ['--user', 'reader', '--password', 'guess'], 1,
     /query A failed: get status 401, wrong or missing user name and password/],
    ['no credentials', [], 1, /query A failed: get status 401/],
  ]) {
    const got = await runHost([...base, ...creds]);
    assert.equal(got.code, wantCode, `${name}: ${got.stdout}${got.stderr}`);
    assert.match(got.stdout, want, name);
  }
});

test('a stalled endpoint ends at --timeout, and the plugin with it', async () => {
  const tmp = freshTmp();
  const started = Date.now();
  const got = await runHost(['--url', `${endpoint.url}/script/stall`, '--sql', SQL,
                             '--timeout', '1'], { env: { TMPDIR: tmp } });
  assert.equal(got.code, 1, got.stderr);
  assert.match(got.stderr, /QueryData failed: no answer within 1 s \(--timeout\)/);
  assert.ok(Date.now() - started < 20000, `took ${Date.now() - started} ms`);
  await assertNothingLeft(tmp);
});

test('SIGINT and SIGTERM end the plugin through Shutdown', async () => {
  for (const [signal, wantCode] of [['SIGINT', 130], ['SIGTERM', 143]]) {
    const tmp = freshTmp();
    const got = await runHost(['--url', `${endpoint.url}/script/stall`, '--sql', SQL, '--log'], {
      env: { TMPDIR: tmp },
      whenStarted: (child) => {
        // Once the plugin's socket exists, the host is waiting for the stalled answer.
        until(() => fs.readdirSync(tmp).length > 0, 'the socket').then(() => child.kill(signal));
      },
    });
    assert.equal(got.code, wantCode, `${signal}: ${got.stderr}`);
    // The plugin's own record of a Shutdown, not a kill, and one line of the host's.
    assert.match(got.stderr, /"@message":"Plugin server exited"/, signal);
    assert.ok(got.stderr.endsWith(`host.mjs: stopped by ${signal}; the plugin has ended\n`),
              got.stderr);
    assert.doesNotMatch(got.stderr, /QueryData failed/);
    await assertNothingLeft(tmp);
  }
});

test('a plugin that ignores Shutdown is killed', async (t) => {
  // A locator-mode plugin points at this silent TCP server, serves nothing and never ends.
  const silent = net.createServer(() => {});
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  t.after(() => silent.close());
  const tmp = freshTmp();
  const got = await runHost(['--url', endpoint.url, '--sql', SQL, '--timeout', '1'], {
    env: { TMPDIR: tmp,
           GF_PLUGIN_GRPC_ADDRESS_NORVEX_TARNVIK_BACKEND_DATASOURCE: `127.0.0.1:${silent.address().port}` },
  });
  assert.equal(got.code, 1, got.stderr);
  await assertNothingLeft(tmp);
});

test('output cut short by head: no stack trace, status 0, no plugin left', async () => {
  const tmp = freshTmp();
  // A whole day per host as rows: far more than a pipe holds once head has gone.
  const got = await runHost(['--url', endpoint.url, '--database', 'sample', ...DAY,
                             '--format', 'time_series', '--max-rows', '5000',
                             '--sql', 'SELECT time, host, cpu FROM cpu WHERE time >= $from AND time < $to'], {
    env: { TMPDIR: tmp },
    shell: 'node "$@" | head -n 2; echo "host status ${PIPESTATUS[0]}" >&2',
  });
  assert.equal(got.stdout.split('\n').length, 3, got.stdout);
  assert.equal(got.stderr, 'host status 0\n');
  await assertNothingLeft(tmp);
});
