'use strict';
// The worker's own page scripts (worker/startup/page_scripts/*.js), assembled the way the pane
// client sends them: the pane check `runInPane` and one `body` in an async arrow function, called
// with the binding key, the allow-inactive flag and the tool's arguments as a JSON literal.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startDesktop, Cdp, waitFor } = require('./helpers');
const { scenario, TODAY } = require('./fixtures');
const { nyEpoch } = require('../src/nytime');

const DIR = path.join(__dirname, '..', '..', '..', 'worker', 'startup', 'page_scripts');
const read = (name) => fs.readFileSync(path.join(DIR, `${name}.js`), 'utf8');

let sim;
let cdp;
before(async () => {
  sim = await startDesktop(scenario());
  cdp = await Cdp.connect(sim.port, 'TAB-A');
});
after(async () => {
  if (cdp) cdp.close();
  if (sim) await sim.stop();
});

const KEY = '__quorvane_00000000000000000000000000000001';

function call(fn, key) {
  return `(() => {\n${read(fn)}\nreturn ${fn === 'bind_pane' ? 'bindPane' : 'releasePane'}(${JSON.stringify(key)});\n})()`;
}

function tool(name, args = {}, allowInactive = false) {
  const body = name === 'get_intraday' || name === 'latest_intraday_time' ? `${read('intraday_ready')}\n${read(name)}` : read(name);
  return cdp.evaluate(`(async () => {\n${read('pane_check')}\n${body}\nreturn await runInPane(${JSON.stringify(KEY)}, ${allowInactive}, ${JSON.stringify(args)}, body);\n})()`);
}

async function ready(timeframe) {
  const done = await waitFor(async () => {
    const r = await tool('ready_state');
    return r.ready && r.resolution === timeframe;
  }, { pauseMs: 20 });
  if (!done) throw new Error('not ready');
}

test('the pane client scripts run against the simulated page', async () => {
  assert.deepEqual(await cdp.evaluate(call('bind_pane', KEY)),
    { pane_id: 'chart-0', pane_index: 0, url: 'https://www.tradingview.com/chart/TabA/', symbol: 'NASDAQ:TEST' });
  assert.deepEqual(await tool('chart_get_state'), { symbol: 'NASDAQ:TEST', resolution: 'D', chartType: 1 });
  const q = await tool('quote_snapshot');
  assert.equal(q.last_price, 105.5);
  assert.equal(q.ntc, null);
  assert.deepEqual(await tool('session_snapshot'), { session: 'regular', overnight_supported: false, premarket_supported: true });
  assert.equal((await tool('get_ohlcv', { count: 500 })).bars.length, 6);
  await tool('set_session', { session: 'extended' });
  await tool('set_timeframe', { timeframe: '1' });
  await ready('1');
  assert.equal((await tool('ready_state')).session, 'extended');
  const bars = (await tool('get_intraday', { start: nyEpoch(TODAY, 4, 0), end: nyEpoch(TODAY, 9, 33), timeframe: '1' })).bars;
  assert.equal(bars.length, 13);
  assert.equal(bars[12].volume, null);
  assert.deepEqual(await tool('latest_intraday_time', { end: nyEpoch(TODAY, 23, 0), timeframe: '1' }), { time: nyEpoch(TODAY, 19, 59) });
  await assert.rejects(tool('get_intraday', { start: 0, end: 1, timeframe: '5' }), /Five-minute chart not ready/);
  await tool('set_timeframe', { timeframe: '30' });
  await ready('30');
  assert.deepEqual(await tool('history_check', { start: nyEpoch('2026-12-07', 4, 0) }), { complete: true, available: false });
  assert.equal((await tool('session_history', { start: nyEpoch('2026-12-07', 4, 0), end: nyEpoch('2026-12-08', 4, 0) })).bars.length, 32);
  assert.deepEqual(await tool('history_request'), {});

  const options = { shape: 'horizontal_line', text: 'PDH', overrides: { linecolor: '#f23645' }, disableUndo: true };
  const made = await tool('draw_shape', { point: { price: 101.5, time: 1797345000.0 }, options });
  const rect = await tool('draw_shape', { points: [{ price: 100, time: 1.0 }, { price: 101, time: 2.0 }], options: { ...options, shape: 'rectangle' } });
  assert.deepEqual((await tool('draw_list')).shapes.map((x) => x.id).slice(2), [made.entity_id, rect.entity_id]);
  assert.equal((await tool('draw_get_properties', { entity_id: made.entity_id })).properties.linecolor, '#f23645');
  await assert.rejects(tool('draw_restyle', { patches: [{ entity_id: made.entity_id, properties: { linecolor: '#000000' } }, { entity_id: made.entity_id, properties: { backgroundColor: '#000000' } }] }),
    /Drawing color property unavailable: backgroundColor/);
  assert.equal((await tool('draw_get_properties', { entity_id: made.entity_id })).properties.linecolor, '#f23645');
  assert.deepEqual(await tool('draw_remove_one', { entity_id: made.entity_id }), { removed: true });
  await sim.control('POST', '/sim/faults', { kind: 'change_on_call', method: 'dataSourceForId', change: { visibility: 'hidden' } });
  await assert.rejects(tool('draw_shape', { point: { price: 99, time: 1.0 }, options }), /TradingView tab changed; quorvane run stopped/);
  assert.equal((await sim.control('GET', '/sim/state')).tabs[0].page.panes[0].drawings.length, 3);
  assert.equal((await tool('chart_get_state', {}, true)).resolution, '30');
  assert.equal(await cdp.evaluate(call('release_pane', KEY)), true);
  await assert.rejects(tool('chart_get_state', {}, true), /Original chart pane no longer exists/);
  const page = (await sim.control('GET', '/sim/state')).tabs[0].page;
  assert.equal(page.unsynced_changes, 0);
});

// The feed's snapshot expression, assembled as the worker assembles it, answers exactly as the
// page tests' own transcription of it, and refuses a hidden page.
function visibleSnapshot() {
  return cdp.evaluate(`(() => {\n${read('visible_snapshot')}\nreturn visibleSnapshot();\n})()`);
}

test("the feed's snapshot script runs against the simulated page", async () => {
  const { SNAPSHOT } = require('./page_scripts');
  await sim.control('DELETE', '/sim/faults');
  await sim.control('POST', '/sim/visible', { target_id: 'TAB-A' });
  await sim.control('POST', '/sim/drawings', { shape: 'horizontal_line', points: [{ time: 1.0, price: 20 }], text: '[Quorvane] Prev high', properties: { linecolor: '', textColor: '#abcdef', linestyle: 0, linewidth: 0 } });
  await sim.control('POST', '/sim/drawings', { shape: 'text', points: [], text: '' });
  const snap = await visibleSnapshot();
  assert.deepEqual(snap, await cdp.evaluate(SNAPSHOT));
  assert.equal(snap.pane.pane_id, 'chart-0');
  const line = snap.shapes.find((x) => x.text === '[Quorvane] Prev high');
  assert.deepEqual([line.price, line.color, line.linestyle, line.linewidth], [20, '#abcdef', 0, 0]);
  const bare = snap.shapes.find((x) => x.points.length === 0);
  assert.equal('price' in bare, false);
  assert.deepEqual([bare.text, bare.color], ['', '#888888']);
  await sim.control('POST', '/sim/visible', { target_id: null });
  await assert.rejects(visibleSnapshot(), /TradingView tab changed; waiting for the visible chart/);
  await sim.control('POST', '/sim/visible', { target_id: 'TAB-A' });
});
