'use strict';
// The Chromium-hosted desktop as a command: Chromium's own DevTools endpoint with a TradingView
// User-Agent, the chart page loaded with the scenario, the control endpoint, and a clean stop.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { request } = require('./helpers');

const COMMAND = path.join(__dirname, '..', 'src', 'chromium_desktop.js');
const SCENARIO = path.join(__dirname, '..', 'scenarios', 'acme-midday.json');

function start(args, env = process.env) {
  const child = spawn(process.execPath, [COMMAND, ...args], { stdio: ['ignore', 'ignore', 'pipe'], env });
  const lines = [];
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
  return { child, ready, lines };
}

test('the command starts Chromium with the scenario, serves control requests and stops cleanly', async () => {
  // A temporary folder of its own shows where the Chromium profile went.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-chromium-test-'));
  const run = start(['--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0', '--control-port=0', '--scenario', SCENARIO],
    { ...process.env, TMPDIR: tmp });
  try {
    const { port, control } = await run.ready;
    assert.equal(fs.readdirSync(tmp).length, 1, 'one profile in the temporary folder');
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
    const exited = new Promise((resolve) => run.child.once('exit', (code) => resolve(code)));
    run.child.kill('SIGTERM');
    assert.equal(await exited, 0);
  }
  assert.deepEqual(fs.readdirSync(tmp), [], 'the profile is removed');
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('the command refuses an address other than loopback', async () => {
  const run = start(['--remote-debugging-address=0.0.0.0', '--remote-debugging-port=0']);
  await assert.rejects(run.ready, /exited 2/);
  assert.match(run.lines.join('\n'), /only 127\.0\.0\.1 is served/);
});
