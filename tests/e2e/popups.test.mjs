// The popups as a user meets them, in a real browser against the real host in serve mode with
// the development service: the key popup (paste, save, delete) on the main screen and in the side
// menu's key view, the invite popup, the update offer with its installation, and a Markdown
// message whose link goes to the system browser. The host has a window under Xvfb, so its
// clipboard is the X server's, which the test fills with xclip (a headless browser has none).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { sandbox, startHost, startXvfb, chromiumArgs, findTolvexWindow } from './lib.mjs';

const devservice = process.env.TOLVEX_DEVSERVICE;
const fixtures = process.env.TOLVEX_SIGNING_FIXTURES ?? '';
const USER = '5b0e1c2d-7a4f-4c1e-9d3b-2f6a8e0c4d17';
const PBK = 'AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA';
const KEY = `vless://${USER}@127.0.0.1:20122?encryption=none&flow=xtls-rprx-vision&security=reality` +
  `&sni=demo.tolvex.example&fp=chrome&pbk=${PBK}&type=tcp#tolvex-demo`;
const BOT = 'https://t.me/tolvex_e2e_bot';

let box, xvfb, host, hostEnv, browser, context, service, page, opened;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startService(dir) {
  const state = join(dir, 'state.json');
  writeFileSync(state, JSON.stringify({
    users: { [USER]: { fp: 'chrome', pbk: PBK, sni: 'demo.tolvex.example', server_ip: '127.0.0.1', invite_code: 'DEMO' } },
    update: { version: '1.1', platform: 'windows', url: '' },
  }));
  const portFile = join(dir, 'port');
  const args = ['--state', state, '--port-file', portFile, ...(fixtures ? ['--files', fixtures] : [])];
  const child = spawn(devservice, args, { stdio: 'ignore' });
  for (let i = 0; i < 200 && !(existsSync(portFile) && readFileSync(portFile, 'utf8').trim()); i++) await sleep(50);
  return { child, url: `http://127.0.0.1:${readFileSync(portFile, 'utf8').trim()}` };
}

async function control(path, body) {
  const res = await fetch(`${service.url}/_control/${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}
const requestsTo = async (path) => (await control('requests')).filter((r) => r.target === path).length;

// The X clipboard, as another program on the desktop would fill it; xclip stays to serve it.
function fillClipboard(text) {
  // Its output is not ours to hold: the forked server would keep a pipe open.
  execFileSync('xclip', ['-selection', 'clipboard', '-display', xvfb.display], { input: text, stdio: ['pipe', 'ignore', 'ignore'] });
}

async function openPage() {
  await page?.close();
  // The language is the settings file's, which the window's page fills first (English here).
  page = await context.newPage();
  await page.goto(host.url.href);
  await page.locator('[data-testid="quick-start"], [data-testid="connect"]').first().waitFor({ timeout: 20000 });
  return page;
}

const artifacts = join(process.env.E2E_ARTIFACTS ?? join(process.cwd(), 'test-artifacts'), 'popups');
async function shot(name) {
  mkdirSync(artifacts, { recursive: true });
  await sleep(350); // the popup's 200 ms scale-in and the toast's 300 ms slide
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

const byId = (id) => page.getByTestId(id);
const visibleToast = () => page.locator('[data-testid="toast"][data-visible="true"]').first();

before(async () => {
  box = sandbox();
  xvfb = await startXvfb();
  service = await startService(box.dir);
  const settings = join(box.dir, 'settings.json');
  writeFileSync(settings, JSON.stringify({
    apiHostPrimary: service.url,
    apiHostFallback: service.url,
    botLink: BOT,
    updatePublisher: 'Tolvex Test Publisher',
    codeSigningExtraCaFile: fixtures ? join(fixtures, 'test-ca.pem') : '',
  }));
  // The system browser is a recorder: links must reach it, never the window.
  const bin = join(box.dir, 'bin');
  mkdirSync(bin);
  opened = join(box.dir, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  mkdirSync(join(box.dir, 'tmp'));
  hostEnv = {
    DISPLAY: xvfb.display,
    TOLVEX_SETTINGS: settings,
    PATH: `${bin}:${process.env.PATH}`,
    TMPDIR: join(box.dir, 'tmp'), // the installer's download folder
  };
  host = await startHost(box, { env: hostEnv });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  context = await browser.newContext({ viewport: { width: 360, height: 640 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url.origin });
});

after(async () => {
  await browser?.close();
  host?.stop();
  service?.child.kill('SIGTERM');
  // xclip serves the selection until another program takes it or the display goes.
  xvfb?.stop();
  box?.cleanup();
});

test('no update offer for the running version 1.1 or for "v1.2"', async () => {
  for (const version of ['1.1', 'v1.2']) {
    await control('state', { update: { version, platform: 'windows', url: `${service.url}/files/signed.exe` } });
    const before = await requestsTo('/app/windows/x64');
    await openPage();
    for (let i = 0; i < 100 && (await requestsTo('/app/windows/x64')) === before; i++) await sleep(50);
    assert.ok((await requestsTo('/app/windows/x64')) > before, 'the main screen did not check for an update');
    await sleep(500);
    assert.equal(await byId('update-popup').count(), 0, `an offer for ${version}`);
  }
});

test('key popup: paste from the clipboard, a non-key refused, the key saved', async () => {
  await openPage();
  await byId('quick-start').click();
  await byId('key-popup').waitFor();
  await shot('1-key-popup-empty');

  fillClipboard('hello, not a key');
  await byId('key-paste').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="key-input"]').value === 'hello, not a key');
  await byId('key-save').click();
  await visibleToast().waitFor();
  assert.equal((await visibleToast().innerText()).trim(), 'Enter a valid access key');
  assert.equal(await byId('key-popup').count(), 1);
  await shot('2-key-popup-refused');

  fillClipboard(KEY);
  await byId('key-paste').click();
  await page.waitForFunction((k) => document.querySelector('[data-testid="key-input"]').value === k, KEY);
  await byId('key-save').click();
  await byId('key-success').waitFor();
  await shot('3-key-success');
  await byId('key-continue').click();
  await byId('connect').waitFor();
  const saved = readFileSync(join(box.dir, 'home', '.config', 'Tolvex', 'data', 'profiles.yaml'), 'utf8');
  assert.ok(saved.includes(USER), saved);
});

test('the burger stays above the open side menu: a second click on it closes the menu', async () => {
  const burger = byId('burger');
  const box = await burger.boundingBox();
  const centre = [box.x + box.width / 2, box.y + box.height / 2];
  // The first click through the locator: it waits until the burger takes clicks (the key popup of
  // the case before may still be fading out over it).
  await burger.click();
  await page.locator('[data-testid="nav"].open').waitFor();
  await sleep(400); // the 0.3 s slide
  // What a user's click at that point reaches: the burger (now a cross), not the menu's first entry.
  const onTop = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('[data-testid="burger"]'), centre);
  assert.equal(onTop, true);
  await shot('4-side-menu-open');
  await page.mouse.click(...centre);
  await page.locator('[data-testid="nav"]:not(.open)').waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/');
  assert.equal(await byId('key-popup').count(), 0);
});

test('key view from the side menu: the stored key read-only, saved again, closed, deleted', async () => {
  const openKeyView = async () => {
    await byId('burger').click();
    await byId('nav-UpdateKey').click();
    await byId('key-popup').waitFor();
  };
  await openKeyView();
  assert.equal(await page.evaluate(() => location.hash), '#/updatekey');
  const input = byId('key-input');
  assert.equal(await input.getAttribute('readonly'), '');
  assert.ok((await input.inputValue()).startsWith(`vless://${USER}@127.0.0.1:20122?`));
  assert.equal(await byId('key-paste').count(), 0);
  await shot('4-key-view');

  // Save re-saves the key and goes home, with the success popup over the main screen.
  await byId('key-save').click();
  await byId('key-success').waitFor();
  await page.waitForFunction(() => location.hash === '#/');
  await byId('connect').waitFor();
  await byId('key-continue').click();
  await byId('key-success').waitFor({ state: 'detached' });

  // Closing goes home without a change; a second visit shows the popup again, and only it.
  await openKeyView();
  await byId('key-close').click();
  await page.waitForFunction(() => location.hash === '#/');
  await openKeyView();
  assert.equal(await byId('key-success').count(), 0);

  await byId('key-delete').click();
  await byId('key-confirm').waitFor();
  await shot('5-key-delete-confirm');
  await byId('key-confirm-delete').click();
  await page.waitForFunction(() => location.hash === '#/');
  await byId('quick-start').waitFor();
  for (let i = 0; i < 40 && readFileSync(join(box.dir, 'home', '.config', 'Tolvex', 'data', 'profiles.yaml'), 'utf8').includes(USER); i++) await sleep(50);
  assert.ok(!readFileSync(join(box.dir, 'home', '.config', 'Tolvex', 'data', 'profiles.yaml'), 'utf8').includes(USER));

  // The key back, for the invite popup.
  await byId('quick-start').click();
  fillClipboard(KEY);
  await byId('key-paste').click();
  await page.waitForFunction((k) => document.querySelector('[data-testid="key-input"]').value === k, KEY);
  await byId('key-save').click();
  await byId('key-continue').click();
  await byId('connect').waitFor();
});

test('invite popup: the invite code from the service, copied; a failed call leaves "?start="', async () => {
  await byId('share').click();
  await byId('share-popup').waitFor();
  await page.waitForFunction((bot) => document.querySelector('[data-testid="share-link"]').value === `${bot}?start=DEMO`, BOT);
  assert.match(await byId('share-subtitle').innerText(), /extend your VPN key for 20 days/);
  assert.equal(await byId('share-text').count(), 1);
  await byId('share-button').click();
  await visibleToast().waitFor();
  assert.equal((await visibleToast().innerText()).trim(), 'Link copied to clipboard');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${BOT}?start=DEMO`);
  await shot('6-share');
  // A click on the mask closes it.
  await page.mouse.click(5, 5);
  await byId('share-popup').waitFor({ state: 'detached' });

  await control('answers', { invite: [{ status: 500, json: { error: 'down' } }] });
  await byId('share').click();
  await page.waitForFunction(
    (bot) => document.querySelector('[data-testid="share-link"]').value === `${bot}?start=` &&
      !document.querySelector('[data-testid="share-button"]').disabled,
    BOT,
  );
  await byId('share-copy').click();
  await visibleToast().waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${BOT}?start=`);
  await page.mouse.click(5, 5);
  await byId('share-popup').waitFor({ state: 'detached' });
});

test('update offer 1.2: "Later" closes it', async () => {
  await control('state', { update: { version: '1.2', platform: 'windows', url: `${service.url}/files/signed.exe` } });
  await openPage();
  await byId('update-popup').waitFor();
  assert.equal(await byId('update-version').innerText(), 'Version 1.2 is now available');
  await shot('7-update-offer');
  await byId('update-later').click();
  await byId('update-popup').waitFor({ state: 'detached' });
});

test('update offer 1.2: "Update Now" downloads, verifies and fails at the script start, which the user sees', async (t) => {
  if (!fixtures || !existsSync(join(fixtures, 'signed.exe'))) return t.skip('no signed test installers (mingw-w64 missing)');
  await openPage();
  await byId('update-popup').waitFor();
  await byId('update-now').click();
  await byId('update-spinner').waitFor();
  assert.equal(await byId('update-later').isDisabled(), true);
  assert.equal(await byId('update-now').isDisabled(), true);
  await shot('8-update-installing');
  const toast = page.locator('[data-testid="toast"][data-visible="true"].error').first();
  await toast.waitFor({ timeout: 30000 });
  // The script cannot start here (no cmd): the host's error text is what the user reads.
  const shown = (await toast.innerText()).trim();
  assert.match(shown, /"cmd"/);
  assert.ok((await control('requests')).some((r) => r.target === '/files/signed.exe'));
  await shot('9-update-failed');
  // The buttons stay disabled; the mask still closes the popup, and the program keeps running.
  assert.equal(await byId('update-now').isDisabled(), true);
  await page.mouse.click(5, 5);
  await byId('update-popup').waitFor({ state: 'detached' });
  assert.equal(host.child.exitCode, null);
});

test('a Markdown message from outside: its HTML stays text, its link opens in the system browser', async () => {
  await control('state', { update: { version: '1.1', platform: 'windows', url: '' } });
  await openPage();
  await page.evaluate(() => {
    window.Plugins.alert('Release notes', '## 1.2\n\n<img src=x onerror="window.pwned=1"> See [the notes](https://example.org/notes).', { type: 'markdown' });
  });
  const body = byId('alert-markdown');
  await body.waitFor();
  assert.equal(await body.locator('img').count(), 0);
  assert.match(await body.innerText(), /<img src=x onerror="window.pwned=1">/);
  await shot('10-markdown');
  const before = page.url();
  await body.locator('a').click();
  for (let i = 0; i < 100 && !existsSync(opened); i++) await sleep(50);
  assert.equal(readFileSync(opened, 'utf8'), 'https://example.org/notes\n');
  assert.equal(page.url(), before);
  await byId('confirm-ok').click();

  // The side menu's links go the same way (its links are the ones compiled in).
  await byId('burger').click();
  await byId('nav-Support').click();
  for (let i = 0; i < 100 && readFileSync(opened, 'utf8').split('\n').length < 3; i++) await sleep(50);
  assert.match(readFileSync(opened, 'utf8'), /^https:\/\/example\.org\/notes\nhttps:\/\/t\.me\/\S+\n$/);
});

// The window itself: its page checks for an update on its first display like any other.
const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
function windowPixel(windowId, [px, py]) {
  const out = execFileSync('import', ['-display', xvfb.display, '-window', windowId, '-crop', `1x1+${px}+${py}`, '-depth', '8', 'txt:-']).toString();
  return out.match(/\((\d+),(\d+),(\d+)/).slice(1, 4).map(Number);
}
async function until(check, what, timeoutMs = 20000) {
  for (const end = Date.now() + timeoutMs; Date.now() < end; await sleep(150)) if (check()) return;
  assert.fail(`${what} within ${timeoutMs} ms`);
}

test('the real window offers the update by itself; "Update Now" there ends in the same visible error', async (t) => {
  if (!fixtures || !existsSync(join(fixtures, 'signed.exe'))) return t.skip('no signed test installers (mingw-w64 missing)');
  await page?.close();
  page = undefined;
  await control('state', { update: { version: '1.2', platform: 'windows', url: `${service.url}/files/signed.exe` } });
  host.stop();
  await host.exited;
  host = await startHost(box, { env: hostEnv });
  let windowId;
  await until(() => (windowId = findTolvexWindow(xvfb.display)) !== undefined, 'the 360x640 window appears', 30000);
  const windowShot = (name) => execFileSync('import', ['-display', xvfb.display, '-window', windowId, join(artifacts, `${name}.png`)]);
  // Points of the popup in the 360x640 window: the middle of "Update Now", and the toast strip.
  const updateNow = [193, 380]; // inside the pill, beside its text
  const toastStrip = [30, 70];
  const accent = ([r, g, b]) => g > 150 && r > 110 && b < 140;
  const red = ([r, g, b]) => r > 180 && g < 110 && b < 110;
  await until(() => accent(windowPixel(windowId, updateNow)), 'the update popup in the window').catch((e) => {
    windowShot('failed-window-update-offer');
    throw e;
  });
  await sleep(300);
  windowShot('11-window-update-offer');
  x('mousemove', '--window', windowId, String(updateNow[0]), String(updateNow[1]), 'click', '1');
  await until(() => red(windowPixel(windowId, toastStrip)), 'the error toast in the window', 30000);
  windowShot('12-window-update-failed');
  assert.equal(host.child.exitCode, null);
});
