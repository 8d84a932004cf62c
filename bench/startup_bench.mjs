// Start-up and connect figures.
// 1. Cold start in the real window (needs DISPLAY; Xvfb will do), median of RUNS: from starting the
//    program to the splash's first paint and to the main screen's first frame (after the 1000 ms
//    hold), read from the page's "start-up:" log line; beside it, when TOLVEX_WEBKIT_FLOOR names
//    bench/webkit_floor, how soon the stack alone begins loading a page.
// 2. Click on the connect button to "connected" in a browser page (serve mode) with the development
//    core and service, median of RUNS, the 4000 ms spinner hold taken off, timed inside the page.
//   TOLVEX_BINARY=build/bin/Tolvex TOLVEX_DEVCORE=build/devcore/sing-box \
//   TOLVEX_DEVSERVICE=build/devservice/devservice node bench/startup_bench.mjs
import { chromium } from 'playwright-core';
import { chromiumArgs, sandbox, start, startHost, installDevCore, startDevService, DEMO_KEY } from '../tests/e2e/lib.mjs';

const RUNS = Number(process.env.RUNS ?? 10);
const SPINNER_HOLD_MS = 4000;
const DOUBLE_PRESS_MS = 500;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

if (!process.env.DISPLAY) throw new Error('startup_bench needs a display (run it through make bench)');
const loading = [];
const splash = [];
const main = [];
const steps = { created: [], settings: [], stores: [] };
for (let i = 0; i < RUNS; i++) {
  const box = sandbox();
  const started = Date.now();
  const host = await startHost(box);
  try {
    const line = await host.waitForLine('start-up: page began loading at ', 60000);
    const [, origin, paint, shown, created, settings, stores] = line.match(
      /at (\d+), first paint after (\d+) ms, main screen after (\d+) ms \(interface created after (\d+) ms, settings loaded after (\d+) ms, stores after (\d+) ms\)/,
    ).map(Number);
    loading.push(origin - started);
    splash.push(origin + paint - started);
    main.push(origin + shown - started);
    steps.created.push(origin + created - started);
    steps.settings.push(origin + settings - started);
    steps.stores.push(origin + stores - started);
  } finally {
    host.stop();
    await host.exited;
    box.cleanup();
  }
}
console.log(`cold start in the window, median of ${RUNS}: the page began loading after ${median(loading)} ms, ` +
  `splash painted after ${median(splash)} ms ` +
  `(${Math.min(...splash)}-${Math.max(...splash)}), main screen after ${median(main)} ms (${Math.min(...main)}-${Math.max(...main)})`);
console.log(`  between them (medians): the interface created after ${median(steps.created)} ms, its settings loaded ` +
  `after ${median(steps.settings)} ms, the six stores after ${median(steps.stores)} ms, then the 1000 ms hold`);

// The same first moment for the stack alone: the smallest WebKitGTK window (TOLVEX_WEBKIT_FLOOR,
// bench/webkit_floor.cpp) from its start to its page beginning to load.
if (process.env.TOLVEX_WEBKIT_FLOOR) {
  const floor = [];
  for (let i = 0; i < RUNS; i++) {
    const started = Date.now();
    const program = start(process.env.TOLVEX_WEBKIT_FLOOR, ['--print-page-start'], { cwd: process.cwd(), env: {} });
    try {
      const line = await program.waitForLine('page began loading at ', 60000);
      floor.push(Number(line.match(/at (\d+)/)[1]) - started);
    } finally {
      program.stop();
      await program.exited;
    }
  }
  console.log(`  the stack alone, the smallest WebKitGTK window: its page began loading after ${median(floor)} ms ` +
    `(${Math.min(...floor)}-${Math.max(...floor)}), median of ${RUNS}`);
}

const box = sandbox();
installDevCore(box);
const service = await startDevService(box.dir);
const host = await startHost(box, { args: ['--no-window'], env: { TOLVEX_SETTINGS: service.settingsFile } });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
try {
  const page = await browser.newPage({ viewport: { width: 360, height: 640 } });
  await page.goto(host.url.href);
  await page.getByTestId('quick-start').click();
  await page.getByTestId('key-input').fill(DEMO_KEY);
  await page.getByTestId('key-save').click();
  await page.getByTestId('key-continue').click();
  const button = (state) => page.locator(`[data-testid="connect"][data-state="${state}"]`);
  // Timed inside the page, from the click event to the first frame after the button shows
  // "connected": waiting from outside would add the driver's polling interval (up to 500 ms).
  const armTimer = () => page.evaluate(() => {
    window.__connectTimer = new Promise((resolve) => {
      let clicked = 0;
      addEventListener('click', (e) => { clicked = e.timeStamp; }, { capture: true, once: true });
      const shown = () => document.querySelector('[data-testid="connect"][data-state="connected"]');
      const observer = new MutationObserver(() => {
        if (!clicked || !shown()) return;
        observer.disconnect();
        requestAnimationFrame(() => resolve(performance.now() - clicked));
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] });
    });
  });
  const connect = [];
  let lastClick = -Infinity;
  for (let i = 0; i < RUNS; i++) {
    await button('idle').waitFor();
    // Presses closer together than 500 ms are one press (a double-click): the next connect waits.
    await new Promise((r) => setTimeout(r, Math.max(0, lastClick + DOUBLE_PRESS_MS + 100 - Date.now())));
    await armTimer();
    await page.getByTestId('connect').click();
    const ms = await page.evaluate(() => window.__connectTimer);
    connect.push(Math.round(ms - SPINNER_HOLD_MS));
    await page.getByTestId('connect').click();
    lastClick = Date.now();
  }
  await button('idle').waitFor();
  console.log(`click on connect to "connected", development core and service, median of ${RUNS}: ` +
    `${median(connect)} ms besides the ${SPINNER_HOLD_MS} ms spinner hold (${Math.min(...connect)}-${Math.max(...connect)})`);
} finally {
  await browser.close();
  host.stop();
  service.child.kill('SIGTERM');
  box.cleanup();
}
