'use strict';
// Scenario files and the generator: validation, derived sessions, reproducible fixtures and the
// market realism the level finders need (bar stamps, gaps, red candles, volume, sessions, quote).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { normalizeScenario, loadScenarioFile } = require('../src/scenario');
const { generateScenario, scenarioText, isTradingDay } = require('../src/generator');
const { nyParts, nyEpoch, regularCloseHour } = require('../src/nytime');
const { Desktop } = require('../src/desktop');

const SCENARIOS = path.join(__dirname, '..', 'scenarios');
const FIXTURES = fs.readdirSync(SCENARIOS).filter((f) => f.endsWith('.json')).sort();

const minutesOf = (t) => { const p = nyParts(t); return p.hour * 60 + p.minute; };

test('invalid scenarios are refused with the place of the fault', () => {
  const sym = { 'X:A': { bars: { D: [[1, 1, 1, 1, 1, 1]] } } };
  const pane = { symbol: 'X:A' };
  const cases = [
    [[], /must be a JSON object/],
    [{ symbols: {}, tabs: [{ panes: [pane] }] }, /at least one symbol/],
    [{ symbols: sym, tabs: [] }, /at least one tab/],
    [{ symbols: sym, tabs: [{ panes: [] }] }, /tabs\[0\]\.panes must list at least one pane/],
    [{ symbols: sym, tabs: [{ panes: [{ symbol: 'X:B' }] }] }, /tabs\[0\]\.panes\[0\]\.symbol "X:B" is not in scenario.symbols/],
    [{ symbols: { 'X:A': { bars: { D: [[1, 1, 1, 1]] } } }, tabs: [{ panes: [pane] }] }, /symbols\.X:A\.bars\.D\[0\] must be \[time, open, high, low, close, volume\]/],
    [{ symbols: { 'X:A': { bars: { 1: { extended: [[2, 1, 1, 1, 1, 1], [2, 1, 1, 1, 1, 1]] } } } }, tabs: [{ panes: [pane] }] }, /ascending time order/],
    [{ symbols: { 'X:A': { bars: { D: [[1, 1, 'x', 1, 1, 1]] } } }, tabs: [{ panes: [pane] }] }, /\[0\]\[2\] must be a finite number/],
    [{ symbols: sym, tabs: [{ panes: [pane], visible: true }, { panes: [pane], visible: true }] }, /At most one tab can be visible/],
    [{ symbols: sym, tabs: [{ panes: [pane], target_id: 'a b' }] }, /target_id must be/],
    [{ symbols: sym, tabs: [{ panes: [pane], target_id: 'T' }, { panes: [pane], target_id: 'T' }] }, /used twice/],
    [{ symbols: sym, config: { load_ms: -1 }, tabs: [{ panes: [pane] }] }, /load_ms/],
    [{ symbols: sym, moment: '2026-12-15T15:30:00', tabs: [{ panes: [pane] }] }, /scenario\.moment must be an ISO 8601 date and time with its offset/],
    [{ symbols: sym, moment: '2026-12-15 15:30:00Z', tabs: [{ panes: [pane] }] }, /scenario\.moment/],
    [{ symbols: sym, moment: '2026-13-15T15:30:00Z', tabs: [{ panes: [pane] }] }, /scenario\.moment/],
    [{ symbols: sym, moment: 1797366600, tabs: [{ panes: [pane] }] }, /scenario\.moment/],
  ];
  for (const [input, error] of cases) assert.throws(() => normalizeScenario(input), error, JSON.stringify(input));
});

test('the regular session is cut out of extended bars, extended out of 24h; first tab visible', () => {
  const day = '2026-11-27'; // the Friday after Thanksgiving closes at 13:00
  const at = (h, m) => [nyEpoch(day, h, m), 1, 1, 1, 1, 1];
  const n = normalizeScenario({
    symbols: { 'X:A': { bars: { 1: { '24h': [at(3, 59), at(4, 0), at(9, 29), at(9, 30), at(12, 59), at(13, 0), at(19, 59), at(20, 0)] } } } },
    tabs: [{ panes: [{ symbol: 'X:A' }] }, { panes: [{ symbol: 'X:A' }] }],
  });
  const b = n.symbols['X:A'].bars['1'];
  const hm = (list) => list.map((x) => { const p = nyParts(x[0]); return `${p.hour}:${p.minute}`; });
  assert.deepEqual(hm(b.extended), ['4:0', '9:29', '9:30', '12:59', '13:0', '19:59']);
  assert.deepEqual(hm(b.regular), ['9:30', '12:59']);
  assert.deepEqual(n.tabs.map((t) => t.visible), [true, false]);
  assert.match(n.tabs[0].target_id, /^[0-9A-F]{32}$/);
  assert.equal(normalizeScenario({ symbols: { 'X:A': {} }, no_visible_tab: true, tabs: [{ panes: [{ symbol: 'X:A' }] }] }).tabs[0].visible, false);
});

test("a generated scenario's moment is its end date and time in New York, with the offset of that day", () => {
  const cases = [
    [{ end_date: '2026-12-15', as_of: '15:30' }, '2026-12-15T15:30:00-05:00'],
    [{ end_date: '2026-07-01', as_of: '09:05' }, '2026-07-01T09:05:00-04:00'],
    [{ end_date: '2026-03-09', as_of: '0:00' }, '2026-03-09T00:00:00-04:00'],  // the Monday after the change
  ];
  for (const [options, moment] of cases) {
    const generated = generateScenario({ seed: 5, daily_days: 5, ...options });
    assert.equal(generated.moment, moment, JSON.stringify(options));
    assert.equal(Date.parse(moment) / 1000, nyEpoch(options.end_date, ...options.as_of.split(':').map(Number)));
    assert.equal(normalizeScenario(generated).moment, moment);
  }
  assert.equal(normalizeScenario({ symbols: { 'X:A': {} }, tabs: [{ panes: [{ symbol: 'X:A' }] }] }).moment, null);
});

test('the generator is reproducible from its seed and each fixture is its recorded output', () => {
  assert.equal(scenarioText(generateScenario({ seed: 11 })), scenarioText(generateScenario({ seed: 11 })));
  assert.notEqual(scenarioText(generateScenario({ seed: 11 })), scenarioText(generateScenario({ seed: 12 })));
  assert.ok(FIXTURES.length >= 2);
  for (const file of FIXTURES) {
    const text = fs.readFileSync(path.join(SCENARIOS, file), 'utf8');
    const recorded = JSON.parse(text).generator;
    assert.equal(scenarioText(generateScenario(recorded)), text, `${file} differs from its generator's output`);
  }
});

for (const file of FIXTURES) {
  test(`fixture ${file} looks like a U.S. stock`, () => {
    const raw = loadScenarioFile(path.join(SCENARIOS, file));
    const n = normalizeScenario(raw);
    const [symbol, data] = Object.entries(n.symbols)[0];
    const g = raw.generator;
    const daily = data.bars.D;
    // Daily bars: one per trading day, stamped 09:30 New York, consistent OHLC, volume present.
    for (const b of daily) {
      const p = nyParts(b[0]);
      assert.equal(`${p.hour}:${p.minute}`, '9:30');
      assert.ok(isTradingDay(p.date), p.date);
      assert.ok(b[2] >= Math.max(b[1], b[4]) && b[3] <= Math.min(b[1], b[4]) && b[3] > 0, JSON.stringify(b));
      assert.ok(Number.isInteger(b[5]) && b[5] > 0);
    }
    assert.ok(daily.length >= g.daily_days - 1);
    const gaps = daily.filter((b, i) => i > 0 && Math.abs(b[1] - daily[i - 1][4]) / daily[i - 1][4] >= 0.025).length;
    const reds = daily.filter((b) => (b[1] - b[4]) / b[1] >= 0.045).length;
    const vols = daily.map((b) => b[5]).sort((a, b) => a - b);
    const median = vols[vols.length >> 1];
    const heavy = daily.filter((b) => b[5] >= 2.5 * median).length;
    assert.ok(gaps >= 3 && reds >= 3 && heavy >= 3, `gaps ${gaps}, red candles ${reds}, high-volume days ${heavy}`);

    // Intraday: extended bars 04:00-20:00, regular bars inside 09:30 to the regular close,
    // 24h bars only with overnight trading; the daily bar of an intraday day is its regular bars.
    const one = data.bars['1'];
    for (const b of one.extended) assert.ok(minutesOf(b[0]) >= 240 && minutesOf(b[0]) < 1200);
    for (const b of one.regular) {
      const m = minutesOf(b[0]);
      assert.ok(m >= 570 && m < regularCloseHour(nyParts(b[0]).date) * 60);
    }
    assert.equal(one['24h'] !== undefined, g.overnight === true);
    for (const b of one.extended) assert.ok(b[2] >= Math.max(b[1], b[4]) && b[3] <= Math.min(b[1], b[4]));
    const fullDay = nyParts(one.regular[0][0]).date;
    const regularOfDay = one.regular.filter((b) => nyParts(b[0]).date === fullDay);
    const dayBar = daily.find((b) => nyParts(b[0]).date === fullDay);
    assert.deepEqual(dayBar.slice(1), [regularOfDay[0][1], Math.max(...regularOfDay.map((b) => b[2])),
      Math.min(...regularOfDay.map((b) => b[3])), regularOfDay.at(-1)[4], regularOfDay.reduce((s, b) => s + b[5], 0)]);
    const pre = one.extended.filter((b) => nyParts(b[0]).date === fullDay && minutesOf(b[0]) < 570);
    assert.ok(pre.length > 30 && pre.length < 330, `premarket minutes ${pre.length}`);
    // Five- and thirty-minute bars start on their own grid and reach back further.
    assert.ok(data.bars['5'].extended.every((b) => b[0] % 300 === 0));
    assert.ok(data.bars['30'].regular.every((b) => b[0] % 1800 === 0));
    assert.ok(data.bars['30'].extended[0][0] < data.bars['5'].extended[0][0]);
    assert.ok(data.bars['5'].extended[0][0] < one.extended[0][0]);

    // The last bar and the quote belong to the moment `as_of`.
    const [h, m] = g.as_of.split(':').map(Number);
    const now = nyEpoch(g.end_date, h, m);
    const last = one.extended.at(-1);
    assert.ok(last[0] < now && last[0] >= now - 3600);
    const q = data.quote;
    assert.equal(q.original_name, symbol);
    const session = h * 60 + m < 570 ? 'pre_market' : h * 60 + m < 960 ? 'market' : 'post_market';
    assert.equal(q.current_session, session);
    if (session === 'market') assert.equal(q.last_price, last[4]);
    else assert.equal(q.rtc, last[4]);
    assert.ok(q.lp_time <= now && q.lp_time > now - 86400 * 4);
    const info = data.symbol_info;
    assert.equal(info.type, 'stock');
    assert.equal(info.timezone, 'America/New_York');
    assert.ok(info.subsessions.some((x) => x.id === 'extended'));
    assert.equal(info.subsessions.some((x) => x.id === '24h'), g.overnight === true);
  });
}

test('every fixture loads into the desktop', () => {
  for (const file of FIXTURES) {
    const d = new Desktop();
    const state = d.loadScenario(loadScenarioFile(path.join(SCENARIOS, file)));
    const pane = state.tabs[0].page.panes[0];
    assert.equal(pane.loading, false, file);
    assert.ok(pane.bars.size > 100, file);
    assert.notEqual(pane.quote, null, file);
  }
});
