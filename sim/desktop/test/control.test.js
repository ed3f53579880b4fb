'use strict';
// The control endpoint: scenario loading, chart changes, fault injection and the journal.

const { test, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startDesktop, Cdp, waitFor } = require('./helpers');
const { scenario } = require('./fixtures');

let sim;
let cdp;
beforeEach(async () => {
  sim = await startDesktop(scenario());
  cdp = await Cdp.connect(sim.port, 'TAB-A');
});
afterEach(async () => {
  cdp.close();
  await sim.stop();
});

const SYMBOL = 'window.TradingViewApi._activeChartWidgetWV.value().symbol()';
const SHAPES = 'window.TradingViewApi._activeChartWidgetWV.value().getAllShapes().length';

test('state lists tabs, panes, drawings and selection as loaded', async () => {
  const state = await sim.control('GET', '/sim/state');
  assert.equal(state.scenario, 'hand-made');
  assert.equal(state.visible_target, 'TAB-A');
  assert.deepEqual(state.tabs.map((t) => [t.target_id, t.visible]), [['TAB-A', true], ['TAB-B', false]]);
  const [p0, p1] = state.tabs[0].page.panes;
  assert.equal(p0.resolution, 'D');
  assert.equal(p0.active, true);
  assert.equal(p1.id, 7);
  assert.deepEqual(p0.selection, ['userLine', { series: true }]);
  assert.deepEqual(p0.drawings[0], {
    id: 'userLine', name: 'horizontal_line', properties: { ...p0.drawings[0].properties, text: 'mine', linecolor: '#00ff00', linestyle: 2 },
    points: p0.drawings[0].points, link_key: 'lk_userLine', origin: 'scenario',
  });
  assert.equal(state.tabs[1].page.visibility, 'hidden');
});

test('bad requests are refused with a reason', async () => {
  const cases = [
    ['POST', '/sim/scenario', { tabs: [] }, 400, /symbols/],
    ['POST', '/sim/scenario', { generate: { seed: 1, colour: 'red' } }, 400, /Unknown generator option colour/],
    ['POST', '/sim/scenario', { generate: { seed: 1, end_date: '2026-12-13' } }, 400, /not a trading day/],
    ['POST', '/sim/chart', { symbol: 'NOPE:X' }, 400, /Unknown symbol: NOPE:X/],
    ['POST', '/sim/chart', { target_id: 'TAB-Z' }, 404, /No tab with target id TAB-Z/],
    ['POST', '/sim/chart', { pane: 5 }, 400, /No pane 5/],
    ['POST', '/sim/chart', { bars: { 1: [[2, 1, 1, 1, 1, 1], [1, 1, 1, 1, 1, 1]] } }, 400, /ascending time order/],
    ['POST', '/sim/visible', {}, 400, /target_id is required/],
    ['POST', '/sim/faults', { kind: 'meteor' }, 400, /Unknown fault kind/],
    ['POST', '/sim/faults', { kind: 'page_error', nth: 0 }, 400, /nth must be an integer >= 1/],
    ['POST', '/sim/faults', { kind: 'method_error' }, 400, /needs a method/],
    ['POST', '/sim/drawings', { shape: 'horizontal_line', points: [{ time: 'x', price: 1 }] }, 400, /Invalid drawing point/],
    ['POST', '/sim/pane/remove', { target_id: 'TAB-B', pane: 0 }, 400, /last pane cannot be removed/],
    ['GET', '/sim/chart', undefined, 405, /takes POST/],
    ['GET', '/sim/nothing', undefined, 404, /Unknown control path/],
  ];
  for (const [method, route, body, status, error] of cases) {
    const r = await sim.raw(method, route, body);
    assert.equal(r.status, status, `${method} ${route} ${JSON.stringify(body)}: ${JSON.stringify(r.body)}`);
    assert.match(r.body.error, error);
  }
  const bad = await fetch(`http://127.0.0.1:${sim.port}/sim/chart`, { method: 'POST', body: '{not json' });
  assert.equal(bad.status, 400);
});

test('a generated scenario loads through the endpoint and replaces every tab', async () => {
  const state = await sim.control('POST', '/sim/scenario', { generate: { seed: 3, symbol: 'NYSE:BOLT', as_of: '15:30', load_ms: 10 } });
  assert.equal(state.tabs.length, 1);
  assert.equal(state.moment, '2026-12-15T15:30:00-05:00');
  assert.equal((await sim.control('GET', '/sim/state')).moment, '2026-12-15T15:30:00-05:00');
  assert.equal(state.tabs[0].page.panes[0].symbol, 'NYSE:BOLT');
  const list = await (await fetch(`http://127.0.0.1:${sim.port}/json/list`)).json();
  assert.deepEqual(list.map((t) => t.id), [state.tabs[0].target_id]);
});

test('chart changes are seen by the next evaluation', async () => {
  assert.equal(await cdp.evaluate(SYMBOL), 'NASDAQ:TEST');
  await sim.control('POST', '/sim/config', { load_ms: 1000 });
  await sim.control('POST', '/sim/chart', { symbol: 'NYSE:OTHER' });
  assert.equal(await cdp.evaluate(SYMBOL), 'NYSE:OTHER');
  assert.equal(await cdp.evaluate(SHAPES), 0); // drawings stay with the symbol they were drawn on
  assert.equal(await cdp.evaluate('window.TradingViewApi._activeChartWidgetWV.value()._chartWidget.model().mainSeries().quotes()'), null);
  const quote = await waitFor(() => cdp.evaluate('window.TradingViewApi._activeChartWidgetWV.value()._chartWidget.model().mainSeries().quotes()'));
  assert.equal(quote.original_name, 'NYSE:OTHER');
  await sim.control('POST', '/sim/config', { load_ms: 20 });
  const made = await sim.control('POST', '/sim/drawings', { shape: 'trend_line', points: [{ time: 1, price: 2 }, { time: 3, price: 4 }], text: 'T' });
  assert.equal(made.origin, 'user');
  assert.equal(await cdp.evaluate(SHAPES), 1);
  const moved = await sim.control('POST', '/sim/drawings/update', { id: made.id, points: [{ time: 5, price: 6 }] });
  assert.deepEqual(moved.points, [{ time: 5, price: 6 }]);
  assert.deepEqual(await sim.control('POST', '/sim/drawings/remove', { id: made.id }), { removed: true });
  assert.equal(await cdp.evaluate(SHAPES), 0);
  await sim.control('POST', '/sim/selection', { items: [{ series: true }] });
  assert.equal(await cdp.evaluate('window.TradingViewApi._activeChartWidgetWV.value().selection().allItems()[0] === window.TradingViewApi._activeChartWidgetWV.value()._chartWidget.model().mainSeries()'), true);
  await sim.control('POST', '/sim/pane/add', { pane: { id: 'late', symbol: 'NASDAQ:TEST', resolution: '5' } });
  assert.equal(await cdp.evaluate('window.TradingViewApi._chartWidgetCollection.getAll().length'), 3);
  await sim.control('POST', '/sim/chart', { symbol: 'NASDAQ:TEST' });
  assert.equal(await cdp.evaluate(SHAPES), 2);
  await sim.control('POST', '/sim/tab/reload', {});
  assert.equal(await cdp.evaluate(SHAPES), 2);
  await sim.control('POST', '/sim/chart', { symbol: 'NYSE:OTHER' });
  assert.equal(await cdp.evaluate(SHAPES), 0);
});

test('page_error hits the n-th matching evaluation, count times, only on its target', async () => {
  const fault = await sim.control('POST', '/sim/faults', { kind: 'page_error', match: 'symbol()', nth: 2, count: 2, message: 'Chart is busy', target_id: 'TAB-A' });
  assert.equal(fault.id, 'f1');
  const outcomes = [];
  for (let i = 0; i < 5; i++) {
    outcomes.push(await cdp.evaluate(SYMBOL).then(() => 'ok', (e) => e.message));
    await cdp.evaluate('1');
  }
  assert.deepEqual(outcomes, ['ok', 'Error: Chart is busy', 'Error: Chart is busy', 'ok', 'ok']);
  const other = await Cdp.connect(sim.port, 'TAB-B');
  try {
    assert.equal(await other.evaluate(SYMBOL), 'NASDAQ:TEST');
  } finally {
    other.close();
  }
  const { faults } = await sim.control('GET', '/sim/faults');
  assert.deepEqual(faults.map((f) => [f.id, f.seen, f.fired]), [['f1', 5, 2]]);
  assert.deepEqual(await sim.control('DELETE', '/sim/faults/f1'), { removed: 1 });
});

test('method_error and never_loads act inside the page', async () => {
  await sim.control('POST', '/sim/faults', { kind: 'method_error', method: 'getAllShapes', message: 'layout not ready' });
  await assert.rejects(cdp.evaluate(SHAPES), /Error: layout not ready/);
  assert.equal(await cdp.evaluate(SHAPES), 2);
  const f = await sim.control('POST', '/sim/faults', { kind: 'never_loads', pane: 0 });
  assert.equal(f.target_id, 'TAB-A');
  const series = 'window.TradingViewApi._activeChartWidgetWV.value()._chartWidget.model().mainSeries()';
  assert.deepEqual(await cdp.evaluate(`[${series}.isLoading(), ${series}.bars().size()]`), [true, 0]);
  await sim.control('DELETE', `/sim/faults/${f.id}`);
  assert.deepEqual(await cdp.evaluate(`[${series}.isLoading(), ${series}.bars().size()]`), [false, 6]);
});

test('a hang holds the answer until its time is up or the fault is deleted', async () => {
  await sim.control('POST', '/sim/faults', { kind: 'hang', match: 'slow', ms: 150 });
  const t0 = Date.now();
  assert.equal(await cdp.evaluate('"slow"'), 'slow');
  assert.ok(Date.now() - t0 >= 140);
  const forever = await sim.control('POST', '/sim/faults', { kind: 'hang', match: 'forever' });
  let settled = false;
  const pending = cdp.evaluate('"forever"').then((v) => { settled = true; return v; });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(settled, false);
  assert.equal(await cdp.evaluate('"meanwhile"'), 'meanwhile'); // other evaluations still answer
  const { entries } = await sim.control('GET', '/sim/journal');
  assert.equal(entries.find((e) => e.expression === '"forever"').outcome, 'hung');
  await sim.control('DELETE', `/sim/faults/${forever.id}`);
  assert.equal(await pending, 'forever');
});

test('a hang after the run does the work at once and holds only the answer', async () => {
  const fault = await sim.control('POST', '/sim/faults', { kind: 'hang', match: 'window.__ranFirst', after_run: true });
  const other = await Cdp.connect(sim.port, 'TAB-A');
  const pending = other.evaluate('window.__ranFirst = (window.__ranFirst || 0) + 1').catch(() => 'closed');
  // The journal's outcome of that evaluation and the fault applied, once `wanted` holds for it.
  const journaled = (wanted) => waitFor(async () => {
    const { entries } = await sim.control('GET', '/sim/journal');
    const entry = entries.find((e) => e.expression.startsWith('window.__ranFirst = '));
    return entry && wanted(entry.outcome) && [entry.outcome, entry.fault];
  });
  // The page has run it, but its client has no answer yet; when the client goes, it never gets one.
  assert.deepEqual(await journaled((outcome) => outcome !== 'pending'), ['hung', fault.id]);
  assert.equal(await cdp.evaluate('window.__ranFirst'), 1);
  other.close();
  assert.equal(await pending, 'closed');
  assert.deepEqual(await journaled((outcome) => outcome !== 'hung'), ['unanswered', fault.id]);
  await assert.rejects(sim.control('POST', '/sim/faults', { kind: 'hang', after_run: 'yes' }), /after_run must be true or false/);
  await sim.control('DELETE', '/sim/faults');
});

test('the journal records every evaluation with its outcome', async () => {
  await sim.control('DELETE', '/sim/journal');
  await cdp.evaluate('1 + 1');
  await assert.rejects(cdp.evaluate('(async () => { throw new Error("boom"); })()'));
  const other = await Cdp.connect(sim.port, 'TAB-B');
  try {
    await other.evaluate('2');
  } finally {
    other.close();
  }
  const all = await sim.control('GET', '/sim/journal');
  assert.deepEqual(all.entries.map((e) => [e.target_id, e.expression, e.outcome, e.error]), [
    ['TAB-A', '1 + 1', 'value', null],
    ['TAB-A', '(async () => { throw new Error("boom"); })()', 'exception', 'Error: boom'],
    ['TAB-B', '2', 'value', null],
  ]);
  const e = all.entries[0];
  assert.equal(e.await_promise, true);
  assert.equal(e.return_by_value, true);
  assert.equal(typeof e.duration_ms, 'number');
  assert.notEqual(all.entries[2].connection, e.connection);
  const since = await sim.control('GET', `/sim/journal?since=${all.entries[1].seq}`);
  assert.equal(since.entries.length, 2);
  const tabB = await sim.control('GET', '/sim/journal?target_id=TAB-B');
  assert.deepEqual(tabB.entries.map((x) => x.expression), ['2']);
  assert.equal(since.next_seq, all.entries[2].seq + 1);
});

test('a page reload keeps the chart and forgets window properties', async () => {
  await cdp.evaluate('window.__keep = 1; window.TradingViewApi._activeChartWidgetWV.value()._chartWidget.setResolution("5")');
  await sim.control('POST', '/sim/chart', { quote_patch: { last_price: 111 } });
  await sim.control('POST', '/sim/tab/reload', {});
  assert.equal(await cdp.evaluate('typeof window.__keep'), 'undefined');
  assert.equal(await cdp.evaluate('window.TradingViewApi._activeChartWidgetWV.value().resolution()'), '5');
  assert.equal(await cdp.evaluate(SHAPES), 2);
  assert.equal(await cdp.evaluate('window.TradingViewApi._activeChartWidgetWV.value()._chartWidget.model().mainSeries().quotes().last_price'), 111);
});
