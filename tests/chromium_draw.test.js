'use strict';
// One Draw of the catalog's default categories by the built corvalt, through the stand-in MCP
// server, against the simulated desktop and against the desktop hosted by real Chromium on the
// same scenario: both result documents agree apart from drawing ids, times and the pane address.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const CORVALT = process.env.CORVALT_PATH || path.join(ROOT, 'build', 'worker', 'entry', 'corvalt');
const SCENARIO = path.join(ROOT, 'sim', 'desktop', 'scenarios', 'cove-overnight.json');
const { Desktop } = require(path.join(ROOT, 'sim', 'desktop', 'src', 'desktop'));
const { ChromiumDesktop } = require(path.join(ROOT, 'sim', 'desktop', 'src', 'chromium'));

const folders = [];
let moment;
let node;
let chrome;

before(async () => {
  assert.ok(fs.existsSync(CORVALT), `${CORVALT} is missing`);
  const scenario = JSON.parse(fs.readFileSync(SCENARIO, 'utf8'));
  moment = scenario.moment;
  assert.ok(moment, 'the scenario names no moment');
  node = new Desktop();
  node.loadScenario(scenario);
  await node.listen(0);
  chrome = new ChromiumDesktop();
  await chrome.start(0, scenario);
});

after(async () => {
  if (node) await node.close();
  if (chrome) await chrome.close();
  for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
});

function corvalt(args, port) {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-e2e-'));
  folders.push(state);
  const env = {
    ...process.env, TARNWICK_STATE_DIR: state, TARNWICK_MCP_ROOT: path.join(ROOT, 'sim', 'mcp-server'),
    TV_CDP_HOST: '127.0.0.1', TV_CDP_PORT: String(port),
    // Both Draws at the scenario's own moment, whatever the hour.
    QUORVANE_SIM_CLOCK: moment,
  };
  return new Promise((resolve, reject) => {
    const child = spawn(CORVALT, args, { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    child.once('error', reject);
    child.once('exit', (code) => {
      if (code !== 0) reject(new Error(`corvalt ${args.join(' ')}: status ${code}\n${Buffer.concat(err)}`));
      else resolve(JSON.parse(Buffer.concat(out).toString('utf8')));
    });
  });
}

// Drawing ids, the times a run stamps and the page address differ between two hosts by nature.
// The run archive's record is a random id and the digest of a document that holds ids and times.
const VARYING = new Set(['entity_id', 'entity_ids', 'drawn_at', 'completed_at', 'scope', 'url', 'research_capture']);

function comparable(value, now) {
  if (Array.isArray(value)) return value.map((v) => comparable(v, now));
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if (VARYING.has(k)) continue;
    // A reaction area's rectangle reaches to the run's own time, and a level of the session still
    // under way holds as of it.
    if ((k === 'time' || k === 'as_of') && typeof v === 'number' && v >= now) { out[k] = 'run time'; continue; }
    if (k === 'overrides' || k === 'points' || k === 'marks' || typeof v === 'object') out[k] = comparable(v, now);
    else out[k] = v;
  }
  return out;
}

test('a Draw against the Chromium-hosted desktop gives the document of the simulated desktop', async () => {
  const catalog = await corvalt(['quorvane', '--catalog'], node.port);
  const kinds = catalog.groups.flatMap((g) => g.levels).filter((l) => l.defaultOn === true).map((l) => l.kind);
  assert.ok(kinds.length > 0);
  const args = ['quorvane', '--panel', '--theme', 'dark', '--level-types', ...kinds];
  const started = Math.floor(Date.parse(moment) / 1000);
  const fromNode = await corvalt(args, node.port);
  const fromChrome = await corvalt(args, chrome.port);
  assert.ok(fromNode.levels.length > 0);
  assert.deepEqual(comparable(fromChrome, started), comparable(fromNode, started));
  assert.equal(fromChrome.pane.url.startsWith('file://'), true);

  // The drawings are on the Chromium page as they are on the simulated one.
  // (The simulated page's records come from its own realm: compared as JSON.)
  const shapes = (state) => JSON.parse(JSON.stringify(state.tabs.find((t) => t.visible).page.panes[0].drawings
    .map((d) => [d.name, d.properties.text, d.points.map((p) => p.price)])));
  assert.deepEqual(shapes(await chrome.state()), shapes(node.state()));
  // The worker's evaluations reached Chromium's own endpoint and are in its journal.
  assert.ok(chrome.journalSince(0).entries.some((e) => e.expression.includes('createShape')));
});
