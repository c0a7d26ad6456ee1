// Data queries through the launched plugin against the sample Tarnvik endpoint, with the
// returned frames read by an independent Arrow reader.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  connect, decodeResponse, launchPlugin, queryRequest, startSampleEndpoint, unary,
} from '../../tools/host/plugin_host.mjs';

const DAY = Date.UTC(2024, 0, 1);  // the sample data's day, one row per host and minute
const MINUTE = 60_000;

let endpoint;
let plugin;
let clients;

before(async () => {
  endpoint = await startSampleEndpoint();
  plugin = await launchPlugin({});
  assert.ok(plugin.handshake, plugin.stderr);
  clients = connect(plugin.handshake);
});

after(async () => {
  try {
    await unary(clients.controller, 'Shutdown', {});
  } catch {
    // Shutdown cancels its own call.
  }
  clients.close();
  const { code } = await plugin.exit;
  plugin.kill();
  endpoint.stop();
  assert.equal(code, 0, plugin.stderr);
});

async function query(queries, dataSource = {}) {
  const request = queryRequest({ url: endpoint.url, database: 'sample', ...dataSource }, queries);
  return decodeResponse(await unary(clients.data, 'QueryData', request));
}

test('table query returns one frame with the typed columns', async () => {
  const res = await query([{
    refId: 'T', format: 'table', from: DAY, to: DAY + 3 * MINUTE,
    sql: "SELECT time, host, cpu, mem, ok FROM cpu WHERE host = 'web-1' AND time >= $from " +
         'AND time < $to ORDER BY time',
  }]);
  assert.deepEqual(Object.keys(res), ['T']);
  assert.equal(res.T.error, '');
  assert.equal(res.T.frames.length, 1);
  const [frame] = res.T.frames;
  assert.equal(frame.refId, 'T');
  assert.deepEqual(frame.fields.map((f) => [f.name, f.type]), [
    ['time', 'Timestamp<NANOSECOND>'], ['host', 'Utf8'], ['cpu', 'Float64'],
    ['mem', 'Int64'], ['ok', 'Bool'],
  ]);
  const [time, host, cpu, mem] = frame.fields;
  // $from/$to were replaced by the range in epoch milliseconds: exactly three minutes.
  assert.deepEqual(time.values, [DAY, DAY + MINUTE, DAY + 2 * MINUTE]);
  assert.deepEqual(host.values, ['web-1', 'web-1', 'web-1']);
  for (const v of cpu.values) assert.ok(typeof v === 'number' && v > 0 && v < 100, String(v));
  for (const v of mem.values) assert.ok(Number.isInteger(v) && v > 0, String(v));
});

test('time series query returns one frame per host with alias and offset', async () => {
  const res = await query([{
    refId: 'S', format: 'time_series', alias: '$tag_host $field_name', offset: '1h',
    from: DAY, to: DAY + 2 * MINUTE,
    sql: 'SELECT time, host, cpu FROM cpu WHERE time >= $from AND time < $to ORDER BY time',
  }]);
  assert.equal(res.S.error, '');
  const frames = res.S.frames;
  assert.deepEqual(frames.map((f) => f.name), ['host:db-1', 'host:web-1', 'host:web-2']);
  for (const frame of frames) {
    const host = frame.name.slice('host:'.length);
    assert.equal(frame.refId, 'S');
    assert.equal(frame.meta?.preferredVisualisationType, 'graph');
    assert.deepEqual(frame.fields.map((f) => f.name), ['time', 'cpu']);
    const [time, cpu] = frame.fields;
    assert.deepEqual(time.values, [DAY + 60 * MINUTE, DAY + 61 * MINUTE]);  // shifted by 1h
    assert.deepEqual(time.labels, { host });
    assert.equal(time.config, null);
    assert.deepEqual(cpu.labels, { host });
    assert.equal(cpu.config.displayName, `${host} cpu`);
    assert.equal(cpu.values.length, 2);
  }
});

test('one failing query does not fail its neighbours and is logged', async () => {
  const res = await query([
    { refId: 'bad', format: 'table', from: DAY, to: DAY + MINUTE,
      sql: 'SELECT nope FROM cpu WHERE time >= $from AND time < $to' },
    { refId: 'good', format: 'table', from: DAY, to: DAY + MINUTE,
      sql: 'SELECT count(*) AS n FROM cpu WHERE time >= $from AND time < $to' },
  ]);
  assert.notEqual(res.bad.error, '');
  assert.equal(res.bad.frames.length, 0);
  assert.equal(res.good.error, '');
  assert.deepEqual(res.good.frames[0].fields.map((f) => f.values), [[3]]);
  // The query execution logs through the host log: members in key order after the fixed ones.
  // The record may reach this side of the pipe after the answer does.
  await plugin.waitForRecord((r) => r.refId === 'bad');
  const line = plugin.stderr.split('\n').find((l) => l.includes('"refId":"bad"'));
  assert.ok(line, plugin.stderr);
  const record = JSON.parse(line);
  assert.equal(record['@level'], 'error');
  assert.deepEqual(Object.keys(record), ['@level', '@message', '@timestamp', 'error', 'refId']);
  assert.equal(record.error, res.bad.error);
});
