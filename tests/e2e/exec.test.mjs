// Files and background processes through the real bridge: serve mode, over the socket and from
// the interface's own page in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { sandbox, startHost, connectBridge, chromiumArgs } from './lib.mjs';

let box, host, browser;

before(async () => {
  box = sandbox();
  host = await startHost(box, { args: ['--no-window'] });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
});

after(async () => {
  await browser?.close();
  host?.stop();
  box?.cleanup();
});

test('Writefile then Readfile in both modes, below the application-data folder', async () => {
  const bridge = connectBridge(host.url);
  await bridge.opened;
  const ok = { flag: true, data: 'Success' };
  assert.deepEqual(await bridge.call('Writefile', 'data/one/two/settings.yaml', 'name: Tolvex ✓\n', { Mode: 'Text' }), ok);
  assert.equal(readFileSync(join(box.dir, 'home/.config/Tolvex/data/one/two/settings.yaml'), 'utf8'), 'name: Tolvex ✓\n');
  assert.deepEqual(await bridge.call('Readfile', 'data/one/two/settings.yaml', { Mode: 'Text' }), { flag: true, data: 'name: Tolvex ✓\n' });

  const bytes = Buffer.from([0, 255, 16, 10, 13, 128]);
  assert.deepEqual(await bridge.call('Writefile', 'data/blob.bin', bytes.toString('base64'), { Mode: 'Binary' }), ok);
  assert.deepEqual(readFileSync(join(box.dir, 'home/.config/Tolvex/data/blob.bin')), bytes);
  assert.deepEqual(await bridge.call('Readfile', 'data/blob.bin', { Mode: 'Binary' }), { flag: true, data: bytes.toString('base64') });

  // Bad Base64 is refused and the file stays as it was.
  const bad = await bridge.call('Writefile', 'data/blob.bin', 'not base64!', { Mode: 'Binary' });
  assert.deepEqual(bad, { flag: false, data: 'illegal base64 data at input byte 3' });
  assert.deepEqual(readFileSync(join(box.dir, 'home/.config/Tolvex/data/blob.bin')), bytes);
  assert.deepEqual(await bridge.call('FileExists', 'data/nothing'), { flag: true, data: 'false' });
  bridge.close();
});

test('ExecBackground streams every line to the page, then the end event', async () => {
  const page = await browser.newPage();
  await page.goto(host.url.href);
  await page.waitForFunction(() => !!window.tolvexBridge);
  const result = await page.evaluate(async () => {
    const b = window.tolvexBridge;
    const lines = [];
    let linesAfterEnd = 0;
    let ended = false;
    const done = new Promise((resolve) => {
      b.EventsOn('ev_out', (line) => (ended ? linesAfterEnd++ : lines.push(line)));
      b.EventsOn('ev_end', (...args) => {
        ended = true;
        resolve(args.length);
      });
    });
    const script = 'printf "a\\r\\nb\\n\\n"; echo to-stderr >&2; i=0; while [ $i -lt 500 ]; do echo "n $i"; i=$((i+1)); done; printf last';
    const started = await b.call('ExecBackground', '/bin/sh', ['-c', script], 'ev_out', 'ev_end', { convert: false, env: {} });
    const endArgs = await done;
    await new Promise((r) => setTimeout(r, 100));
    return { started, lines, endArgs, linesAfterEnd };
  });
  assert.equal(result.started.flag, true);
  assert.match(result.started.data, /^[1-9][0-9]*$/);
  assert.equal(result.endArgs, 0);
  assert.equal(result.linesAfterEnd, 0);
  // Standard error's line may arrive anywhere; standard output keeps its order.
  assert.ok(result.lines.includes('to-stderr'));
  const stdout = result.lines.filter((l) => l !== 'to-stderr');
  const numbered = Array.from({ length: 500 }, (_, i) => `n ${i}`);
  assert.deepEqual(stdout, ['a', 'b', '', ...numbered, 'last']);
  await page.close();
});

test('ExecBackground of a missing program fails and starts nothing', async () => {
  const bridge = connectBridge(host.url);
  await bridge.opened;
  const r = await bridge.call('ExecBackground', 'data/sing-box/sing-box', ['run'], 'o', 'e', { convert: false, env: {} });
  assert.deepEqual(r, { flag: false, data: 'Error: Executable file not found: data/sing-box/sing-box' });
  assert.deepEqual(await bridge.call('Exec', 'sh', ['-c', 'echo out; echo err >&2'], { convert: false, env: {} }), { flag: true, data: 'out\nerr\n' });
  bridge.close();
});
