'use strict';
// Drawing ids: six characters of [A-Za-z0-9] like the application's, never handed out again after
// a page reload or a restart of the desktop (the worker's owned-drawings file outlives both), and
// never one that a drawing on the chart already has.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');
const { startDesktop, Cdp } = require('./helpers');
const { scenario } = require('./fixtures');
const { PAGE_SCRIPT_PATH } = require('../src/page_host');

const ID = /^[A-Za-z0-9]{6}$/;
const API = 'window.TradingViewApi._activeChartWidgetWV.value()';

// `n` horizontal lines drawn through the page API, as the worker draws them; their ids.
async function drawLines(cdp, n) {
  const ids = [];
  for (let i = 0; i < n; i++) {
    ids.push(await cdp.evaluate(`${API}.createShape({price: ${100 + i / 4}, time: 1797345000}, {shape: "horizontal_line", text: "L${i}"})`));
  }
  return ids;
}

async function withDesktop(fn) {
  const sim = await startDesktop(scenario());
  const cdp = await Cdp.connect(sim.port, 'TAB-A');
  try {
    return await fn(sim, cdp);
  } finally {
    cdp.close();
    await sim.stop();
  }
}

test('no id is handed out again after a reload, not even that of a drawing the user deleted', async () => {
  await withDesktop(async (sim, cdp) => {
    // The system draws; the user deletes one of those drawings by hand; the page reloads; the user
    // draws 30 lines.
    const drawn = await drawLines(cdp, 5);
    assert.deepEqual(await sim.control('POST', '/sim/drawings/remove', { id: drawn[0] }), { removed: true });
    await sim.control('POST', '/sim/tab/reload', {});
    const after = await drawLines(cdp, 30);
    for (let i = 0; i < 30; i++) {
      after.push((await sim.control('POST', '/sim/drawings', { shape: 'horizontal_line', points: [{ time: 1797345000, price: 90 + i }] })).id);
    }
    const all = [...drawn, ...after];
    for (const id of all) assert.match(id, ID);
    assert.equal(new Set(all).size, all.length, `an id came twice: ${all.join(' ')}`);
    // The ones the system drew and the user kept are still on the chart under their ids.
    const onChart = (await sim.control('GET', '/sim/state')).tabs[0].page.panes[0].drawings.map((d) => d.id);
    for (const id of drawn.slice(1)) assert.ok(onChart.includes(id), id);
  });
});

test('a restarted desktop hands out none of the ids of the one before', async () => {
  const first = await withDesktop((sim, cdp) => drawLines(cdp, 20));
  const second = await withDesktop((sim, cdp) => drawLines(cdp, 20));
  const all = [...first, ...second];
  for (const id of all) assert.match(id, ID);
  assert.equal(new Set(all).size, all.length, `an id came twice: ${all.join(' ')}`);
});

test('an id that a drawing on the chart has is drawn again; every character is equally likely', () => {
  // The page on a random source that yields the given bytes, then ones that spell "abcdef".
  const queue = [];
  const crypto = {
    getRandomValues(array) {
      for (let i = 0; i < array.length; i++) array[i] = queue.length ? queue.shift() : 26 + (i % 6);
      return array;
    },
  };
  const context = vm.createContext({ setTimeout, clearTimeout, crypto });
  vm.runInContext(fs.readFileSync(PAGE_SCRIPT_PATH, 'utf8'), context);
  const page = context.__tvSim;
  page.load({
    symbols: { 'NASDAQ:TEST': { bars: { D: [[1797345000, 1, 2, 0.5, 1.5, 10]] } } },
    panes: [{ symbol: 'NASDAQ:TEST', drawings: [{ id: 'AAAAAA', shape: 'horizontal_line', points: [{ time: 1797345000, price: 1 }] }] }],
  });
  const draw = () => page.addDrawing(0, { shape: 'horizontal_line', points: [{ time: 1797345000, price: 2 }] }).id;

  // Zeros spell "AAAAAA", which the chart has: the page draws again.
  queue.push(...new Array(16).fill(0));
  assert.equal(draw(), 'abcdef');
  // 248 and above would favour the alphabet's first characters: skipped, not folded.
  queue.push(255, 248, 61, 249, 0, 1, 2, 3, 4, 250, 251, 252, 253, 254, 255, 255);
  assert.equal(draw(), '9ABCDE');
  assert.equal(JSON.stringify(page.state().panes[0].drawings.map((d) => d.id)), '["AAAAAA","abcdef","9ABCDE"]');
});
