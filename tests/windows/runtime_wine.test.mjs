// The web runtime check at a normal start of Tolvex.exe under wine, which has no WebView2 Runtime:
// the start-up task finds none of the runtime's keys, downloads the bootstrapper from the source
// the settings name (a loopback server here), runs it only when the publisher the settings name
// signed it, and the window, still without a runtime, says so in a message box and the program
// ends. The bootstrappers are the signed test installers (they install nothing and note their
// arguments in TOLVEX_FAKE_INSTALLER_LOG).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { start, freshWinePrefix, startXvfb, winPath, sleep } from '../e2e/lib.mjs';

const { WINE, WINEPREFIX, TOLVEX_EXE, SIGNING_FIXTURES } = process.env;

let prefix;
let xvfb;
let server;
let programDir;
const requests = [];

before(async () => {
  // An X server, so the message box is really shown (without one wine answers it at once).
  xvfb = await startXvfb();
  prefix = freshWinePrefix({ env: { DISPLAY: xvfb.display } });
  programDir = join(WINEPREFIX, 'drive_c/Program Files/Tolvex');
  mkdirSync(programDir, { recursive: true });
  copyFileSync(TOLVEX_EXE, join(programDir, 'Tolvex.exe'));
  const files = { '/unsigned': 'unsigned.exe', '/someone-else': 'other-publisher.exe', '/signed': 'signed.exe' };
  server = createServer((req, res) => {
    requests.push(req.url);
    res.end(readFileSync(join(SIGNING_FIXTURES, files[req.url] ?? 'missing')));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
});

after(() => {
  server?.close();
  prefix?.remove();
  xvfb?.stop();
});

// One normal start (no --no-window) with the bootstrapper at `path`; the message box is
// answered as a user closes it.
async function startWithBootstrapper(path) {
  const work = join(WINEPREFIX, 'drive_c/runtime-test');
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const settings = join(work, 'settings.json');
  writeFileSync(settings, JSON.stringify({
    webview2BootstrapperUrl: `http://127.0.0.1:${server.address().port}${path}`,
    webview2Publisher: 'Tolvex Test Publisher',
  }));
  const ranLog = join(work, 'installer-runs.txt');
  const debugLog = join(prefix.appData, 'logs/app_debug.log');
  rmSync(debugLog, { force: true });
  requests.length = 0;
  const host = start(WINE, [join(programDir, 'Tolvex.exe'), '--dev'], {
    cwd: programDir,
    // English, so the message box's text is known.
    env: { ...prefix.env, LANG: 'en_US.UTF-8', LC_ALL: '', TOLVEX_SETTINGS: winPath(settings), TOLVEX_FAKE_INSTALLER_LOG: winPath(ranLog) },
  });
  try {
    const line = await host.waitForLine('WebView2 Runtime is not installed', 90000);
    // The message box comes up next: close it as a user does (taskkill without /F closes a
    // program's windows), as soon as it is there.
    let closed = null;
    host.exited.then((r) => { closed = r; });
    for (let i = 0; i < 30 && !closed; i++) {
      spawnSync(WINE, ['taskkill', '/im', 'Tolvex.exe'], { env: { ...process.env, ...prefix.env }, stdio: 'ignore', timeout: 30000 });
      await Promise.race([host.exited, sleep(1000)]);
    }
    const { code } = await host.exited;
    return {
      line,
      code,
      requests: [...requests],
      ran: existsSync(ranLog) ? readFileSync(ranLog, 'utf8') : null,
      log: existsSync(debugLog) ? readFileSync(debugLog, 'utf8') : '',
    };
  } finally {
    host.stop();
  }
}

test('a bootstrapper that is unsigned or signed by another publisher is downloaded but never run', async () => {
  for (const [path, why] of [['/unsigned', /not run: .*(sign|Sign)/], ['/someone-else', /not run: .*Someone Else/]]) {
    const r = await startWithBootstrapper(path);
    assert.deepEqual(r.requests, [path], path);
    assert.equal(r.ran, null, `${path} ran`);
    assert.match(r.log, /Warning: Failed to setup WebView2: the downloaded WebView2 installer was not run: /, path);
    assert.match(r.log, why, path);
    assert.equal(r.code, 1, path);
  }
});

test('the publisher\'s bootstrapper runs with "/silent /install"; without a runtime after it the program says so and ends', async () => {
  const r = await startWithBootstrapper('/signed');
  assert.deepEqual(r.requests, ['/signed']);
  assert.equal(r.ran?.trim(), '/silent /install');
  assert.doesNotMatch(r.log, /Failed to setup WebView2/);
  assert.match(r.line, /Tolvex cannot open its window: the Microsoft Edge WebView2 Runtime is not installed/);
  assert.match(r.log, /CRITICAL ERROR: Tolvex cannot open its window/);
  assert.equal(r.code, 1);
});
