'use strict';
// The chart page script in a real browser: headless Chromium loads page/chart-page.html, and the
// worker's page scripts give the same answers there as in the simulated desktop.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { pathToFileURL } = require('node:url');
const { startDesktop, Cdp, waitFor } = require('./helpers');
const s = require('./page_scripts');
const { scenario, TODAY } = require('./fixtures');
const { normalizeScenario } = require('../src/scenario');
const { nyEpoch } = require('../src/nytime');
const { makeProfile } = require('../src/chromium');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const PAGE_URL = pathToFileURL(path.join(__dirname, '..', 'page', 'chart-page.html')).href;

let browser;
let profile;
let chrome;  // DevTools client of the Chromium page
let sim;
let desk;    // DevTools client of the simulated desktop's page

function startChromium() {
  profile = makeProfile();
  const child = spawn(CHROMIUM, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-dev-shm-usage', `--user-data-dir=${profile}`, '--remote-debugging-address=127.0.0.1',
    '--remote-debugging-port=0', PAGE_URL,
    // Chromium puts its shared-memory files in the temporary folder; inside the profile they go
    // with it when the test ends.
  ], { stdio: ['ignore', 'ignore', 'pipe'], detached: true, env: { ...process.env, TMPDIR: profile } });
  const lines = [];
  const port = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stderr }).on('line', (line) => {
      lines.push(line);
      const m = /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`chromium exited with ${code}:\n${lines.join('\n')}`)));
  });
  return { child, port };
}

// The page-side spec of the hand-made scenario's first tab, as the desktop hands it to a page.
function pageSpec() {
  const n = normalizeScenario(scenario());
  return { config: n.config, symbols: n.symbols, ...n.tabs[0].page };
}

before(async () => {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: scripts/setup.sh installs Debian's chromium`);
  browser = startChromium();
  const port = await browser.port;
  const target = await waitFor(async () => {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    return list.find((t) => t.type === 'page' && t.url === PAGE_URL);
  });
  assert.ok(target, 'Chromium did not open the chart page');
  chrome = new Cdp(target.webSocketDebuggerUrl);
  await chrome.opened;
  assert.ok(await waitFor(() => chrome.evaluate('document.readyState === "complete" && typeof window.__tvSim === "object"')),
    'the chart page did not load');
  await chrome.evaluate(`window.__tvSim.load(${JSON.stringify(pageSpec())}).panes.length`);

  const sc = scenario();
  sc.tabs[0].url = PAGE_URL;
  sim = await startDesktop(sc);
  desk = await Cdp.connect(sim.port, 'TAB-A');
});

after(async () => {
  if (chrome) chrome.close();
  if (desk) desk.close();
  if (sim) await sim.stop();
  if (browser && browser.child.exitCode === null) {
    const gone = new Promise((r) => browser.child.once('exit', r));
    try { process.kill(-browser.child.pid, 'SIGTERM'); } catch { /* already gone */ }
    await gone;
  }
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

// Runs one step in both pages; both must answer alike (a value, or the same thrown message).
async function both(expression) {
  const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: e.message }));
  const [a, b] = await Promise.all([settle(chrome.evaluate(expression)), settle(desk.evaluate(expression))]);
  assert.deepEqual(a, b, expression.slice(0, 200));
  return a;
}

// The same call on both pages, each with its own argument: the pages name their drawings with
// ids of their own, so a call about a drawing names it as its page does.
async function bothOwn(expressions) {
  const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: e.message }));
  const [a, b] = await Promise.all([settle(chrome.evaluate(expressions[0])), settle(desk.evaluate(expressions[1]))]);
  assert.deepEqual(a, b, expressions[0].slice(0, 200));
  return a;
}

async function waitBoth(key, timeframe) {
  const ready = await waitFor(async () => {
    const [a, b] = await Promise.all([chrome.evaluate(s.wrap(key, false, s.bodies.readiness)), desk.evaluate(s.wrap(key, false, s.bodies.readiness))]);
    return a.ready && b.ready && a.resolution === timeframe && b.resolution === timeframe;
  }, { pauseMs: 20 });
  if (!ready) throw new Error('pages did not become ready');
}

test('the chart page runs unchanged in Chromium and answers the page scripts as the desktop does', async () => {
  assert.equal(await chrome.evaluate('document.visibilityState'), 'visible');
  assert.match(await chrome.evaluate('navigator.userAgent'), /HeadlessChrome|Chrome/);
  const key = '__quorvane_0123456789abcdef0123456789abcdef';
  const info = await both(s.bind(key));
  assert.deepEqual(info.value, { pane_id: 'chart-0', pane_index: 0, url: PAGE_URL, symbol: 'NASDAQ:TEST' });
  const run = (body) => both(s.wrap(key, false, body));
  assert.deepEqual((await run(s.bodies.chartGetState)).value, { symbol: 'NASDAQ:TEST', resolution: 'D', chartType: 1 });
  assert.equal((await run(s.bodies.quoteSnapshot)).value.last_price, 105.5);
  assert.equal((await run(s.bodies.sessionSnapshot)).value.premarket_supported, true);
  assert.equal((await run(s.bodies.ohlcv(3))).value.bars.length, 3);
  assert.equal((await run(s.bodies.ohlcv(0))).error, 'Error: No selected-chart daily bars');
  await run(s.bodies.setTimeframe('1'));
  await waitBoth(key, '1');
  assert.deepEqual((await run(s.bodies.latestIntradayTime(nyEpoch(TODAY, 23, 0), '1'))).value, { time: nyEpoch(TODAY, 19, 59) });
  assert.equal((await run(s.bodies.intraday(nyEpoch(TODAY, 4, 0), nyEpoch(TODAY, 9, 33), '1'))).value.bars.length, 13);
  const draw = s.wrap(key, false, s.bodies.drawShape(null, { price: 101.5, time: 1797345000.0 }, { shape: 'horizontal_line', text: 'PDH', overrides: { linecolor: '#f23645' }, disableUndo: true }));
  const made = await Promise.all([chrome.evaluate(draw), desk.evaluate(draw)]);
  for (const m of made) assert.deepEqual(Object.keys(m), ['entity_id']);
  for (const m of made) assert.match(m.entity_id, /^[A-Za-z0-9]{6}$/);
  await Promise.all([chrome, desk].map((page) => page.evaluate(s.wrap(key, false, s.bodies.drawShape([{ price: 100, time: 1.0 }, { price: 101, time: 2.0 }], null, { shape: 'rectangle', text: '', overrides: {}, disableUndo: true })))));
  const shapes = (await Promise.all([chrome, desk].map((page) => page.evaluate(s.wrap(key, false, s.bodies.drawList))))).map((r) => r.shapes);
  for (const [i, list] of shapes.entries()) {
    assert.deepEqual(list.map((x) => x.name), ['horizontal_line', 'text', 'horizontal_line', 'rectangle']);
    assert.equal(list[2].id, made[i].entity_id);
  }
  const own = (body) => made.map((m) => s.wrap(key, false, body(m.entity_id)));
  assert.equal((await bothOwn(own((id) => s.bodies.drawRestyle([{ entity_id: id, properties: { backgroundColor: '#000000' } }])))).error,
    'Error: Drawing color property unavailable: backgroundColor');
  assert.deepEqual((await bothOwn(own((id) => s.bodies.drawGetProperties(id)))).value.points, [{ time: 1797345000, price: 101.5 }]);
  assert.deepEqual((await bothOwn(own((id) => s.bodies.drawRemoveOne(id)))).value, { removed: true });
  // The snapshot lists the rectangle, which each page named with an id of its own.
  const snaps = await Promise.all([chrome, desk].map((page) => page.evaluate(s.SNAPSHOT)));
  const named = snaps.map((snapshot, i) => JSON.parse(JSON.stringify(snapshot).split(JSON.stringify(shapes[i][3].id)).join('"<rectangle>"')));
  assert.ok(JSON.stringify(named[0]).includes('"<rectangle>"'));
  assert.deepEqual(named[0], named[1]);
  const snap = { value: named[0] };
  assert.deepEqual(snap.value.selected_ids, ['userLine']);
  await both('window.__tvSim.setVisibility("hidden")');
  assert.equal((await run(s.bodies.chartGetState)).error, 'Error: TradingView tab changed; quorvane run stopped');
  assert.equal((await both(s.SNAPSHOT)).error, 'Error: TradingView tab changed; waiting for the visible chart');
  assert.equal((await both(s.release(key))).value, true);
});
