// The interface's weight: the start-up script's size and the total of all its scripts, the scripts
// a default start fetches, and the page's JavaScript heap once the main screen is up. The heap is
// Chromium's, for the same page opened from serve mode (an approximation of the window's WebKit
// heap): 2 s after the main screen's first frame, after a garbage collection, median of RUNS
// starts, each in a fresh browser.
//   TOLVEX_BINARY=build/bin/Tolvex node bench/interface_bench.mjs
// INTERFACE_DIST=<folder> measures another build of the interface (for example one of an earlier
// commit) with the same host: the folder is put in the host's rolling-release folder, which takes
// precedence over the built-in files.
import { cpSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumArgs, sandbox, sleep, startHost } from '../tests/e2e/lib.mjs';

const RUNS = Number(process.env.RUNS ?? 5);
const START_SCRIPT = 'index.js';
const dist = process.env.INTERFACE_DIST ?? join(dirname(fileURLToPath(import.meta.url)), '../frontend/dist');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const grouped = (n) => n.toLocaleString('en-US');
const mib = (bytes) => (bytes / 1048576).toFixed(2);

const scripts = readdirSync(dist).filter((f) => f.endsWith('.js'));
const size = (f) => statSync(join(dist, f)).size;
const total = scripts.reduce((sum, f) => sum + size(f), 0);
console.log(`interface scripts: the start-up script ${START_SCRIPT} ${grouped(size(START_SCRIPT))} bytes, ` +
  `all ${scripts.length} scripts ${grouped(total)} bytes`);

const box = sandbox();
if (process.env.INTERFACE_DIST) {
  const appData = join(box.dir, 'home', '.config', 'Tolvex');
  mkdirSync(join(appData, 'build', 'bin', 'data'), { recursive: true });
  writeFileSync(join(appData, 'build', 'bin', 'data', 'user.yaml'), 'rollingRelease: true\n');
  cpSync(dist, join(appData, 'data', 'rolling-release'), { recursive: true });
}
const host = await startHost(box, { args: ['--no-window'] });
const heaps = [];
let fetched = [];
try {
  for (let i = 0; i < RUNS; i++) {
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
    try {
      const page = await browser.newPage({ viewport: { width: 360, height: 640 } });
      const loaded = [];
      page.on('response', (r) => {
        const name = new URL(r.url()).pathname.slice(1);
        if (name.endsWith('.js')) loaded.push(name);
      });
      await page.goto(host.url.href);
      await page.getByTestId('home').waitFor({ timeout: 30000 });
      await sleep(2000);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('HeapProfiler.collectGarbage');
      heaps.push((await cdp.send('Runtime.getHeapUsage')).usedSize);
      fetched = loaded;
    } finally {
      await browser.close();
    }
  }
} finally {
  host.stop();
  await host.exited;
  box.cleanup();
}
console.log(`scripts a default start fetched: ${fetched.map((f) => `${f} (${grouped(size(f))} bytes)`).join(', ')}`);
console.log(`page's JavaScript heap 2 s after the main screen, Chromium from serve mode, after a garbage collection, ` +
  `median of ${RUNS}: ${mib(median(heaps))} MiB (${mib(Math.min(...heaps))}-${mib(Math.max(...heaps))})`);
