// The editors from the sources, inside the Grafana packages, driven as a user would: what
// they save is what Grafana stores and later hands to the backend.
import {
  expect, fillConfig, openEditors, runs, savedOptions, savedQuery, screenshot, test, typeSql,
} from './fixtures.mjs';

for (const theme of ['dark', 'light']) {
  test(`settings saved from the config editor (${theme} theme)`, async ({ page, site }, testInfo) => {
    const problems = await openEditors(page, site, { theme });
    await expect(page.getByText('The URL of the Tarnvik SQL endpoint is required')).toBeVisible();

    await fillConfig(page, { url: 'http://tarnvik.example:8086', database: 'metrics',
                             user: 'reader', password: 's3cret' });
    await expect(page.getByText('The URL of the Tarnvik SQL endpoint is required')).toHaveCount(0);
    await screenshot(page, testInfo, `editors-${theme}`);

    const saved = await savedOptions(page);
    expect(saved.url).toBe('http://tarnvik.example:8086');
    expect(saved.basicAuth).toBe(true);
    expect(saved.basicAuthUser).toBe('reader');
    expect(saved.jsonData).toEqual({ database: 'metrics' });
    expect(saved.secureJsonData).toEqual({ basicAuthPassword: 's3cret' });
    // The backend reads every JSON data value as text and refuses anything else.
    for (const v of Object.values(saved.jsonData)) expect(typeof v).toBe('string');
    expect(JSON.stringify(saved.jsonData)).not.toContain('s3cret');
    expect(problems).toEqual([]);
  });
}

test('URL must be an http or https address', async ({ page, site }) => {
  await openEditors(page, site);
  const cases = [
    ['', 'The URL of the Tarnvik SQL endpoint is required'],
    ['tarnvik.example:8086', 'Enter a URL with http:// or https://'],
    ['ftp://tarnvik.example', 'Enter a URL with http:// or https://'],
    ['http://127.0.0.1:8086', null],
    ['https://tarnvik.example/base', null],
  ];
  for (const [url, message] of cases) {
    await page.locator('#tarnvik-url').fill(url);
    const errors = page.locator('[role="alert"]', { hasText: /URL/ });
    if (message) await expect(errors, url).toContainText(message);
    else await expect(errors, url).toHaveCount(0);
    expect((await savedOptions(page)).url).toBe(url);
  }
});

test('settings that are not text are dropped when the editor writes', async ({ page, site }) => {
  await openEditors(page, site);
  await page.evaluate(() => window.harness.setSettings({
    jsonData: { database: 'metrics', tlsSkipVerify: true, timeout: 30, extra: 'kept' },
  }));
  await expect(page.getByText('tlsSkipVerify, timeout')).toBeVisible();
  await page.locator('#tarnvik-database').fill('metrics2');
  const saved = await savedOptions(page);
  expect(saved.jsonData).toEqual({ database: 'metrics2', extra: 'kept' });
  await expect(page.getByText('tlsSkipVerify, timeout')).toHaveCount(0);
});

test('a stored password shows as configured and Reset allows a new one', async ({ page, site }, testInfo) => {
  await openEditors(page, site);
  await fillConfig(page, { user: 'reader', password: 'first' });
  await page.evaluate(() => window.harness.markPasswordStored());

  const password = page.locator('#tarnvik-password');
  await expect(password).toBeDisabled();
  await expect(password).toHaveValue('configured');
  expect((await savedOptions(page)).secureJsonData).toEqual({});
  await screenshot(page, testInfo, 'password-configured');

  await page.getByRole('button', { name: 'Reset' }).click();
  await expect(password).toBeEnabled();
  let saved = await savedOptions(page);
  expect(saved.secureJsonFields.basicAuthPassword).toBe(false);

  await password.fill('second');
  saved = await savedOptions(page);
  expect(saved.secureJsonData).toEqual({ basicAuthPassword: 'second' });
  expect(saved.basicAuthUser).toBe('reader');
});

test('basic authentication off hides user and password', async ({ page, site }) => {
  await openEditors(page, site);
  await fillConfig(page, { user: 'reader' });
  await expect(page.locator('#tarnvik-user')).toBeVisible();
  await page.locator('label[for="tarnvik-basic-auth"][aria-label]').click();
  await expect(page.locator('#tarnvik-user')).toHaveCount(0);
  expect((await savedOptions(page)).basicAuth).toBe(false);
});

test('the query editor writes the model keys the backend reads and runs the query', async ({ page, site }) => {
  await openEditors(page, site);
  // A new query starts from the data source's default, already complete.
  let q = await savedQuery(page);
  expect(q).toMatchObject({ refId: 'A', isRawQuery: true, format: 'time_series', alias: '', offset: '' });
  expect(q.rawQuery).toContain('$from');
  expect(q.rawQuery).toContain('$to');

  const before = await runs(page);
  const sql = "SELECT time, host, cpu FROM cpu WHERE host = 'web-1' AND time >= $from AND time < $to";
  await typeSql(page, sql);
  q = await savedQuery(page);
  expect(q.rawQuery).toBe(sql);
  expect(q.isRawQuery).toBe(true);
  expect(await runs(page)).toBe(before + 1);

  await page.locator('#tarnvik-alias').fill('$tag_host $field_name');
  await page.locator('#tarnvik-offset').fill('-30m');
  await page.locator('#tarnvik-offset').blur();
  q = await savedQuery(page);
  expect(q).toMatchObject({ alias: '$tag_host $field_name', offset: '-30m', format: 'time_series' });

  await page.getByRole('radio', { name: 'Table' }).check({ force: true });
  q = await savedQuery(page);
  expect(q.format).toBe('table');
  await expect(page.locator('#tarnvik-alias')).toHaveCount(0);
  expect(Object.keys(q).sort()).toEqual(['alias', 'format', 'isRawQuery', 'offset', 'rawQuery', 'refId']);
});

test('the run shortcut saves and runs the SQL in the editor', async ({ page, site }) => {
  await openEditors(page, site);
  const before = await runs(page);
  await page.locator('.monaco-editor').first().click();
  await page.keyboard.press('ControlOrMeta+A');
  await page.keyboard.insertText('SELECT 1 AS n WHERE $from < $to');
  await page.keyboard.press('ControlOrMeta+Enter');
  await expect.poll(() => runs(page)).toBe(before + 1);
  expect((await savedQuery(page)).rawQuery).toBe('SELECT 1 AS n WHERE $from < $to');
});

test('SQL without $from or $to gets a warning', async ({ page, site }, testInfo) => {
  await openEditors(page, site);
  const warning = page.getByTestId('tarnvik-macro-warning');
  const cases = [
    ['SELECT * FROM cpu WHERE time >= $from AND time < $to', null],
    ['SELECT * FROM cpu WHERE time >= $from', '$to'],
    ['SELECT * FROM cpu WHERE time < $to', '$from'],
    ['SELECT * FROM cpu', '$from and $to'],
  ];
  for (const [sql, missing] of cases) {
    await typeSql(page, sql);
    if (missing) await expect(warning, sql).toContainText(`The SQL lacks ${missing};`);
    else await expect(warning, sql).toHaveCount(0);
    if (missing === '$to') await screenshot(page, testInfo, 'query-warning');
  }
});

test('offsets are checked by the backend rule', async ({ page, site }) => {
  await openEditors(page, site);
  const legal = 'Please enter a legal time offset like 1s/1m/1h/1d.';
  const unit = 'Unsupported time unit, please enter a legal time offset like 1s/1m/1h/1d.';
  const cases = [
    ['', null], ['5', null], ['h', null], ['1h', null], ['-30m', null], ['+2d', null],
    ['30d', null], ['0s', null],
    ['5x', unit], ['1H', unit], ['1ms', legal],
    ['xh', legal], ['1.5h', legal], ['+-1h', legal], [' 1h', legal], ['1 h', legal],
    ['9223372036854775807s', legal],  // fits as a count, not in milliseconds
    ['106751991167d', null], ['106751991168d', legal],
    ['9223372036854775808h', legal], ['1é', legal],
  ];
  const input = page.locator('#tarnvik-offset');
  for (const [offset, message] of cases) {
    const before = await runs(page);
    await input.fill(offset);
    await input.blur();
    const error = page.locator('[role="alert"]', { hasText: 'time offset' });
    if (message) await expect(error, offset).toHaveText(message);
    else await expect(error, offset).toHaveCount(0);
    const q = await savedQuery(page);
    expect(q.offset, offset).toBe(offset);
    // Only an offset the backend accepts runs the query (when the value changed at all).
    if (offset !== '') expect(await runs(page), offset).toBe(message ? before : before + 1);
  }
});

test('dashboard variables are replaced in the SQL, $from and $to are left', async ({ page, site }) => {
  await openEditors(page, site);
  await page.evaluate(() => window.harness.setVariables({
    host: 'web-1', from: 'WRONG', to: 'WRONG', fromDay: '2024-01-01', total: 'sum',
  }));
  const cases = [
    ["SELECT * FROM cpu WHERE host = '$host' AND time >= $from AND time < $to",
     "SELECT * FROM cpu WHERE host = 'web-1' AND time >= $from AND time < $to"],
    ['SELECT ${host} AS h, $fromDay AS d WHERE $from<$to', "SELECT web-1 AS h, 2024-01-01 AS d WHERE $from<$to"],
    ['SELECT $total(x) WHERE t >= $from AND t < $to', 'SELECT sum(x) WHERE t >= $from AND t < $to'],
    ['SELECT $unknown WHERE $from AND $to', 'SELECT $unknown WHERE $from AND $to'],
  ];
  for (const [sql, expected] of cases) {
    const q = await page.evaluate((rawQuery) => window.harness.applyTemplateVariables(
      { refId: 'A', rawQuery, isRawQuery: true, format: 'table' }), sql);
    expect(q.rawQuery, sql).toBe(expected);
    expect(q.isRawQuery).toBe(true);
  }
});
