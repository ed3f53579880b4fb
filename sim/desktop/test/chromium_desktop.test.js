'use strict';
// The Chromium-hosted desktop as a command: Chromium's own DevTools endpoint with a TradingView
// User-Agent, the chart page loaded with the scenario, the control endpoint, and a clean stop.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { request } = require('./helpers');

const COMMAND = path.join(__dirname, '..', 'src', 'chromium_desktop.js');
const SCENARIO = path.join(__dirname, '..', 'scenarios', 'acme-midday.json');

function start(args, env = process.env) {
  const child = spawn(process.execPath, [COMMAND, ...args], { stdio: ['ignore', 'ignore', 'pipe'], env });
  const lines = [];
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const ready = new Promise((resolve, reject) => {
    const found = {};
    readline.createInterface({ input: child.stderr }).on('line', (line) => {
      lines.push(line);
      const control = /^Control endpoint listening on http:\/\/127\.0\.0\.1:(\d+)$/.exec(line);
      if (control) found.control = Number(control[1]);
      const devtools = /^DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\/devtools\/browser\//.exec(line);
      if (devtools) resolve({ ...found, port: Number(devtools[1]) });
    });
    child.once('exit', (code) => reject(new Error(`exited ${code}: ${lines.join('\n')}`)));
  });
  ready.catch(() => {});
  return { child, ready, lines, exited };
}

test('the command starts Chromium with the scenario, serves control requests and stops cleanly', async () => {
  const run = start(['--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0', '--control-port=0', '--scenario', SCENARIO]);
  try {
    const { port, control } = await run.ready;
    const version = await (await fetch(`http://127.0.0.1:${port}/json/version`)).json();
    assert.ok(version['User-Agent'].includes('TradingView/'));
    const pages = (await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()).filter((t) => t.type === 'page');
    assert.equal(pages.length, 1);
    assert.equal(pages[0].title, 'ACME 116.46 — TradingView');

    const state = (await request(control, 'GET', '/sim/state')).body;
    assert.equal(state.visible_target, pages[0].id);
    assert.equal(state.tabs[0].page.panes[0].symbol, 'NASDAQ:ACME');
    const changed = await request(control, 'POST', '/sim/chart', { resolution: 'D', immediate: true });
    assert.equal(changed.body.resolution, 'D');
    const drawn = await request(control, 'POST', '/sim/drawings', { shape: 'horizontal_line', points: [{ time: 1797345000, price: 116 }], text: 'mine' });
    assert.equal(drawn.body.origin, 'user');
    assert.deepEqual((await request(control, 'POST', '/sim/theme', { theme: 'light' })).body, { theme: 'light' });
    const shot = await fetch(`http://127.0.0.1:${control}/sim/screenshot`);
    assert.equal(shot.headers.get('content-type'), 'image/png');
    assert.equal(Buffer.from(await shot.arrayBuffer()).subarray(1, 4).toString('latin1'), 'PNG');
    assert.equal((await request(control, 'POST', '/sim/theme', { theme: 'sepia' })).status, 400);
    const refused = await fetch(`http://127.0.0.1:${control}/sim/state`, { headers: { Origin: 'https://example.com' } });
    assert.equal(refused.status, 403);
  } finally {
    run.child.kill('SIGTERM');
    assert.equal(await run.exited, 0);
  }
});

// The profile Chromium was started with: the --user-data-dir of the command's child process.
function profileOf(pid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    let args;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
      args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch { continue; /* the process has ended */ }
    // The parent's pid is the second field after the parenthesised command name.
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    const dir = args.find((a) => a.startsWith('--user-data-dir='));
    if (parent === pid && dir) return dir.slice('--user-data-dir='.length);
  }
  return null;
}

// Chromium's singleton socket lies below the profile, which is also Chromium's temporary folder:
// with a temporary folder whose path leaves no room for it, the profile goes to a private folder
// in /tmp; either way every socket Chromium makes there fits a socket address (107 bytes), and the
// profile is removed when the command stops.
test('the profile lies where the sockets Chromium makes in it fit', async () => {
  const root = fs.mkdtempSync('/tmp/qv-');
  const long = path.join(root, 'x'.repeat(100));
  fs.mkdirSync(long);
  const cases = [
    { name: 'a short temporary folder holds the profile', tmpdir: root, parent: root },
    { name: 'a temporary folder too long for the sockets', tmpdir: long, parent: '/tmp' },
  ];
  try {
    for (const c of cases) {
      const run = start(['--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0', '--scenario', SCENARIO],
        { ...process.env, TMPDIR: c.tmpdir });
      let profile;
      try {
        await run.ready;
        profile = profileOf(run.child.pid);
        assert.ok(profile, `${c.name}: no Chromium child with a profile`);
        assert.equal(path.dirname(profile), c.parent, c.name);
        assert.equal(fs.statSync(profile).mode & 0o777, 0o700, `${c.name}: the profile is private`);
        const sockets = [];
        const walk = (dir) => {
          for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
            const p = path.join(dir, e.name);
            if (e.isSocket()) sockets.push(p);
            else if (e.isDirectory()) walk(p);
          }
        };
        walk(profile);
        assert.ok(sockets.some((p) => p.endsWith('/SingletonSocket')), `${c.name}: Chromium's singleton socket is in its profile`);
        for (const p of sockets) assert.ok(Buffer.byteLength(p) <= 107, `${c.name}: ${p} is too long for a socket`);
        assert.equal(fs.realpathSync(path.join(profile, 'SingletonSocket')), fs.realpathSync(sockets.find((p) => p.endsWith('/SingletonSocket'))),
          `${c.name}: the profile links the singleton socket`);
      } finally {
        run.child.kill('SIGTERM');
        assert.equal(await run.exited, 0, `${c.name}: ${run.lines.join('\n')}`);
      }
      assert.equal(fs.existsSync(profile), false, `${c.name}: the profile is removed`);
    }
    assert.deepEqual(fs.readdirSync(long), [], 'nothing is left in the long temporary folder');
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('the command refuses an address other than loopback', async () => {
  const run = start(['--remote-debugging-address=0.0.0.0', '--remote-debugging-port=0']);
  await assert.rejects(run.ready, /exited 2/);
  assert.match(run.lines.join('\n'), /only 127\.0\.0\.1 is served/);
});
