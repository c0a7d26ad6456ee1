#!/usr/bin/env node
// Development host: plays Grafana for one data query, so the plugin can be tried against any
// Tarnvik endpoint without a Grafana server. It launches the built plugin as Grafana does,
// sends one QueryData call with the settings and query given here, prints the returned
// frames as tables, and stops the plugin through Shutdown.
//
//   node tools/host/host.mjs --url http://127.0.0.1:8086 --database sample \
//     --sql 'SELECT time, host, cpu FROM cpu WHERE time >= $from AND time < $to' \
//     --format time_series --alias '$tag_host' --offset 1h \
//     --from 2024-01-01T00:00:00Z --to 2024-01-01T00:10:00Z
//
// Needs the packages of tests/e2e (`npm ci` there) and a build (TARNVIK_BUILD, default build/).
//
// The plugin never outlives the host: after the answer, on --timeout, on SIGINT or SIGTERM
// and on any failure the host calls Shutdown, kills the plugin when it has not ended within
// a few seconds after that, and removes its socket file if the plugin left it behind.
import fs from 'node:fs';
import { parseArgs } from 'node:util';

const usage = `usage: node tools/host/host.mjs --url URL --sql SQL [options]

  --url URL          the Tarnvik endpoint (the data source's URL)
  --sql SQL          the query; $from and $to become the range in epoch milliseconds
  --format F         "table" or "time_series" (default table)
  --alias TEXT       display-name template for time series ($tag_NAME, $field_name)
  --offset TEXT      time shift for time series, e.g. 1h, -30m
  --from TIME        range start: RFC 3339 or epoch milliseconds (default: an hour ago)
  --to TIME          range end (default: now)
  --database NAME    the data source's database (jsonData.database)
  --user NAME        basic authentication user (switches basic authentication on)
  --password TEXT    basic authentication password (secureJsonData.basicAuthPassword)
  --ref-id ID        the query's refId (default A)
  --plugin PATH      the plugin executable (default: the build's pkg/main/tarnvik-plugin)
  --timeout SECONDS  how long to wait for the plugin's start and for the answer (default 30)
  --max-rows N       rows shown per frame (default 20)
  --json             print the decoded frames as JSON instead of tables
  --log              print the plugin's host log afterwards
`;

const FORMATS = ['table', 'time_series'];
// After Shutdown (or a signal), how long the plugin may take to end before it is killed.
const GRACE_MS = 3000;

class UsageError extends Error {}

function parseTime(text, name) {
  if (/^-?\d+$/.test(text)) return Number(text);
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) throw new UsageError(`--${name}: not a time: ${text}`);
  return ms;
}

function positiveNumber(text, name, { integer = false } = {}) {
  const n = Number(text);
  if (!/^\d+(\.\d+)?$/.test(text) || !(n > 0) || (integer && !Number.isInteger(n))) {
    throw new UsageError(`--${name}: not a positive ${integer ? 'whole ' : ''}number: ${text}`);
  }
  return n;
}

function parseOptions(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      options: {
        url: { type: 'string' }, sql: { type: 'string' },
        format: { type: 'string', default: 'table' },
        alias: { type: 'string', default: '' }, offset: { type: 'string', default: '' },
        from: { type: 'string' }, to: { type: 'string' }, database: { type: 'string' },
        user: { type: 'string' }, password: { type: 'string' },
        'ref-id': { type: 'string', default: 'A' }, plugin: { type: 'string' },
        timeout: { type: 'string', default: '30' },
        'max-rows': { type: 'string', default: '20' }, json: { type: 'boolean', default: false },
        log: { type: 'boolean', default: false }, help: { type: 'boolean', short: 'h' },
      },
    });
  } catch (err) {
    throw new UsageError(err.message);
  }
  const o = parsed.values;
  if (o.help) return o;
  if (!o.url || !o.sql) throw new UsageError('--url and --sql are required');
  // The plugin takes every format but "table" as a time series; a typo would pass unnoticed.
  if (!FORMATS.includes(o.format)) {
    throw new UsageError(`--format: ${JSON.stringify(o.format)} is not one of ${FORMATS.join(', ')}`);
  }
  o.timeoutMs = positiveNumber(o.timeout, 'timeout') * 1000;
  o.maxRows = positiveNumber(o['max-rows'], 'max-rows', { integer: true });
  o.toMs = o.to ? parseTime(o.to, 'to') : Date.now();
  o.fromMs = o.from ? parseTime(o.from, 'from') : o.toMs - 3600_000;
  return o;
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms).unref(); });

// Writes to standard output; once its reader has gone (`| head`), further output is dropped.
let stdoutGone = false;
process.stdout.on('error', (err) => {
  if (err.code !== 'EPIPE') throw err;
  stdoutGone = true;
});
function out(text) {
  if (!stdoutGone) process.stdout.write(text);
}

// The plugin once launched, the promise of its handshake, and its clients once connected.
let launched = null;
let launching = null;
let clients = null;
let stopping = null;

// Ends the plugin: Shutdown, then a kill when it is still running after the grace period.
// Safe to call more than once and at any stage of the start.
function stopPlugin() {
  stopping ??= (async () => {
    if (!launched) return;
    const { connect, unary } = await import('./plugin_host.mjs');
    if (!clients) {
      // Stopped while starting: Shutdown once the handshake is there.
      const plugin = await Promise.race([launching, sleep(GRACE_MS).then(() => null)]);
      if (plugin?.handshake) clients = connect(plugin.handshake);
    }
    if (clients) {
      try {
        await unary(clients.controller, 'Shutdown', {}, { deadlineMs: GRACE_MS });
      } catch {
        // Shutdown cancels its own call; the process ending is the answer.
      }
    }
    const ended = await Promise.race([launched.exit, sleep(GRACE_MS).then(() => null)]);
    if (!ended) {
      launched.kill();
      await launched.exit;
    }
    clients?.close();
    // A killed plugin cannot remove its socket file.
    if (launched.handshake?.network === 'unix') {
      fs.rmSync(launched.handshake.address, { force: true });
    }
  })();
  return stopping;
}

async function loadHostLibrary() {
  try {
    return await import('./plugin_host.mjs');
  } catch (err) {
    if (err.code === 'ERR_MODULE_NOT_FOUND' || err.code === 'MODULE_NOT_FOUND') {
      throw new Error('the Node packages are missing: run (cd tests/e2e && npm ci) first');
    }
    throw err;
  }
}

async function main(o) {
  const {
    connect, decodeResponse, formatFrame, launchPlugin, pluginExecutable, queryRequest, unary,
  } = await loadHostLibrary();

  const executable = o.plugin ?? pluginExecutable();
  try {
    fs.accessSync(executable, fs.constants.X_OK);
  } catch {
    throw new Error(`no plugin executable at ${executable}: build it first ` +
                    '(cmake --build build --target tarnvik-plugin), or point TARNVIK_BUILD or ' +
                    '--plugin at it');
  }

  // From its start on, the plugin ends with the host (stopPlugin and the exit handler).
  launching = launchPlugin({ executable, onStart: (p) => { launched = p; } });
  launching.catch(() => {});
  const plugin = await Promise.race([launching, sleep(o.timeoutMs).then(() => null)]);
  if (plugin === null) {
    throw new Error(`the plugin wrote no handshake within ${o.timeout} s (--timeout)`);
  }
  if (!plugin.handshake) {
    const { code } = await plugin.exit;
    process.stderr.write(plugin.stderr);
    throw new Error(`plugin ended with status ${code} before its handshake`);
  }
  clients ??= connect(plugin.handshake);
  if (interrupted) return 1;

  let status = 0;
  try {
    const dataSource = { url: o.url, database: o.database, basicAuthUser: o.user,
                         basicAuthPassword: o.user !== undefined ? (o.password ?? '') : undefined };
    const request = queryRequest(dataSource, [{
      refId: o['ref-id'], sql: o.sql, format: o.format, alias: o.alias, offset: o.offset,
      from: o.fromMs, to: o.toMs,
    }]);
    let answer;
    try {
      answer = await unary(clients.data, 'QueryData', request, { deadlineMs: o.timeoutMs });
    } catch (err) {
      if (interrupted) return 1;  // the signal handler reports and exits
      const why = err.code === 4  // DEADLINE_EXCEEDED
        ? `no answer within ${o.timeout} s (--timeout)` : err.details || err.message;
      process.stderr.write(`QueryData failed: ${why}\n`);
      return 1;
    }
    const response = decodeResponse(answer);
    if (o.json) out(JSON.stringify(response, null, 2) + '\n');
    for (const [refId, entry] of Object.entries(response)) {
      if (entry.error) {
        out(`query ${refId} failed: ${entry.error}\n`);
        status = 1;
      }
      if (o.json) continue;
      if (!entry.error && entry.frames.length === 0) out(`query ${refId}: no frames\n`);
      for (const frame of entry.frames) out(formatFrame(frame, { maxRows: o.maxRows }) + '\n\n');
      const rows = entry.frames.reduce((n, f) => n + (f.fields[0]?.values.length ?? 0), 0);
      if (!entry.error && rows === 0 && o.from === undefined) {
        out(`query ${refId}: no rows in the default range, the last hour; --from and --to pick ` +
            'another (the sample endpoint\'s data is from 2024-01-01)\n');
      }
    }
  } finally {
    await stopPlugin();
    if (o.log) process.stderr.write(plugin.stderr);
  }
  return status;
}

// Ends the plugin before the host: Shutdown first, a kill if that does not end it.
let interrupted = false;
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15]]) {
  process.on(signal, () => {
    if (interrupted) return;
    interrupted = true;
    stopPlugin().finally(() => {
      if (options?.log && launched) process.stderr.write(launched.stderr);
      process.stderr.write(`host.mjs: stopped by ${signal}; the plugin has ended\n`);
      process.exit(128 + number);
    });
  });
}
// Last resort, for exits that bypass stopPlugin: the plugin must not stay behind.
process.on('exit', () => { launched?.kill(); });

let options;
try {
  options = parseOptions(process.argv.slice(2));
} catch (err) {
  process.stderr.write(`host.mjs: ${err.message} (--help lists the options)\n`);
  process.exit(2);
}
if (options.help) {
  out(usage);
} else {
  main(options).then((code) => { process.exitCode = code; }, async (err) => {
    await stopPlugin();
    process.stderr.write(`host.mjs: ${err.message}\n`);
    process.exitCode = 1;
  });
}
