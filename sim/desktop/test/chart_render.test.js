'use strict';
// The chart page drawn by headless Chromium, hosted by the Chromium desktop: drawings made through
// the worker's page scripts show on the canvas in their colours at their prices, a light-theme
// restyle recolours them, and the Chromium desktop's state and journal follow what a DevTools
// client of Chromium's own endpoint did. In the simulated desktop's `vm` pages nothing draws.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { ChromiumDesktop } = require('../src/chromium');
const { startDesktop, Cdp, waitFor } = require('./helpers');
const s = require('./page_scripts');
const { scenario, DAYS, TODAY } = require('./fixtures');
const { nyEpoch } = require('../src/nytime');

const KEY = '__quorvane_00112233445566778899aabbccddeeff';
let chrome;
let client;   // a DevTools client of Chromium's own endpoint, as the MCP server is

before(async () => {
  chrome = new ChromiumDesktop({ width: 1000, height: 700 });
  await chrome.start(0, scenario());
  const list = await (await fetch(`http://127.0.0.1:${chrome.port}/json/list`)).json();
  const target = list.find((t) => t.id === chrome.tabs[0].targetId);
  client = new Cdp(target.webSocketDebuggerUrl);
  await client.opened;
});

after(async () => {
  if (client) client.close();
  if (chrome) await chrome.close();
});

const t = (day, h = 9, m = 30) => nyEpoch(day, h, m);

// One drawing of each shape the worker makes, in colours that nothing else on the chart has.
const DRAWINGS = [
  { name: 'line', color: '#e91e63', light: '#880e4f', key: 'linecolor', price: 103.5, at: null,
    points: null, point: { time: t(DAYS[2]), price: 103.5 },
    options: { shape: 'horizontal_line', text: 'PDH 12/11', overrides: { linecolor: '#e91e63', textcolor: '#e91e63', linewidth: 2, linestyle: 0 } } },
  { name: 'rectangle', color: '#00e5ff', light: '#006064', key: 'color', price: 100.8, at: DAYS[3],
    points: [{ time: t(DAYS[1]), price: 100.2 }, { time: t(TODAY), price: 100.8 }], point: null,
    options: { shape: 'rectangle', text: 'Support area', overrides: { color: '#00e5ff', backgroundColor: '#00e5ff', fillBackground: true, transparency: 90, linewidth: 2 } } },
  { name: 'trend line', color: '#ffeb3b', light: '#f57f17', key: 'linecolor', price: 101.5, at: DAYS[2],
    points: [{ time: t(DAYS[0]), price: 99.5 }, { time: t(DAYS[4]), price: 103.5 }], point: null,
    options: { shape: 'trend_line', text: '', overrides: { linecolor: '#ffeb3b', linewidth: 3, extendRight: true } } },
  { name: 'ellipse', color: '#76ff03', light: '#33691e', key: 'color', price: 106, at: DAYS[1],
    points: [{ time: t(DAYS[0]), price: 106 }, { time: t(DAYS[2]), price: 106 }, { time: t(DAYS[1]), price: 106.6 }], point: null,
    options: { shape: 'ellipse', text: '', overrides: { color: '#76ff03', backgroundColor: '#76ff03', fillBackground: true, transparency: 80, linewidth: 3 } } },
  { name: 'text', color: '#ff6d00', light: '#bf360c', key: 'color', price: 99.4, at: DAYS[3],
    points: null, point: { time: t(DAYS[3]), price: 99.4 },
    options: { shape: 'text', text: 'Hold ×2 ████', overrides: { color: '#ff6d00', fontsize: 18, bold: true } } },
];

// Counts canvas pixels within `tolerance` of `color` in the band of rows around `price` (and, with
// `at`, the columns around that time); returns the count once it is (or, with `want` false, is
// not) above zero, or the last count when the repaint does not come within the ceiling.
async function pixelsNear(d, color, { rows = 6, columns = 60, tolerance = 60, want = true } = {}) {
  const expr = `(() => {
    const c = window.__tvChart;
    const plot = c.plot();
    const y = Math.round(c.y(${d.price}));
    const at = ${d.at === null ? 'null' : t(d.at)};
    const x0 = at === null ? plot.left : Math.max(plot.left, Math.round(c.x(at)) - ${columns});
    const x1 = at === null ? plot.right : Math.min(plot.right, Math.round(c.x(at)) + ${columns});
    const data = c.canvas.getContext('2d').getImageData(x0, y - ${rows}, x1 - x0, 2 * ${rows} + 1).data;
    const want = [${parseInt(color.slice(1, 3), 16)}, ${parseInt(color.slice(3, 5), 16)}, ${parseInt(color.slice(5, 7), 16)}];
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      const dist = Math.abs(data[i] - want[0]) + Math.abs(data[i + 1] - want[1]) + Math.abs(data[i + 2] - want[2]);
      if (dist <= ${tolerance}) n += 1;
    }
    return n;
  })()`;
  let n = 0;
  await waitFor(async () => {
    n = await client.evaluate(expr);
    return (n > 0) === want;
  });
  return n;
}

test('drawings made through the page scripts show in their colours at their prices; a light restyle recolours them', async () => {
  assert.equal(await client.evaluate('navigator.userAgent.includes("TradingView/")'), true);
  await client.evaluate(s.bind(KEY));
  const ids = [];
  for (const d of DRAWINGS) {
    assert.equal(await pixelsNear(d, d.color, { want: false }), 0, `${d.name} colour before drawing`);
    const made = await client.evaluate(s.wrap(KEY, false, s.bodies.drawShape(d.points, d.point, { ...d.options, disableUndo: true })));
    ids.push(made.entity_id);
  }
  for (const d of DRAWINGS) assert.ok(await pixelsNear(d, d.color) > 0, `${d.name} in ${d.color} near ${d.price}`);

  const background = () => client.evaluate('window.__tvChart.pixel(5, window.__tvChart.plot().bottom - 5)');
  const dark = await background();
  assert.ok(dark[0] < 60 && dark[1] < 60 && dark[2] < 60, `dark background ${dark}`);
  const patches = DRAWINGS.map((d, i) => {
    const properties = { [d.key]: d.light };
    if (d.options.overrides.backgroundColor) properties.backgroundColor = d.light;
    if (d.options.overrides.textcolor) properties.textcolor = d.light;
    return { entity_id: ids[i], properties };
  });
  await client.evaluate(s.wrap(KEY, false, s.bodies.drawRestyle(patches)));
  await chrome.setTheme('light');
  const light = await background();
  assert.ok(light[0] > 240 && light[1] > 240 && light[2] > 240, `light background ${light}`);
  for (const d of DRAWINGS) {
    assert.ok(await pixelsNear(d, d.light) > 0, `${d.name} in ${d.light} after the restyle`);
    assert.equal(await pixelsNear(d, d.color, { want: false, tolerance: 20 }), 0, `${d.name} no longer in ${d.color}`);
  }
});

test('the Chromium desktop reports the page state, changes the chart and journals other clients\' evaluations', async () => {
  const before = chrome.journalSince(0).next_seq;
  const marker = '/* journal probe */ 6 * 7';
  assert.equal(await client.evaluate(marker), 42);
  // The journal learns of an evaluation from Chromium's debugger, a moment after it ran.
  const entries = await waitFor(() => {
    const found = chrome.journalSince(before).entries.filter((e) => e.expression === marker);
    return found.length > 0 && found;
  }, { pauseMs: 20 }) || [];
  assert.equal(entries.length, 1);
  assert.equal(entries[0].target_id, chrome.tabs[0].targetId);
  assert.ok(chrome.journalSince(0).entries.every((e) => !e.expression.includes('quorvane-sim-control')));

  const state = await chrome.state();
  // One Chromium tab per scenario tab; the second is hidden, as the scenario says.
  assert.deepEqual(state.tabs.map((x) => x.visible), [true, false]);
  assert.equal(state.visible_target, chrome.tabs[0].targetId);
  assert.ok(state.tabs[0].page.panes[0].drawings.some((d) => d.name === 'trend_line'));
  const changed = await chrome.change(0, { resolution: '1', immediate: true });
  assert.equal(changed.resolution, '1');
  await chrome.loadScenario(scenario());
  assert.deepEqual((await chrome.state()).tabs[0].page.panes[0].drawings.map((d) => d.id), ['userLine', 'bareText']);
});

test('a page of the simulated desktop has no chart view: nothing is drawn there', async () => {
  const sim = await startDesktop(scenario());
  try {
    const page = sim.desktop.tabs[0].context;
    assert.equal(page.__tvChart, undefined);
    assert.equal(typeof page.document.createElement, 'undefined');
  } finally {
    await sim.stop();
  }
});
