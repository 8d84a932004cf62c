// scripts/install-desktop.sh against a throw-away HOME: the launcher entry that
// registers tolvex:// links, the association, and their removal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const script = join(dirname(fileURLToPath(import.meta.url)), '../../scripts/install-desktop.sh');
let dir, env;

before(() => {
  dir = mkdtempSync(join(tmpdir(), 'tolvex-desktop-'));
  env = { PATH: process.env.PATH, HOME: join(dir, 'home') };
  mkdirSync(env.HOME);
});

after(() => rmSync(dir, { recursive: true, force: true }));

const run = (...args) => execFileSync('sh', [script, ...args], { env, encoding: 'utf8' });
const entryFile = () => join(env.HOME, '.local/share/applications/tolvex.desktop');
const mimeapps = () => join(env.HOME, '.config/mimeapps.list');

function program(name) {
  const path = join(dir, name, 'Tolvex');
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, '#!/bin/sh\n');
  chmodSync(path, 0o755);
  return path;
}

test('installs an entry for tolvex:// links and removes it again, keeping other associations', () => {
  mkdirSync(join(env.HOME, '.config'));
  writeFileSync(mimeapps(), '[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/tolvex=old.desktop;\n');
  const exe = program('my apps $HOME 100%');
  run(exe);

  const entry = readFileSync(entryFile(), 'utf8').split('\n');
  assert.ok(entry.includes('MimeType=x-scheme-handler/tolvex;'));
  // The path is quoted for the Exec line, its $ escaped (and the escape doubled), its % doubled.
  assert.ok(entry.includes(`Exec="${exe.replace('$', '\\\\$').replace('%', '%%')}" %u`), entry.join('\n'));
  assert.equal(
    readFileSync(mimeapps(), 'utf8'),
    '[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/tolvex=tolvex.desktop;old.desktop;\n',
  );
  if (existsSync('/usr/bin/xdg-mime')) {
    const handler = execFileSync('xdg-mime', ['query', 'default', 'x-scheme-handler/tolvex'], { env, encoding: 'utf8' });
    assert.equal(handler.trim(), 'tolvex.desktop');
  }

  run('--uninstall');
  assert.equal(existsSync(entryFile()), false);
  assert.equal(readFileSync(mimeapps(), 'utf8'), '[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/tolvex=old.desktop;\n');
});

test('adds the association to a file without one, and installs twice without doubling it', () => {
  rmSync(mimeapps(), { force: true });
  const exe = program('plain');
  run(exe);
  run(exe);
  // A plain path stays unquoted: xdg-open without a desktop session reads no quotes.
  assert.ok(readFileSync(entryFile(), 'utf8').split('\n').includes(`Exec=${exe} %u`));
  assert.equal(readFileSync(mimeapps(), 'utf8'), '[Default Applications]\nx-scheme-handler/tolvex=tolvex.desktop;\n');
  run('--uninstall');
  assert.equal(readFileSync(mimeapps(), 'utf8'), '[Default Applications]\n');
});

test('refuses to install without a program', () => {
  assert.throws(() => run(join(dir, 'missing/Tolvex')), /no program at/);
});
