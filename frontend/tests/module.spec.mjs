// The artifact Grafana loads: module.js, an AMD module that must bring no copy of the
// packages Grafana provides, loaded through `define` and working like the sources.
import fs from 'node:fs';
import path from 'node:path';

import {
  expect, fillConfig, frontendDir, moduleJs, openEditors, productScreenshot, savedOptions, savedQuery, screenshot, test,
  typeSql,
} from './fixtures.mjs';

// What Grafana's plugin loader shares with every plugin (among others).
const PROVIDED = ['@grafana/data', '@grafana/runtime', '@grafana/ui', 'react', 'react-dom', 'rxjs'];

test('module.js is an AMD module that imports only what Grafana provides', () => {
  const text = fs.readFileSync(moduleJs, 'utf8');
  const m = /^define\((\[[^\]]*\])/.exec(text);
  expect(m, 'starts with define([...]').not.toBeNull();
  const deps = JSON.parse(m[1]);
  expect(deps).toContain('exports');
  for (const d of deps.filter((d) => d !== 'exports')) expect(PROVIDED).toContain(d);
  // Bundled copies would show their internals; the editors' own code is a few kB.
  expect(text).not.toContain('__SECRET_INTERNALS_DO_NOT_USE_OR_YOU_WILL_BE_FIRED');
  expect(text).not.toContain('monaco-editor');
  expect(text.length).toBeLessThan(100_000);
});

test('the editors of module.js render and save settings and queries', async ({ page, site }, testInfo) => {
  const problems = await openEditors(page, site, { plugin: 'module' });
  await fillConfig(page, { url: 'https://tarnvik.example', database: 'metrics', user: 'u', password: 'p' });
  const saved = await savedOptions(page);
  expect(saved).toMatchObject({ url: 'https://tarnvik.example', basicAuth: true, basicAuthUser: 'u',
                                jsonData: { database: 'metrics' },
                                secureJsonData: { basicAuthPassword: 'p' } });

  await typeSql(page, 'SELECT time, cpu FROM cpu WHERE time >= $from');
  await expect(page.getByTestId('tarnvik-query-editor').getByTestId('tarnvik-macro-warning')).toContainText('$to');
  await page.locator('#tarnvik-offset').fill('2x');
  await page.locator('#tarnvik-offset').blur();
  await expect(page.locator('[role="alert"]', { hasText: 'time offset' }))
    .toHaveText('Unsupported time unit, please enter a legal time offset like 1s/1m/1h/1d.');
  await page.getByRole('radio', { name: 'Table' }).check({ force: true });
  expect(await savedQuery(page)).toEqual({
    refId: 'A', rawQuery: 'SELECT time, cpu FROM cpu WHERE time >= $from', isRawQuery: true,
    format: 'table', alias: '', offset: '2x',
  });
  await screenshot(page, testInfo, 'module-dark');
  expect(problems).toEqual([]);
});

test('the data source class of module.js replaces variables but not the time macros', async ({ page, site }) => {
  await openEditors(page, site, { plugin: 'module' });
  await page.evaluate(() => window.harness.setVariables({ host: 'db-1', to: 'WRONG' }));
  const q = await page.evaluate(() => window.harness.applyTemplateVariables(
    { refId: 'A', rawQuery: "SELECT * FROM cpu WHERE host='$host' AND time >= $from AND time < $to" }));
  expect(q.rawQuery).toBe("SELECT * FROM cpu WHERE host='db-1' AND time >= $from AND time < $to");
  expect(q.isRawQuery).toBe(true);
});

test('variables become SQL literals unless the SQL names a format; the alias keeps its placeholders',
     async ({ page, site }) => {
  await openEditors(page, site, { plugin: 'module' });
  const several = { multi: true, includeAll: true, options: ['$__all', 'db-1', 'web-1', 'web-2'] };
  await page.evaluate((v) => window.harness.setVariables(v), {
    host: 'web-1',
    hosts: { ...several, current: ['web-1', 'web-2'] },
    one: { ...several, current: ['web-1'] },
    all: { ...several, current: ['$__all'] },
    pattern: { ...several, allValue: '%', current: ['$__all'] },
    quote: "it's",
    quotes: { ...several, current: ["it's", "'"] },
    path: 'C:\\dir\\',
    paths: { ...several, current: ['a\\b'] },
    n: '42',
    lag: '60000',
    from: 'WRONG',
    tag_host: 'WRONG',
    field_name: 'WRONG',
  });
  const cases = [
    // SQL as written, SQL sent
    ["host = '$host'", "host = 'web-1'"],
    ['host IN ($hosts)', "host IN ('web-1','web-2')"],
    // A variable that allows several values is a list even with one chosen.
    ['host IN ($one)', "host IN ('web-1')"],
    ['host IN ($all)', "host IN ('db-1','web-1','web-2')"],
    // A custom "All" value is the author's own SQL text.
    ["host LIKE '$pattern'", "host LIKE '%'"],
    ["text = '$quote'", "text = 'it''s'"],
    ['text IN (${quotes})', "text IN ('it''s','''')"],
    ["p = '$path'", "p = 'C:\\dir\\'"],
    ['p IN ($paths)', "p IN ('a\\b')"],
    ['n = $n', 'n = 42'],
    ['i = $__interval_ms', 'i = 60000'],
    ['host IN (${hosts:csv})', 'host IN (web-1,web-2)'],
    ['host IN (${hosts:singlequote})', "host IN ('web-1','web-2')"],
    ['host IN (${hosts:raw})', 'host IN (web-1,web-2)'],
    ["text = '${quote:raw}'", "text = 'it's'"],
    ['host IN (${all:pipe})', 'host IN (db-1|web-1|web-2)'],
    ['time >= $from-$lag AND time < $to', 'time >= $from-60000 AND time < $to'],
    ["host = '$host'||$from||${host}$to", "host = 'web-1'||$from||web-1$to"],
    ['$unknown AND [[host]]', "$unknown AND web-1"],
  ];
  for (const [sql, sent] of cases) {
    const q = await page.evaluate(([rawQuery, scoped]) => window.harness.applyTemplateVariables(
      { refId: 'A', rawQuery, isRawQuery: true, format: 'table' }, scoped),
    [`SELECT 1 WHERE ${sql}`, { __interval_ms: { text: '1m', value: 60000 } }]);
    expect(q.rawQuery, sql).toBe(`SELECT 1 WHERE ${sent}`);
  }

  const aliases = [
    ['$tag_host $field_name', '$tag_host $field_name'],
    ['$host: $tag_host $field_name', 'web-1: $tag_host $field_name'],
    ['${hosts} $field_name', '{web-1,web-2} $field_name'],
    ["$quote", "it's"],
    ['', ''],
  ];
  for (const [alias, sent] of aliases) {
    const q = await page.evaluate((a) => window.harness.applyTemplateVariables(
      { refId: 'A', rawQuery: 'SELECT 1 WHERE $from < $to', alias: a }), alias);
    expect(q.alias, alias).toBe(sent);
  }
});

// Answers /api/ds/query with the given fields ([name, type, values]) as the one frame of every
// query, the way Grafana's API encodes data frames.
async function answerWith(page, fields) {
  await page.unroute('**/api/ds/query**');
  await page.route('**/api/ds/query**', async (route) => {
    const body = route.request().postDataJSON();
    const frame = {
      schema: { name: 'response', fields: fields.map(([name, type]) => ({ name, type })) },
      data: { values: fields.map(([, , values]) => values) },
    };
    const results = Object.fromEntries(body.queries.map((q) => [q.refId, { status: 200, frames: [frame] }]));
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ results }) });
  });
}

test('variable values and annotation events from answers of other shapes', async ({ page, site }) => {
  await openEditors(page, site, { plugin: 'module' });
  const variableValues = async (fields) => {
    await answerWith(page, fields);
    const res = await page.evaluate(() => window.harness.runVariableQuery(0, 1, 'SELECT n WHERE $from < $to'));
    return res.values;
  };
  // A stored plain-string query runs too; numbers become text, nulls are left out.
  expect(await variableValues([['n', 'number', [3, 1, 3, null, 2]], ['x', 'string', ['a', 'b', 'c', 'd', 'e']]]))
    .toEqual([{ text: '3', value: '3' }, { text: '1', value: '1' }, { text: '2', value: '2' }]);
  expect(await variableValues([['name', 'string', ['x']], ['__value', 'string', ['b', 'a', 'b']]]))
    .toEqual([{ text: 'b', value: 'b' }, { text: 'a', value: 'a' }]);
  expect(await variableValues([['__text', 'string', ['B', 'A', 'B2']], ['__value', 'string', ['b', 'a', 'b']]]))
    .toEqual([{ text: 'B', value: 'b' }, { text: 'A', value: 'a' }]);
  expect(await variableValues([])).toEqual([]);

  const annotation = { name: 'E', enable: true, iconColor: 'red',
                       target: { refId: 'Anno', rawQuery: 'SELECT * FROM e WHERE $from < $to' } };
  const events = async (fields) => {
    await answerWith(page, fields);
    return page.evaluate((a) => window.harness.runAnnotation(0, 1, a), annotation);
  };
  let res = await events([
    ['text', 'string', ['one', null, 'three']],
    ['start', 'time', [1000, 2000, 3000]],
    // The backend writes a missing end as the epoch; an end before the start is no region.
    ['TimeEnd', 'time', [1500, 0, 2500]],
    ['tags', 'string', [' a, b,,c ', null, '']],
  ]);
  expect(res).toEqual({ error: null, events: [
    { time: 1000, timeEnd: 1500, isRegion: true, text: 'one', tags: ['a', 'b', 'c'] },
    { time: 2000, text: '', tags: [] },
    { time: 3000, text: 'three', tags: [] },
  ] });
  res = await events([['text', 'string', ['x']], ['n', 'number', [1]]]);
  expect(res.error).toBe('The annotation query returned no time column: name one time, or return a time stamp.');
  // An annotation without SQL runs nothing.
  res = await page.evaluate((a) => window.harness.runAnnotation(0, 1, a), { ...annotation, target: { refId: 'Anno', rawQuery: ' ' } });
  expect(res).toEqual({ error: null, events: [] });
});

test('SQL completion offers the time macros, the dashboard\'s variables and SQL keywords', async ({ page, site }) => {
  await openEditors(page, site, { plugin: 'module' });
  await page.evaluate(() => window.harness.setVariables({ host: 'web-1', region: { multi: true, current: ['eu'] } }));
  const editor = page.getByTestId('tarnvik-query-editor').locator('.monaco-editor').first();
  const suggestions = page.getByTestId('tarnvik-query-editor').locator('.suggest-widget .monaco-list-row .label-name');
  await editor.click();
  await page.keyboard.press('ControlOrMeta+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type('SELECT 1 WHERE $');
  await expect(suggestions.first()).toBeVisible();
  const labels = () => suggestions.allTextContents();
  await expect.poll(labels).toEqual(expect.arrayContaining(['$from', '$to', '$host', '$region']));
  expect((await labels()).every((l) => l.startsWith('$'))).toBe(true);
  await page.keyboard.press('Escape');
  await page.keyboard.type(' gro');
  await page.keyboard.press('Control+Space');
  await expect.poll(labels).toContain('group by');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Query A' }).click();
  expect((await page.evaluate(() => window.harness.query())).rawQuery).toBe('SELECT 1 WHERE $ group by');
});

test('module.js config editor: errors once the URL is left, and the screenshot of it', async ({ page, site }, testInfo) => {
  await openEditors(page, site, { plugin: 'module' });
  const errors = page.locator('[role="alert"]', { hasText: /URL/ });
  await page.locator('#tarnvik-url').fill('tarnvik.example');
  await expect(errors).toHaveCount(0);
  await page.locator('#tarnvik-url').blur();
  await expect(errors).toContainText('Enter a URL with http:// or https://');
  await fillConfig(page, { url: ' http://tarnvik.example:8086/ ', database: 'metrics', user: 'reader', password: 'secret' });
  await page.locator('#tarnvik-url').blur();
  await expect(errors).toHaveCount(0);
  expect((await savedOptions(page)).url).toBe('http://tarnvik.example:8086');
  await productScreenshot(page.getByTestId('config-section'), testInfo, 'config-editor');
});

test('plugin.json declares annotations and lists screenshots that img/ holds', () => {
  // The dist layout copies frontend/img as the plugin's img/.
  const manifest = fs.readFileSync(path.join(frontendDir, '../pkg/main/plugin.json.in'), 'utf8');
  const json = JSON.parse(manifest.replace(/"@[A-Z_]+@"/g, '"x"'));
  expect(json.annotations).toBe(true);
  expect(json.info.screenshots.length).toBeGreaterThan(0);
  for (const { name, path: file } of json.info.screenshots) {
    expect(name, file).toBeTruthy();
    expect(file, name).toMatch(/^img\//);
    const bytes = fs.readFileSync(path.join(frontendDir, file));
    expect(bytes.subarray(0, 8).toString('hex'), file).toBe('89504e470d0a1a0a');
  }
});
