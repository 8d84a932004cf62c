// The interface's call layer and settings store against the real host in serve mode:
// files written through Writefile outlive a page reload and a restart of the host,
// and the throwing wrappers throw the host's own error text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { sandbox, startHost, chromiumArgs } from './lib.mjs';

let box, host, browser;
// Relative paths from the interface resolve below the application-data folder.
const dataDir = () => join(box.dir, 'home', '.config', 'Tolvex', 'data');

before(async () => {
  box = sandbox();
  host = await startHost(box, { args: ['--no-window'] });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
});

after(async () => {
  await browser?.close();
  host?.stop();
  box?.cleanup();
});

// The page's own start-up loads the settings too; the tests drive the store once it is done,
// so the two loads never race (the splash goes when the start-up has finished).
const startedUp = (page) =>
  page.waitForFunction(() => window.Plugins !== undefined && !document.querySelector('[data-testid="splash"]'));

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 360, height: 640 } });
  await page.goto(host.url.href);
  await startedUp(page);
  return page;
}

// Loads the settings store in the page and reports what it holds.
const loadSettings = (page) =>
  page.evaluate(async () => {
    const store = window.Plugins.useAppSettingsStore();
    await store.setupAppSettings();
    return { lang: store.app.lang, theme: store.app.theme, kernel: store.app.kernel };
  });

const PROFILES = '- id: ID_e2e\n  name: My key\n';

test('settings and profiles written through Writefile survive a reload and a host restart', async () => {
  let page = await openPage();
  const first = await page.evaluate(async (profiles) => {
    const P = window.Plugins;
    const store = P.useAppSettingsStore();
    await store.setupAppSettings();
    await store.setLanguage('en');
    store.app.theme = 'dark';
    await P.Writefile('data/profiles.yaml', profiles);
    // The theme change waits for the quiet delay of the store.
    await P.sleep(2000);
    return { lang: store.app.lang, settings: await P.Readfile('data/user.yaml') };
  }, PROFILES);
  assert.equal(first.lang, 'en');
  assert.match(first.settings, /^lang: en$/m);

  // The files are real files below the application-data folder.
  const onDisk = readFileSync(join(dataDir(), 'user.yaml'), 'utf8');
  assert.match(onDisk, /^theme: dark$/m);
  assert.equal(readFileSync(join(dataDir(), 'profiles.yaml'), 'utf8'), PROFILES);

  await page.reload();
  await startedUp(page);
  assert.deepEqual(await loadSettings(page).then((s) => [s.lang, s.theme]), ['en', 'dark']);
  await page.close();

  host.stop();
  await host.exited;
  host = await startHost(box, { args: ['--no-window'] });
  page = await openPage();
  const after = await page.evaluate(async () => {
    const store = window.Plugins.useAppSettingsStore();
    await store.setupAppSettings();
    return {
      lang: store.app.lang,
      theme: store.app.theme,
      profiles: await window.Plugins.Readfile('data/profiles.yaml'),
    };
  });
  assert.equal(after.lang, 'en');
  assert.equal(after.theme, 'dark');
  // The reloaded page's start-up brought the old-shaped profile up to date; the key is kept.
  assert.ok(after.profiles.startsWith(PROFILES), after.profiles);
  assert.match(after.profiles, /^  route:$/m);
  await page.close();
});

test('a settings file that is not YAML is kept beside as user.yaml.bad', async () => {
  mkdirSync(dataDir(), { recursive: true });
  writeFileSync(join(dataDir(), 'user.yaml'), 'theme: [dark\n');
  const page = await openPage();
  const s = await loadSettings(page);
  assert.equal(s.theme, 'auto');
  assert.equal(readFileSync(join(dataDir(), 'user.yaml.bad'), 'utf8'), 'theme: [dark\n');
  await host.waitForLine('data/user.yaml is not a settings record');
  await page.close();
});

test('the throwing wrappers throw the host text unchanged, as a plain string', async () => {
  const page = await openPage();
  const r = await page.evaluate(async () => {
    const P = window.Plugins;
    const b = window.tolvexBridge;
    const plain = await b.call('Readfile', 'data/no-such-file.yaml', { Mode: 'Text' });
    const thrown = await P.Readfile('data/no-such-file.yaml').then(() => 'resolved', (e) => e);
    const exists = await P.FileExists('data/no-such-file.yaml');
    await P.Writefile('data/a-file', 'x');
    const underFile = await P.Writefile('data/a-file/inner.txt', 'y').then(() => 'resolved', (e) => e);
    const listing = await P.Readdir('data');
    return { plain, thrown, thrownType: typeof thrown, exists, underFile, underFileType: typeof underFile, names: listing.map((e) => e.name) };
  });
  assert.equal(r.plain.flag, false);
  assert.equal(r.thrown, r.plain.data);
  assert.equal(r.thrownType, 'string');
  assert.ok(r.thrown.length > 0);
  assert.equal(r.exists, false);
  assert.equal(r.underFileType, 'string');
  assert.notEqual(r.underFile, 'resolved');
  assert.ok(r.names.includes('a-file'));
  assert.ok(existsSync(join(dataDir(), 'a-file')));
  await page.close();
});

test('the HTTP functions reach a loopback server through the host, with the user agent, parsed JSON and thrown failures', async () => {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, ua: req.headers['user-agent'], type: req.headers['content-type'], body });
      res.setHeader('Content-Type', 'application/json');
      res.setHeader('X-Twice', ['a', 'b']);
      res.end(JSON.stringify({ ok: true, path: req.url }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    const page = await openPage();
    const r = await page.evaluate(async (base) => {
      const P = window.Plugins;
      const get = await P.HttpGet(base + '/get?x=1');
      const post = await P.HttpPost(base + '/post', { 'Content-Type': 'application/json' }, { a: [1, 2] });
      const refused = await P.HttpGet('http://127.0.0.1:1/').then(() => 'resolved', (e) => e);
      return { get, post: post.body, refusedType: typeof refused, refused };
    }, base);
    assert.equal(r.get.status, 200);
    assert.deepEqual(r.get.body, { ok: true, path: '/get?x=1' });
    assert.ok(Array.isArray(r.get.headers['X-Twice']) && r.get.headers['X-Twice'].length === 2);
    assert.equal(typeof r.get.headers['Content-Type'], 'string');
    assert.deepEqual(r.post, { ok: true, path: '/post' });
    assert.deepEqual(seen.map((s) => [s.method, s.ua]), [['GET', 'Tolvex/v1.1'], ['POST', 'Tolvex/v1.1']]);
    assert.equal(seen[1].body, '{"a":[1,2]}');
    assert.equal(r.refusedType, 'string');
    assert.ok(r.refused.length > 0);
    await page.close();
  } finally {
    server.close();
  }
});
