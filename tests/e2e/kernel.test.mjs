// The core's life cycle through the interface's stores and its main screen in a
// real browser, with the host in serve mode, the development core in sing-box's
// place and a loopback stand-in for the service. The system proxy is GNOME's,
// through gsettings on the keyfile backend in a temporary configuration folder
// (the memory backend forgets between processes), reached through a wrapper first
// on the host's PATH that can make every call slow, as on a busy desktop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { sandbox, startHost, chromiumArgs, corePid, loadKeyProfile, sleep, waitUntil } from './lib.mjs';

const devcore = process.env.DEVCORE;
if (!devcore) throw new Error('DEVCORE must name the built development core');

const KEY =
  'vless://bf000d23-0752-40b4-affe-68f7707a9661@203.0.113.7:443?security=reality&sni=www.example.com' +
  '&fp=chrome&pbk=XDBjEAk-BHBlmizpKH6QobmqgHcrgcVr8kZNGATGNXM&type=tcp&flow=xtls-rprx-vision#e2e';

let box, host, browser, xdg, service, serviceSettings;
const corePids = new Set();
const appData = () => join(box.dir, 'home', '.config', 'Tolvex');
const gsEnv = () => ({ ...process.env, GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: xdg });
const gsGet = (schema, key) =>
  execFileSync('gsettings', ['get', schema, key], { env: gsEnv() }).toString().trim().replace(/^'|'$/g, '');
const gsSet = (schema, key, value) => execFileSync('gsettings', ['set', schema, key, value], { env: gsEnv() });
const proxyState = () => ({
  mode: gsGet('org.gnome.system.proxy', 'mode'),
  host: gsGet('org.gnome.system.proxy.http', 'host'),
  port: gsGet('org.gnome.system.proxy.http', 'port'),
});
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    // A zombie still answers; it is gone for our purposes.
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
};
const until = async (cond, what, ms = 15000) => {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

// The host's gsettings: the real one behind a wrapper that first sleeps the seconds in its file.
const slowBin = () => join(box.dir, 'slowbin');
const setGsettingsDelay = (seconds) => writeFileSync(join(slowBin(), 'delay'), String(seconds));
function installSlowGsettings() {
  const real = execFileSync('sh', ['-c', 'command -v gsettings']).toString().trim();
  mkdirSync(slowBin());
  writeFileSync(join(slowBin(), 'gsettings'),
    `#!/bin/sh\nd=$(cat "$(dirname "$0")/delay")\n[ "$d" = 0 ] || sleep "$d"\nexec ${real} "$@"\n`);
  chmodSync(join(slowBin(), 'gsettings'), 0o755);
  setGsettingsDelay(0);
}

async function launchHost() {
  host = await startHost(box, {
    args: ['--no-window'],
    env: {
      GSETTINGS_BACKEND: 'keyfile',
      XDG_CONFIG_HOME: xdg,
      PATH: `${slowBin()}:${process.env.PATH}`,
      TOLVEX_SETTINGS: serviceSettings,
    },
  });
}

before(async () => {
  box = sandbox();
  xdg = join(box.dir, 'xdg');
  mkdirSync(xdg);
  const coreDir = join(appData(), 'data', 'sing-box');
  mkdirSync(coreDir, { recursive: true });
  copyFileSync(devcore, join(coreDir, 'sing-box'));
  chmodSync(join(coreDir, 'sing-box'), 0o755);
  installSlowGsettings();
  // The service's stand-in: the key is current, nothing to change.
  service = createServer((_req, res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}'));
  await new Promise((r) => service.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${service.address().port}`;
  serviceSettings = join(box.dir, 'settings.json');
  writeFileSync(serviceSettings, JSON.stringify({ apiHostPrimary: url, apiHostFallback: url }));
  await launchHost();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
});

after(async () => {
  await browser?.close();
  host?.stop();
  service?.close();
  // Cores this suite saw, by id: a failed test must not leave one running.
  for (const pid of corePids) if (alive(pid)) process.kill(pid, 'SIGKILL');
  box?.cleanup();
});

// A page with the stores loaded as at start-up; `errors` collects the console's error lines.
async function openPage() {
  const page = await browser.newPage();
  page.errors = [];
  page.on('console', (m) => m.type() === 'error' && page.errors.push(m.text()));
  await page.goto(host.url.href);
  await loadKeyProfile(page, KEY);
  return page;
}

const state = async (page) => {
  const s = await readState(page);
  if (s.pid) corePids.add(s.pid);
  return s;
};
const readState = (page) =>
  page.evaluate(() => {
    const P = window.Plugins;
    const k = P.useKernelApiStore();
    return {
      running: P.useAppSettingsStore().app.kernel.running,
      pid: P.useAppSettingsStore().app.kernel.pid,
      loading: k.loading,
      systemProxy: P.useEnvStore().systemProxy,
      mode: k.config.mode,
      mixed: k.config['mixed-port'],
      logs: P.useLogsStore().kernelLogs.slice(0, 400),
      secret: P.useProfilesStore().getProfileById('ID_Tolvex').experimental.clash_api.secret,
    };
  });

async function waitForProxy(page) {
  try {
    await until(async () => (await state(page)).systemProxy, 'the system proxy');
  } catch (e) {
    const s = await state(page);
    throw new Error(`${e.message}; store: ${JSON.stringify({ ...s, logs: s.logs.slice(0, 8) })}; console: ${page.errors.join(' | ')}`);
  }
}

// One GET through the core's mixed inbound to a loopback server.
function fetchThroughProxy(url) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = request({ host: '127.0.0.1', port: 20122, path: url, headers: { Host: u.host } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('start from the key profile, traffic through the proxy, stop', async () => {
  const page = await openPage();
  await page.evaluate(() => window.Plugins.useKernelApiStore().startKernel());
  await waitForProxy(page);
  const s = await state(page);
  assert.equal(s.running, true);
  assert.ok(s.pid > 0 && alive(s.pid));
  assert.ok(s.logs.some((l) => l.toLowerCase().includes('sing-box started')));
  assert.equal(s.mixed, 20122);
  assert.ok(s.mode, 'the controller answered /configs');
  assert.deepEqual(proxyState(), { mode: 'manual', host: '127.0.0.1', port: '20122' });

  const body = 'x'.repeat(100000);
  const server = createServer((_req, res) => res.end(body));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    const got = await fetchThroughProxy(`http://127.0.0.1:${server.address().port}/`);
    assert.equal(got.body.length, body.length);
  } finally {
    server.close();
  }
  const totals = await (await fetch('http://127.0.0.1:20123/connections', { headers: { Authorization: `Bearer ${s.secret}` } })).json();
  assert.ok(totals.downloadTotal >= body.length, `downloadTotal ${totals.downloadTotal}`);

  await page.evaluate(() => window.Plugins.useKernelApiStore().stopKernel());
  await until(() => !alive(s.pid), 'the core to end');
  const after = await state(page);
  assert.equal(after.running, false);
  assert.equal(after.systemProxy, false);
  assert.equal(proxyState().mode, 'none');
  await page.close();
});

test('a configuration the core refuses ends stopped with the FATAL line shown', async () => {
  const page = await openPage();
  await page.evaluate(async () => {
    const P = window.Plugins;
    const profile = JSON.parse(JSON.stringify(P.useProfilesStore().getProfileById('ID_Tolvex')));
    profile.mixin = { priority: 'mixin', config: '{"log": {"bogus_field": 1}}' };
    // The refusal ends the launch; startKernel itself returns once the process runs.
    await P.useKernelApiStore().startKernel(profile);
  });
  await until(async () => !(await state(page)).loading, 'the launch to end');
  const s = await state(page);
  assert.equal(s.running, false);
  assert.equal(s.pid, 0);
  assert.ok(s.logs.some((l) => l.includes('FATAL')), s.logs.join('\n'));
  // Shown by the page's message service, or on the console when none is installed.
  const shown = await page.evaluate(() => document.body.innerText);
  assert.ok(shown.includes('FATAL') || page.errors.some((e) => e.includes('FATAL')), 'the FATAL line is shown');
  assert.equal(proxyState().mode, 'none');
  await page.close();
});

// Starts the core, waits until the pid is in the settings file, then kills the host outright.
async function startThenKillHost() {
  const page = await openPage();
  await page.evaluate(() => window.Plugins.useKernelApiStore().startKernel());
  await waitForProxy(page);
  const { pid } = await state(page);
  const settingsFile = join(appData(), 'data', 'user.yaml');
  await until(() => existsSync(settingsFile) && readFileSync(settingsFile, 'utf8').includes(`pid: ${pid}`), 'the saved pid');
  await page.close();
  host.child.kill('SIGKILL');
  await host.exited;
  return pid;
}

test('after a host crash a live core is re-attached and the proxy read back', async () => {
  const pid = await startThenKillHost();
  assert.ok(alive(pid), 'the core outlives the host');
  await launchHost();
  const page = await openPage();
  await page.evaluate(() => window.Plugins.useKernelApiStore().updateKernelState());
  const s = await state(page);
  assert.equal(s.running, true);
  assert.equal(s.pid, pid);
  assert.equal(s.systemProxy, true);
  assert.equal(proxyState().mode, 'manual');
  await page.evaluate(() => window.Plugins.useKernelApiStore().stopKernel());
  await until(() => !alive(pid), 'the core to end');
  await page.close();
});

test('after a host crash with the core gone too, start-up clears the stale proxy', async () => {
  const pid = await startThenKillHost();
  process.kill(pid, 'SIGKILL');
  await until(() => !alive(pid), 'the core to end');
  assert.equal(proxyState().mode, 'manual', 'the crash left the proxy set');
  await launchHost();
  const page = await openPage();
  await page.evaluate(() => window.Plugins.useKernelApiStore().updateKernelState());
  const s = await state(page);
  assert.equal(s.running, false);
  assert.equal(s.pid, 0);
  assert.equal(proxyState().mode, 'none');
  await page.close();
});

test('the close hook clears a proxy still pointing at our port', async () => {
  gsSet('org.gnome.system.proxy.http', 'host', '127.0.0.1');
  gsSet('org.gnome.system.proxy.http', 'port', '20122');
  gsSet('org.gnome.system.proxy', 'mode', 'manual');
  const page = await openPage();
  // The host ends while answering; the call sees its connection close.
  await page.evaluate(() => window.Plugins.ExitApp()).catch(() => {});
  await host.exited;
  assert.equal(proxyState().mode, 'none');
  await page.close().catch(() => {});
  await launchHost();
});

// ---- the system proxy never outlives its core -------------------------------------------------

// The main screen with the key, as the user sees it once the page has started.
async function openScreen() {
  const page = await openPage();
  await page.getByTestId('connect').waitFor({ timeout: 20000 });
  return page;
}
const shown = (page) => page.getByTestId('connect').getAttribute('data-state');
// A live core of this suite's host (a zombie left for its parent to collect is no core).
const runningCore = () => {
  const pid = corePid(box);
  if (pid) corePids.add(Number(pid));
  return pid && alive(Number(pid)) ? Number(pid) : 0;
};

// A second press this soon would be the same press (a double-click): the 300 ms stop comes
// from elsewhere (the tray's exit, a deleted key), straight to the store.
const DISCONNECT_MOMENTS = [
  [300, 'stopKernel'],
  [600, 'press'],
  [900, 'press'],
  [1500, 'press'],
  [3000, 'press'],
];

for (const [ms, how] of DISCONNECT_MOMENTS) {
  test(`a disconnect (${how}) ${ms} ms into a connect, gsettings at 0.25 s a call: no core, proxy off`, async () => {
    const page = await openScreen();
    setGsettingsDelay(0.25);
    try {
      await page.getByTestId('connect').click();
      await sleep(ms);
      if (how === 'press') await page.getByTestId('connect').click();
      else await page.evaluate(() => window.Plugins.useKernelApiStore().stopKernel());
      await waitUntil('the screen to show disconnected', async () => (await shown(page)) === 'idle', 20000);
      await waitUntil('the core to end', () => !runningCore(), 20000);
      // A set still on its way (seven calls, 1.75 s) would land within this.
      await sleep(2500);
      const s = await state(page);
      assert.deepEqual(
        { screen: await shown(page), core: runningCore(), mode: proxyState().mode, running: s.running, systemProxy: s.systemProxy },
        { screen: 'idle', core: 0, mode: 'none', running: false, systemProxy: false },
      );
    } finally {
      setGsettingsDelay(0);
      await page.close();
    }
  });
}

test('a core killed while connected: the proxy is off within 2 s and the screen disconnected', async () => {
  const page = await openScreen();
  setGsettingsDelay(0.25);
  try {
    await page.getByTestId('connect').click();
    await waitUntil('the proxy set', () => proxyState().mode === 'manual', 20000);
    const pid = runningCore();
    assert.ok(pid, 'a core runs');
    process.kill(pid, 'SIGKILL');
    await waitUntil('the proxy off', () => proxyState().mode === 'none', 2000, 50);
    await waitUntil('the screen to show disconnected', async () => (await shown(page)) === 'idle', 2000, 50);
  } finally {
    setGsettingsDelay(0);
    await page.close();
  }
});

test('a zombie core (its parent never collects it) is not re-attached and its proxy is cleared', async () => {
  // The core's file run under a parent that never reaps: a subshell that becomes the core after a
  // moment and ends at once (an unknown flag), while its parent has become "sleep".
  const core = join(appData(), 'data', 'sing-box', 'sing-box');
  const parent = spawn('sh', ['-c', '(sleep 0.3; exec "$0" --no-such-flag) >/dev/null 2>&1 & echo $!; exec sleep 120', core], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  try {
    const pid = Number(await new Promise((r) => parent.stdout.once('data', (d) => r(String(d).trim()))));
    const zombie = () => {
      try {
        const status = readFileSync(`/proc/${pid}/status`, 'utf8');
        return /^Name:\s+sing-box$/m.test(status) && /^State:\s+Z/m.test(status);
      } catch {
        return false;
      }
    };
    await waitUntil('the core to be a zombie', zombie, 10000, 50);
    gsSet('org.gnome.system.proxy.http', 'host', '127.0.0.1');
    gsSet('org.gnome.system.proxy.http', 'port', '20122');
    gsSet('org.gnome.system.proxy', 'mode', 'manual');
    const page = await openPage();
    const s = await page.evaluate(async (p) => {
      const P = window.Plugins;
      const k = P.useAppSettingsStore().app.kernel;
      k.pid = p;
      k.running = true;
      await P.useKernelApiStore().updateKernelState();
      return { running: k.running, pid: k.pid, info: await P.ProcessInfo(p).then(String, (e) => `failed: ${e}`) };
    }, pid);
    assert.ok(zombie(), 'still a zombie while the interface looked');
    assert.deepEqual(s, { running: false, pid: 0, info: `failed: process ${pid} does not exist` });
    assert.equal(proxyState().mode, 'none');
    await page.close();
  } finally {
    parent.kill('SIGKILL');
  }
});
