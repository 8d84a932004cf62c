// The tray and the window control against the real program under Xvfb with a session bus of its
// own: this test reads the indicator's menu and clicks it over D-Bus the way a tray host does.
// Also the rolling-release middleware in front of the built-in files, through serve mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, writeFileSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { sandbox, startXvfb, startHost, connectBridge } from './lib.mjs';

const run = promisify(execFile);
const itemPath = '/org/ayatana/NotificationItem/tolvex';
const appIco = new URL('../../frontend/public/favicon.ico', import.meta.url).pathname;

let box, xvfb, bus, host, bridge, runtimeDir;

// A private session bus; its address is the first line the daemon prints.
async function startBus() {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    daemon.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    daemon.on('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  return { address, stop: () => daemon.kill('SIGTERM') };
}

async function gdbus(...args) {
  const { stdout } = await run('gdbus', ['call', '--session', ...args], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
  });
  return stdout.trim();
}

// The host's connection that carries the indicator: the host process may hold more than one
// (the web view's libraries open their own), so ask each of its names for the menu.
async function hostBusName() {
  const dbus = ['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method'];
  const names = (await gdbus(...dbus, 'org.freedesktop.DBus.ListNames')).match(/:\d+\.\d+/g) ?? [];
  for (const name of names) {
    const pid = await gdbus(...dbus, 'org.freedesktop.DBus.GetConnectionUnixProcessID', name).catch(() => '');
    if (pid !== `(uint32 ${host.child.pid},)`) continue;
    const answers = await gdbus('--timeout', '2', '--dest', name, '--object-path', `${itemPath}/Menu`, '--method',
      'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '@as []').then(() => true, () => false);
    if (answers) return name;
  }
  return null;
}

async function until(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The exported menu as [id, label] pairs, in order (separators as '---').
async function menu(name) {
  const layout = await gdbus('--dest', name, '--object-path', `${itemPath}/Menu`, '--method',
    'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '@as []');
  const entries = [];
  for (const m of layout.matchAll(/\((\d+), \{([^}]*)\}/g)) {
    if (m[1] === '0') continue;
    const props = m[2];
    if (/'visible': <false>/.test(props)) continue;
    const label = /'label': <'([^']*)'>/.exec(props)?.[1];
    entries.push([Number(m[1]), /'type': <'separator'>/.test(props) ? '---' : label]);
  }
  return entries;
}

async function click(name, id) {
  await gdbus('--dest', name, '--object-path', `${itemPath}/Menu`, '--method', 'com.canonical.dbusmenu.Event',
    '--', String(id), 'clicked', '<0>', '0');
}

async function itemProperty(name, property) {
  return gdbus('--dest', name, '--object-path', itemPath, '--method', 'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierItem', property);
}

async function windowState(title) {
  const { stdout } = await run('xwininfo', ['-display', xvfb.display, '-name', title]);
  return /Map State: (\w+)/.exec(stdout)?.[1];
}

before(async () => {
  box = sandbox();
  runtimeDir = join(box.dir, 'run');
  mkdirSync(runtimeDir, { mode: 0o700 });
  // The rolling-release folder and the switch in the host configuration (read after start), both
  // below the application-data folder.
  const appData = join(box.dir, 'home', '.config', 'Tolvex');
  mkdirSync(join(appData, 'data', 'rolling-release'), { recursive: true });
  writeFileSync(join(appData, 'data', 'rolling-release', 'probe.js'), 'rolling();');
  writeFileSync(join(appData, 'data', 'outside.js'), 'SECRET');
  symlinkSync(join(appData, 'data', 'outside.js'), join(appData, 'data', 'rolling-release', 'link.js'));
  mkdirSync(join(appData, 'build', 'bin', 'data'), { recursive: true });
  writeFileSync(join(appData, 'build', 'bin', 'data', 'user.yaml'), 'rollingRelease: true\n');
  copyFileSync(appIco, join(appData, 'data', 'tun.ico'));

  xvfb = await startXvfb();
  bus = await startBus();
  host = await startHost(box, {
    env: { DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_RUNTIME_DIR: runtimeDir },
  });
  bridge = connectBridge(host.url);
  await bridge.opened;
});

after(() => {
  bridge?.close();
  host?.stop();
  bus?.stop();
  xvfb?.stop();
  box?.cleanup();
});

test('the tray starts with the application icon, "Tolvex" and the default menu', async () => {
  const name = await until('the host on the bus', hostBusName);
  // The host's default menu and title stand until the interface's start-up sends its own; on a busy
  // machine the interface can be first, or come between the reads below, so either may be seen:
  // both menus end with Restart, Exit, and the interface's title is the name with its version.
  const entries = await until('a menu', async () => {
    const m = await menu(name);
    return m.length > 0 ? m : null;
  });
  const labels = entries.map(([, label]) => label);
  if (labels[0] === 'Show') assert.deepEqual(labels, ['Show', 'Restart', 'Exit']);
  else assert.deepEqual(labels.slice(-2), ['Restart', 'Exit'], labels.join(', '));
  assert.match(await itemProperty(name, 'Title'), /'Tolvex( v[\d.]+)?'/);
  const icon = /'([^']+\.png)'/.exec(await itemProperty(name, 'IconName'))?.[1];
  assert.ok(icon?.startsWith(runtimeDir), `the icon is a PNG in a private folder: ${icon}`);
});

test('a click on an interface entry reaches the page as its event', async () => {
  await host.waitForLine('INF | interface ready: Tolvex');
  // The page logs every "launchArgs" it receives: an entry with that event shows the click
  // arrived in the page, not only at this socket.
  await bridge.call('UpdateTrayMenus', [
    { type: 'item', text: 'Connect', event: 'tray-connect' },
    { type: 'separator' },
    { type: 'item', text: 'Hidden', event: 'never', hidden: true },
    { type: 'item', text: 'Mode', children: [{ type: 'item', text: 'Tell the page', event: 'launchArgs', checked: true }] },
  ]);
  const name = await hostBusName();
  const entries = await until('the new menu', async () => {
    const m = await menu(name);
    return m.some(([, l]) => l === 'Tell the page') ? m : null;
  });
  assert.deepEqual(entries.map(([, label]) => label), ['Connect', '---', 'Mode', 'Tell the page']);
  await click(name, entries.find(([, l]) => l === 'Tell the page')[0]);
  await host.waitForLine('INF | launchArgs: []');
  await click(name, entries.find(([, l]) => l === 'Connect')[0]);
  await until('the event at the bridge', async () => bridge.events.some((e) => e.name === 'tray-connect'));
});

test('UpdateTray sets the window title and the icon; the middle click shows the window', async () => {
  const name = await hostBusName();
  const before = await itemProperty(name, 'IconName');
  await bridge.call('UpdateTray', { title: 'Tolvex VPN', icon: 'data/tun.ico', tooltip: 'Tolvex: on' });
  await until('the title', async () => (await windowState('Tolvex VPN')) === 'IsViewable');
  await until('the new icon', async () => (await itemProperty(name, 'IconName')) !== before);
  assert.match(await itemProperty(name, 'Title'), /'Tolvex: on'/);

  // A missing icon file keeps the icon.
  const current = await itemProperty(name, 'IconName');
  await bridge.call('UpdateTray', { icon: 'data/missing.ico' });
  await bridge.call('UpdateTray', { tooltip: 'Tolvex: still on' });
  await until('the tooltip', async () => /still on/.test(await itemProperty(name, 'Title')));
  assert.equal(await itemProperty(name, 'IconName'), current);

  await bridge.call('WindowHide');
  await until('the hidden window', async () => (await windowState('Tolvex VPN')) === 'IsUnMapped');
  await gdbus('--dest', name, '--object-path', itemPath, '--method', 'org.kde.StatusNotifierItem.SecondaryActivate', '--', '0', '0');
  await until('the shown window', async () => (await windowState('Tolvex VPN')) === 'IsViewable');

  await bridge.call('WindowHide');
  await until('the hidden window', async () => (await windowState('Tolvex VPN')) === 'IsUnMapped');
  await bridge.call('ShowMainWindow');
  await until('the shown window', async () => (await windowState('Tolvex VPN')) === 'IsViewable');
});

test('rolling release serves the folder and nothing outside it', async () => {
  const get = async (path) => {
    const res = await fetch(new URL(path, host.url));
    return { status: res.status, type: res.headers.get('content-type'), body: await res.text() };
  };
  const served = await until('the switch loaded', async () => {
    const r = await get('/probe.js');
    return r.status === 200 ? r : null;
  });
  assert.deepEqual(served, { status: 200, type: 'text/javascript', body: 'rolling();' });
  // The built-in page still comes for "/", as no index.html lies in the folder.
  assert.match((await get('/')).body, /<div id="app">/);
  for (const path of ['/link.js', '/%2e%2e/outside.js', '/..%2Foutside.js']) {
    const r = await get(path);
    assert.ok(!r.body.includes('SECRET'), path);
  }
});

test('ExitApp removes the icon and its private folder', async () => {
  bridge.call('ExitApp').catch(() => {});
  assert.deepEqual(await host.exited, { code: 0, signal: null });
  assert.deepEqual(readdirSync(runtimeDir).filter((f) => f.startsWith('tolvex-tray-')), []);
});
