// Subscriptions, rule sets, plugins and scheduled tasks against the real host in serve mode and a real
// browser (lists fetched from a loopback server through the host's HTTP, tasks fired by the host's
// scheduler), and the import link end to end: a second launch of the program with a tolvex://
// link hands it to the desktop window under Xvfb, which adds the subscription.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { parse as parseYAML } from 'yaml';
import { sandbox, start, startXvfb, startHost, hostEnv, chromiumArgs, waitUntil, sleep } from './lib.mjs';

const run = promisify(execFile);
const artifacts = join(process.env.E2E_ARTIFACTS ?? join(process.cwd(), 'test-artifacts'), 'stores');
const dataDir = (box) => join(box.dir, 'home', '.config', 'Tolvex', 'data');
const installDesktop = fileURLToPath(new URL('../../scripts/install-desktop.sh', import.meta.url));

const until = (what, check, timeoutMs = 10000) => waitUntil(what, check, timeoutMs);

// The lists the service side would hand out. Everything runs in this process, so nothing here
// may block while the host fetches from it.
const OUTBOUNDS = [
  { tag: 'Amsterdam', type: 'vless', server: '198.51.100.1', server_port: 443 },
  { tag: 'X-Berlin', type: 'vmess', server: '198.51.100.2', server_port: 443 },
  { tag: 'direct', type: 'direct' },
  { tag: 'select', type: 'selector', outbounds: ['Amsterdam'] },
  { tag: 'Moscow ads', type: 'trojan', server: '198.51.100.3', server_port: 443 },
];
const RULES = { version: 2, rules: [{ domain: ['a.example', 'b.example'], domain_suffix: '.test' }, { ip_cidr: ['10.0.0.0/8'] }] };
// A plugin the user adds: it turns a Base64 list of links into the core's objects.
const PLUGIN = `
const onSubscribe = async (proxies, subscription) => {
  if (proxies[0]?.base64 === undefined) return proxies
  return atob(proxies[0].base64).trim().split('\\n').map((line) => {
    const [, type, server, port, tag] = /^(\\w+):\\/\\/[^@]*@([^:]+):(\\d+)#(.*)$/.exec(line)
    return { tag: decodeURIComponent(tag) + ' (' + subscription.name + ')', type, server, server_port: Number(port) }
  })
}
const onRun = async () => Plugin.level
`;
const BINARY = Buffer.from([0x53, 0x52, 0x53, 0x01, 0x00, 0xff, 0xfe, 0x80, 0x0a, 0xc3, 0x28]);

function listServer() {
  const seen = [];
  let userInfo = 'upload=1.5e3; download=-2;total=+1073741824; expire=4';
  const server = createServer((req, res) => {
    seen.push({ url: req.url, ua: req.headers['user-agent'] });
    if (req.url === '/sub.json') {
      res.setHeader('Content-Type', 'application/json');
      if (userInfo) res.setHeader('Subscription-Userinfo', userInfo);
      res.end(JSON.stringify({ outbounds: OUTBOUNDS }));
    } else if (req.url === '/sub.b64') {
      res.end(Buffer.from('vless://id@198.51.100.9:443#nine\n').toString('base64'));
    } else if (req.url === '/sub.yaml') {
      res.end('proxies:\n  - name: clash-style\n    type: ss\n');
    } else if (req.url === '/sub.html') {
      res.setHeader('Content-Type', 'text/html');
      res.end('<html><body>Maintenance</body></html>');
    } else if (req.url === '/plugin.js' || req.url === '/keep.js') {
      res.setHeader('Content-Type', 'text/javascript');
      res.end(PLUGIN);
    } else if (req.url === '/gone.js') {
      res.statusCode = 404;
      res.setHeader('Content-Type', 'text/html');
      res.end('<html><body><h1>404 Not Found</h1><script>alert(1)</script></body></html>');
    } else if (req.url === '/rules.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(RULES));
    } else if (req.url === '/rules.srs') {
      res.setHeader('Content-Type', 'application/octet-stream');
      res.end(BINARY);
    } else {
      res.statusCode = 404;
      res.end('not found');
    }
  });
  return {
    seen,
    setUserInfo: (v) => (userInfo = v),
    listen: () => new Promise((r) => server.listen(0, '127.0.0.1', () => r(`http://127.0.0.1:${server.address().port}`))),
    close: () => server.close(),
  };
}

describe('in a browser against the host in serve mode', () => {
  let box, host, browser, lists, base, bus;

  before(async () => {
    box = sandbox();
    // A session bus of our own without a notification service: notifications fail in a known way.
    bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const busAddress = await new Promise((resolve, reject) => {
      let text = '';
      bus.stdout.on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(text.trim());
      });
      bus.on('error', reject);
      bus.on('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
    });
    host = await startHost(box, { args: ['--no-window'], env: { DBUS_SESSION_BUS_ADDRESS: busAddress } });
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
    lists = listServer();
    base = await lists.listen();
  });

  after(async () => {
    await browser?.close();
    host?.stop();
    await host?.exited;
    bus?.kill('SIGTERM');
    lists?.close();
    box?.cleanup();
  });

  async function openPage() {
    const page = await browser.newPage({ viewport: { width: 360, height: 640 } });
    page.consoleLines = [];
    page.on('console', (m) => page.consoleLines.push(m.text()));
    await page.goto(host.url.href);
    // The start-up has loaded every store once the splash has gone.
    await page.waitForFunction(() => window.Plugins !== undefined && !document.querySelector('[data-testid="splash"]'));
    return page;
  }

  const readYAML = (file) => parseYAML(readFileSync(join(dataDir(box), file), 'utf8'));

  test('store files that are not YAML are kept as .bad and left as they are; the page still starts', async () => {
    const files = ['subscribes.yaml', 'rulesets.yaml', 'plugins.yaml', 'scheduledtasks.yaml'];
    mkdirSync(dataDir(box), { recursive: true });
    for (const f of files) writeFileSync(join(dataDir(box), f), `- id: [broken ${f}\n`);
    const page = await openPage();
    const sizes = await page.evaluate(() => {
      const P = window.Plugins;
      return [P.useSubscribesStore().subscribes, P.useRulesetsStore().rulesets, P.usePluginsStore().plugins,
        P.useScheduledTasksStore().scheduledtasks].map((list) => list.length);
    });
    assert.deepEqual(sizes, [0, 0, 0, 0]);
    await sleep(1000); // longer than any store's save delay
    for (const f of files) {
      assert.equal(readFileSync(join(dataDir(box), f), 'utf8'), `- id: [broken ${f}\n`, f);
      assert.equal(readFileSync(join(dataDir(box), `${f}.bad`), 'utf8'), `- id: [broken ${f}\n`, f);
    }
    assert.ok(!host.lines.some((l) => l.startsWith('AddScheduledTask: ')));
    await page.close();
    for (const f of files) rmSync(join(dataDir(box), f));
  });

  test('a subscription is fetched through the host, filtered, prefixed and saved with its counters', async () => {
    const page = await openPage();
    const first = await page.evaluate(async (url) => {
      const store = window.Plugins.useSubscribesStore();
      await store.importSubscribe('Home', url);
      const s = store.subscribes.at(-1);
      await store.editSubscribe(s.id, { ...s, proxyPrefix: 'X-', exclude: 'ads' });
      const message = await store.updateSubscribe(s.id);
      const updated = store.getSubscribeById(s.id);
      return { message, sub: JSON.parse(JSON.stringify(updated)) };
    }, `${base}/sub.json`);
    const { sub } = first;
    assert.equal(first.message, 'Subscription [Home] updated successfully.');
    assert.equal(sub.path, `data/subscribes/${sub.id}.json`);
    // Header numbers with exponent and signs; the expiry in seconds becomes milliseconds.
    assert.deepEqual([sub.upload, sub.download, sub.total, sub.expire], [1500, -2, 1073741824, 4000]);
    assert.ok(sub.updateTime > Date.now() - 60000, String(sub.updateTime));
    assert.equal(sub.updating, false);
    assert.equal(lists.seen.at(-1).ua, await page.evaluate(() => window.Plugins.getUserAgent()));

    // The list file: the core's own objects, the default protocol filter and "ads" gone,
    // the prefix put in front of the tags that lack it, two-space JSON.
    const listText = readFileSync(join(dataDir(box), 'subscribes', `${sub.id}.json`), 'utf8');
    const expected = [{ ...OUTBOUNDS[0], tag: 'X-Amsterdam' }, OUTBOUNDS[1]];
    assert.equal(listText, JSON.stringify(expected, null, 2));
    assert.deepEqual(sub.proxies.map((p) => [p.tag, p.type]), [['X-Amsterdam', 'vless'], ['X-Berlin', 'vmess']]);

    // The store file is written after the quiet delay, without the transient field.
    const saved = await until('data/subscribes.yaml with the counters', () => {
      try {
        const list = readYAML('subscribes.yaml');
        return list?.[0]?.expire === 4000 && list;
      } catch { return false; }
    });
    assert.equal(saved.length, 1);
    assert.equal(saved[0].url, `${base}/sub.json`);
    assert.ok(!('updating' in saved[0]), JSON.stringify(saved[0]));
    assert.deepEqual(saved[0].proxies, sub.proxies);

    // A second update keeps the ids of the servers it already knew; without the header, zeros.
    lists.setUserInfo('');
    const again = await page.evaluate(async (id) => {
      const store = window.Plugins.useSubscribesStore();
      await store.updateSubscribe(id);
      return JSON.parse(JSON.stringify(store.getSubscribeById(id)));
    }, sub.id);
    assert.deepEqual(again.proxies, sub.proxies);
    assert.deepEqual([again.upload, again.download, again.total, again.expire], [0, 0, 0, 0]);
    await page.close();
  });

  test('subscription answers that cannot be used fail with their texts and leave the list file alone', async () => {
    const page = await openPage();
    const cases = [
      ['/sub.b64', 'You need to install the [节点转换] plugin first'],
      ['/sub.yaml', 'You need to install the [节点转换] plugin first'],
      ['/sub.html', 'Not a valid subscription data'],
    ];
    for (const [path, text] of cases) {
      const r = await page.evaluate(async (url) => {
        const store = window.Plugins.useSubscribesStore();
        await store.importSubscribe('Broken', url);
        const s = store.subscribes.at(-1);
        const error = await store.updateSubscribe(s.id).then(() => 'resolved', (e) => e);
        return { error, id: s.id, updating: s.updating, updateTime: s.updateTime };
      }, `${base}${path}`);
      assert.equal(r.error, text, path);
      assert.equal(r.updating, false, path);
      assert.equal(r.updateTime, 0, path);
      assert.ok(!existsSync(join(dataDir(box), 'subscribes', `${r.id}.json`)), path);
    }
    // A server that is not there: the host's own text, thrown as is.
    const down = await page.evaluate(async () => {
      const store = window.Plugins.useSubscribesStore();
      await store.importSubscribe('Down', 'http://127.0.0.1:1/sub');
      return store.updateSubscribe(store.subscribes.at(-1).id).then(() => 'resolved', (e) => e);
    });
    assert.equal(typeof down, 'string');
    assert.notEqual(down, 'resolved');
    await page.close();
  });

  test('rule sets: a source list is counted and written, binary ones copied or downloaded byte for byte', async () => {
    const page = await openPage();
    const local = join(box.dir, 'local.srs');
    writeFileSync(local, BINARY);
    // The local copy goes first: no rule set has made the folder yet.
    const r = await page.evaluate(async ({ base, local }) => {
      const store = window.Plugins.useRulesetsStore();
      const common = { count: 0, updateTime: 0, disabled: false };
      await store.addRuleset({ ...common, id: 'rs_file', tag: 'local-bin', type: 'File', format: 'binary', url: local, path: 'data/rulesets/rs_file.srs' });
      await store.addRuleset({ ...common, id: 'rs_src', tag: 'blocked', type: 'Http', format: 'source', url: `${base}/rules.json`, path: 'data/rulesets/rs_src.json' });
      await store.addRuleset({ ...common, id: 'rs_bin', tag: 'blocked-bin', type: 'Http', format: 'binary', url: `${base}/rules.srs`, path: 'data/rulesets/rs_bin.srs' });
      const messages = [];
      for (const id of ['rs_file', 'rs_src', 'rs_bin']) messages.push(await store.updateRuleset(id).catch((e) => `failed: ${e}`));
      const missing = await store.updateRuleset('no-such').then(() => 'resolved', (e) => e);
      return { messages, missing, list: JSON.parse(JSON.stringify(store.rulesets)) };
    }, { base, local });
    assert.deepEqual(r.messages, [
      'Ruleset [local-bin] updated successfully.',
      'Ruleset [blocked] updated successfully.',
      'Ruleset [blocked-bin] updated successfully.',
    ]);
    assert.equal(r.missing, 'no-such Not Found');
    // Two domains, one suffix, one address range.
    assert.equal(r.list[1].count, 4);
    assert.ok(r.list.every((x) => x.updateTime > 0 && x.updating === false), JSON.stringify(r.list));
    assert.equal(readFileSync(join(dataDir(box), 'rulesets', 'rs_src.json'), 'utf8'), JSON.stringify(RULES, null, 2));
    assert.deepEqual(readFileSync(join(dataDir(box), 'rulesets', 'rs_file.srs')), BINARY);
    assert.deepEqual(readFileSync(join(dataDir(box), 'rulesets', 'rs_bin.srs')), BINARY);
    const saved = await until('data/rulesets.yaml with the count', () => {
      try {
        const list = readYAML('rulesets.yaml');
        return list?.[1]?.count === 4 && list.every((x) => x.updateTime > 0) && list;
      } catch { return false; }
    });
    assert.ok(saved.every((x) => !('updating' in x)), JSON.stringify(saved));
    await page.close();
  });

  test('a binary rule set from an address answering 404 keeps its file and leaves no part behind', async () => {
    const page = await openPage();
    const r = await page.evaluate(async (base) => {
      const store = window.Plugins.useRulesetsStore();
      await store.addRuleset({ id: 'rs_keep', tag: 'kept-bin', type: 'Http', format: 'binary', url: `${base}/rules.srs`,
        path: 'data/rulesets/rs_keep.srs', count: 0, updateTime: 0, disabled: false });
      const first = await store.updateRuleset('rs_keep');
      const updated = store.rulesets.find((x) => x.id === 'rs_keep').updateTime;
      await store.editRuleset('rs_keep', { ...store.rulesets.find((x) => x.id === 'rs_keep'), url: `${base}/gone.srs` });
      const again = await store.updateRuleset('rs_keep').then(() => 'resolved', (e) => e);
      return { first, again, updated, after: store.rulesets.find((x) => x.id === 'rs_keep').updateTime };
    }, base);
    assert.equal(r.first, 'Ruleset [kept-bin] updated successfully.');
    assert.equal(r.again, `kept-bin : ${base}/gone.srs answered with status 404; the rule set was kept`);
    assert.equal(r.after, r.updated);
    // The host saved the error page beside the rule set; the store took it away again.
    assert.deepEqual(readFileSync(join(dataDir(box), 'rulesets', 'rs_keep.srs')), BINARY);
    assert.ok(!existsSync(join(dataDir(box), 'rulesets', 'rs_keep.srs.download')));
    assert.equal(lists.seen.filter((x) => x.url === '/gone.srs').length, 1);
    await page.close();
  });

  test('a plugin added from the server converts a subscription and keeps the status its function returns', async () => {
    const page = await openPage();
    const r = await page.evaluate(async (base) => {
      const P = window.Plugins;
      const plugins = P.usePluginsStore();
      await plugins.addPlugin({
        id: 'pl_conv', name: 'Converter', type: 'Http', url: `${base}/plugin.js`, path: 'data/plugins/pl_conv.js',
        triggers: ['on::subscribe', 'on::manual'], menus: {}, configuration: [{ key: 'level', value: 2 }],
        disabled: false, install: false, installed: false, status: 1,
      });
      const subs = P.useSubscribesStore();
      await subs.importSubscribe('Links', `${base}/sub.b64`);
      const id = subs.subscribes.at(-1).id;
      const message = await subs.updateSubscribe(id).catch((e) => `failed: ${e}`);
      const ran = await plugins.manualTrigger('pl_conv', 'onRun');
      return { id, message, ran, proxies: JSON.parse(JSON.stringify(subs.getSubscribeById(id).proxies)) };
    }, base);
    assert.equal(r.message, 'Subscription [Links] updated successfully.');
    assert.deepEqual(r.proxies.map((p) => [p.tag, p.type]), [['nine (Links)', 'vless']]);
    const list = JSON.parse(readFileSync(join(dataDir(box), 'subscribes', `${r.id}.json`), 'utf8'));
    assert.deepEqual(list, [{ tag: 'nine (Links)', type: 'vless', server: '198.51.100.9', server_port: 443 }]);
    // The code was fetched once, when the plugin was added, and kept where the record says.
    assert.equal(readFileSync(join(dataDir(box), 'plugins', 'pl_conv.js'), 'utf8'), PLUGIN);
    assert.equal(lists.seen.filter((x) => x.url === '/plugin.js').length, 1);
    // onRun returned the configured 2 while the status was 1: the status is saved, transient fields are not.
    assert.equal(r.ran, 2);
    const saved = await until('data/plugins.yaml with status 2', () => readYAML('plugins.yaml').find((x) => x.id === 'pl_conv' && x.status === 2));
    for (const k of ['key', 'updating', 'loading', 'running']) assert.ok(!(k in saved), k);
    await page.close();
  });

  test('plugin code from an address answering 404 replaces nothing and installs nothing', async () => {
    const page = await openPage();
    const r = await page.evaluate(async (base) => {
      const plugins = window.Plugins.usePluginsStore();
      const record = (id, url) => ({
        id, name: id, type: 'Http', url, path: `data/plugins/${id}.js`, triggers: ['on::manual'], menus: {},
        configuration: [{ key: 'level', value: 3 }], disabled: false, install: false, installed: false, status: 0,
      });
      await plugins.addPlugin(record('pl_keep', `${base}/keep.js`));
      await plugins.editPlugin('pl_keep', { ...plugins.getPluginById('pl_keep'), url: `${base}/gone.js` });
      const update = await plugins.updatePlugin('pl_keep').then(() => 'resolved', (e) => e);
      const ran = await plugins.manualTrigger('pl_keep', 'onRun');
      const install = await plugins.addPlugin(record('pl_new', `${base}/gone.js`)).then(() => 'resolved', (e) => e);
      return { update, ran, install, ids: plugins.plugins.map((p) => p.id) };
    }, base);
    const refused = `answered with status 404; no plugin code was written`;
    assert.equal(r.update, `pl_keep : ${base}/gone.js ${refused}`);
    assert.equal(r.install, `pl_new : ${base}/gone.js ${refused}`);
    // The working code stays on disk and in use; the first install left no file and no entry.
    assert.equal(readFileSync(join(dataDir(box), 'plugins', 'pl_keep.js'), 'utf8'), PLUGIN);
    assert.equal(r.ran, 3);
    assert.ok(!existsSync(join(dataDir(box), 'plugins', 'pl_new.js')));
    assert.ok(r.ids.includes('pl_keep') && !r.ids.includes('pl_new'), JSON.stringify(r.ids));
    assert.equal(lists.seen.filter((x) => x.url === '/gone.js').length, 2);
    await page.close();
  });

  test('the log-on start on Linux is an XDG autostart entry beside the application-data folder', async () => {
    const page = await openPage();
    const file = join(box.dir, 'home', '.config', 'autostart', 'Tolvex.desktop');
    const made = await page.evaluate(async () => {
      const P = window.Plugins;
      return { created: await P.CreateSchTask('Tolvex', 'ignored.xml'), entry: await P.QuerySchTask('Tolvex') };
    });
    assert.equal(made.created, 'Success');
    assert.equal(readFileSync(file, 'utf8'), made.entry);
    assert.match(made.entry, /^\[Desktop Entry\]$/m);
    // The program the host runs as, started as by the log-on task.
    assert.match(made.entry, new RegExp(`^Exec="${box.program}" tasksch$`, 'm'));

    const gone = await page.evaluate(async () => {
      const P = window.Plugins;
      const deleted = await P.DeleteSchTask('Tolvex');
      return { deleted, query: await P.QuerySchTask('Tolvex').then(() => 'resolved', (e) => typeof e) };
    });
    assert.deepEqual(gone, { deleted: 'Success', query: 'string' });
    assert.ok(!existsSync(file));
    await page.close();
  });

  test('scheduled tasks from the store file fire through the host, run their script, try to notify and are recorded', async () => {
    const task = (id, name, cron, script, notification) => ({
      id, name, type: 'run::script', cron, disabled: false, notification,
      subscriptions: [], rulesets: [], plugins: [], script, lastTime: 0,
    });
    const count = "const n = Number(await Plugins.Readfile('data/fired.txt').catch(() => '0')) + 1;\n" +
      "await Plugins.Writefile('data/fired.txt', String(n));\nreturn 'fired ' + n";
    mkdirSync(dataDir(box), { recursive: true });
    writeFileSync(join(dataDir(box), 'scheduledtasks.yaml'), JSON.stringify([
      task('task_count', 'Count', '@every 1s', count, true),
      task('task_fail', 'Fail', '@every 1s', "throw new Error('boom')", false),
      // Five fields are refused by the host; the other tasks are registered all the same.
      task('task_bad', 'Bad', '* * * * *', "await Plugins.Writefile('data/bad.txt', 'ran')", false),
    ]));
    const page = await openPage();
    await host.waitForLine('AddScheduledTask: @every 1s task_count');
    await host.waitForLine('AddScheduledTask: @every 1s task_fail');
    await host.waitForLine('AddScheduledTask: * * * * * task_bad');
    const fired = join(dataDir(box), 'fired.txt');
    await until('two firings', () => existsSync(fired) && Number(readFileSync(fired, 'utf8')) >= 2, 8000);

    // The notification was attempted and failed: no notification service on this bus.
    const notify = await host.waitForLine(/^Notify: Count -> /);
    assert.match(notify, /org\.freedesktop\.Notifications/);

    const logs = await page.evaluate(() => JSON.parse(JSON.stringify(window.Plugins.useLogsStore().scheduledtasksLogs)));
    const count1 = logs.find((l) => l.name === 'Count' && l.result[0] === 'fired 1');
    assert.ok(count1, JSON.stringify(logs));
    assert.ok(count1.startTime <= count1.endTime);
    assert.deepEqual(logs.find((l) => l.name === 'Fail')?.result, ['boom']);
    assert.ok(!existsSync(join(dataDir(box), 'bad.txt')));
    const saved = await until('lastTime saved', () => readYAML('scheduledtasks.yaml').find((t) => t.id === 'task_count' && t.lastTime > 0));
    assert.ok(saved.lastTime <= Date.now());

    // Disabling a task removes its host registration at once; the other one stays.
    const lines = (prefix) => host.lines.filter((l) => l.startsWith(prefix)).length;
    const removes = () => lines('RemoveScheduledTask: ');
    const failAdds = () => lines('AddScheduledTask: @every 1s task_fail');
    const removedBefore = removes();
    await page.evaluate(async () => {
      const store = window.Plugins.useScheduledTasksStore();
      await store.editScheduledTask('task_count', { ...store.getScheduledTaskById('task_count'), disabled: true });
    });
    await until('the registrations made anew', () => failAdds() === 2);
    assert.equal(removes(), removedBefore + 2);
    assert.equal(lines('AddScheduledTask: @every 1s task_count'), 1);
    await sleep(1500); // a firing already on its way may still land
    const settled = Number(readFileSync(fired, 'utf8'));
    await sleep(2500);
    assert.equal(Number(readFileSync(fired, 'utf8')), settled);

    // A reload unloads the page: its registration goes before the new page makes its own,
    // so the task does not fire twice a second from then on.
    const removedBeforeReload = removes();
    await page.reload();
    await until('the new page registered', () => failAdds() === 3);
    assert.equal(removes(), removedBeforeReload + 1);
    await page.close();
  });
});

describe('in the desktop window under Xvfb', () => {
  let box, xvfb, host;

  before(async () => {
    box = sandbox();
    xvfb = await startXvfb();
    host = await startHost(box, { env: { DISPLAY: xvfb.display } });
  });

  after(async () => {
    host?.stop();
    await host?.exited;
    xvfb?.stop();
    box?.cleanup();
  });

  // How many pixels of the screen have the message service's success colour.
  async function successPixels(png) {
    const { stdout } = await run('convert', [png, '-fill', 'black', '+opaque', '#b3c656', '-fill', 'white', '-opaque', '#b3c656',
      '-format', '%[fx:round(mean*w*h)]', 'info:']);
    return Number(stdout.trim());
  }

  const screenshot = (name) => {
    const file = join(artifacts, name);
    return run('import', ['-display', xvfb.display, '-window', 'root', file]).then(() => file);
  };

  test('a second launch with an import link adds the subscription and shows the success message', async () => {
    await host.waitForLine('INF | interface ready: Tolvex');
    mkdirSync(artifacts, { recursive: true });
    // The frame replaces the splash after the ready line: wait until the screen stands still.
    let idle = -1;
    await until('the main screen', async () => {
      const now = await successPixels(await screenshot('import-before.png'));
      const still = now === idle;
      idle = now;
      return still;
    }, 10000);

    const url = 'http://127.0.0.1:9/sub?token=a&b=1';
    const link = `tolvex://import-remote-profile?url=${encodeURIComponent(url)}#${encodeURIComponent('Мой ключ')}`;
    const second = start(box.program, [link], { cwd: box.dir, env: hostEnv(box, { DISPLAY: xvfb.display }) });
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    await host.waitForLine(`INF | launchArgs: ${JSON.stringify([link])}`);

    // The message follows the save and stays for three seconds.
    const file = join(dataDir(box), 'subscribes.yaml');
    const saved = await until('data/subscribes.yaml', () => existsSync(file) && parseYAML(readFileSync(file, 'utf8')), 5000);
    let withMessage = 0;
    await until('the success message on the screen', async () => {
      withMessage = await successPixels(await screenshot('import-success.png'));
      return withMessage > idle + 50;
    }, 2500).catch(() => {});
    assert.equal(saved.length, 1);
    const sub = saved[0];
    assert.equal(sub.name, 'Мой ключ');
    assert.equal(sub.url, url);
    assert.equal(sub.type, 'Http');
    assert.equal(sub.path, `data/subscribes/${sub.id}.json`);
    assert.equal(sub.excludeProtocol, 'direct|reject|selector|urltest|block|dns|shadowsocksr');
    assert.deepEqual(sub.proxies, []);
    // The link only adds the subscription: nothing is fetched yet.
    assert.ok(!existsSync(join(dataDir(box), 'subscribes', `${sub.id}.json`)));
    assert.ok(withMessage > idle + 50, `success-coloured pixels: ${idle} before, ${withMessage} with the message`);
  });

  test('with the desktop entry installed, xdg-open hands a tolvex:// link to the running instance', async () => {
    // Only the throw-away home is written; no desktop session is detected, so xdg-open looks the
    // scheme's handler up in mimeapps.list and runs the entry's Exec line itself.
    const home = join(box.dir, 'home');
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share'), XDG_CONFIG_HOME: join(home, '.config'), DISPLAY: xvfb.display };
    for (const k of ['XDG_CURRENT_DESKTOP', 'DESKTOP_SESSION', 'GNOME_DESKTOP_SESSION_ID', 'KDE_FULL_SESSION', 'BROWSER']) delete env[k];
    await run('sh', [installDesktop, box.program], { env });
    const link = `tolvex://import-remote-profile?url=${encodeURIComponent('http://127.0.0.1:9/other')}#Second`;
    await run('xdg-open', [link], { env, timeout: 20000 });
    await host.waitForLine(`INF | launchArgs: ${JSON.stringify([link])}`);
    const file = join(dataDir(box), 'subscribes.yaml');
    const saved = await until('the second subscription', () => {
      const list = parseYAML(readFileSync(file, 'utf8'));
      return list.length === 2 && list;
    }, 5000);
    assert.deepEqual(saved.map((x) => [x.name, x.url]), [['Мой ключ', 'http://127.0.0.1:9/sub?token=a&b=1'], ['Second', 'http://127.0.0.1:9/other']]);
  });
});
