'use strict';
// The pane's resolution reads back as it was set: the worker switches to "1D" and then waits until
// the pane reports "1D".

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startDesktop, Cdp } = require('./helpers');

let sim;
let cdp;
before(async () => {
  sim = await startDesktop({ generate: { seed: 1, load_ms: 20 } });
  const state = await sim.control('GET', '/sim/state');
  cdp = await Cdp.connect(sim.port, state.tabs[0].target_id);
});
after(async () => {
  cdp.close();
  await sim.stop();
});

const API = 'window.TradingViewApi._activeChartWidgetWV.value()';

test('resolution() reads back the text the pane was set to', async () => {
  await cdp.evaluate(`${API}._chartWidget.setResolution('1D')`);
  assert.equal(await cdp.evaluate(`${API}.resolution()`), '1D');
  await cdp.evaluate(`${API}._chartWidget.setResolution('D')`);
  assert.equal(await cdp.evaluate(`${API}.resolution()`), 'D');
  await sim.control('POST', '/sim/chart', { resolution: '1D' });
  assert.equal(await cdp.evaluate(`${API}.resolution()`), '1D');
  const pane = (await sim.control('GET', '/sim/state')).tabs[0].page.panes[0];
  assert.equal(pane.resolution, 'D');
});
