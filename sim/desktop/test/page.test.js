'use strict';
// The chart page as the worker's page scripts use it: binding and pane check, chart and data
// reads, timeframe and session switches, history loading, drawings and the feed's snapshot.

const { test, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startDesktop, Cdp } = require('./helpers');
const s = require('./page_scripts');
const { scenario, manyMinutes, TODAY } = require('./fixtures');
const { nyEpoch } = require('../src/nytime');

let sim;
let cdp;
let keySeq = 0;

beforeEach(async () => {
  sim = await startDesktop(scenario());
  cdp = await Cdp.connect(sim.port, 'TAB-A');
});
afterEach(async () => {
  cdp.close();
  await sim.stop();
});

// A pane binding as the worker holds it.
async function bind(allowInactive = false) {
  keySeq += 1;
  const key = `__quorvane_${String(keySeq).padStart(32, '0')}`;
  const info = await cdp.evaluate(s.bind(key));
  return {
    key,
    info,
    allowInactive,
    run(body) { return cdp.evaluate(s.wrap(key, this.allowInactive, body)); },
    async waitReady({ timeframe, session } = {}) {
      const deadline = Date.now() + 15000;
      while (Date.now() < deadline) {
        const r = await this.run(s.bodies.readiness);
        if (r.ready && (timeframe === undefined || timeframe === r.resolution) && (session === undefined || session === r.session)) return r;
        await new Promise((res) => setTimeout(res, 10));
      }
      throw new Error('Selected chart session/timeframe data did not become ready');
    },
  };
}

test('binding reports the selected pane and stores the binding in the page', async () => {
  const pane = await bind();
  assert.deepEqual(pane.info, { pane_id: 'chart-0', pane_index: 0, url: 'https://www.tradingview.com/chart/TabA/', symbol: 'NASDAQ:TEST' });
  assert.equal(await cdp.evaluate(`typeof window[${JSON.stringify(pane.key)}].api.symbol`), 'function');
  await sim.control('POST', '/sim/pane/select', { pane: 1 });
  const second = await bind();
  assert.deepEqual(second.info, { pane_id: '7', pane_index: 1, url: 'https://www.tradingview.com/chart/TabA/', symbol: 'NYSE:OTHER' });
  // A widget without id() cannot be identified.
  const other = await Cdp.connect(sim.port, 'TAB-B');
  try {
    await assert.rejects(other.evaluate(s.bind('__quorvane_x')), /Cannot identify selected chart/);
    assert.equal(await other.evaluate("typeof window.__quorvane_x"), 'undefined');
  } finally {
    other.close();
  }
});

test('the pane check fails in the order and with the texts the worker relies on', async () => {
  const cases = [
    { name: 'released', act: async (p) => cdp.evaluate(s.release(p.key)), error: 'Original chart pane no longer exists' },
    { name: 'page reloaded', act: () => sim.control('POST', '/sim/tab/reload', {}), error: 'Original chart pane no longer exists' },
    { name: 'page navigated', act: () => sim.control('POST', '/sim/tab/url', { url: 'https://www.tradingview.com/chart/Other/' }), error: 'Original chart pane no longer exists' },
    { name: 'pane removed', act: () => sim.control('POST', '/sim/pane/remove', { pane: 0 }), error: 'Original chart pane no longer exists' },
    { name: 'tab hidden', act: () => sim.control('POST', '/sim/visible', { target_id: 'TAB-B' }), error: 'TradingView tab changed; quorvane run stopped', inactiveOk: true },
    { name: 'other pane selected', act: () => sim.control('POST', '/sim/pane/select', { pane: 1 }), error: 'Selected chart pane changed; quorvane run stopped', inactiveOk: true },
    { name: 'symbol changed', act: () => sim.control('POST', '/sim/chart', { symbol: 'NYSE:OTHER' }), error: 'Original pane symbol changed' },
    {
      name: 'symbol changed on a hidden tab',
      act: async () => { await sim.control('POST', '/sim/chart', { symbol: 'NYSE:OTHER' }); await sim.control('POST', '/sim/visible', { target_id: null }); },
      error: 'Original pane symbol changed',
    },
  ];
  for (const c of cases) {
    await sim.control('POST', '/sim/scenario', scenario());
    cdp.close(); // a new scenario closes every DevTools socket
    cdp = await Cdp.connect(sim.port, 'TAB-A');
    const pane = await bind();
    assert.deepEqual(await pane.run(s.bodies.chartGetState), { symbol: 'NASDAQ:TEST', resolution: 'D', chartType: 1 }, c.name);
    await c.act(pane);
    await assert.rejects(pane.run(s.bodies.chartGetState), (e) => e.message === `Error: ${c.error}`, c.name);
    pane.allowInactive = true;
    if (c.inactiveOk) assert.equal((await pane.run(s.bodies.chartGetState)).symbol, 'NASDAQ:TEST', c.name);
    else await assert.rejects(pane.run(s.bodies.chartGetState), (e) => e.message === `Error: ${c.error}`, c.name);
  }
  // Releasing a binding that is already gone is no failure.
  assert.equal(await cdp.evaluate(s.release('__quorvane_never_bound')), true);
});

// Switches that a test watches while they load take long enough that a busy machine cannot
// finish them before the next evaluation.
const WATCHED_LOAD_MS = 1500;

test('timeframe and session switches load for a while; "1D" reads back as "D"', async () => {
  await sim.control('POST', '/sim/config', { load_ms: WATCHED_LOAD_MS });
  const pane = await bind();
  await pane.run(s.bodies.setTimeframe('1'));
  const loading = await pane.run(s.bodies.readiness);
  assert.deepEqual(loading, { resolution: '1', session: 'regular', ready: false });
  await assert.rejects(pane.run(s.bodies.ohlcv(10)), /Selected chart data still loading/);
  await pane.waitReady({ timeframe: '1' });
  await pane.run(s.bodies.setSession('extended'));
  assert.equal((await pane.run(s.bodies.readiness)).ready, false);
  assert.deepEqual(await pane.waitReady({ session: 'extended' }), { resolution: '1', session: 'extended', ready: true });
  // The same session again changes nothing: ready at once.
  await pane.run(s.bodies.setSession('extended'));
  assert.equal((await pane.run(s.bodies.readiness)).ready, true);
  await sim.control('POST', '/sim/config', { load_ms: 20 });
  await pane.run(s.bodies.setTimeframe('1D'));
  assert.deepEqual(await pane.waitReady({ timeframe: 'D' }), { resolution: 'D', session: 'extended', ready: true });
  // A switch to the resolution it already shows does not reload.
  await pane.run(s.bodies.setTimeframe('D'));
  assert.equal((await pane.run(s.bodies.readiness)).ready, true);
});

test('daily bars: the last N, missing volume as 0, nothing for a count of 0', async () => {
  const pane = await bind();
  const all = await pane.run(s.bodies.ohlcv(500));
  assert.equal(all.bars.length, 6);
  assert.deepEqual(all.bars[5], { time: nyEpoch(TODAY, 9, 30), open: 105, high: 107, low: 104, close: 106, volume: 1000005 });
  assert.deepEqual((await pane.run(s.bodies.ohlcv(2))).bars.map((b) => b.close), [105, 106]);
  await assert.rejects(pane.run(s.bodies.ohlcv(0)), /No selected-chart daily bars/);
});

test('intraday reads: range ends, missing values and volumes, the New York hour window, limits', async () => {
  await sim.control('POST', '/sim/config', { initial_bars: 5000 });
  const pane = await bind();
  await assert.rejects(pane.run(s.bodies.intraday(0, 1e10, '1')), /One-minute chart not ready/);
  await pane.run(s.bodies.setTimeframe('1'));
  await pane.waitReady({ timeframe: '1' });
  const start = nyEpoch(TODAY, 4, 0);
  const end = nyEpoch(TODAY, 9, 33);
  const bars = (await pane.run(s.bodies.intraday(start, end, '1'))).bars;
  assert.equal(bars.length, 13); // 04:00-04:09 and 09:30-09:32, the missing value skipped
  assert.equal(bars[0].time, start);
  assert.equal(bars[12].time, nyEpoch(TODAY, 9, 32));
  assert.equal(bars[12].volume, null);
  assert.equal(bars[11].volume, 100);
  const ohlcv = (await pane.run(s.bodies.ohlcv(500))).bars;
  assert.equal(ohlcv.find((b) => b.time === nyEpoch(TODAY, 9, 32)).volume, 0);
  // Latest bar at or before `end` inside 04:00-20:00: 20:00 is skipped, 19:59 qualifies.
  assert.deepEqual(await pane.run(s.bodies.latestIntradayTime(nyEpoch(TODAY, 23, 0), '1')), { time: nyEpoch(TODAY, 19, 59) });
  assert.deepEqual(await pane.run(s.bodies.latestIntradayTime(nyEpoch(TODAY, 9, 31), '1')), { time: nyEpoch(TODAY, 9, 31) });
  assert.deepEqual(await pane.run(s.bodies.latestIntradayTime(nyEpoch(TODAY, 3, 59), '1')), { time: null });
  // 1000 bars in range pass, 1001 fail.
  for (const [n, ok] of [[1000, true], [1001, false]]) {
    await sim.control('POST', '/sim/chart', { bars: { 1: manyMinutes(n) } });
    await pane.waitReady({ timeframe: '1' });
    const p = pane.run(s.bodies.intraday(0, nyEpoch(TODAY, 19, 0), '1'));
    if (ok) assert.equal((await p).bars.length, 1000);
    else await assert.rejects(p, /Intraday candle limit exceeded/);
  }
});

test('history: more-data requests prepend older bars until the end of data', async () => {
  await sim.control('POST', '/sim/config', { initial_bars: 40, load_ms: 20 });
  const state = async () => (await sim.control('GET', '/sim/state')).tabs[0].page.panes[0].bars;
  const pane = await bind();
  await pane.run(s.bodies.setTimeframe('30'));
  await pane.waitReady({ timeframe: '30' });
  // The regular session is cut out of the extended bars: 13 of the 32 half hours a day.
  assert.equal((await state()).history_size, 65);
  await pane.run(s.bodies.setSession('extended'));
  await pane.waitReady({ timeframe: '30', session: 'extended' });
  assert.deepEqual(await state(), {
    size: 40, first_index: 0, last_index: 39, first_time: (await state()).first_time, last_time: (await state()).last_time, history_size: 160, end_of_data: false,
  });
  const first = nyEpoch('2026-12-07', 4, 0);
  let check = await pane.run(s.bodies.historyCheck(first));
  assert.deepEqual(check, { complete: false, available: true });
  let requests = 0;
  await sim.control('POST', '/sim/config', { load_ms: WATCHED_LOAD_MS });
  while (!check.complete) {
    assert.equal(check.available, true);
    await pane.run(s.bodies.requestMore);
    requests += 1;
    assert.equal((await pane.run(s.bodies.readiness)).ready, false);
    await pane.waitReady();
    check = await pane.run(s.bodies.historyCheck(first));
  }
  assert.equal(requests, 1); // 500 bars reach back over the whole history
  const after = await state();
  assert.equal(after.first_index, -120);
  assert.equal(after.last_index, 39);
  assert.equal(after.end_of_data, true);
  assert.deepEqual(await pane.run(s.bodies.historyCheck(first)), { complete: true, available: false });
  const hist = (await pane.run(s.bodies.sessionHistory(first, nyEpoch('2026-12-08', 4, 0)))).bars;
  assert.equal(hist.length, 32);
  assert.equal(hist[0].time, first);
});

test('quotes: loaded, not loaded, another symbol; session capabilities', async () => {
  const pane = await bind();
  const q = await pane.run(s.bodies.quoteSnapshot);
  assert.equal(q.last_price, 105.5);
  assert.equal(q.session, 'market');
  assert.equal(q.variable_tick_size, '0.0001 1 0.01');
  assert.equal('ntc' in q, false); // a member the quote lacks is absent
  assert.deepEqual(await pane.run(s.bodies.sessionSnapshot), { session: 'regular', overnight_supported: false, premarket_supported: true });
  await sim.control('POST', '/sim/chart', { quote_patch: { original_name: 'NASDAQ:ELSE' } });
  await assert.rejects(pane.run(s.bodies.quoteSnapshot), /Selected chart quote symbol mismatch/);
  await sim.control('POST', '/sim/chart', { quote: null });
  await assert.rejects(pane.run(s.bodies.quoteSnapshot), /Selected chart quotes have not loaded/);
  await sim.control('POST', '/sim/pane/select', { pane: 1 });
  const other = await bind();
  assert.deepEqual(await other.run(s.bodies.sessionSnapshot), { session: 'regular', overnight_supported: true, premarket_supported: false });
});

test('drawings: create, list, read, remove, with the link key cleared inside the sync action', async () => {
  const pane = await bind();
  const options = { shape: 'horizontal_line', text: 'PDH', overrides: { linecolor: '#f23645', linestyle: 2, linewidth: 1 }, disableUndo: true };
  const one = await pane.run(s.bodies.drawShape(null, { price: 101.25, time: 1797345000.0 }, options));
  const rect = await pane.run(s.bodies.drawShape([{ price: 100, time: 1797000000.0 }, { price: 102, time: 1797345000.0 }],
    null, { shape: 'rectangle', text: '', overrides: { color: '#2962ff', backgroundColor: 'rgba(41, 98, 255, 0.2)' }, disableUndo: true }));
  assert.notEqual(one.entity_id, rect.entity_id);
  const list = (await pane.run(s.bodies.drawList)).shapes;
  assert.deepEqual(list.map((x) => x.name), ['horizontal_line', 'text', 'horizontal_line', 'rectangle']);
  const props = await pane.run(s.bodies.drawGetProperties(one.entity_id));
  assert.deepEqual(props.points, [{ time: 1797345000, price: 101.25 }]);
  assert.equal(props.properties.text, 'PDH');
  assert.equal(props.properties.linecolor, '#f23645');
  assert.equal(props.properties.linestyle, 2);
  const page = (await sim.control('GET', '/sim/state')).tabs[0].page;
  const made = page.panes[0].drawings.find((d) => d.id === one.entity_id);
  assert.equal(made.link_key, null);
  assert.equal(made.origin, 'api');
  assert.equal(page.unsynced_changes, 0);
  assert.equal(page.panes[0].drawings.find((d) => d.id === 'userLine').link_key, 'lk_userLine');
  await assert.rejects(pane.run(s.bodies.drawGetProperties('nope')), /There is no shape with id nope/);
  assert.deepEqual(await pane.run(s.bodies.drawRemoveOne(one.entity_id)), { removed: true });
  assert.deepEqual(await pane.run(s.bodies.drawRemoveOne(one.entity_id)), { removed: true });
  assert.equal((await pane.run(s.bodies.drawList)).shapes.length, 3);
  // A drawing made outside the sync action is counted.
  await pane.run('await api.createShape({price: 1, time: 1.0}, {shape: "horizontal_line", text: ""}); return {};');
  assert.equal((await sim.control('GET', '/sim/state')).tabs[0].page.unsynced_changes, 1);
  await assert.rejects(pane.run(s.bodies.drawShape(null, { price: 1, time: 1.0 }, { shape: 'flux_capacitor', text: '' })), /Unknown shape: flux_capacitor/);
});

test('a drawing call that yields no id, and a tab hidden right after the creation', async () => {
  const pane = await bind();
  const options = { shape: 'horizontal_line', text: 'x', overrides: {}, disableUndo: true };
  await sim.control('POST', '/sim/faults', { kind: 'no_id', nth: 2 });
  await pane.run(s.bodies.drawShape(null, { price: 1, time: 1.0 }, options));
  await assert.rejects(pane.run(s.bodies.drawShape(null, { price: 2, time: 1.0 }, options)), /Drawing returned no ID/);
  assert.equal((await pane.run(s.bodies.drawList)).shapes.length, 3);
  await sim.control('POST', '/sim/faults', { kind: 'change_on_call', method: 'dataSourceForId', change: { visibility: 'hidden' } });
  await assert.rejects(pane.run(s.bodies.drawShape(null, { price: 3, time: 1.0 }, options)), /TradingView tab changed; quorvane run stopped/);
  const state = await sim.control('GET', '/sim/state');
  assert.equal(state.visible_target, null);
  assert.equal(state.tabs[0].page.panes[0].drawings.length, 3);
});

test('restyle sets back every applied patch when a colour key is missing', async () => {
  const pane = await bind();
  const ok = await pane.run(s.bodies.drawRestyle([
    { entity_id: 'userLine', properties: { linecolor: '#111111' } },
    { entity_id: 'bareText', properties: { color: '#222222' } },
  ]));
  assert.deepEqual(ok, { previous: [{ entity_id: 'userLine', properties: { linecolor: '#00ff00' } }, { entity_id: 'bareText', properties: { color: '' } }] });
  await assert.rejects(pane.run(s.bodies.drawRestyle([
    { entity_id: 'userLine', properties: { linecolor: '#333333' } },
    { entity_id: 'bareText', properties: { textColor: '#444444' } },
  ])), /Drawing color property unavailable: textColor/);
  const props = await pane.run(s.bodies.drawGetProperties('userLine'));
  assert.equal(props.properties.linecolor, '#111111');
  assert.deepEqual(await pane.run(s.bodies.drawRestyle([])), { previous: [] });
});

test("the feed's snapshot: selection, defaults, numeric pane ids and the hidden tab", async () => {
  const snap = await cdp.evaluate(s.SNAPSHOT);
  assert.deepEqual(snap, {
    symbol: 'NASDAQ:TEST',
    url: 'https://www.tradingview.com/chart/TabA/',
    pane: { pane_id: 'chart-0' },
    selected_ids: ['userLine'],
    shapes: [
      { id: 'userLine', price: 101, points: [{ time: nyEpoch(TODAY, 9, 30), price: 101 }], text: 'mine', color: '#00ff00', linestyle: 2, linewidth: 1 },
      { id: 'bareText', points: [], text: '', color: '#888888', linestyle: 0, linewidth: 1 },
    ],
  });
  await sim.control('POST', '/sim/drawings/update', { id: 'userLine', properties: { linewidth: 0, linestyle: null } });
  await sim.control('POST', '/sim/pane/select', { pane: 1 });
  await sim.control('POST', '/sim/drawings', { pane: 1, shape: 'horizontal_line', points: [{ time: 1.0, price: 20 }], properties: { linecolor: '', textcolor: '#abcdef' } });
  await sim.control('POST', '/sim/drawings', { pane: 1, shape: 'rectangle', points: [{ time: 1.0, price: 20 }, { time: 2.0, price: 21 }], properties: { textColor: '#abcdef' } });
  await sim.control('POST', '/sim/drawings', { pane: 1, shape: 'horizontal_line', points: [{ time: 1.0, price: 22 }] });
  const other = await cdp.evaluate(s.SNAPSHOT);
  assert.deepEqual(other.pane, { pane_id: '7' });
  assert.deepEqual(other.shapes.map((x) => x.color), ['#888888', '#abcdef', '#2962ff']);
  await sim.control('POST', '/sim/pane/select', { pane: 0 });
  const changed = await cdp.evaluate(s.SNAPSHOT);
  assert.equal(changed.shapes[0].linewidth, 0);
  assert.equal(changed.shapes[0].linestyle, 0);
  await sim.control('POST', '/sim/visible', { target_id: 'TAB-B' });
  await assert.rejects(cdp.evaluate(s.SNAPSHOT), /TradingView tab changed; waiting for the visible chart/);
});
