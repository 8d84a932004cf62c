// The core's life cycle as the interface sees it, with the development core:
// time from startKernel to "sing-box started" reaching the page and from
// stopKernel to the process gone (median of 20), then many start/stop cycles
// in a row with the host's open descriptors and memory before and after.
//   TOLVEX_BINARY=build/bin/Tolvex DEVCORE=build/devcore/sing-box node bench/kernel_bench.mjs
// CYCLES sets the number of cycles (default 1000).
import { chmodSync, copyFileSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumArgs, loadKeyProfile, sandbox, startHost } from '../tests/e2e/lib.mjs';

const devcore = process.env.DEVCORE;
if (!devcore) throw new Error('DEVCORE must name the built development core');
const CYCLES = Number(process.env.CYCLES ?? 1000);
const KEY =
  'vless://bf000d23-0752-40b4-affe-68f7707a9661@203.0.113.7:443?security=reality&sni=www.example.com' +
  '&fp=chrome&pbk=XDBjEAk-BHBlmizpKH6QobmqgHcrgcVr8kZNGATGNXM&type=tcp&flow=xtls-rprx-vision#bench';

const box = sandbox();
const xdg = join(box.dir, 'xdg');
mkdirSync(xdg);
const coreDir = join(box.dir, 'home', '.config', 'Tolvex', 'data', 'sing-box');
mkdirSync(coreDir, { recursive: true });
copyFileSync(devcore, join(coreDir, 'sing-box'));
chmodSync(join(coreDir, 'sing-box'), 0o755);

const host = await startHost(box, { args: ['--no-window'], env: { GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: xdg } });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
const alive = (pid) => {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
};
const hostFigures = () => ({
  fds: readdirSync(`/proc/${host.child.pid}/fd`).length,
  rssKiB: Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${host.child.pid}/status`, 'utf8'))[1]),
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const seen = new Set();

try {
  const page = await browser.newPage();
  await page.goto(host.url.href);
  await loadKeyProfile(page, KEY);
  await page.evaluate(async () => {
    const P = window.Plugins;
    // Resolves with the milliseconds from the call to the running flag, as the page sees them.
    window.benchStart = () =>
      new Promise((resolve, reject) => {
        const settings = P.useAppSettingsStore();
        const t0 = performance.now();
        const stop = settings.$subscribe(
          () => {
            if (settings.app.kernel.running) {
              stop();
              resolve({ ms: performance.now() - t0, pid: settings.app.kernel.pid });
            }
          },
          { flush: 'sync' },
        );
        P.useKernelApiStore().startKernel().catch(reject);
      });
  });

  const cycle = async () => {
    const { ms: startMs, pid } = await page.evaluate(() => window.benchStart());
    seen.add(pid);
    const t0 = performance.now();
    await page.evaluate(() => window.Plugins.useKernelApiStore().stopKernel());
    while (alive(pid)) await new Promise((r) => setTimeout(r, 1));
    return { startMs, stopMs: performance.now() - t0 };
  };

  await cycle(); // warm-up
  const starts = [];
  const stops = [];
  for (let i = 0; i < 20; i++) {
    const { startMs, stopMs } = await cycle();
    starts.push(startMs);
    stops.push(stopMs);
  }
  console.log(`startKernel to "sing-box started" in the page: median ${median(starts).toFixed(1)} ms (min ${Math.min(...starts).toFixed(1)}, max ${Math.max(...starts).toFixed(1)})`);
  console.log(`stopKernel to the process gone: median ${median(stops).toFixed(1)} ms (min ${Math.min(...stops).toFixed(1)}, max ${Math.max(...stops).toFixed(1)})`);

  const before = hostFigures();
  const t0 = performance.now();
  for (let i = 0; i < CYCLES; i++) await cycle();
  const after = hostFigures();
  const left = [...seen].filter(alive).length;
  console.log(
    `${CYCLES} start/stop cycles in ${((performance.now() - t0) / 1000).toFixed(1)} s: host descriptors ${before.fds} -> ${after.fds}, ` +
      `RSS ${(before.rssKiB / 1024).toFixed(1)} -> ${(after.rssKiB / 1024).toFixed(1)} MiB, core processes left ${left}`,
  );
} finally {
  await browser.close();
  host.stop();
  for (const pid of seen) if (alive(pid)) process.kill(pid, 'SIGKILL');
  box.cleanup();
}
