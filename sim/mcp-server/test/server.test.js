// The stand-in MCP server as the worker starts it: `node src/server.js` in this folder, the MCP
// handshake over standard input and output, then the three tools against the simulated desktop.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..');
const { spawnDesktop, waitFor } = require('../../desktop/test/helpers.js');

// A worker-like MCP client: one JSON line per message, request ids from 1.
class Client {
  constructor(env) {
    this.child = spawn(process.execPath, ['src/server.js'], { cwd: root, env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.seq = 0;
    this.waiters = new Map();
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      const w = this.waiters.get(msg.id);
      if (w) {
        this.waiters.delete(msg.id);
        w(msg);
      }
    });
  }

  send(message) {
    this.child.stdin.write(`${JSON.stringify(message)}\n`);
  }

  request(method, params) {
    this.seq += 1;
    const id = this.seq;
    return new Promise((resolve) => {
      this.waiters.set(id, resolve);
      this.send({ jsonrpc: '2.0', id, method, params });
    });
  }

  async handshake() {
    const reply = await this.request('initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'quorvane-worker', version: '1.0' } });
    assert.equal(reply.id, 1);
    assert.ok(reply.result, JSON.stringify(reply));
    this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return reply.result;
  }

  // As the worker decodes a tool answer: the first text item's JSON, failed on isError or success false.
  async call(name, args = {}) {
    const reply = await this.request('tools/call', { name, arguments: args });
    assert.equal(reply.error, undefined, JSON.stringify(reply.error));
    const item = reply.result.content.find((c) => c.type === 'text');
    const payload = JSON.parse(item.text);
    return { payload, failed: reply.result.isError === true || (payload && payload.success === false) };
  }

  async ok(name, args) {
    const r = await this.call(name, args);
    assert.equal(r.failed, false, JSON.stringify(r.payload));
    return r.payload;
  }

  stop() {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) return resolve();
      this.child.once('exit', () => resolve());
      this.child.kill('SIGTERM');
    });
  }
}

async function control(port, method, route, body) {
  const res = await fetch(`http://127.0.0.1:${port}${route}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (res.status !== 200) throw new Error(`${route}: ${JSON.stringify(json)}`);
  return json;
}

let desktop;
let port;
const clients = [];
before(async () => {
  desktop = spawnDesktop(['--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0']);
  port = await desktop.port;
  await control(port, 'POST', '/sim/scenario', { generate: { seed: 7, load_ms: 20 } });
});
after(async () => {
  await Promise.all(clients.map((c) => c.stop()));
  await desktop.stop();
});

function client(env = {}) {
  const c = new Client({ TV_CDP_HOST: '127.0.0.1', TV_CDP_PORT: String(port), ...env });
  clients.push(c);
  return c;
}

const DRAW = `(async () => {
  const api = window.TradingViewApi._activeChartWidgetWV.value();
  const model = api._chartWidget.model().model();
  let id = null;
  await model.withoutLineToolsSyncAction(async () => {
    id = await api.createShape({time: 1797345000.0, price: 30.5}, {shape: "horizontal_line", text: "R1", overrides: {linecolor: "#ff0000"}, disableUndo: true});
  });
  return {entity_id: id};
})()`;

test('two servers started like the worker starts them see one chart', async () => {
  const a = client();
  const b = client();
  const info = await a.handshake();
  assert.equal(info.protocolVersion, '2024-11-05');
  await b.handshake();
  const tools = await a.request('tools/list', {});
  assert.deepEqual(tools.result.tools.map((t) => t.name).sort(), ['tab_follow_visible', 'tv_health_check', 'ui_evaluate']);

  const followA = await a.ok('tab_follow_visible');
  const followB = await b.ok('tab_follow_visible');
  const state = await control(port, 'GET', '/sim/state');
  assert.equal(followA.target_id, state.visible_target);
  assert.equal(followB.target_id, state.visible_target);
  await a.ok('tv_health_check');

  const made = await a.ok('ui_evaluate', { expression: DRAW });
  assert.match(made.result.entity_id, /^\w+$/);
  const listed = await b.ok('ui_evaluate', { expression: 'window.TradingViewApi._activeChartWidgetWV.value().getAllShapes()' });
  assert.deepEqual(listed.result, [{ id: made.result.entity_id, name: 'horizontal_line' }]);
  const page = await control(port, 'GET', '/sim/state');
  assert.equal(page.tabs[0].page.panes[0].drawings[0].properties.text, 'R1');
});

test('a page error fails the tool with the thrown message in its text', async () => {
  const c = client();
  await c.handshake();
  const r = await c.call('ui_evaluate', { expression: '(async function(){ throw new Error("Selected chart quotes have not loaded"); })()' });
  assert.equal(r.failed, true);
  assert.equal(r.payload.success, false);
  assert.ok(r.payload.error.includes('Selected chart quotes have not loaded'), r.payload.error);
  const hidden = await control(port, 'POST', '/sim/visible', { target_id: null });
  assert.equal(hidden.visible_target, null);
  try {
    const none = await c.call('tab_follow_visible');
    assert.equal(none.failed, true);
    assert.match(none.payload.error, /No TradingView chart tab is visible/);
    // The health check is about the connection and the chart page, not about what is on screen.
    assert.equal((await c.ok('tv_health_check')).chart_api, true);
  } finally {
    const state = await control(port, 'GET', '/sim/state');
    await control(port, 'POST', '/sim/visible', { target_id: state.tabs[0].target_id });
  }
});

test('without the desktop every tool fails with a connection failure text', async () => {
  const c = client({ TV_CDP_PORT: '1' });
  await c.handshake();
  for (const [name, args] of [['tab_follow_visible', {}], ['ui_evaluate', { expression: '1' }], ['tv_health_check', {}]]) {
    const r = await c.call(name, args);
    assert.equal(r.failed, true, name);
    assert.match(r.payload.error, /CDP connection failed/, name);
    assert.match(r.payload.error, /ECONNREFUSED/, name);
  }
});

test('ui_evaluate stays with the followed tab until the next follow; a hang delays the answer', async () => {
  const bars = { D: [[1797345000, 1, 2, 0.5, 1.5, 100]] };
  await control(port, 'POST', '/sim/scenario', {
    symbols: { 'X:A': { bars, quote: { original_name: 'X:A', last_price: 1.5, lp_time: 1797345000 } } },
    tabs: [
      { target_id: 'TAB-1', url: 'https://www.tradingview.com/chart/one/', visible: true, panes: [{ symbol: 'X:A' }] },
      { target_id: 'TAB-2', url: 'https://www.tradingview.com/chart/two/', panes: [{ symbol: 'X:A' }] },
    ],
  });
  const c = client();
  await c.handshake();
  assert.equal((await c.ok('tab_follow_visible')).target_id, 'TAB-1');
  await control(port, 'POST', '/sim/visible', { target_id: 'TAB-2' });
  assert.equal((await c.ok('ui_evaluate', { expression: 'window.location.href' })).result, 'https://www.tradingview.com/chart/one/');
  assert.equal((await c.ok('ui_evaluate', { expression: 'document.visibilityState' })).result, 'hidden');
  assert.equal((await c.ok('tab_follow_visible')).target_id, 'TAB-2');
  assert.equal((await c.ok('ui_evaluate', { expression: 'window.location.href' })).result, 'https://www.tradingview.com/chart/two/');

  const fault = await control(port, 'POST', '/sim/faults', { kind: 'hang', match: 'slow' });
  let answered = false;
  const pending = c.ok('ui_evaluate', { expression: '"slow"' }).then((r) => { answered = true; return r; });
  // Once the evaluation reached the page and is held there, the answer waits for the fault. An
  // answer that comes first was never held.
  const fired = async () => (await control(port, 'GET', '/sim/faults')).faults.some((f) => f.id === fault.id && f.fired > 0);
  assert.ok(await waitFor(async () => answered || (await fired())), 'the evaluation never reached the desktop');
  assert.equal(answered, false, 'answered without the hang');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(answered, false);
  await control(port, 'DELETE', `/sim/faults/${fault.id}`);
  assert.equal((await pending).result, 'slow');
  const journal = await control(port, 'GET', '/sim/journal');
  const last = journal.entries.at(-1);
  assert.deepEqual([last.target_id, last.expression, last.outcome, last.fault], ['TAB-2', '"slow"', 'value', fault.id]);
});

test('against a plain Chromium, whose target list has no visible flag, the page says which tab is shown', async () => {
  const { ChromiumDesktop } = require('../../desktop/src/chromium.js');
  const { scenario } = require('../../desktop/test/fixtures.js');
  const chrome = new ChromiumDesktop({ width: 800, height: 600 });
  try {
    const chromePort = await chrome.start(0, scenario());
    const [first, second] = chrome.tabs.map((t) => t.targetId);
    const c = client({ TV_CDP_PORT: String(chromePort) });
    await c.handshake();
    const health = await c.ok('tv_health_check');
    assert.equal(health.target_id, first);
    assert.match(health.browser, /^Chrome\//);
    assert.equal((await c.ok('tab_follow_visible')).target_id, first);
    assert.equal((await c.ok('ui_evaluate', { expression: 'window.TradingViewApi._activeChartWidgetWV.value().symbol()' })).result, 'NASDAQ:TEST');
    await chrome.call(first, 'setVisibility', 'hidden');
    await chrome.call(second, 'setVisibility', 'visible');
    assert.equal((await c.ok('tab_follow_visible')).target_id, second);
    await chrome.call(second, 'setVisibility', 'hidden');
    const none = await c.call('tab_follow_visible');
    assert.equal(none.failed, true);
    assert.equal(none.payload.error, 'No TradingView chart tab is visible');
  } finally {
    await chrome.close();
  }
});
