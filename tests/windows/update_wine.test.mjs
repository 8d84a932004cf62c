// The self-update under 64-bit wine, end to end: the current version installed silently into a
// folder of the user's choice, started in dev mode and driven over its serve-mode bridge as the
// interface drives it (CheckForUpdates, then DownloadAndInstallUpdate with the offered url). The
// development service offers the next version's signed installer; the updater checks the
// signature and hands the installer to the launcher, which ends the program, runs the installer
// with "/S", finds the program again through the uninstall key's "InstallLocation" and starts
// it: the program that comes back answers the next version.
// Wine is the stand-in for Windows: its WinVerifyTrust checks the signature and the file's
// digest but not the root the chain ends in, so the refusal shown here is a changed file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { start, connectBridge, freshWinePrefix, winPath, waitUntil, sleep } from '../e2e/lib.mjs';

const { WINE, WINEPREFIX, DEVSERVICE, SIGNING_CERT } = process.env;
const { CURRENT_INSTALLER, NEXT_INSTALLER, NEXT_PROGRAM, CURRENT_VERSION, NEXT_VERSION } = process.env;
// A Windows path of the prefix as a path here (C: is the prefix's drive_c, Z: the root).
const unixPath = (p) => (/^z:/i.test(p) ? p.slice(2) : join(WINEPREFIX, 'drive_c', p.slice(2))).replaceAll('\\', '/');
// Not in Program Files: only the uninstall key leads the launcher here. Its name is plain ASCII:
// wine's reg writes a redirected answer in its OEM code page (437 here), where Cyrillic letters
// become "?" (Russian Windows has 866, which holds them).
const installDir = 'C:\\Apps\\Tolvex';
const installedExe = join(WINEPREFIX, 'drive_c/Apps/Tolvex/Tolvex.exe');
const tempDir = 'C:\\users\\Иван Петров\\AppData\\Local\\Temp';
const roaming = 'C:\\users\\Иван Петров\\AppData\\Roaming';
const uninstallKey = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvex';

const until = (what, check, timeoutMs = 60000) => waitUntil(what, check, timeoutMs);

const readOr = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');

async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

let work;
let prefix;
let wineEnv;
let appData;
let service;
let serviceUrl;
let host;
let bridge;
let bridgeUrl;
let started;

// Wine's helper processes outlive the command that started them: none of them may hold a pipe
// of ours (or of ctest's), so their output goes nowhere.
const wine = (args, timeout) => prefix.run(args, timeout);

// A text value of the registry, read from regedit's export (UTF-16): the output of "reg query"
// is in the console's code page, which wine cannot set to Cyrillic here.
function regValue(key, name) {
  const file = join(work, 'export.reg');
  rmSync(file, { force: true });
  wine(['regedit', '/E', winPath(file), key], 60000);
  const text = existsSync(file) ? readFileSync(file).toString('utf16le') : '';
  const line = text.split(/\r?\n/).find((l) => l.startsWith(`"${name}"="`));
  return line?.slice(name.length + 4, -1).replaceAll('\\\\', '\\');
}

async function offer(version, file) {
  const r = await fetch(`${serviceUrl}/_control/state`, {
    method: 'POST',
    body: JSON.stringify({ update: { version, platform: 'windows', url: `${serviceUrl}/files/${file}` } }),
  });
  assert.equal(r.status, 200);
}

// A bridge to whichever program answers at the address; it resolves once the socket is open.
async function reachBridge(timeoutMs) {
  return until('the program\'s bridge', async () => {
    const b = connectBridge(bridgeUrl);
    try {
      await b.opened;
      return b;
    } catch {
      return null;
    }
  }, timeoutMs);
}

// The promise's value, or undefined after `ms` (the timer does not keep the run alive).
function within(promise, ms) {
  let timer;
  const limit = new Promise((r) => { timer = setTimeout(r, ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

before(async () => {
  started = Date.now();
  work = mkdtempSync(join(tmpdir(), 'tolvex-update-wine-'));
  // The publisher the updater accepts is the signing certificate's common name.
  const subject = spawnSync('openssl', ['x509', '-in', SIGNING_CERT, '-noout', '-subject', '-nameopt', 'RFC2253'], { encoding: 'utf8' }).stdout;
  const publisher = subject.match(/CN=([^,\n]+)/)[1];
  const token = randomBytes(32).toString('hex');
  const port = await freePort();
  bridgeUrl = new URL(`http://127.0.0.1:${port}/?token=${token}`);

  // The service offers the installers of a folder of its own: the next version as built, and a
  // copy with one byte of its code changed after signing.
  const files = join(work, 'files');
  mkdirSync(files);
  copyFileSync(NEXT_INSTALLER, join(files, 'TolvexSetup-next.exe'));
  const broken = readFileSync(NEXT_INSTALLER);
  broken[1100] ^= 0xff;
  writeFileSync(join(files, 'TolvexSetup-broken.exe'), broken);
  writeFileSync(join(work, 'state.json'), JSON.stringify({ users: {} }));
  const portFile = join(work, 'port');
  service = spawn(DEVSERVICE, ['--state', join(work, 'state.json'), '--files', files, '--port-file', portFile], { stdio: 'ignore' });
  serviceUrl = `http://127.0.0.1:${await until('the service', () => readOr(portFile).trim(), 10000)}`;
  writeFileSync(join(work, 'settings.json'), JSON.stringify({ apiHostPrimary: serviceUrl, updatePublisher: publisher }));

  // Everything the program starts inherits these, the launcher and the program it starts again
  // included: dev mode (set by --dev), the settings, and the switches and token of serve mode.
  // The companions' stand-in tasklist (wine's own prints nothing) lets the watchdog see the program.
  prefix = freshWinePrefix({
    env: {
      // Wine reads our command lines in this locale: Cyrillic arguments arrive intact only in UTF-8.
      LC_ALL: 'C.UTF-8',
      TOLVEX_SETTINGS: winPath(join(work, 'settings.json')),
      TOLVEX_DEV_SWITCHES: `--serve-port=${port} --no-window`, TOLVEX_SERVE_TOKEN: token,
    },
  });
  wineEnv = prefix.env;
  // The data and temporary folders of a user named "Иван Петров", as a Russian profile gives:
  // Cyrillic letters and a blank in every path the update takes, the program's own and the
  // installer's, across the command lines of the launcher and the installer.
  mkdirSync(unixPath(tempDir), { recursive: true });
  for (const [key, name, value] of [['Environment', 'TEMP', tempDir], ['Environment', 'TMP', tempDir],
    ['Volatile Environment', 'APPDATA', roaming]])
    assert.equal(wine(['reg', 'add', `HKCU\\${key}`, '/v', name, '/t', 'REG_SZ', '/d', value, '/f']).status, 0);
  appData = join(unixPath(roaming), 'Tolvex');
  console.log(`wine prefix ready in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  // "/D=" must come last and unquoted: NSIS's own rule.
  assert.equal(wine([winPath(CURRENT_INSTALLER), '/S', `/D=${installDir}`]).status, 0);
  assert.ok(existsSync(installedExe), 'the current version is installed');
  host = start(WINE, [installedExe, '--dev', '--serve', '--no-window'], { cwd: join(installedExe, '..'), env: wineEnv });
  await host.waitForLine('Serve mode: ', 180000);
  bridge = connectBridge(bridgeUrl);
  await bridge.opened;
  console.log(`installed and answering after ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

after(() => {
  bridge?.close();
  host?.stop();
  service?.kill();
  // The program the launcher started belongs to the wine server, not to us.
  prefix?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
  console.log(`the Windows update suite took ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

test('the installed version answers, and an offer of the same version is no update', async () => {
  assert.equal(await bridge.call('GetAppVersion'), CURRENT_VERSION);
  await offer(CURRENT_VERSION, 'TolvexSetup-next.exe');
  assert.equal(await bridge.call('CheckForUpdates'), null);
  assert.equal(regValue(uninstallKey, 'InstallLocation'), installDir);
});

test('an installer whose signature no longer matches is refused, and nothing is started', async () => {
  const before = readFileSync(installedExe);
  await offer(NEXT_VERSION, 'TolvexSetup-broken.exe');
  const info = await bridge.call('CheckForUpdates');
  assert.equal(info.version, NEXT_VERSION);
  const r = await bridge.call('DownloadAndInstallUpdate', info.url);
  assert.deepEqual(r, {
    flag: false,
    data: 'Ошибка проверки подписи установщика: code signature not verified: the file was changed after it was signed',
  });
  assert.match(readOr(join(appData, 'logs/app_critical.log')),
    /CRITICAL: Ошибка проверки подписи установщика: code signature not verified: the file was changed after it was signed/);
  // No launcher ran, the program is the one installed, and the download is gone.
  assert.equal(existsSync(join(appData, 'logs/update_launcher.log')), false);
  assert.deepEqual(readFileSync(installedExe), before);
  assert.equal(await bridge.call('GetAppVersion'), CURRENT_VERSION);
  const folder = readOr(join(appData, 'logs/app_debug.log')).match(/Временная директория создана: (.*tolvex_update_\S+)/)?.[1];
  assert.ok(folder?.startsWith(`${tempDir}\\tolvex_update_`), `the download folder: ${folder}`);
  assert.equal(existsSync(unixPath(folder)), false, `${folder} is left behind`);
});

test('the signed update goes through the launcher and the program comes back as the next version', async () => {
  // The launcher is the one the start wrote below the data folder.
  await until('the launcher', () => existsSync(join(appData, 'launcher/launcher.exe')));
  await offer(NEXT_VERSION, 'TolvexSetup-next.exe');
  const t0 = Date.now();
  const info = await bridge.call('CheckForUpdates');
  assert.deepEqual(info, { version: NEXT_VERSION, platform: 'windows', url: `${serviceUrl}/files/TolvexSetup-next.exe` });
  const r = await bridge.call('DownloadAndInstallUpdate', info.url);
  assert.deepEqual(r, { flag: true, data: 'Обновление успешно запущено' });
  // As the interface does: leave 3000 ms after the hand-over (the launcher may have ended us first).
  await sleep(3000);
  await within(bridge.call('ExitApp').catch(() => undefined), 5000);
  bridge.close();
  assert.ok(await within(host.exited, 60000), 'the running program was ended');

  const next = await reachBridge(120000);
  console.log(`the next version answered ${((Date.now() - t0) / 1000).toFixed(1)} s after the update began`);
  try {
    assert.equal(await next.call('GetAppVersion'), NEXT_VERSION);
    assert.equal((await next.call('GetEnv')).basePath, installDir);
  } finally {
    next.close();
  }
  // Installed in place, over the current version, where the uninstall key pointed.
  assert.deepEqual(readFileSync(installedExe), readFileSync(NEXT_PROGRAM));
  assert.equal(existsSync(join(WINEPREFIX, 'drive_c/Program Files/Tolvex')), false);
  assert.equal(regValue(uninstallKey, 'DisplayVersion'), NEXT_VERSION);
  const log = readOr(join(appData, 'logs/update_launcher.log'));
  for (const line of [
    '=== Лаунчер обновления запущен ===',
    'Имя приложения: Tolvex.exe',
    'Завершение текущего процесса приложения...',
    'Проверка пути: C:\\Program Files\\Tolvex\\Tolvex.exe',
    `Найден! Запуск: ${installDir}\\Tolvex.exe`,
    `Приложение успешно запущено: ${installDir}\\Tolvex.exe`,
    '=== Обновление успешно завершено, приложение запущено ===',
  ]) assert.ok(log.includes(` ${line}\n`), `the launcher's log lacks "${line}":\n${log}`);
  assert.doesNotMatch(log, /Ошибка при запуске установщика/);
  // The program that came back is watched again: its start wrote and started the watchdog.
  await until('a watchdog for the next version', () =>
    (readOr(join(appData, 'logs/watchdog.log')).match(/Watchdog запущен для PID: \d+/g) ?? []).length >= 2, 30000);
});

test('a second start hands its arguments to the running program over the pipe and leaves', async () => {
  const running = await reachBridge(30000);
  try {
    const link = 'tolvex://import-remote-profile?url=http%3A%2F%2F127.0.0.1%2Fsub#Home';
    const second = start(WINE, [installedExe, link, 'second arg'], { cwd: join(installedExe, '..'), env: wineEnv });
    const ended = await within(second.exited, 60000);
    assert.deepEqual(ended, { code: 0, signal: null }, second.lines.join('\n'));
    const event = await until('the launchArgs event', () => running.events.find((e) => e.name === 'launchArgs'), 10000);
    assert.deepEqual(event.data, [[link, 'second arg']]);
    // The first one still answers: the hand-over did not end or replace it.
    assert.equal(await running.call('GetAppVersion'), NEXT_VERSION);
  } finally {
    running.close();
  }
});

test('a program started from a folder with Cyrillic letters knows where it lies', async () => {
  // The running one leaves first, or the new start would hand itself over to it.
  const running = await reachBridge(30000);
  await within(running.call('ExitApp').catch(() => undefined), 5000);
  running.close();
  const dir = join(WINEPREFIX, 'drive_c/Программы/Tolvex');
  mkdirSync(dir, { recursive: true });
  copyFileSync(installedExe, join(dir, 'Tolvex.exe'));
  await until('the earlier program to let go of the address', async () => {
    const b = connectBridge(bridgeUrl);
    try {
      await b.opened;
      b.close();
      return false;
    } catch {
      return true;
    }
  }, 30000);
  host = start(WINE, [join(dir, 'Tolvex.exe'), '--dev'], { cwd: dir, env: wineEnv });
  await host.waitForLine('Serve mode: ', 120000);
  const b = await reachBridge(30000);
  try {
    const env = await b.call('GetEnv');
    assert.equal(env.basePath, 'C:\\Программы\\Tolvex');
    assert.equal(env.appName, 'Tolvex.exe');
  } finally {
    b.close();
  }
});
