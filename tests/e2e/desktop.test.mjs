// The real window under Xvfb: the interface boots through the native bridge, a second start
// hands its arguments over, and both ways of closing (ExitApp, the window system) run the close
// hook with "onBeforeExitApp" handed to the page before the window goes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, start, startXvfb, startHost, hostEnv, connectBridge, waitUntil } from './lib.mjs';

let box, xvfb, host;
const artifacts = process.env.E2E_ARTIFACTS ?? join(process.cwd(), 'test-artifacts');

before(async () => {
  box = sandbox();
  xvfb = await startXvfb();
  host = await startHost(box, { env: { DISPLAY: xvfb.display } });
});

after(() => {
  host?.stop();
  xvfb?.stop();
  box?.cleanup();
});

test('the window boots the interface through the native bridge', async () => {
  // Only the window's page is loaded (no browser is attached), so this line came over WebKit.
  await host.waitForLine('INF | interface ready: Tolvex');
  mkdirSync(artifacts, { recursive: true });
  execFileSync('import', ['-display', xvfb.display, '-window', 'root', join(artifacts, 'desktop.png')]);
});

test('a second start hands its arguments over and exits 0 without a window', async () => {
  const second = start(box.program, ['tolvex://import/abc', 'second arg'], {
    cwd: box.dir,
    env: hostEnv(box, { DISPLAY: xvfb.display }),
  });
  const { code } = await second.exited;
  assert.equal(code, 0);
  assert.ok(!second.lines.some((l) => l.includes('Serve mode')), 'the second start must not come up');
  await host.waitForLine('INF | launchArgs: ["tolvex://import/abc","second arg"]');
});

test('the window runtime: size, position and state queries, theme and title controls', async () => {
  const bridge = connectBridge(host.url);
  await bridge.opened;
  try {
    assert.deepEqual(await bridge.call('WindowGetSize'), { w: 360, h: 640 });
    for (const op of ['WindowIsMinimised', 'WindowIsMaximised', 'WindowIsFullscreen']) assert.equal(await bridge.call(op), false, op);
    assert.equal(await bridge.call('WindowIsNormal'), true);
    await bridge.call('WindowSetPosition', 40, 30);
    // No window manager runs on this X server: the position is taken as asked.
    const at = await bridge.call('WindowGetPosition');
    assert.deepEqual(at, { x: 40, y: 30 });
    for (const op of ['WindowSetSystemDefaultTheme', 'WindowSetDarkTheme', 'WindowSetLightTheme', 'WindowCenter']) await bridge.call(op);
    await bridge.call('WindowSetTitle', 'Tolvex test');
    // The title reaches the X server when the window's thread next flushes, which may be after the reply.
    await waitUntil('the new title on the X server', () =>
      spawnSync('xdotool', ['search', '--name', '^Tolvex test$'], { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8' }).stdout.trim(), 5000);
    await bridge.call('WindowSetTitle', 'Tolvex');
    await assert.rejects(bridge.call('WindowSetSize', 'wide', 2), /argument/i);
  } finally {
    bridge.close();
  }
});

test('ExitApp runs the close hook: a process named like the core is gone', async () => {
  const fakeCore = join(box.dir, 'sing-box');
  copyFileSync('/bin/sleep', fakeCore);
  const core = spawn(fakeCore, ['300'], { stdio: 'ignore' });
  const coreEnded = new Promise((resolve) => core.on('exit', (code, signal) => resolve({ code, signal })));

  const bridge = connectBridge(host.url);
  await bridge.opened;
  bridge.call('ExitApp').catch(() => {}); // the process ends before it could answer
  const [hostEnd, coreEnd] = await Promise.all([host.exited, coreEnded]);
  assert.deepEqual(hostEnd, { code: 0, signal: null });
  assert.equal(coreEnd.signal, 'SIGTERM');
  // The page's bridge took "onBeforeExitApp" before the process ended.
  assert.ok(host.lines.includes('window: the last events reached the page before closing'), host.lines.join('\n'));
});

test('closing the window hands "onBeforeExitApp" to the page before the window goes', async () => {
  const again = await startHost(box, { env: { DISPLAY: xvfb.display } });
  try {
    await again.waitForLine('INF | interface ready: Tolvex');
    execFileSync(process.env.CLOSE_WINDOW, ['Tolvex'], { env: { ...process.env, DISPLAY: xvfb.display } });
    assert.deepEqual(await again.exited, { code: 0, signal: null });
    assert.ok(again.lines.includes('window: the last events reached the page before closing'), again.lines.join('\n'));
  } finally {
    again.stop();
  }
});
