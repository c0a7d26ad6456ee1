// What the browser saves is what the plugin gets: the settings and query models written by the
// editors go, as Grafana would send them, to the real plugin (launched as Grafana launches it)
// querying the sample Tarnvik endpoint, and the frames come back to the data source class.
import {
  connect, decodeResponse, launchPlugin, PLUGIN_ID, startSampleEndpoint, unary,
} from '../../tools/host/plugin_host.mjs';
import {
  expect, fillConfig, openEditors, savedQuery, screenshot, test, typeSql,
} from './fixtures.mjs';

const DAY = Date.UTC(2024, 0, 1);  // the sample data's day, one row per host and minute
const MINUTE = 60_000;

const it = test.extend({
  backend: [async ({}, use) => {
    const endpoint = await startSampleEndpoint();
    const plugin = await launchPlugin({});
    if (!plugin.handshake) throw new Error(`plugin did not start:\n${plugin.stderr}`);
    const clients = connect(plugin.handshake);
    await use({ endpoint, plugin, clients });
    await unary(clients.controller, 'Shutdown', {}).catch(() => {});
    clients.close();
    plugin.kill();
    endpoint.stop();
  }, { scope: 'worker' }],
});

const FIELD_TYPE = { Utf8: 'string', Float64: 'number', Int64: 'number', Bool: 'boolean' };

// Grafana's /api/ds/query for this one data source: settings as stored from the config editor,
// queries as the data source class posts them, frames back as data frame JSON.
async function serveQueries(page, backend, sent) {
  await page.route('**/api/ds/query**', async (route) => {
    const settings = await page.evaluate(() => window.harness.settings());
    const body = route.request().postDataJSON();
    const request = {
      pluginContext: {
        orgId: '1',
        pluginId: PLUGIN_ID,
        dataSourceInstanceSettings: {
          id: String(settings.id), uid: settings.uid, name: settings.name, url: settings.url,
          basicAuthEnabled: settings.basicAuth, basicAuthUser: settings.basicAuthUser,
          jsonData: Buffer.from(JSON.stringify(settings.jsonData)),
          decryptedSecureJsonData: settings.secureJsonData ?? {},
          lastUpdatedMS: String(Date.now()),
        },
      },
      headers: {},
      queries: body.queries.map((q) => ({
        refId: q.refId, maxDataPoints: String(q.maxDataPoints ?? 100),
        intervalMS: String(q.intervalMs ?? 60000), queryType: '',
        timeRange: { fromEpochMS: body.from, toEpochMS: body.to },
        json: Buffer.from(JSON.stringify(q)),
      })),
    };
    sent.push({ settings, queries: body.queries });
    const res = decodeResponse(await unary(backend.clients.data, 'QueryData', request));
    const results = {};
    let status = 200;
    for (const [refId, r] of Object.entries(res)) {
      if (r.error) {
        status = 400;
        results[refId] = { status: 400, error: r.error, frames: [] };
        continue;
      }
      results[refId] = {
        status: 200,
        frames: r.frames.map((f) => ({
          schema: {
            name: f.name, refId: f.refId, meta: f.meta ?? undefined,
            fields: f.fields.map((x) => ({
              name: x.name, labels: x.labels, config: x.config ?? {},
              type: x.type.startsWith('Timestamp') ? 'time' : FIELD_TYPE[x.type] ?? 'other',
            })),
          },
          data: { values: f.fields.map((x) => x.values) },
        })),
      };
    }
    await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ results }) });
  });
}

const runQuery = (page, query, from, to) =>
  page.evaluate(([q, f, t]) => window.harness.runQuery(q, f, t), [query, from, to]);

it('a table query saved by the editor returns the table frame', async ({ page, site, backend }, testInfo) => {
  const sent = [];
  await serveQueries(page, backend, sent);
  await openEditors(page, site);
  await fillConfig(page, { url: backend.endpoint.url, database: 'sample' });
  await typeSql(page, "SELECT time, host, cpu, mem, ok FROM cpu WHERE host = 'web-1' " +
                      'AND time >= $from AND time < $to ORDER BY time');
  await page.getByRole('radio', { name: 'Table' }).check({ force: true });
  await screenshot(page, testInfo, 'contract-table');

  const res = await runQuery(page, await savedQuery(page), DAY, DAY + 3 * MINUTE);
  expect(res.error).toBeNull();
  expect(res.frames).toHaveLength(1);
  const [frame] = res.frames;
  expect(frame.refId).toBe('A');
  expect(frame.fields.map((f) => [f.name, f.type])).toEqual([
    ['time', 'time'], ['host', 'string'], ['cpu', 'number'], ['mem', 'number'], ['ok', 'boolean'],
  ]);
  expect(frame.fields[0].values).toEqual([DAY, DAY + MINUTE, DAY + 2 * MINUTE]);
  expect(frame.fields[1].values).toEqual(['web-1', 'web-1', 'web-1']);
  // The plugin got the editor's settings and model unchanged.
  expect(sent[0].settings.jsonData).toEqual({ database: 'sample' });
  expect(sent[0].queries[0]).toMatchObject({ refId: 'A', isRawQuery: true, format: 'table' });
});

it('a time series query with alias and offset returns a frame per host', async ({ page, site, backend }) => {
  await serveQueries(page, backend, []);
  await openEditors(page, site);
  await fillConfig(page, { url: backend.endpoint.url, database: 'sample' });
  await typeSql(page, 'SELECT time, host, cpu FROM cpu WHERE time >= $from AND time < $to ORDER BY time');
  await page.locator('#tarnvik-alias').fill('$tag_host $field_name');
  await page.locator('#tarnvik-offset').fill('1h');
  await page.locator('#tarnvik-offset').blur();

  const res = await runQuery(page, await savedQuery(page), DAY, DAY + 2 * MINUTE);
  expect(res.error).toBeNull();
  expect(res.frames.map((f) => f.name)).toEqual(['host:db-1', 'host:web-1', 'host:web-2']);
  for (const frame of res.frames) {
    const host = frame.name.slice('host:'.length);
    const [time, cpu] = frame.fields;
    expect(time.type).toBe('time');
    expect(time.values).toEqual([DAY + 60 * MINUTE, DAY + 61 * MINUTE]);
    expect(cpu.labels).toEqual({ host });
    expect(cpu.displayName).toBe(`${host} cpu`);
  }
});

it('dashboard variables reach the plugin replaced, the time macros by the range', async ({ page, site, backend }) => {
  await serveQueries(page, backend, []);
  await openEditors(page, site);
  await fillConfig(page, { url: backend.endpoint.url, database: 'sample' });
  await page.evaluate(() => window.harness.setVariables({ host: 'db-1', from: 'x', to: 'y' }));
  const res = await runQuery(page, {
    refId: 'V', format: 'table', isRawQuery: true,
    rawQuery: "SELECT count(*) AS n FROM cpu WHERE host = '$host' AND time >= $from AND time < $to",
  }, DAY + 10 * MINUTE, DAY + 15 * MINUTE);
  expect(res.error).toBeNull();
  // One row per minute of the five, for the host that the variable names.
  expect(res.frames[0].fields.map((f) => f.values)).toEqual([[5]]);
});

it('Save & test reports success, or the endpoint\'s error text', async ({ page, site, backend }, testInfo) => {
  await serveQueries(page, backend, []);
  await openEditors(page, site);
  await fillConfig(page, { url: backend.endpoint.url, database: 'sample' });
  expect(await page.evaluate(() => window.harness.testDatasource())).toEqual({
    status: 'success', message: 'Data source is working: the endpoint answered a probe query',
  });

  await fillConfig(page, { database: 'nope' });
  const failed = await page.evaluate(() => window.harness.testDatasource());
  expect(failed).toEqual({ status: 'error', message: 'get status 404, database not found: nope' });
  await screenshot(page, testInfo, 'contract-test');
});
