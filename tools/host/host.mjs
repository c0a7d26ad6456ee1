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
import { parseArgs } from 'node:util';

import {
  connect, decodeResponse, formatFrame, launchPlugin, pluginExecutable, queryRequest, unary,
} from './plugin_host.mjs';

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
  --max-rows N       rows shown per frame (default 20)
  --json             print the decoded frames as JSON instead of tables
  --log              print the plugin's host log afterwards
`;

function parseTime(text, name) {
  if (/^-?\d+$/.test(text)) return Number(text);
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) throw new Error(`--${name}: not a time: ${text}`);
  return ms;
}

async function main() {
  const { values: o } = parseArgs({
    options: {
      url: { type: 'string' }, sql: { type: 'string' }, format: { type: 'string', default: 'table' },
      alias: { type: 'string', default: '' }, offset: { type: 'string', default: '' },
      from: { type: 'string' }, to: { type: 'string' }, database: { type: 'string' },
      user: { type: 'string' }, password: { type: 'string' },
      'ref-id': { type: 'string', default: 'A' }, plugin: { type: 'string' },
      'max-rows': { type: 'string', default: '20' }, json: { type: 'boolean', default: false },
      log: { type: 'boolean', default: false }, help: { type: 'boolean', short: 'h' },
    },
  });
  if (o.help) {
    process.stdout.write(usage);
    return 0;
  }
  if (!o.url || !o.sql) {
    process.stderr.write(usage);
    return 2;
  }
  const to = o.to ? parseTime(o.to, 'to') : Date.now();
  const from = o.from ? parseTime(o.from, 'from') : to - 3600_000;

  const plugin = await launchPlugin({ executable: o.plugin ?? pluginExecutable() });
  if (!plugin.handshake) {
    const { code } = await plugin.exit;
    process.stderr.write(plugin.stderr + `plugin ended with status ${code} before its handshake\n`);
    return 1;
  }
  const clients = connect(plugin.handshake);
  let status = 0;
  try {
    const dataSource = { url: o.url, database: o.database, basicAuthUser: o.user,
                         basicAuthPassword: o.user !== undefined ? (o.password ?? '') : undefined };
    const request = queryRequest(dataSource, [{
      refId: o['ref-id'], sql: o.sql, format: o.format, alias: o.alias, offset: o.offset, from, to,
    }]);
    const response = decodeResponse(await unary(clients.data, 'QueryData', request));
    if (o.json) {
      process.stdout.write(JSON.stringify(response, null, 2) + '\n');
    }
    for (const [refId, entry] of Object.entries(response)) {
      if (entry.error) {
        process.stdout.write(`query ${refId} failed: ${entry.error}\n`);
        status = 1;
      }
      if (o.json) continue;
      if (!entry.error && entry.frames.length === 0) process.stdout.write(`query ${refId}: no frames\n`);
      for (const frame of entry.frames) {
        process.stdout.write(formatFrame(frame, { maxRows: Number(o['max-rows']) }) + '\n\n');
      }
    }
  } catch (err) {
    process.stderr.write(`QueryData failed: ${err.message}\n`);
    status = 1;
  } finally {
    try {
      await unary(clients.controller, 'Shutdown', {});
    } catch {
      // Shutdown cancels its own call; the process ending is the answer.
    }
    clients.close();
    await plugin.exit;
    if (o.log) process.stderr.write(plugin.stderr);
  }
  return status;
}

main().then((code) => process.exit(code), (err) => {
  process.stderr.write(`${err.message}\n`);
  process.exit(1);
});
