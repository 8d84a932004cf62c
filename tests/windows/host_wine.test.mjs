// Tolvex.exe (the Windows main program) under 64-bit wine, driven over its serve-mode bridge
// as the interface drives it: the environment, files below %APPDATA%\Tolvex, commands, background
// processes, HTTP through the cross-built libcurl, local servers, and the extraction of the carried
// programs.
// Wine is the stand-in for Windows here: it never delivers a console break (wine 8 refuses to
// send one from the window program), so KillProcess's graceful path cannot be seen here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { start, connectBridge, freshWinePrefix, startXvfb, winPath, waitUntil, sleep } from '../e2e/lib.mjs';

const { WINE, WINEPREFIX, TOLVEX_EXE, LINES_EXE } = process.env;
const { TOLVEX_INSTALLER, TOLVEX_INSTALLER_PROGRAM, TOLVEX_SIGNING_CA } = process.env;

const until = (what, check, timeoutMs = 60000) => waitUntil(what, check, timeoutMs);

const readOr = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');

let prefix;
let xvfb;
let host;
let bridge;
let appData;
let server;
let started;

before(async () => {
  started = Date.now();
  // The stand-in tasklist comes first on the search path of the host and so of the watchdog. An
  // X server gives wine a notification area for the tray.
  xvfb = await startXvfb();
  prefix = freshWinePrefix({ env: { DISPLAY: xvfb.display } });
  appData = prefix.appData;
  console.log(`wine prefix ready in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  const programDir = join(WINEPREFIX, 'drive_c/Program Files/Tolvex');
  mkdirSync(programDir, { recursive: true });
  copyFileSync(TOLVEX_EXE, join(programDir, 'Tolvex.exe'));
  host = start(WINE, [join(programDir, 'Tolvex.exe'), '--dev', '--serve', '--no-window'], { cwd: programDir, env: prefix.env });
  const line = await host.waitForLine('Serve mode: ', 180000);
  host.url = new URL(line.slice(line.indexOf('Serve mode: ') + 12).trim());
  bridge = connectBridge(host.url);
  await bridge.opened;
  console.log(`Tolvex.exe answering after ${((Date.now() - started) / 1000).toFixed(1)} s`);

  server = createServer((req, res) => {
    res.setHeader('X-Probe', 'linux');
    res.end(`hello ${req.method} ${req.url}`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
});

after(() => {
  bridge?.close();
  host?.stop();
  server?.close();
  prefix?.remove();
  xvfb?.stop();
  console.log(`the Windows host suite took ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

test('GetEnv names Windows on amd64 and the program file', async () => {
  const env = await bridge.call('GetEnv');
  assert.equal(env.os, 'windows');
  assert.equal(env.arch, 'amd64');
  assert.equal(env.appName, 'Tolvex.exe');
  assert.match(env.basePath, /Program Files\\Tolvex$/);
});

test('files land below %APPDATA%\\Tolvex, byte for byte, and a rewrite replaces the file', async () => {
  const ok = { flag: true, data: 'Success' };
  const text = 'name: Tolvex ✓\nsecond line\n';
  assert.deepEqual(await bridge.call('Writefile', 'data/probe/settings.yaml', text, { Mode: 'Text' }), ok);
  // No line-end translation: the file holds exactly the bytes sent.
  assert.equal(readFileSync(join(appData, 'data/probe/settings.yaml'), 'utf8'), text);
  // The runtime's rename refuses an existing target; the replace must still succeed.
  assert.deepEqual(await bridge.call('Writefile', 'data/probe/settings.yaml', 'v: 2\n', { Mode: 'Text' }), ok);
  assert.deepEqual(await bridge.call('Readfile', 'data/probe/settings.yaml', { Mode: 'Text' }), { flag: true, data: 'v: 2\n' });
  const bytes = Buffer.from([0, 13, 10, 255, 26, 10]);
  assert.deepEqual(await bridge.call('Writefile', 'data/probe/blob.bin', bytes.toString('base64'), { Mode: 'Binary' }), ok);
  assert.deepEqual(readFileSync(join(appData, 'data/probe/blob.bin')), bytes);
  assert.deepEqual(await bridge.call('Readfile', 'data/probe/blob.bin', { Mode: 'Binary' }), { flag: true, data: bytes.toString('base64') });
  assert.deepEqual(await bridge.call('Movefile', 'data/probe/blob.bin', 'data/probe/settings.yaml'), ok);
  assert.deepEqual(readFileSync(join(appData, 'data/probe/settings.yaml')), bytes);
  assert.deepEqual(await bridge.call('FileExists', 'data/probe/blob.bin'), { flag: true, data: 'false' });
});

test('Exec runs wine\'s reg: a value written and read back', async () => {
  const opts = { convert: false, env: {} };
  const key = 'HKCU\\Software\\TolvexWineProbe';
  const add = await bridge.call('Exec', 'reg', ['add', key, '/v', 'Probe', '/t', 'REG_SZ', '/d', 'hello there', '/f'], opts);
  assert.equal(add.flag, true, add.data);
  const query = await bridge.call('Exec', 'reg', ['query', key, '/v', 'Probe'], opts);
  assert.equal(query.flag, true, query.data);
  assert.match(query.data, /Probe\s+REG_SZ\s+hello there/);
  const missing = await bridge.call('Exec', 'reg', ['query', `${key}\\Nothing`], opts);
  assert.equal(missing.flag, false);
  assert.match(missing.data, /^exit status [1-9]/);
});

test('ExecBackground forwards a console program\'s lines, then its end event', async () => {
  const first = bridge.events.length;
  const r = await bridge.call('ExecBackground', winPath(LINES_EXE), ['print', '3', '0'], 'w_out', 'w_end', { convert: false, env: {} });
  assert.equal(r.flag, true, r.data);
  assert.match(r.data, /^[1-9][0-9]*$/);
  await until('the end event', () => bridge.events.slice(first).some((e) => e.name === 'w_end'));
  const mine = bridge.events.slice(first);
  const lines = mine.filter((e) => e.name === 'w_out').map((e) => e.data[0]);
  assert.deepEqual(lines.filter((l) => l !== 'to-stderr'), ['line 1', 'line 2', 'line 3']);
  assert.ok(lines.includes('to-stderr'));
  // The end comes after every line.
  assert.equal(mine.findIndex((e) => e.name === 'w_end'), mine.length - 1);
});

test('KillProcess: a refused console break forces nothing; an unanswered one is forced after 15 s', async () => {
  const first = bridge.events.length;
  const r = await bridge.call('ExecBackground', winPath(LINES_EXE), ['wait'], 'k_out', 'k_end', { convert: false, env: {} });
  assert.equal(r.flag, true, r.data);
  const pid = Number(r.data);
  await until('the first line', () => bridge.events.slice(first).some((e) => e.name === 'k_out' && e.data[0] === 'waiting'));
  assert.deepEqual(await bridge.call('ProcessInfo', pid), { flag: true, data: 'lines.exe' });
  const t0 = Date.now();
  const killed = await bridge.call('KillProcess', pid);
  const took = Date.now() - t0;
  assert.equal(killed.flag, false);
  if (killed.data.startsWith('GenerateConsoleCtrlEvent:')) {
    // Wine 8 refuses the break from the window program outright: the call fails at once and the
    // process is left running, as on Windows when the break cannot be sent.
    console.log(`KillProcess under wine: the break was refused (${killed.data}); nothing was forced`);
    assert.deepEqual(await bridge.call('ProcessInfo', pid), { flag: true, data: 'lines.exe' });
    const forced = await bridge.call('Exec', 'taskkill', ['/F', '/PID', String(pid)], { convert: false, env: {} });
    assert.equal(forced.flag, true, forced.data);
  } else {
    // A break that is sent but never heard: the grace runs out and the process is ended.
    assert.equal(killed.data, 'timeout waiting for process to exit');
    assert.ok(took >= 14000, `KillProcess returned after ${took} ms`);
  }
  await until('the end event', () => bridge.events.slice(first).some((e) => e.name === 'k_end'));
  await until('the process to be gone', async () => !(await bridge.call('ProcessInfo', pid)).flag, 15000);
});

test('Requests reaches a loopback server through the cross-built libcurl', async () => {
  const url = `http://127.0.0.1:${server.address().port}/probe?x=1`;
  const r = await bridge.call('Requests', 'GET', url, {}, '', {});
  assert.equal(r.flag, true, r.body);
  assert.equal(r.status, 200);
  assert.equal(r.body, 'hello GET /probe?x=1');
  assert.deepEqual(r.headers['X-Probe'], ['linux']);
  const refused = await bridge.call('Requests', 'GET', 'http://127.0.0.1:1/', {}, '', {});
  assert.equal(refused.flag, false);
});

// Winsock names a refused connection by its own code: the service client must still see a
// refusal there, ask the interface for a fresh API base and try once more.
test('a refused service connection asks the interface for a fresh API base', async () => {
  const first = bridge.events.length;
  await bridge.call('UpdateAPIDomainFromJS', 'http://127.0.0.1:1');
  await assert.rejects(bridge.call('GetInviteCode', 'probe-user'), /refused/i);
  assert.ok(bridge.events.slice(first).some((e) => e.name === 'updateApiDomain'), 'no updateApiDomain event');
});

test('a local server answers a loopback request with the interface\'s answer, and stopping cuts its connections', async () => {
  const probe = createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  const port = probe.address().port;
  await new Promise((r) => probe.close(r));
  assert.deepEqual(await bridge.call('StartServer', `127.0.0.1:${port}`, 'wine-srv', {}), { flag: true, data: 'Success' });
  assert.deepEqual(await bridge.call('ListServer'), { flag: true, data: 'wine-srv' });

  const first = bridge.events.length;
  const reply = fetch(`http://127.0.0.1:${port}/hello?x=1`, { method: 'POST', body: 'ping' });
  await until('the request event', () => bridge.events.slice(first).some((e) => e.name === 'wine-srv'), 15000);
  const [requestId, method, target, headers, body] = bridge.events.slice(first).find((e) => e.name === 'wine-srv').data;
  assert.deepEqual([method, target, Buffer.from(body, 'base64').toString()], ['POST', '/hello?x=1', 'ping']);
  assert.deepEqual(headers['Content-Length'], ['4']);
  bridge.emit(requestId, [202, JSON.stringify({ 'X-From': 'interface' }), 'answered', '{}']);
  const res = await reply;
  assert.equal(res.status, 202);
  assert.equal(res.headers.get('x-from'), 'interface');
  assert.equal(await res.text(), 'answered');

  // A request left waiting for the interface ends when the server stops.
  const waiting = fetch(`http://127.0.0.1:${port}/never`).then((r) => r.status, () => 'cut');
  await until('the second request event', () => bridge.events.slice(first).filter((e) => e.name === 'wine-srv').length === 2, 15000);
  assert.deepEqual(await bridge.call('StopServer', 'wine-srv'), { flag: true, data: 'Success' });
  assert.ok([503, 'cut'].includes(await waiting));
  assert.deepEqual(await bridge.call('ListServer'), { flag: true, data: '' });
  await assert.rejects(fetch(`http://127.0.0.1:${port}/`));
});

test('Copyfile onto itself keeps the file, however the path is spelt', async () => {
  const text = 'keep me whole\n';
  assert.deepEqual(await bridge.call('Writefile', 'data/probe/self.txt', text, { Mode: 'Text' }), { flag: true, data: 'Success' });
  const file = join(appData, 'data/probe/self.txt');
  for (const target of ['data/probe/self.txt', 'data\\probe\\self.txt', 'data/probe/../probe/self.txt', 'data/PROBE/Self.TXT', winPath(file)]) {
    const r = await bridge.call('Copyfile', 'data/probe/self.txt', target);
    assert.equal(r.flag, true, `${target}: ${r.data}`);
    assert.equal(readFileSync(file, 'utf8'), text, target);
  }
});

test('the tray icon is added with the default menu, the interface\'s menu replaces it, and Notify shows a balloon', async () => {
  await host.waitForLine('tray: icon added', 30000);
  await host.waitForLine('tray: menu: Show | Restart | Exit', 30000);
  await bridge.call('UpdateTrayMenus', [
    { type: 'item', text: 'Connect', event: 'tray-connect', children: [{ type: 'item', text: 'Quietly', event: 'tray-quiet' }] },
    { type: 'separator' },
    { type: 'item', text: 'Secret', event: 'tray-secret', hidden: true },
    { type: 'item', text: 'Exit', event: 'tray-exit', checked: true },
  ]);
  await host.waitForLine('tray: menu: Connect | - | Exit', 10000);
  assert.deepEqual(await bridge.call('Notify', 'Tolvex', 'Connected', 'data/.cache/imgs/notify_success.png'), { flag: true, data: 'Success' });
  await host.waitForLine('Notify: Tolvex -> Success', 10000);
});

test('the start wrote the carried programs below the data folder and started the watchdog', async () => {
  await until('the watchdog and the launcher', () =>
    existsSync(join(appData, 'watchdog/watchdog.exe')) && existsSync(join(appData, 'launcher/launcher.exe')));
  assert.deepEqual(readFileSync(join(appData, 'data/sing-box/sing-box.exe'), 'utf8'), 'standard core fixture\n');
  const log = readFileSync(join(appData, 'logs/app_debug.log'), 'utf8');
  assert.match(log, /Starting platform initialization for Windows/);
  assert.match(log, /Successfully extracted sing-box\.exe to: .*data\\sing-box\\sing-box\.exe/);
  assert.doesNotMatch(log, /Error starting watchdog/);
  await until('the watchdog watching', () => readOr(join(appData, 'logs/watchdog.log')).includes('Watchdog'));
  const pid = readOr(join(appData, 'logs/watchdog.log')).match(/Watchdog запущен для PID: (\d+)/)?.[1];
  assert.ok(pid, 'the watchdog names the program it watches');
  assert.deepEqual(await bridge.call('ProcessInfo', Number(pid)), { flag: true, data: 'Tolvex.exe' });
  // It watches the program: once Tolvex.exe is gone, it cleans up and ends.
  await sleep(2500);
  assert.doesNotMatch(readOr(join(appData, 'logs/watchdog.log')), /завершен, начинаем очистку/);
  host.stop();
  await host.exited;
  await until('the watchdog\'s clean-up', () =>
    readOr(join(appData, 'logs/watchdog.log')).includes('Watchdog завершает работу'), 90000);
  assert.match(readOr(join(appData, 'logs/watchdog.log')), new RegExp(`Основной процесс ${pid} завершен, начинаем очистку`));
});

const verifies = (file) =>
  spawnSync('osslsigncode', ['verify', '-CAfile', TOLVEX_SIGNING_CA, '-in', file], { encoding: 'utf8' });

test('the signed installer installs silently: program, uninstall key, Start menu, URL scheme', { skip: !TOLVEX_INSTALLER }, async () => {
  await host.exited;
  const signed = verifies(TOLVEX_INSTALLER);
  assert.equal(signed.status, 0, signed.stdout + signed.stderr);
  // The suite's own copy of the program goes first, so that the file found is the installed one.
  const installed = join(WINEPREFIX, 'drive_c/Program Files/Tolvex/Tolvex.exe');
  rmSync(join(installed, '..'), { recursive: true, force: true });
  assert.equal(prefix.run([winPath(TOLVEX_INSTALLER), '/S']).status, 0);
  assert.deepEqual(readFileSync(installed), readFileSync(TOLVEX_INSTALLER_PROGRAM));
  const program = verifies(installed);
  assert.equal(program.status, 0, program.stdout + program.stderr);
  const query = (key, value) => prefix.output(['reg', 'query', key, ...(value ? ['/v', value] : ['/ve'])]);
  // The launcher reads this value to find the installed program.
  assert.match(query('HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvex', 'InstallLocation'),
    /InstallLocation\s+REG_SZ\s+C:\\Program Files\\Tolvex\r?\n/);
  assert.match(query('HKCR\\tolvex\\shell\\open\\command'), /"C:\\Program Files\\Tolvex\\Tolvex\.exe" "%1"/);
  assert.ok(readdirSync(join(WINEPREFIX, 'drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs')).includes('Tolvex.lnk'));
});
