// The interface's call layer against the real host in serve mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { chromium } from 'playwright-core';
import { sandbox, startHost, chromiumArgs } from './lib.mjs';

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

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 360, height: 640 } });
  await page.goto(host.url.href);
  await page.waitForFunction(() => window.Plugins !== undefined);
  return page;
}

test('the HTTP functions reach a loopback server through the host, with the user agent, parsed JSON and thrown failures', async () => {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, ua: req.headers['user-agent'], type: req.headers['content-type'], body });
      res.setHeader('Content-Type', 'application/json');
      res.setHeader('X-Twice', ['a', 'b']);
      res.end(JSON.stringify({ ok: true, path: req.url }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    const page = await openPage();
    const r = await page.evaluate(async (base) => {
      const P = window.Plugins;
      const get = await P.HttpGet(base + '/get?x=1');
      const post = await P.HttpPost(base + '/post', { 'Content-Type': 'application/json' }, { a: [1, 2] });
      const refused = await P.HttpGet('http://127.0.0.1:1/').then(() => 'resolved', (e) => e);
      return { get, post: post.body, refusedType: typeof refused, refused };
    }, base);
    assert.equal(r.get.status, 200);
    assert.deepEqual(r.get.body, { ok: true, path: '/get?x=1' });
    assert.ok(Array.isArray(r.get.headers['X-Twice']) && r.get.headers['X-Twice'].length === 2);
    assert.equal(typeof r.get.headers['Content-Type'], 'string');
    assert.deepEqual(r.post, { ok: true, path: '/post' });
    assert.deepEqual(seen.map((s) => [s.method, s.ua]), [['GET', 'Tolvex/v1.1'], ['POST', 'Tolvex/v1.1']]);
    assert.equal(seen[1].body, '{"a":[1,2]}');
    assert.equal(r.refusedType, 'string');
    assert.ok(r.refused.length > 0);
    await page.close();
  } finally {
    server.close();
  }
});
