// The artifact Grafana loads: module.js, an AMD module that must bring no copy of the
// packages Grafana provides, loaded through `define` and working like the sources.
import fs from 'node:fs';

import {
  expect, fillConfig, moduleJs, openEditors, savedOptions, savedQuery, screenshot, test, typeSql,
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
