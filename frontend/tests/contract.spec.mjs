// What the browser saves is what the plugin gets: the settings and query models written by the
// editors go, as Grafana would send them, to the real plugin (launched as Grafana launches it)
// querying the sample Tarnvik endpoint, and the frames come back to the data source class.
import {
  connect, decodeResponse, launchPlugin, PLUGIN_ID, startSampleEndpoint, unary,
} from '../../tools/host/plugin_host.mjs';
import {
  expect, fillConfig, openEditors, productScreenshot, runs, savedQuery, screenshot, test, typeSql,
} from './fixtures.mjs';
import { closedPortUrl, startFixedServer } from './servers.mjs';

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

const NOT_TARNVIK = 'The URL may not point to a Tarnvik SQL endpoint.';

it('Save & test succeeds only on the probe\'s own answer, and says what came back otherwise',
   async ({ page, site, backend }, testInfo) => {
  const guarded = await startSampleEndpoint({ args: ['--user', 'reader', '--password', 'secret'] });
  const chunk = (columns, metadata, rows) => JSON.stringify({ columns, metadata, rows });
  const servers = {
    text: await startFixedServer(200, 'Hello from a web server'),
    empty: await startFixedServer(200, ''),
    missing: await startFixedServer(404, 'Not Found'),
    otherColumns: await startFixedServer(200, chunk(['name', 'value'], ['VARCHAR', 'BIGINT'], [['a', 1]])),
    noRows: await startFixedServer(200, chunk(['from_ms', 'to_ms'], ['BIGINT', 'BIGINT'], [])),
    twoRows: await startFixedServer(200, chunk(['from_ms', 'to_ms'], ['BIGINT', 'BIGINT'], [[1, 2], [3, 4]])),
    otherRange: await startFixedServer(200, chunk(['from_ms', 'to_ms'], ['BIGINT', 'BIGINT'], [[1000, 2000]])),
  };
  const refused = await closedPortUrl();
  try {
    await serveQueries(page, backend, []);
    await openEditors(page, site, { plugin: 'module' });
    const cases = [
      // settings, status, message (a pattern), details
      [{ url: backend.endpoint.url, database: 'sample' }, 'success',
       /^Data source is working: the endpoint ran the probe query and returned the time range sent$/],
      [{ url: servers.text.url }, 'error',
       /^The endpoint answered with status 200 but sent no result: its answer was empty or not the JSON a Tarnvik SQL endpoint sends\.$/,
       NOT_TARNVIK],
      [{ url: servers.empty.url }, 'error', /^The endpoint answered with status 200 but sent no result/, NOT_TARNVIK],
      [{ url: servers.otherColumns.url }, 'error',
       /^The probe asked for the columns from_ms, to_ms, but the answer has name, value\.$/, NOT_TARNVIK],
      [{ url: servers.noRows.url }, 'error',
       /^The endpoint answered the probe query with no rows; it should return one row\.$/, NOT_TARNVIK],
      [{ url: servers.twoRows.url }, 'error',
       /^The endpoint answered the probe query with 2 rows; it should return one row\.$/, NOT_TARNVIK],
      [{ url: servers.otherRange.url }, 'error',
       /^The endpoint answered from_ms 1000 and to_ms 2000, but the probe sent \d{13} and \d{13}\.$/, NOT_TARNVIK],
      [{ url: servers.missing.url }, 'error', /^get status 404, Not Found$/,
       'Check that the URL is the base address of the endpoint (queries go to /api/v2/sql under it) and that the database exists.'],
      [{ url: backend.endpoint.url, database: 'nope' }, 'error', /^get status 404, database not found: nope$/,
       'Check that the URL is the base address of the endpoint (queries go to /api/v2/sql under it) and that the database exists.'],
      [{ url: guarded.url, database: '', user: 'reader', password: 'wrong' }, 'error',
       /^get status 401, wrong or missing user name and password$/,
       'The endpoint refused the credentials: check Basic authentication, the user and the password.'],
      [{ url: refused }, 'error', new RegExp(`^Post "${refused}/api/v2/sql\\?chunked=true": .*Couldn't connect to server$`),
       'Nothing accepted the connection: check the host and port of the URL, and that the endpoint is running.'],
      [{ url: guarded.url, user: 'reader', password: 'secret' }, 'success', /^Data source is working/],
    ];
    const messages = new Set();
    for (const [settings, status, message, details] of cases) {
      await fillConfig(page, settings);
      const got = await page.evaluate(() => window.harness.testDatasource());
      const what = JSON.stringify(settings);
      expect(got.status, what).toBe(status);
      expect(got.message, what).toMatch(message);
      expect(got.details?.message, what).toBe(details);
      messages.add(got.message);
    }
    // Plain text and an empty body reach the data source alike (a table without columns),
    // so they share one message; every other answer has its own.
    expect(messages.size).toBe(cases.length - 2);
    await screenshot(page, testInfo, 'contract-test');
  } finally {
    guarded.stop();
    for (const s of Object.values(servers)) await s.stop();
  }
});

it('a query variable gets the first column\'s values, each once, in answer order', async ({ page, site, backend }, testInfo) => {
  await serveQueries(page, backend, []);
  await openEditors(page, site, { plugin: 'module' });
  await fillConfig(page, { url: backend.endpoint.url, database: 'sample' });
  const editor = page.getByTestId('tarnvik-variable-editor');
  // A new variable's query is an empty string; the editor warns about the macros at once.
  await expect(editor.getByTestId('tarnvik-macro-warning')).toContainText('The SQL lacks $from and $to;');

  await typeSql(page, 'SELECT host, cpu FROM cpu WHERE time >= $from AND time < $to ORDER BY host, time',
                { editor: 'tarnvik-variable-editor' });
  await expect(editor.getByTestId('tarnvik-macro-warning')).toHaveCount(0);
  const stored = await page.evaluate(() => window.harness.variableQuery());
  expect(stored).toMatchObject({ format: 'table', isRawQuery: true });
  let res = await page.evaluate(([f, t]) => window.harness.runVariableQuery(f, t), [DAY, DAY + 5 * MINUTE]);
  expect(res.error).toBeNull();
  expect(res.values).toEqual([
    { text: 'db-1', value: 'db-1' }, { text: 'web-1', value: 'web-1' }, { text: 'web-2', value: 'web-2' },
  ]);

  // The dashboard's range is the query's: outside the sample day there are no hosts.
  res = await page.evaluate(([f, t]) => window.harness.runVariableQuery(f, t), [DAY - 10 * MINUTE, DAY]);
  expect(res.values).toEqual([]);

  // Answer order is kept, not sorted; __text and __value give text and value apart.
  await typeSql(page, "SELECT host || ' (' || region || ')' AS __text, host AS __value\nFROM cpu\n" +
                      'WHERE time >= $from AND time < $to\nORDER BY host DESC', { editor: 'tarnvik-variable-editor' });
  res = await page.evaluate(([f, t]) => window.harness.runVariableQuery(f, t), [DAY, DAY + 5 * MINUTE]);
  expect(res.values).toEqual([
    { text: 'web-2 (eu-north)', value: 'web-2' }, { text: 'web-1 (eu-north)', value: 'web-1' },
    { text: 'db-1 (us-east)', value: 'db-1' },
  ]);
  await productScreenshot(page.getByTestId('variable-section'), testInfo, 'variable-editor');
});

it('"Ignore the time range" carries the macros in a comment the endpoint ignores', async ({ page, site, backend }) => {
  await serveQueries(page, backend, []);
  await openEditors(page, site, { plugin: 'module' });
  await fillConfig(page, { url: backend.endpoint.url, database: 'sample' });
  const editor = page.getByTestId('tarnvik-variable-editor');
  await typeSql(page, 'SELECT DISTINCT host FROM cpu ORDER BY host;', { editor: 'tarnvik-variable-editor' });
  await expect(editor.getByTestId('tarnvik-macro-warning')).toContainText('The SQL lacks $from and $to;');
  const box = page.locator('#tarnvik-ignore-time-range');
  await editor.getByText('Ignore the time range', { exact: true }).click();
  await expect(box).toBeChecked();
  await expect(editor.getByTestId('tarnvik-macro-warning')).toHaveCount(0);
  const sql = (await page.evaluate(() => window.harness.variableQuery())).rawQuery;
  // Before the semicolon: the sample endpoint, like many, takes nothing after the statement.
  expect(sql).toBe('SELECT DISTINCT host FROM cpu ORDER BY host /* time range not used: $from $to */;');

  // A range without any data still lists every host.
  const res = await page.evaluate(([f, t]) => window.harness.runVariableQuery(f, t), [0, 1000]);
  expect(res.error).toBeNull();
  expect(res.values.map((v) => v.value)).toEqual(['db-1', 'web-1', 'web-2']);

  await editor.getByText('Ignore the time range', { exact: true }).click();
  await expect(box).not.toBeChecked();
  expect((await page.evaluate(() => window.harness.variableQuery())).rawQuery)
    .toBe('SELECT DISTINCT host FROM cpu ORDER BY host;');
});

it('variables reach the plugin as SQL literals: several values, All, quotes', async ({ page, site, backend }) => {
  await serveQueries(page, backend, []);
  await openEditors(page, site, { plugin: 'module' });
  await fillConfig(page, { url: backend.endpoint.url, database: 'sample' });
  const hosts = { multi: true, includeAll: true, options: ['$__all', 'db-1', 'web-1', 'web-2'] };
  const count = async (variables, where) => {
    await page.evaluate((v) => window.harness.setVariables(v), variables);
    const res = await runQuery(page, {
      refId: 'V', format: 'table', isRawQuery: true,
      rawQuery: `SELECT host, count(*) AS n FROM cpu WHERE ${where} AND time >= $from AND time < $to ` +
                'GROUP BY host ORDER BY host',
    }, DAY, DAY + 4 * MINUTE);
    expect(res.error, where).toBeNull();
    return res.frames[0].fields.map((f) => f.values);
  };
  expect(await count({ host: { ...hosts, current: ['web-1', 'web-2'] } }, 'host IN ($host)'))
    .toEqual([['web-1', 'web-2'], [4, 4]]);
  expect(await count({ host: { ...hosts, current: ['$__all'] } }, 'host IN ($host)'))
    .toEqual([['db-1', 'web-1', 'web-2'], [4, 4, 4]]);
  // A quote inside a value stays inside its literal.
  expect(await count({ host: { ...hosts, current: ["it's", 'db-1'] } }, 'host IN ($host)'))
    .toEqual([['db-1'], [4]]);
  expect(await count({ host: "db-1' OR '1'='1" }, "host = '$host'")).toEqual([[], []]);
  expect(await count({ host: 'web-2' }, "host = '$host'")).toEqual([['web-2'], [4]]);
});

it('an annotation query returns the events with their times, texts and tags', async ({ page, site, backend }, testInfo) => {
  await serveQueries(page, backend, []);
  await openEditors(page, site, { plugin: 'module' });
  await fillConfig(page, { url: backend.endpoint.url, database: 'sample' });
  const editor = page.getByTestId('tarnvik-annotation-editor');
  await expect(editor.getByTestId('tarnvik-sql-help')).toContainText('timeend');
  await typeSql(page, 'SELECT time, timeend, text, tags\nFROM events\nWHERE time >= $from AND time < $to\nORDER BY time',
                { editor: 'tarnvik-annotation-editor' });
  const stored = await page.evaluate(() => window.harness.annotation());
  expect(stored.target).toMatchObject({ format: 'table', isRawQuery: true });

  const at = (h, m) => DAY + (h * 60 + m) * MINUTE;
  let res = await page.evaluate(([f, t]) => window.harness.runAnnotation(f, t), [DAY, DAY + 24 * 60 * MINUTE]);
  expect(res.error).toBeNull();
  expect(res.events).toEqual([
    { time: at(6, 0), timeEnd: at(6, 5), isRegion: true, text: 'Deployed release 2.4.0 to web-1', tags: ['deploy', 'web'] },
    // No end: a moment, not a region.
    { time: at(9, 30), text: 'Restarted db-1 after the kernel update', tags: ['restart', 'db'] },
    { time: at(14, 15), timeEnd: at(14, 45), isRegion: true, text: 'Traffic spike on web-2', tags: ['incident', 'web'] },
  ]);
  // Only the dashboard's range is asked for.
  res = await page.evaluate(([f, t]) => window.harness.runAnnotation(f, t), [at(9, 0), at(10, 0)]);
  expect(res.events.map((e) => e.text)).toEqual(['Restarted db-1 after the kernel update']);
  await productScreenshot(page.getByTestId('annotation-section'), testInfo, 'annotation-editor');
});

it('series that share a name get an alias hint built from their labels, applied with one click',
   async ({ page, site, backend }, testInfo) => {
  await serveQueries(page, backend, []);
  await openEditors(page, site, { plugin: 'module' });
  await fillConfig(page, { url: backend.endpoint.url, database: 'sample' });
  await typeSql(page, 'SELECT time, host, cpu\nFROM cpu\nWHERE time >= $from AND time < $to\nORDER BY time');
  const hint = page.getByTestId('tarnvik-alias-hint');
  let res = await page.evaluate(([f, t]) => window.harness.runPanel(f, t), [DAY, DAY + 10 * MINUTE]);
  expect(res.frames.map((f) => f.fields[1].displayName)).toEqual(['cpu', 'cpu', 'cpu']);
  await expect(hint).toContainText('$tag_host $field_name');
  await productScreenshot(page.getByTestId('query-section'), testInfo, 'query-editor');

  const before = await runs(page);
  await hint.getByRole('button', { name: 'Use this alias' }).click();
  expect(await runs(page)).toBe(before + 1);
  await expect(page.locator('#tarnvik-alias')).toHaveValue('$tag_host $field_name');
  expect((await savedQuery(page)).alias).toBe('$tag_host $field_name');
  res = await page.evaluate(([f, t]) => window.harness.runPanel(f, t), [DAY, DAY + 10 * MINUTE]);
  expect(res.frames.map((f) => f.fields[1].displayName)).toEqual(['db-1 cpu', 'web-1 cpu', 'web-2 cpu']);
  await expect(hint).toHaveCount(0);
});
