// Shared fixtures of the browser tests: a static server for the test page, the built
// module.js and the assets Grafana serves itself (Monaco, icons), and helpers to drive the
// page.
import { test as base, expect } from '@playwright/test';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontendDir = path.resolve(here, '..');
// The artifact under test: the front-end build output, or another module.js (e.g. a dist/).
export const moduleJs = process.env.TARNVIK_MODULE_JS
  ? path.resolve(process.env.TARNVIK_MODULE_JS)
  : path.join(frontendDir, 'build/module.js');

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
               '.json': 'application/json', '.ttf': 'font/ttf', '.woff2': 'font/woff2' };

// URL prefix -> directory (or file), longest prefix first.
const ROUTES = [
  ['/public/lib/monaco/min/vs/', path.join(frontendDir, 'node_modules/monaco-editor/min/vs')],
  ['/public/img/', path.join(frontendDir, 'node_modules/@grafana/ui/dist/public/img')],
  ['/module.js', moduleJs],
  ['/', path.join(frontendDir, 'test-pages')],
];

function resolve(urlPath) {
  for (const [prefix, target] of ROUTES) {
    if (prefix.endsWith('/') ? urlPath.startsWith(prefix) : urlPath === prefix) {
      const rest = prefix.endsWith('/') ? urlPath.slice(prefix.length) : '';
      const file = path.join(target, rest);
      if (!file.startsWith(target)) return null;
      return file;
    }
  }
  return null;
}

function startServer() {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = resolve(urlPath === '/' ? '/harness.html' : urlPath);
    if (file && fs.existsSync(file) && fs.statSync(file).isDirectory()) file = null;
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end(`not found: ${urlPath}`);
      return;
    }
    res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

export const test = base.extend({
  site: [async ({}, use) => {
    for (const needed of [path.join(frontendDir, 'test-pages/harness.html'), moduleJs]) {
      if (!fs.existsSync(needed)) throw new Error(`${needed} is missing: run npm run build and npm run build:pages`);
    }
    const server = await startServer();
    await use(`http://127.0.0.1:${server.address().port}`);
    await new Promise((ok) => server.close(ok));
  }, { scope: 'worker' }],
});
export { expect };

// Opens the page with the source editors or with the built module.js, in a theme.
export async function openEditors(page, site, { plugin = 'src', theme = 'dark' } = {}) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(`${site}/?plugin=${plugin}&theme=${theme}`);
  await expect(page.getByTestId('load-error')).toHaveCount(0);
  await expect(page.getByTestId('tarnvik-query-editor')).toBeVisible();
  // Monaco comes from Grafana's public folder; the editor is ready once its text area exists.
  for (const editor of ['tarnvik-query-editor', 'tarnvik-variable-editor', 'tarnvik-annotation-editor']) {
    await expect(page.getByTestId(editor).locator('.monaco-editor textarea')).toHaveCount(1);
  }
  return problems;
}

export const savedOptions = (page) => page.evaluate(() => window.harness.settings());
export const savedQuery = (page) => page.evaluate(() => window.harness.query());
export const runs = (page) => page.evaluate(() => window.harness.runs());

// Replaces the SQL in a code editor (the panel query's, unless `editor` names the test id of
// another) and leaves it, which saves and runs the query.
export async function typeSql(page, sql, { editor: testId = 'tarnvik-query-editor' } = {}) {
  const editor = page.getByTestId(testId).locator('.monaco-editor').first();
  await editor.click();
  await page.keyboard.press('ControlOrMeta+A');
  await page.keyboard.press('Delete');
  // insertText sends the text as one input, so Monaco adds no closing quotes or brackets.
  await page.keyboard.insertText(sql);
  await page.getByRole('heading', { name: 'Query A' }).click();
}

export async function fillConfig(page, { url, database, user, password } = {}) {
  if (url !== undefined) await page.locator('#tarnvik-url').fill(url);
  if (database !== undefined) await page.locator('#tarnvik-database').fill(database);
  if (user !== undefined || password !== undefined) {
    const toggle = page.locator('#tarnvik-basic-auth');
    if (!(await toggle.isChecked())) await page.locator('label[for="tarnvik-basic-auth"][aria-label]').click();
    if (user !== undefined) await page.locator('#tarnvik-user').fill(user);
    if (password !== undefined) await page.locator('#tarnvik-password').fill(password);
  }
}

export async function screenshot(page, testInfo, name) {
  const file = testInfo.outputPath(`${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  await testInfo.attach(name, { path: file, contentType: 'image/png' });
}

// The screenshots that plugin.json lists, of one part of the page (a locator): written into
// img/screenshots/ when UPDATE_SCREENSHOTS=1, otherwise into the test's output only, so that
// a test run never changes the tree unasked.
export const screenshotDir = path.join(frontendDir, 'img/screenshots');
export async function productScreenshot(locator, testInfo, name) {
  const file = process.env.UPDATE_SCREENSHOTS === '1'
    ? path.join(screenshotDir, `${name}.png`)
    : testInfo.outputPath(`${name}.png`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  // The focus ring, the caret and the hover state would make every run's picture differ.
  await locator.page().evaluate(() => document.activeElement?.blur?.());
  await locator.page().mouse.move(0, 0);
  await locator.screenshot({ path: file, animations: 'disabled', caret: 'hide' });
  await testInfo.attach(name, { path: file, contentType: 'image/png' });
}
