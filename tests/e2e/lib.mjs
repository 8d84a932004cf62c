// Shared pieces of the end-to-end tests: a private copy of the program in a temporary home,
// an X server, the browser, and a small bridge client for driving the host from outside.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import WebSocket from 'ws';

export const binary = process.env.TOLVEX_BINARY;
if (!binary) throw new Error('TOLVEX_BINARY must name the built Tolvex program');

// Blocks the test's thread for `ms`: for clean-up steps that must finish before the next one.
const sleepSync = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// A folder that plays the program folder, the working directory and $HOME at once.
export function sandbox() {
  const dir = mkdtempSync(join(tmpdir(), 'tolvex-e2e-'));
  copyFileSync(binary, join(dir, 'Tolvex'));
  mkdirSync(join(dir, 'home'));
  // Programs the host started (gsettings writing its dconf cache) may still write into the folder
  // for a moment after the host ends: try again a few times.
  const cleanup = () => {
    for (let attempt = 1; ; attempt++) {
      try {
        return rmSync(dir, { recursive: true, force: true });
      } catch (e) {
        if (e.code !== 'ENOTEMPTY' || attempt === 20) throw e;
        sleepSync(50);
      }
    }
  };
  return { dir, program: join(dir, 'Tolvex'), cleanup };
}

// Starts a process and records its output line by line, so tests can wait for a line.
export function start(program, args, { cwd, env }) {
  const child = spawn(program, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  for (const stream of [child.stdout, child.stderr]) {
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      const parts = (rest + chunk).split('\n');
      rest = parts.pop();
      for (const line of parts) {
        lines.push(line);
        if (process.env.E2E_VERBOSE) console.log(`[${args.join(' ')}] ${line}`);
        for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
      }
    });
  }
  return {
    child,
    lines,
    exited,
    waitForLine(pattern, timeoutMs = 20000) {
      const test = (l) => (typeof pattern === 'string' ? l.includes(pattern) : pattern.test(l));
      const found = lines.find(test);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`no line matching ${pattern} within ${timeoutMs} ms; got:\n${lines.join('\n')}`));
        }, timeoutMs);
        const w = { test, resolve: (line) => { clearTimeout(timer); resolve(line); } };
        waiters.push(w);
      });
    },
    stop() { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); },
  };
}

// An X server of our own; -displayfd lets it pick a free display number.
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { display, stop: () => xvfb.kill('SIGTERM') };
}

// The visible top-level window of the interface's size (360x640) titled "Tolvex" on that X server, or
// undefined while there is none. `xdotool search` exits with status 1 when nothing matches, which on a
// busy machine is the case for a while after the host has printed its serve address.
export function findTolvexWindow(display) {
  const xdotool = (...args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  const found = xdotool('search', '--onlyvisible', '--name', '^Tolvex$');
  if (found.status !== 0) return undefined;
  // A window can go between the search and the geometry read: its read fails and it is passed over.
  return found.stdout.trim().split('\n').filter(Boolean)
    .find((id) => /WIDTH=360\nHEIGHT=640/.test(xdotool('getwindowgeometry', '--shell', id).stdout ?? ''));
}

export function hostEnv(box, extra = {}) {
  return {
    HOME: join(box.dir, 'home'),
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    TOLVEX_DEV_MODE: '',
    ...extra,
  };
}

// Starts the host in dev mode with serve mode on and returns the serve URL it prints.
export async function startHost(box, { args = [], env = {} } = {}) {
  const host = start(box.program, ['--dev', '--serve', ...args], { cwd: box.dir, env: hostEnv(box, env) });
  const line = await host.waitForLine('Serve mode: ');
  host.url = new URL(line.slice(line.indexOf('Serve mode: ') + 12).trim());
  host.token = host.url.searchParams.get('token');
  return host;
}

// A bridge client over the serve-mode socket, speaking the same protocol as the interface.
export function connectBridge(url, { token = url.searchParams.get('token'), headers = {} } = {}) {
  const wsUrl = `ws://${url.host}/bridge${token === null ? '' : `?token=${token}`}`;
  const ws = new WebSocket(wsUrl, { headers });
  let nextId = 1;
  const pending = new Map();
  const events = [];
  ws.on('message', (data) => {
    // A frame holds one message or a list; a run of events (output lines) is a list inside it.
    const flat = (x) => (Array.isArray(x) ? x.flatMap(flat) : [x]);
    for (const msg of flat(JSON.parse(data.toString()))) {
      if (msg.t === 'ret' && pending.has(msg.id)) {
        const { resolve, reject } = pending.get(msg.id);
        pending.delete(msg.id);
        msg.ok ? resolve(msg.v) : reject(new Error(msg.err));
      } else if (msg.t === 'ev') events.push(msg);
    }
  });
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (_req, res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => reject(Object.assign(new Error(`refused: ${res.statusCode} ${body.trim()}`), { status: res.statusCode, body })));
    });
    ws.once('error', reject);
  });
  return {
    opened,
    events,
    call(op, ...args) {
      const id = nextId++;
      ws.send(JSON.stringify({ t: 'call', id, op, args }));
      return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
    },
    // An event from the interface to the host, such as the answer to a local server's request.
    emit(name, data) {
      ws.send(JSON.stringify({ t: 'ev', name, data }));
    },
    close: () => ws.close(),
  };
}

export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The demo user the development service knows and the access key it hands out: the key's server
// is the development core's mixed inbound.
export const DEMO_USER = '5b0e1c2d-7a4f-4c1e-9d3b-2f6a8e0c4d17';
export const DEMO_PBK = 'AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA';
export const DEMO_KEY = `vless://${DEMO_USER}@127.0.0.1:20122?encryption=none&flow=xtls-rprx-vision&security=reality` +
  `&sni=demo.tolvex.example&fp=chrome&pbk=${DEMO_PBK}&type=tcp#tolvex-demo`;

// The development core (TOLVEX_DEVCORE) where the program looks for the core.
export function installDevCore(box) {
  const coreDir = join(box.dir, 'home', '.config', 'Tolvex', 'data', 'sing-box');
  mkdirSync(coreDir, { recursive: true });
  copyFileSync(process.env.TOLVEX_DEVCORE, join(coreDir, 'sing-box'));
  chmodSync(join(coreDir, 'sing-box'), 0o755);
}

// The development service (TOLVEX_DEVSERVICE) with the demo user, and a settings file pointing the
// host at it (hand it over as TOLVEX_SETTINGS).
export async function startDevService(dir, state = {}) {
  const stateFile = join(dir, 'state.json');
  writeFileSync(stateFile, JSON.stringify({
    users: { [DEMO_USER]: { fp: 'chrome', pbk: DEMO_PBK, sni: 'demo.tolvex.example', server_ip: '127.0.0.1', invite_code: 'DEMO' } },
    ...state,
  }));
  const portFile = join(dir, 'port');
  const child = spawn(process.env.TOLVEX_DEVSERVICE, ['--state', stateFile, '--port-file', portFile], { stdio: 'ignore' });
  for (let i = 0; i < 200 && !(existsSync(portFile) && readFileSync(portFile, 'utf8').trim()); i++) await sleep(50);
  const url = `http://127.0.0.1:${readFileSync(portFile, 'utf8').trim()}`;
  const settingsFile = join(dir, 'settings.json');
  writeFileSync(settingsFile, JSON.stringify({ apiHostPrimary: url, apiHostFallback: url }));
  return { child, url, settingsFile };
}

// The id of the core a sandbox's host started (the development core runs as "sing-box" from the
// sandbox), or undefined.
export function corePid(box) {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).find((p) => {
    try {
      return readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'sing-box' &&
        readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(box.dir);
    } catch {
      return false;
    }
  });
}

// Loads the stores the core's life cycle needs into a page and adds the key's profile once.
export async function loadKeyProfile(page, key) {
  await page.waitForFunction(() => window.Plugins?.useKernelApiStore !== undefined);
  await page.evaluate(async (k) => {
    const P = window.Plugins;
    await P.useAppSettingsStore().setupAppSettings();
    await P.useEnvStore().setupEnv();
    const profiles = P.useProfilesStore();
    await profiles.setupProfiles();
    if (!profiles.getProfileById('ID_Tolvex')) {
      const { parseVlessLink, createKeyProfile } = window.TolvexKeys;
      await profiles.addProfile(createKeyProfile(parseVlessLink(k)));
    }
  }, key);
}

// ---- Windows programs under wine ------------------------------------------------------------

// A Linux path as wine's Z: drive names it.
export const winPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

// A fresh 64-bit wine prefix of a suite's own (WINE, WINESERVER, WINEPREFIX), its server kept up
// between programs, with the companions' stand-in tasklist (TASKLIST_EXE; wine's own prints
// nothing) first on the programs' search path, so that the watchdog sees the program it watches.
// Wine's helper processes outlive the command that started them: none of them may hold a pipe of
// ours (or of ctest's), so their output goes nowhere.
export function freshWinePrefix({ wine = process.env.WINE, wineserver = process.env.WINESERVER,
  prefix = process.env.WINEPREFIX, tasklist = process.env.TASKLIST_EXE, env: extra = {} } = {}) {
  const binDir = `${prefix}-bin`;
  const env = {
    WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=', TOLVEX_DEV_MODE: '', WINEPATH: winPath(binDir),
    ...extra,
  };
  const server = (args) => spawnSync(wineserver, args, { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore' });
  // Linux ids of the live wine processes of this prefix (wine's loader or server, not the test's
  // own node and helpers, which carry the same WINEPREFIX) whose program file is named `name` (any
  // when it is left out); a zombie has no program or environment left and counts as gone.
  const processes = (name) => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return basename(readlinkSync(`/proc/${p}/exe`)).startsWith('wine') &&
        (!name || readFileSync(`/proc/${p}/comm`, 'utf8').trim() === name.slice(0, 15)) &&
        readFileSync(`/proc/${p}/environ`, 'utf8').split('\0').includes(`WINEPREFIX=${prefix}`);
    } catch {
      return false;
    }
  });
  // "wineserver -k" ends the processes the server knows. One that a program (the watchdog polling
  // tasklist) was starting at that moment is not known yet: it finds no server, starts one of its
  // own and lives on, holding the output pipes it inherited, so the test never ends. End those too.
  const endStragglers = () => {
    for (let round = 0; round < 50; round++) {
      const left = processes();
      if (left.length === 0) return;
      const names = left.map((p) => { try { return readFileSync(`/proc/${p}/comm`, 'utf8').trim(); } catch { return '?'; } });
      console.log(`ending ${left.length} process(es) of the wine prefix that outlived its server: ${names.join(', ')}`);
      for (const p of left) {
        try { process.kill(Number(p), 'SIGKILL'); } catch { /* gone already */ }
      }
      server(['-k']);
      sleepSync(200);
    }
    throw new Error(`processes of ${prefix} keep coming back: ${processes().join(' ')}`);
  };
  const run = (args, timeout = 300000) => spawnSync(wine, args, { env: { ...process.env, ...env }, timeout, stdio: 'ignore' });
  server(['-k']);
  server(['-w']);
  endStragglers();
  rmSync(prefix, { recursive: true, force: true });
  rmSync(binDir, { recursive: true, force: true });
  mkdirSync(binDir);
  if (tasklist) copyFileSync(tasklist, join(binDir, 'tasklist.exe'));
  // A server that outlives the gaps between programs; it ends a minute after its last client.
  server(['-p60']);
  if (run(['wineboot', '--init']).status !== 0) throw new Error('wineboot failed');
  run(['cmd', '/c', 'exit']);
  const users = join(prefix, 'drive_c/users');
  const user = readdirSync(users).find((u) => u !== 'Public');
  return {
    env,
    run,
    appData: join(users, user, 'AppData/Roaming/Tolvex'),
    programFiles: join(prefix, 'drive_c/Program Files'),
    // The output of a wine command (reg query, ...), standard error left out.
    output: (args) => spawnSync(wine, args, { env: { ...process.env, ...env }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 60000 }).stdout,
    // Linux ids of this prefix's processes running the named program file ("sing-box.exe").
    pids: (name) => processes(name),
    remove() {
      server(['-k']);
      server(['-w']);
      endStragglers();
      rmSync(prefix, { recursive: true, force: true });
      rmSync(binDir, { recursive: true, force: true });
    },
  };
}

// Polls `check` until it gives a true value, which it returns; throws naming `what` at the deadline.
export async function waitUntil(what, check, timeoutMs = 10000, everyMs = 150) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}
