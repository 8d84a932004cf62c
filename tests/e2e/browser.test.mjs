// The interface in a real browser, talking to the real host over serve mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { binary, sandbox, start, startHost, hostEnv, connectBridge, chromiumArgs } from './lib.mjs';

let box, host, browser;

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

test('a bridge connection without the right token is refused and runs nothing', async () => {
  for (const token of [null, '', 'wrong', host.token.slice(1)]) {
    const bridge = connectBridge(host.url, { token });
    await assert.rejects(bridge.opened, (e) => e.status === 403 && /missing or wrong token/.test(e.body));
  }
  // From a page of another origin, even with the token.
  const foreign = connectBridge(host.url, { headers: { Origin: 'http://evil.example' } });
  await assert.rejects(foreign.opened, (e) => e.status === 403 && /origin not allowed/.test(e.body));
  // The start-up flag was not consumed by any refused connection.
  const bridge = connectBridge(host.url);
  await bridge.opened;
  assert.equal(await bridge.call('IsStartup'), true);
  assert.equal(await bridge.call('IsStartup'), false);
  bridge.close();
});

test('the interface starts: splash, then the quick-start screen; the page reaches the host', async () => {
  const page = await browser.newPage({ viewport: { width: 360, height: 640 } });
  await page.goto(host.url.href);
  await page.getByTestId('quick-start').waitFor();
  // The token left the address once the bridge had read it.
  assert.equal(new URL(page.url()).searchParams.get('token'), null, page.url());
  await host.waitForLine('INF | interface ready: Tolvex');

  // The page's own bridge reaches the host operations, and failures come back as text.
  const result = await page.evaluate(async () => {
    const b = window.tolvexBridge;
    const devMode = await b.call('IsDevMode');
    const env = await b.call('GetEnv');
    const error = await b.call('SetDevMode', 'yes').catch((e) => e);
    return { devMode, envDevMode: env.devMode, appName: env.appName, error };
  });
  assert.deepEqual(result, { devMode: true, envDevMode: false, appName: 'Tolvex', error: 'argument 1: expected boolean, got string' });
  await page.close();
});

test('the host keeps its files below the application-data folder, not in the working directory', async () => {
  const { existsSync } = await import('node:fs');
  const appData = join(box.dir, 'home', '.config', 'Tolvex');
  const bridge = connectBridge(host.url);
  await bridge.opened;
  assert.equal(await bridge.call('GetAppDataPath'), appData);
  bridge.close();
  const config = join(appData, 'build', 'bin', 'data', 'user.yaml');
  for (let i = 0; i < 100 && !existsSync(config); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(existsSync(config), `${config} was not created`);
  assert.ok(existsSync(join(appData, 'data', '.cache', 'imgs', 'logo.svg')));
  // Neither the working directory nor the program's folder (here the same) gets a file.
  for (const stray of ['build', 'data']) assert.ok(!existsSync(join(box.dir, stray)), stray);
});

test('a browser page of another origin cannot open the bridge', async () => {
  const page = await browser.newPage();
  await page.route('http://other.test/', (route) => route.fulfill({ contentType: 'text/html', body: '<p>elsewhere</p>' }));
  await page.goto('http://other.test/');
  const outcome = await page.evaluate(
    (url) => new Promise((resolve) => {
      const ws = new WebSocket(url);
      ws.onopen = () => resolve('open');
      ws.onerror = () => resolve('refused');
    }),
    `ws://${host.url.host}/bridge?token=${host.token}`,
  );
  assert.equal(outcome, 'refused');
  await page.close();
});

test('operations that need the window fail clearly without one, and the host lives on', async () => {
  const bridge = connectBridge(host.url);
  await bridge.opened;
  await assert.rejects(bridge.call('WindowShow'), /the window is not ready yet/);
  await assert.rejects(bridge.call('NoSuchOperation'), /unknown operation: NoSuchOperation/);
  assert.equal(await bridge.call('IsDevMode'), true);
  bridge.close();
});

test('RestartApp without its program file reports the failure and keeps running', async () => {
  const { unlinkSync } = await import('node:fs');
  unlinkSync(box.program);
  const bridge = connectBridge(host.url);
  await bridge.opened;
  const result = await bridge.call('RestartApp');
  assert.equal(result.flag, false);
  assert.match(result.data, /Tolvex: No such file or directory/);
  assert.equal((await bridge.call('GetEnv')).appName, 'Tolvex');
  bridge.close();
  // It still holds the single-instance lock: a second start hands over and leaves.
  const { copyFileSync } = await import('node:fs');
  copyFileSync(binary, box.program);
  const second = start(box.program, ['again'], { cwd: box.dir, env: hostEnv(box) });
  assert.equal((await second.exited).code, 0);
});
