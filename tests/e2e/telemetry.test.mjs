// Error reporting and analytics load only what a build's settings start. Without a DSN and an
// analytics configuration (the checked-in settings) a page never fetches their clients; with them
// (handed over as the host's dev-mode settings override) it fetches both clients and the error
// reports reach a loopback collector: from a browser page in serve mode, and from the real window
// (WebKitGTK under Xvfb), whose scripts come from the built-in files over app://.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumArgs, hostEnv, sandbox, start, startHost, startXvfb, waitUntil } from './lib.mjs';

const SENTRY_KEY = '0123456789abcdef0123456789abcdef';
// Well-formed but made up: nothing leaves the machine (the browser resolves no outside name).
const FIREBASE = {
  apiKey: 'AIzaSyA-0000000000000000000000000000000',
  authDomain: 'tolvex-e2e.firebaseapp.com',
  projectId: 'tolvex-e2e',
  storageBucket: 'tolvex-e2e.firebasestorage.app',
  messagingSenderId: '123456789012',
  appId: '1:123456789012:web:0123456789abcdef012345',
  measurementId: 'G-ABCDEFGHIJ',
};
const isClient = (name) => /sentryClient|firebaseClient/.test(name);

let collector, browser;
const envelopes = [];

before(async () => {
  // A stand-in of the error collector: it keeps every envelope and answers as the real one does.
  collector = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      envelopes.push({ path: req.url, body });
      res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => collector.listen(0, '127.0.0.1', resolve));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
});

after(async () => {
  await browser?.close();
  collector?.close();
});

function settingsWithTelemetry(box) {
  const file = join(box.dir, 'settings.json');
  const dsn = `http://${SENTRY_KEY}@127.0.0.1:${collector.address().port}/7`;
  writeFileSync(file, JSON.stringify({ sentryDsn: dsn, firebase: FIREBASE }));
  return file;
}

// Opens the interface of a serve-mode host; returns the scripts it fetched and its console lines.
async function openInterface(host) {
  const page = await browser.newPage({ viewport: { width: 360, height: 640 } });
  const scripts = [];
  const consoleLines = [];
  page.on('response', (r) => {
    const name = new URL(r.url()).pathname.slice(1);
    if (name.endsWith('.js')) scripts.push(name);
  });
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.goto(host.url.href);
  await page.getByTestId('home').waitFor();
  return { page, scripts, consoleLines };
}

const envelopeWith = (text) => envelopes.find((e) => e.body.includes(text));

test('without their settings the page fetches neither the error-reporting nor the analytics client', async () => {
  const box = sandbox();
  const host = await startHost(box, { args: ['--no-window'] });
  try {
    const { page, scripts, consoleLines } = await openInterface(host);
    // The main screen starts analytics once more when first shown; give it time to fetch anything.
    await waitUntil('both telemetry clients declined', () =>
      consoleLines.includes('Sentry disabled: no DSN in this build') &&
      consoleLines.includes('Firebase disabled: no analytics configuration in this build'));
    await page.getByTestId('quick-start').click();
    await page.getByTestId('key-popup').waitFor();
    assert.ok(scripts.includes('index.js'), scripts.join(', '));
    assert.deepEqual(scripts.filter(isClient), []);
    // The key popup's code came when it first opened.
    assert.ok(scripts.some((s) => /UpdateKeyPopup/.test(s)), scripts.join(', '));
    await page.close();
  } finally {
    host.stop();
    await host.exited;
    box.cleanup();
  }
});

test('with a DSN and an analytics configuration both clients load, and an uncaught error reaches the collector', async () => {
  const box = sandbox();
  const host = await startHost(box, { args: ['--no-window'], env: { TOLVEX_SETTINGS: settingsWithTelemetry(box) } });
  try {
    const { page, scripts, consoleLines } = await openInterface(host);
    await waitUntil('both telemetry clients started', () =>
      consoleLines.includes('Sentry initialized for VPN Desktop App') && consoleLines.includes('Firebase initialized successfully'));
    assert.equal(scripts.filter(isClient).length, 2, scripts.join(', '));
    await page.evaluate(() => setTimeout(() => {
      throw new Error('e2e probe from the browser');
    }));
    await waitUntil('the report at the collector', () => envelopeWith('[operation/unhandled_error] e2e probe from the browser'));
    assert.match(envelopeWith('e2e probe from the browser').path, new RegExp(`^/api/7/envelope/\\?.*sentry_key=${SENTRY_KEY}`));
    await page.close();
  } finally {
    host.stop();
    await host.exited;
    box.cleanup();
  }
});

test('in the real window the client loads from the built-in files and a report reaches the collector', async () => {
  const box = sandbox();
  const xvfb = await startXvfb();
  const settings = settingsWithTelemetry(box);
  const host = await startHost(box, { env: { DISPLAY: xvfb.display, TOLVEX_SETTINGS: settings } });
  try {
    await host.waitForLine('INF | interface ready: Tolvex');
    // An import link without its "url" is reported as a configuration error.
    const second = start(box.program, ['tolvex://import-remote-profile#probe'], {
      cwd: box.dir,
      env: hostEnv(box, { DISPLAY: xvfb.display, TOLVEX_SETTINGS: settings }),
    });
    assert.equal((await second.exited).code, 0);
    await waitUntil('the window\'s report at the collector', () => envelopeWith('[config/import_url_missing]'), 20000);
    assert.match(envelopeWith('[config/import_url_missing]').body, /"profileId":\{"value":"probe"\}/);
  } finally {
    host.stop();
    await host.exited;
    xvfb.stop();
    box.cleanup();
  }
});
