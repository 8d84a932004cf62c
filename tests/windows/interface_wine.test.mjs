// The interface in Chromium against Tolvex.exe (the Windows main program) under 64-bit wine, doing
// the main job as a user does: paste the key, connect, traffic through the local proxy port,
// disconnect. The core is the development core cross-built as sing-box.exe, carried by the program
// and extracted at its start as a release extracts sing-box; the service is the development
// service (the Linux build: it is the remote side).
//
// What wine cannot do, and how this suite deals with it:
// - No TUN: wine has no TUN driver, and the development core never creates a device anyway (it
//   checks the TUN inbound, then skips it with a WARN line, as on Linux). Traffic goes through the
//   mixed inbound on 127.0.0.1:20122, which is what the system proxy points at.
// - The system proxy is real: the interface writes it with wine's `reg`, and the suite reads the
//   per-user Internet Settings back.
// - The console break: wine 8 refuses to send one from the window program (GenerateConsoleCtrlEvent
//   fails; see host_wine.test.mjs), so the disconnect button cannot stop the core here. The suite
//   checks what the user then sees (the host's error, still connected, the core still serving),
//   ends the core with taskkill /F and checks that its end disconnects the screen and clears the
//   system proxy. Where the break is delivered, the button's own stop is checked instead. The
//   development core's stop on the break itself is its console control handler, which wine does
//   deliver from a console (tested by hand with SIGINT to the wine process; exit status 0).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, chromiumArgs, startDevService, freshWinePrefix, winPath, sleep, DEMO_USER as USER, DEMO_PBK as PBK, DEMO_KEY as KEY, waitUntil } from '../e2e/lib.mjs';

const { WINE, TOLVEX_EXE } = process.env;
const INTERNET_SETTINGS = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings';

let started, wine, dir, service, host, browser, page, target;

const artifacts = join(process.env.E2E_ARTIFACTS ?? join(process.cwd(), 'test-artifacts'), 'windows-interface');
async function shot(name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}
const text = async (id) => (await page.getByTestId(id).textContent()).trim();
const seconds = (t) => `${((Date.now() - t) / 1000).toFixed(1)} s`;
const readOr = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');

const until = (what, check, timeoutMs = 30000) => waitUntil(what, check, timeoutMs);

// What a failed step leaves to look at: a screenshot, the toast, the end of the host's debug log.
async function failed(what, cause) {
  await shot(`x-${what.replaceAll(' ', '-')}`);
  const log = readOr(join(wine.appData, 'logs/app_debug.log')).split('\n').slice(-40).join('\n');
  throw new Error(`${what}; the toast says: ${await page.getByTestId('toast').textContent()}; the debug log ends:\n${log}`, { cause });
}

// The system proxy as the interface wrote it: "on 127.0.0.1:20122", "off" or "unset".
function systemProxy() {
  const enable = wine.output(['reg', 'query', INTERNET_SETTINGS, '/v', 'ProxyEnable']);
  const server = wine.output(['reg', 'query', INTERNET_SETTINGS, '/v', 'ProxyServer']);
  if (!/ProxyEnable/.test(enable)) return 'unset';
  if (/REG_DWORD\s+0x0\b/.test(enable)) return 'off';
  return `on ${/ProxyServer\s+REG_SZ\s+(\S+)/.exec(server)?.[1] ?? ''}`;
}

// Asynchronous: the target server runs in this process, so a blocking call would never be answered.
function fetchThroughCore() {
  const url = `http://127.0.0.1:${target.address().port}/`;
  return new Promise((resolve, reject) =>
    execFile('curl', ['-sS', '--max-time', '20', '-o', '/dev/null', '-x', 'http://127.0.0.1:20122', url], (e) => (e ? reject(e) : resolve())));
}

before(async () => {
  started = Date.now();
  wine = freshWinePrefix();
  console.log(`wine prefix ready in ${seconds(started)}`);
  dir = mkdtempSync(join(tmpdir(), 'tolvex-wine-ui-'));
  service = await startDevService(dir);
  const programDir = join(wine.programFiles, 'Tolvex');
  mkdirSync(programDir, { recursive: true });
  copyFileSync(TOLVEX_EXE, join(programDir, 'Tolvex.exe'));
  host = start(WINE, [join(programDir, 'Tolvex.exe'), '--dev', '--serve', '--no-window'], {
    cwd: programDir,
    env: { ...wine.env, TOLVEX_SETTINGS: winPath(service.settingsFile) },
  });
  const line = await host.waitForLine('Serve mode: ', 180000);
  host.url = new URL(line.slice(line.indexOf('Serve mode: ') + 12).trim());
  console.log(`Tolvex.exe answering after ${seconds(started)}`);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  // Something to fetch through the core's proxy.
  target = createServer((_req, res) => res.end('x'.repeat(200000)));
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
});

after(async () => {
  await browser?.close();
  host?.stop();
  await host?.exited;
  service?.child.kill('SIGTERM');
  target?.close();
  // The core, if a failed test left it running, goes with the prefix's server.
  wine?.remove();
  if (dir) rmSync(dir, { recursive: true, force: true });
  console.log(`the Windows interface suite took ${seconds(started)}`);
});

// A loopback port that was free a moment ago.
async function freePort() {
  const probe = createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}

test('the development core for Windows under wine: version, a refused configuration, a clean stop on Ctrl-C', async () => {
  const core = process.env.TOLVEX_DEVCORE_EXE;
  const run = (args) => spawnSync(WINE, [core, ...args], { env: { ...process.env, ...wine.env }, encoding: 'utf8', timeout: 60000 });
  assert.match(run(['version']).stdout, /^sing-box version 1\.11\.15\n\nEnvironment: c\+\+20 windows\/amd64\n/);
  const bad = join(dir, 'bad.json');
  writeFileSync(bad, '{"log": {"level": "verbose"}}');
  const refused = run(['check', '--disable-color', '-c', winPath(bad)]);
  assert.equal(refused.status, 1);
  assert.equal(refused.stderr, 'FATAL[0000] create log factory: parse log level: unknown log level: verbose\n');

  const port = await freePort();
  const config = join(dir, 'core.json');
  writeFileSync(config, JSON.stringify({
    log: { level: 'info', timestamp: true },
    inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: port }],
    outbounds: [{ type: 'direct', tag: 'direct' }],
  }));
  const args = ['run', '--disable-color', '-c', winPath(config), '-D', winPath(join(dir, 'core'))];
  const first = start(WINE, [core, ...args], { env: wine.env });
  // The offset, date and time in front of the line are worked out by the Windows half.
  assert.match(await first.waitForLine('sing-box started', 30000), /^[+-]\d{4} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO sing-box started \(\d+\.\d+s\)$/);
  // A second core on the same port fails with the port in use (wine has no text for the
  // Windows error, so Go's fallback wording is what a real core prints here too).
  const second = start(WINE, [core, ...args], { env: wine.env });
  assert.equal((await second.exited).code, 1);
  assert.match(second.lines.join('\n'), new RegExp(`FATAL\\[0000\\] start service: start inbound/mixed\\[mixed-in\\]: listen tcp 127\\.0\\.0\\.1:${port}: bind: `));
  // Wine turns SIGINT into the console's Ctrl-C event: the console control handler stops the core
  // cleanly, with status 0 and nothing printed.
  const printed = first.lines.length;
  first.child.kill('SIGINT');
  assert.deepEqual(await first.exited, { code: 0, signal: null });
  assert.deepEqual(first.lines.slice(printed), []);
});

test('the program extracted the development core it carries as its sing-box.exe', async () => {
  const log = join(wine.appData, 'logs/app_debug.log');
  await until('the extraction', () => /Successfully extracted sing-box\.exe/.test(readOr(log)));
  const core = join(wine.appData, 'data/sing-box/sing-box.exe');
  assert.deepEqual(readFileSync(core), readFileSync(process.env.TOLVEX_DEVCORE_EXE));
});

test('no key, quick-start, the demo key pasted: the main screen with the key', async () => {
  // A Russian browser: the interface starts in Russian until the user picks English.
  page = await browser.newPage({ viewport: { width: 400, height: 720 }, locale: 'ru-RU' });
  await page.goto(host.url.href);
  await page.getByTestId('quick-start').waitFor({ timeout: 60000 });
  await shot('1-no-key');
  await page.getByTestId('quick-start').click();
  await page.getByTestId('key-input').fill(KEY);
  await page.getByTestId('key-save').click();
  await page.getByTestId('key-continue').waitFor({ timeout: 20000 });
  await page.getByTestId('key-continue').click();
  await page.getByTestId('connect').waitFor();
  const shown = await page.getByTestId('key-field').inputValue();
  assert.ok(shown.startsWith(`vless://${USER}@127.0.0.1:20122?`) && shown.includes(`pbk=${PBK}`), shown);
  assert.equal(await text('connect-label'), 'VPN отключён');
  await shot('2-key');
});

test('connect: sing-box.exe runs under wine, the address shows, the system proxy points at it; traffic moves the totals; disconnect ends it', async () => {
  const t0 = Date.now();
  await page.getByTestId('connect').click();
  await page.getByTestId('address').waitFor({ timeout: 30000 }).catch((e) => failed('not connected', e));
  await page.locator('[data-testid="connect"][data-state="connected"]').waitFor({ timeout: 20000 });
  console.log(`connected after ${seconds(t0)} (the interface holds the spinner for 4 s)`);
  assert.equal(await text('server-ip'), '127.0.0.1');
  assert.equal(await text('connect-label'), 'VPN включён');
  const cores = wine.pids('sing-box.exe');
  assert.equal(cores.length, 1, `sing-box.exe processes: ${cores}`);
  // The development core's own lines, from the configuration the interface wrote.
  const config = JSON.parse(readFileSync(join(wine.appData, 'data/sing-box/config.json'), 'utf8'));
  assert.ok(config.inbounds.some((i) => i.type === 'tun'), 'the configuration has its TUN inbound');
  await until('the system proxy', () => systemProxy() === 'on 127.0.0.1:20122', 20000);

  await fetchThroughCore();
  await page.waitForFunction(() => document.querySelector('[data-testid="download-total"]')?.textContent.trim() !== '0 B', null, { timeout: 15000 });
  await shot('3-connected');

  const t1 = Date.now();
  const pid = await page.evaluate(() => window.Plugins.useAppSettingsStore().app.kernel.pid);
  await page.getByTestId('connect').click();
  const idle = page.locator('[data-testid="connect"][data-state="idle"]');
  const refused = page.locator('.message.error', { hasText: 'GenerateConsoleCtrlEvent' });
  const outcome = await Promise.race([
    idle.waitFor({ timeout: 30000 }).then(() => 'stopped'),
    refused.waitFor({ timeout: 30000 }).then(() => 'refused'),
  ]).catch((e) => failed('not disconnected', e));
  if (outcome === 'refused') {
    // Wine 8 refuses the console break from the window program. A refused break forces nothing:
    // the interface shows the host's error and stays connected, and the core keeps running and
    // serving. Windows' own tool then ends the core; its end event disconnects the screen and
    // clears the system proxy, as for a core that ends by itself.
    console.log(`disconnect under wine: the console break was refused (${(await refused.first().textContent()).trim()}); ending sing-box.exe with taskkill /F`);
    await shot('4-break-refused');
    assert.equal(await page.getByTestId('connect').getAttribute('data-state'), 'connected');
    assert.equal(wine.pids('sing-box.exe').length, 1);
    await fetchThroughCore();
    assert.equal(wine.output(['taskkill', '/F', '/PID', String(pid)]).includes(String(pid)), true);
    await idle.waitFor({ timeout: 30000 }).catch((e) => failed('not disconnected after the core ended', e));
    await page.locator('[data-testid="toast"][data-visible="true"]').waitFor({ timeout: 5000 });
  }
  assert.equal(await page.getByTestId('address').count(), 0);
  assert.equal(await text('connect-label'), 'VPN отключён');
  await until('the core to be gone', () => wine.pids('sing-box.exe').length === 0, 30000);
  console.log(`disconnected, the core gone, after ${seconds(t1)}`);
  await until('the system proxy cleared', () => systemProxy() === 'off', 20000);
  await shot('5-disconnected');
});
