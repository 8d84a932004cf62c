// Bridge benchmark for serve mode: the same measurement as the desktop one, run in Chromium
// against `Tolvex --dev --serve --no-window`.
//   TOLVEX_BINARY=build/bin/Tolvex node bench/bridge_serve_bench.mjs
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { sandbox, startHost, chromiumArgs } from '../tests/e2e/lib.mjs';

const body = readFileSync(fileURLToPath(new URL('./bridge_round_trip.js', import.meta.url)), 'utf8');
const box = sandbox();
const host = await startHost(box, { args: ['--no-window'] });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
try {
  const page = await browser.newPage();
  await page.goto(host.url.href);
  await page.waitForFunction(() => !!window.tolvexBridge);
  const r = await page.evaluate(`(async () => { ${body} })()`);
  console.log(
    `serve mode (Chromium + WebSocket): median round trip ${r.medianMs.toFixed(3)} ms ` +
      `(mean ${r.meanMs.toFixed(3)} ms, p99 batch ${r.p99Ms.toFixed(3)} ms), ${r.callsPerSecond} calls/s with ${r.inFlight} in flight`,
  );
} finally {
  await browser.close();
  host.stop();
  box.cleanup();
}
