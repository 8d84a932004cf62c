// Output lines of a background child to the page in serve mode (Chromium + WebSocket), with the
// host in dev mode as serve mode requires (so every line also goes to the debug log).
//   TOLVEX_BINARY=build/bin/Tolvex node bench/exec_lines_serve_bench.mjs [count]
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { sandbox, startHost, chromiumArgs } from '../tests/e2e/lib.mjs';

const count = Number(process.argv[2] ?? 1000000);
const body = readFileSync(fileURLToPath(new URL('./exec_lines.js', import.meta.url)), 'utf8');
const box = sandbox();
const host = await startHost(box, { args: ['--no-window'] });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
try {
  const page = await browser.newPage();
  await page.goto(host.url.href);
  await page.waitForFunction(() => !!window.tolvexBridge);
  const r = await page.evaluate(`(async () => { const COUNT = ${count}; ${body} })()`);
  if (r.error) throw new Error(r.error);
  console.log(
    `background output, serve mode (Chromium + WebSocket): ${r.received} of ${r.count} lines in ${r.seconds.toFixed(2)} s, ` +
      `${r.linesPerSecond} lines/s, ${r.lost} lost, ${r.outOfOrder} out of order; the child wrote them in ${r.childSeconds.toFixed(2)} s`,
  );
} finally {
  await browser.close();
  host.stop();
  box.cleanup();
}
