// The editors from the sources, inside the Grafana packages, driven as a user would: what
// they save is what Grafana stores and later hands to the backend.
import {
  expect, fillConfig, openEditors, runs, savedOptions, savedQuery, screenshot, test, typeSql,
} from './fixtures.mjs';

for (const theme of ['dark', 'light']) {
  test(`settings saved from the config editor (${theme} theme)`, async ({ page, site }, testInfo) => {
    const problems = await openEditors(page, site, { theme });
    // Nothing typed yet, so nothing is wrong yet; leaving the empty field is.
    const required = page.getByText('The URL of the Tarnvik SQL endpoint is required');
    await expect(required).toHaveCount(0);
    await page.locator('#tarnvik-url').focus();
    await page.locator('#tarnvik-url').blur();
    await expect(required).toBeVisible();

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

test('URL must be an http or https address, saved without white space and trailing slashes', async ({ page, site }) => {
  await openEditors(page, site);
  const input = page.locator('#tarnvik-url');
  const errors = page.locator('[role="alert"]', { hasText: /URL/ });
  // Typing into the untouched field shows no error while the field has the focus.
  await input.fill('tarnvik');
  await expect(errors).toHaveCount(0);
  const cases = [
    // typed, saved, error once left
    ['', '', 'The URL of the Tarnvik SQL endpoint is required'],
    ['   ', '', 'The URL of the Tarnvik SQL endpoint is required'],
    ['tarnvik.example:8086', 'tarnvik.example:8086', 'Enter a URL with http:// or https://'],
    ['ftp://tarnvik.example', 'ftp://tarnvik.example', 'Enter a URL with http:// or https://'],
    ['http://127.0.0.1:8086', 'http://127.0.0.1:8086', null],
    ['https://tarnvik.example/base', 'https://tarnvik.example/base', null],
    ['http://tarnvik.example:8086/', 'http://tarnvik.example:8086', null],
    [' http://tarnvik.example:8086// \t', 'http://tarnvik.example:8086', null],
    ['https://tarnvik.example/base/', 'https://tarnvik.example/base', null],
    ['http:///', 'http:', 'Enter a URL with http:// or https://'],
  ];
  for (const [typed, saved, message] of cases) {
    await input.fill(typed);
    // Saved cleaned at once, so that Save at any moment stores a clean URL.
    expect((await savedOptions(page)).url, typed).toBe(saved);
    await input.blur();
    await expect(input, typed).toHaveValue(saved);
    if (message) await expect(errors, typed).toContainText(message);
    else await expect(errors, typed).toHaveCount(0);
  }
});

test('a stored URL with white space or a trailing slash is cleaned when the settings open', async ({ page, site }) => {
  await openEditors(page, site);
  await page.evaluate(() => window.harness.setSettings({ url: ' http://tarnvik.example:8086/ ' }));
  await expect(page.locator('#tarnvik-url')).toHaveValue('http://tarnvik.example:8086');
  expect((await savedOptions(page)).url).toBe('http://tarnvik.example:8086');
});

test('a URL typed with a trailing slash keeps what is typed in the field until it is left', async ({ page, site }) => {
  await openEditors(page, site);
  const input = page.locator('#tarnvik-url');
  await input.click();
  await page.keyboard.type('http://tarnvik.example/base/');
  await expect(input).toHaveValue('http://tarnvik.example/base/');
  expect((await savedOptions(page)).url).toBe('http://tarnvik.example/base');
  await page.keyboard.type('v2 ');
  await expect(input).toHaveValue('http://tarnvik.example/base/v2 ');
  expect((await savedOptions(page)).url).toBe('http://tarnvik.example/base/v2');
});

test('placeholders read as examples', async ({ page, site }) => {
  await openEditors(page, site);
  await fillConfig(page, { user: '' });
  for (const [id, placeholder] of [['#tarnvik-url', 'e.g. http://tarnvik.example:8086'],
                                   ['#tarnvik-database', 'e.g. metrics'], ['#tarnvik-user', 'e.g. reader'],
                                   ['#tarnvik-alias', 'e.g. $tag_host $field_name'], ['#tarnvik-offset', 'e.g. 1h']]) {
    await expect(page.locator(id), id).toHaveAttribute('placeholder', placeholder);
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

test('a table query shows the offset only while it holds a value, with a note', async ({ page, site }) => {
  await openEditors(page, site);
  const offset = page.locator('#tarnvik-offset');
  const note = page.getByTestId('tarnvik-offset-note');
  await page.getByRole('radio', { name: 'Table' }).check({ force: true });
  await expect(offset).toHaveCount(0);
  await expect(note).toHaveCount(0);

  // An offset kept from the time series form stays visible, and still checked.
  await page.getByRole('radio', { name: 'Time series' }).check({ force: true });
  await offset.fill('5x');
  await offset.blur();
  await page.getByRole('radio', { name: 'Table' }).check({ force: true });
  await expect(offset).toHaveValue('5x');
  await expect(note).toContainText('A table ignores the offset, but the data source still checks it');
  await expect(page.locator('[role="alert"]', { hasText: 'time offset' }))
    .toHaveText('Unsupported time unit, please enter a legal time offset like 1s/1m/1h/1d.');

  // Clearing it hides the field, which then stays away for the table.
  await offset.fill('');
  await offset.blur();
  await expect(offset).toHaveCount(0);
  await expect(note).toHaveCount(0);
  expect((await savedQuery(page)).offset).toBe('');
});

test('the run shortcut saves and runs the SQL in the editor', async ({ page, site }) => {
  await openEditors(page, site);
  const before = await runs(page);
  await page.getByTestId('tarnvik-query-editor').locator('.monaco-editor').first().click();
  await page.keyboard.press('ControlOrMeta+A');
  await page.keyboard.insertText('SELECT 1 AS n WHERE $from < $to');
  await page.keyboard.press('ControlOrMeta+Enter');
  await expect.poll(() => runs(page)).toBe(before + 1);
  expect((await savedQuery(page)).rawQuery).toBe('SELECT 1 AS n WHERE $from < $to');
});

test('SQL without $from or $to gets a warning', async ({ page, site }, testInfo) => {
  await openEditors(page, site);
  const warning = page.getByTestId('tarnvik-query-editor').getByTestId('tarnvik-macro-warning');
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
