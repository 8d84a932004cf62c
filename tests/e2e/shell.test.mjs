// The interface as a user drives it, in a real browser against the real host in serve mode, with
// the development core (a stand-in for sing-box) and the development service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { sandbox, startHost, chromiumArgs, corePid, installDevCore, startDevService, sleep, DEMO_USER as USER, DEMO_PBK as PBK, DEMO_KEY as KEY } from './lib.mjs';


let box, host, browser, service, serviceUrl, target, page;


async function openPage() {
  // A Russian browser: the interface starts in Russian until the user picks English.
  page = await browser.newPage({ viewport: { width: 400, height: 720 }, locale: 'ru-RU' });
  await page.goto(host.url.href);
  return page;
}

const artifacts = join(process.env.E2E_ARTIFACTS ?? join(process.cwd(), 'test-artifacts'), 'shell');
async function shot(name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

const text = async (id) => (await page.getByTestId(id).textContent()).trim();

before(async () => {
  box = sandbox();
  installDevCore(box);
  service = await startDevService(box.dir);
  serviceUrl = service.url;
  host = await startHost(box, { args: ['--no-window'], env: { TOLVEX_SETTINGS: service.settingsFile } });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  // Something to fetch through the core's proxy.
  target = createServer((_req, res) => res.end('x'.repeat(200000)));
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
});

after(async () => {
  await browser?.close();
  host?.stop();
  service?.child.kill('SIGTERM');
  target?.close();
  box?.cleanup();
});

// Asynchronous: the target server runs in this process, so a blocking call would never be answered.
function fetchThroughCore() {
  const url = `http://127.0.0.1:${target.address().port}/`;
  return new Promise((resolve, reject) =>
    execFile('curl', ['-sS', '--max-time', '10', '-o', '/dev/null', '-x', 'http://127.0.0.1:20122', url], (e) => (e ? reject(e) : resolve())));
}

test('no key, quick-start, the demo key pasted: the main screen with the key', async () => {
  await openPage();
  await page.getByTestId('splash').waitFor();
  await shot('0-splash');
  await page.getByTestId('quick-start').waitFor();
  await shot('1-no-key');
  await page.getByTestId('quick-start').click();
  await page.getByTestId('key-input').fill(KEY);
  await page.getByTestId('key-save').click();
  await page.getByTestId('key-continue').waitFor();
  await shot('2-key-saved');
  await page.getByTestId('key-continue').click();
  await page.getByTestId('connect').waitFor();
  // The field shows the stored key rebuilt from the profile: the same key, its parameters reordered.
  const shown = await page.getByTestId('key-field').inputValue();
  assert.ok(shown.startsWith(`vless://${USER}@127.0.0.1:20122?`) && shown.includes(`pbk=${PBK}`), shown);
  const before = await text('connect-label');
  assert.equal(before, 'VPN отключён');
  await sleep(400);
  await shot('3-key');

});

test('connect, totals move with real traffic, disconnect', async () => {
  const before = await text('connect-label');
  await page.getByTestId('connect').click();
  await page.locator('[data-testid="connect"][data-state="starting"]').waitFor({ timeout: 15000 });
  await shot('4-starting');
  await page.getByTestId('address').waitFor({ timeout: 15000 }).catch(async (e) => {
    throw new Error(`not connected; the toast says: ${await page.getByTestId('toast').textContent()}`, { cause: e });
  });
  assert.equal(await text('server-ip'), '127.0.0.1');
  await page.locator('[data-testid="connect"][data-state="connected"]').waitFor({ timeout: 10000 });
  assert.equal(await text('connect-label'), 'VPN включён');

  await fetchThroughCore();
  await page.waitForFunction(() => document.querySelector('[data-testid="download-total"]')?.textContent.trim() !== '0 B', null, { timeout: 10000 });
  await shot('5-connected');

  await page.getByTestId('connect').click();
  await page.locator('[data-testid="connect"][data-state="idle"]').waitFor({ timeout: 10000 });
  assert.equal(await page.getByTestId('address').count(), 0);
  assert.equal(await text('connect-label'), before);
});

test('the core killed from outside while connected takes the screen back to not connected', async () => {
  // A press within 500 ms of the last one (the disconnect above) is the same press, a double-click.
  await sleep(500);
  await page.getByTestId('connect').click();
  await page.locator('[data-testid="connect"][data-state="connected"]').waitFor({ timeout: 15000 });
  const core = corePid(box);
  assert.ok(core, 'the core process was not found');
  process.kill(Number(core), 'SIGKILL');
  await page.locator('[data-testid="connect"][data-state="idle"]').waitFor({ timeout: 10000 });
  await page.locator('[data-testid="toast"][data-visible="true"]').waitFor({ timeout: 5000 });
});

test('an inactive key (the service answers 404) shows the two-line message and stays disconnected', async () => {
  await fetch(`${serviceUrl}/_control/answers`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ config: [{ status: 404, json: { error: 'inactive' } }] }),
  });
  await page.getByTestId('connect').click();
  const toast = page.locator('[data-testid="toast"][data-visible="true"]');
  await toast.waitFor({ timeout: 10000 });
  assert.equal(await toast.locator('br').count(), 1);
  assert.equal(await page.getByTestId('connect').getAttribute('data-state'), 'idle');
});

test('English from the side menu changes every text and survives a restart of the host', async () => {
  await page.getByTestId('burger').click();
  await page.getByTestId('nav-lang').click();
  await page.getByTestId('lang-en').click();
  await sleep(400);
  await shot('6-side-menu-open');
  await page.getByTestId('nav-close').click();
  await sleep(400);
  await shot('7-english');
  assert.equal(await text('connect-label'), 'VPN disabled');
  assert.match(await page.getByTestId('nav').innerText(), /Update\/Delete Access Key[\s\S]*Contact Support[\s\S]*App Version/);
  await sleep(2500); // the settings file is written after a quiet second and a half
  await page.close();
  host.stop();
  await host.exited;
  host = await startHost(box, { args: ['--no-window'], env: { TOLVEX_SETTINGS: service.settingsFile } });
  await openPage();
  await page.getByTestId('connect').waitFor();
  assert.equal(await text('connect-label'), 'VPN disabled');
  assert.equal(await page.getByText('Your access key').count(), 1);
});
