// The main job in the real window under Xvfb, clicked as a user clicks it: the clicks and the
// clipboard reach the WebKit window through the X server (xdotool, xclip), so every step crosses the WebKit bridge.
// What each step did is checked where it lands (the files, the core process, the system proxy);
// a screenshot of every state is kept in $E2E_ARTIFACTS/window/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startXvfb, startHost, findTolvexWindow, installDevCore, startDevService, sleep, corePid, DEMO_USER, DEMO_KEY } from './lib.mjs';

// Points in the 360x640 window; its layout is fixed, so these only move when the screens change.
const AT = {
  quickStart: [180, 544],
  quickStartFill: [110, 544], // beside the button's text
  keyPaste: [291, 310],
  keySave: [180, 388],
  keySaveFill: [70, 388],
  keyContinue: [180, 390],
  keyContinueFill: [135, 390], // inside the connect button's disc once the popup has gone
  connect: [180, 338], // nothing above the button
  idleButton: [140, 338], // inside the button's dark disc
  connectedButton: [140, 305], // the address card pushes the button up; the disc is green
  menuClose: [308, 30],
  sideMenuEdge: [4, 450], // the menu slides in from the left: this is the last of it to go
  sideMenuRight: [330, 450], // and this the last of it to arrive
  burger: [38, 84],
  language: [280, 227],
  russian: [97, 269],
};

let box, xvfb, host, service, windowId, clipboard;
const artifacts = join(process.env.E2E_ARTIFACTS ?? join(process.cwd(), 'test-artifacts'), 'window');
const dataFile = (name) => join(box.dir, 'home', '.config', 'Tolvex', 'data', name);
const readData = (name) => (existsSync(dataFile(name)) ? readFileSync(dataFile(name), 'utf8') : '');

const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const click = ([px, py]) => x('mousemove', '--window', windowId, String(px), String(py), 'click', '1');
function shot(name) {
  mkdirSync(artifacts, { recursive: true });
  execFileSync('import', ['-display', xvfb.display, '-window', windowId, join(artifacts, `${name}.png`)]);
}

async function until(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (check()) return;
    await sleep(150);
  }
  try {
    shot(`failed-${what.replace(/[^a-z0-9]+/gi, '-')}`);
  } catch {
    // no window to show
  }
  assert.fail(`${what} within ${timeoutMs} ms; the host said:\n${host.lines.slice(-30).join('\n')}`);
}

// The colour of one pixel of the window, as [r, g, b].
function pixel([px, py]) {
  const out = execFileSync('import', ['-display', xvfb.display, '-window', windowId, '-crop', `1x1+${px}+${py}`, '-depth', '8', 'txt:-']).toString();
  return out.match(/\((\d+),(\d+),(\d+)/).slice(1, 4).map(Number);
}
// The accent green of the buttons and the side menu, and the dark of the screens behind them.
const accent = ([r, g, b]) => g > 150 && r > 110 && b < 140;
const dark = ([r, g, b]) => r < 90 && g < 90 && b < 110;
const shows = (point, colour, what) => until(() => colour(pixel(point)), what);

// A host line that appears after the mark (an index into host.lines).
const saidSince = (mark, text) => host.lines.slice(mark).some((l) => l.includes(text));

// Asynchronous on purpose: the service answering runs in a child, but keep the event loop free anyway.
const curlThroughCore = () =>
  new Promise((resolve, reject) =>
    execFile('curl', ['-sS', '--max-time', '10', '-o', '/dev/null', '-x', 'http://127.0.0.1:20122',
      `${service.url}/v2/user/${DEMO_USER}/config`], (e) => (e ? reject(e) : resolve())));

before(async () => {
  box = sandbox();
  installDevCore(box);
  service = await startDevService(box.dir);
  xvfb = await startXvfb();
  host = await startHost(box, { env: { DISPLAY: xvfb.display, TOLVEX_SETTINGS: service.settingsFile } });
  // The top-level window is the one with the interface's size.
  await until(() => (windowId = findTolvexWindow(xvfb.display)) !== undefined, 'the window appears', 30000).catch(() => {});
});

after(() => {
  clipboard?.kill();
  host?.stop();
  // A core the killed host left behind would hold the proxy's port for the next suite.
  const core = box && corePid(box);
  if (core) process.kill(Number(core), 'SIGKILL');
  service?.child.kill('SIGTERM');
  xvfb?.stop();
  box?.cleanup();
});

test('no key, the key pasted into the popup, the main screen with the key', async () => {
  assert.ok(windowId, 'no 360x640 Tolvex window');
  await host.waitForLine('INF | interface ready: Tolvex');
  // This machine has no locales: the web view reports English, saved after the store's quiet delay.
  await until(() => /^lang: en$/m.test(readData('user.yaml')), 'the detected language is saved');
  await shows(AT.quickStartFill, accent, 'the quick-start button');
  shot('1-no-key');

  click(AT.quickStart);
  await shows(AT.keySaveFill, accent, 'the key popup');
  await sleep(500); // the popup's opening animation
  // The key goes in as users put it in, through the clipboard and the popup's Paste button, which
  // reads the clipboard through the host (typing it with xdotool loses characters under load).
  clipboard = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-display', xvfb.display], { stdio: ['pipe', 'ignore', 'ignore'] });
  clipboard.stdin.end(DEMO_KEY);
  await sleep(300);
  click(AT.keyPaste);
  await sleep(500);
  click(AT.keySave);
  await until(() => readData('profiles.yaml').includes(DEMO_USER), 'the key is saved as a profile');
  await shows(AT.keyContinueFill, accent, 'the success popup');
  await shows(AT.keySaveFill, dark, 'the key popup gone');
  await sleep(300); // the end of the cross-fade
  shot('2-key-saved');
  click(AT.keyContinue);
  await shows(AT.keyContinueFill, dark, 'the main screen');
  shot('3-key');
});

test('connect starts the core and sets the system proxy; traffic flows; disconnect undoes both', async () => {
  let mark = host.lines.length;
  click(AT.connect);
  await until(() => corePid(box) !== undefined, 'the core runs');
  shot('4-starting');
  await until(() => saidSince(mark, 'gsettings [set org.gnome.system.proxy mode manual]'), 'the system proxy is set');
  // The spinner holds for four seconds before the screen says connected.
  await shows(AT.connectedButton, accent, 'the connected button');
  await curlThroughCore();
  await sleep(1500); // the traffic feed's next figures
  assert.ok(corePid(box), 'the core still runs');
  shot('5-connected');

  mark = host.lines.length;
  click(AT.connectedButton);
  await until(() => corePid(box) === undefined, 'the core has ended');
  await until(() => saidSince(mark, 'gsettings [set org.gnome.system.proxy mode none]'), 'the system proxy is cleared');
  await shows(AT.idleButton, dark, 'the idle button');
  shot('5b-disconnected');
});

// The screens above are in English (this machine has no locales); the switch goes to Russian.
test('Russian from the side menu is saved and every text changes', async () => {
  click(AT.burger);
  await shows(AT.sideMenuRight, accent, 'the side menu in place');
  shot('6-side-menu-open');
  click(AT.language);
  await sleep(800); // the dropdown's opening animation
  click(AT.russian);
  await until(() => /^lang: ru$/m.test(readData('user.yaml')), 'Russian is saved');
  await sleep(300);
  shot('7-russian-side-menu'); // Russian texts wrap, so the rows below the first move down
  click(AT.menuClose);
  await shows(AT.sideMenuEdge, dark, 'the side menu closed');
  await sleep(300);
  shot('7-russian');
});
