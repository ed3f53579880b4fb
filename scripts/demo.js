#!/usr/bin/env node
'use strict';
// The demo: one Draw of the catalog's default categories on the simulated chart, end to end.
//
//   node scripts/demo.js [--keep] [--theme dark|light] [--scenario FILE] [--out PNG]
//   node scripts/demo.js --panel          (opens the panel against the simulated desktop)
//
// Starts the simulated TradingView Desktop on a free loopback port with a shipped scenario, runs
// the real `corvalt quorvane` (through the stand-in MCP server) with a temporary state folder,
// prints the drawn levels and, for every category that drew nothing, the Draw's reason, saves a
// picture of the chart with its drawings (headless Chromium drawing the chart page from the
// desktop's state), clears the drawings again unless --keep is given, and stops the desktop. The
// worker runs at the scenario's moment (QUORVANE_SIM_CLOCK), in the demo and in the panel alike.
// QUORVANE_BUILD_DIR names the build folder (default build/). With --panel it ends with the panel's
// own exit status.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..');
const BUILD = process.env.QUORVANE_BUILD_DIR ? path.resolve(process.env.QUORVANE_BUILD_DIR) : path.join(ROOT, 'build');
const CORVALT = path.join(BUILD, 'worker', 'entry', 'corvalt');
const PANEL = path.join(BUILD, 'panel', 'Quorvane');
const DESKTOP_MAIN = path.join(ROOT, 'sim', 'desktop', 'src', 'main.js');
const MCP_ROOT = path.join(ROOT, 'sim', 'mcp-server');
const DEFAULT_SCENARIO = path.join(ROOT, 'sim', 'desktop', 'scenarios', 'dune-afternoon.json');
const { ChromiumDesktop } = require(path.join(ROOT, 'sim', 'desktop', 'src', 'chromium'));

class DemoError extends Error {}

function parseArgs(argv) {
  const out = { keep: false, theme: 'dark', scenario: DEFAULT_SCENARIO, out: path.join(BUILD, 'demo', 'quorvane-demo.png'), panel: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new DemoError(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--keep': out.keep = true; break;
      case '--panel': out.panel = true; break;
      case '--theme': out.theme = value(); break;
      case '--scenario': out.scenario = path.resolve(value()); break;
      case '--out': out.out = path.resolve(value()); break;
      default: throw new DemoError(`Unknown argument ${arg}`);
    }
  }
  if (out.theme !== 'dark' && out.theme !== 'light') throw new DemoError('--theme takes dark or light');
  return out;
}

// The simulated desktop as its own process, started with the launch arguments TradingView gets.
function startDesktop(scenario) {
  const child = spawn(process.execPath, [DESKTOP_MAIN, '--remote-debugging-address=127.0.0.1',
    '--remote-debugging-port=0', '--scenario', scenario], { stdio: ['ignore', 'ignore', 'pipe'] });
  const lines = [];
  const port = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stderr }).on('line', (line) => {
      lines.push(line);
      const m = /^DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new DemoError(`The simulated desktop ended (${code}): ${lines.join('\n')}`)));
  });
  port.catch(() => {});
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
  return { child, port, stop };
}

// The environment of a worker run against the desktop on `port`: the scenario's own moment as the
// worker's "now" (QUORVANE_SIM_CLOCK), so what the Draw finds is the same at any hour of any day.
// A scenario that names no moment leaves the clock as the environment has it.
async function desktopEnvironment(port, extra = {}) {
  const state = await (await fetch(`http://127.0.0.1:${port}/sim/state`)).json();
  const env = { ...process.env, ...extra, TV_CDP_HOST: '127.0.0.1', TV_CDP_PORT: String(port) };
  if (state.moment) env.QUORVANE_SIM_CLOCK = state.moment;
  return { env, moment: state.moment };
}

// "2026-12-15 15:30 New York time" for a scenario's moment, or nothing without one.
function momentText(moment) {
  return moment ? ` at ${moment.slice(0, 10)} ${moment.slice(11, 16)} New York time` : '';
}

// Runs corvalt with the arguments; resolves to its standard output, or fails with its last
// error line.
function corvalt(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(CORVALT, args, { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    child.once('error', (e) => reject(new DemoError(`Cannot start ${CORVALT}: ${e.message}`)));
    child.once('exit', (code) => {
      const stderr = Buffer.concat(err).toString('utf8').trim().split('\n');
      if (code !== 0) reject(new DemoError(`corvalt ${args[0]} ${args[1] || ''} failed (${code}): ${stderr[stderr.length - 1]}`));
      else resolve(Buffer.concat(out).toString('utf8'));
    });
  });
}

function parseDocument(text, what) {
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new DemoError(`${what} is not a JSON document: ${e.message}`);
  }
}

// The explanation's sentences in order, without its section heading.
function sentences(text) {
  const out = [];
  for (const line of String(text || '').split('\n')) {
    const t = line.trim();
    if (t === '' || t === 'Calculation and evidence') continue;
    out.push(...t.split(/(?<=[.!?])\s+(?=[A-Z$0-9(])/));
  }
  return out;
}

// Words for telling what a text adds: lower case, a date cut to the month/day a label shows, a
// plural cut to its singular, and without the small words that carry nothing.
const FILLER = new Set(['a', 'an', 'the', 'at', 'on', 'in', 'of', 'from', 'to', 'and', 'or', 'is', 'this', 'that', 'its', 'for', 'by', 'with', 'as']);
function words(text) {
  return String(text || '').toLowerCase()
    .replace(/\b(\d{2}\/\d{2})\/\d{4}\b/g, '$1')
    .split(/[^a-z0-9./]+/)
    .map((w) => w.replace(/^[./]+|[./]+$/g, ''))
    .filter((w) => w !== '' && !FILLER.has(w))
    .map((w) => (w.length > 3 && w.endsWith('s') && !w.endsWith('ss') ? w.slice(0, -1) : w));
}

// The first sentence of a level's explanation that says something its row does not already show:
// at least two words beyond the label, the price and the category's own title and short label.
// Most explanations open by restating the label ("Prior session close · $82.50 on 12/15/2026.").
function explanationNews(level, entry = {}) {
  const known = new Set(words([level.label, formatPrice(level.price), entry.title, entry.label].join(' ')));
  const all = sentences(level.explanation);
  return all.find((s) => words(s).filter((w) => !known.has(w)).length >= 2) || all[0] || '';
}

// Cents above a dollar; a trendline's price at the run time has more digits than a tick.
function formatPrice(price) {
  return typeof price === 'number' ? price.toFixed(Math.abs(price) >= 1 ? 2 : 4) : String(price);
}

function clip(text, width) {
  return text.length <= width ? text : `${text.slice(0, width - 1)}…`;
}

function levelTable(levels, entries) {
  const rows = [...levels].sort((a, b) => b.price - a.price)
    .map((l) => [formatPrice(l.price), String(l.label || l.kind), explanationNews(l, entries[l.kind])]);
  const head = ['price', 'label', 'explanation'];
  const w0 = Math.max(head[0].length, ...rows.map((r) => r[0].length));
  const w1 = Math.min(48, Math.max(head[1].length, ...rows.map((r) => r[1].length)));
  const line = (r) => `  ${r[0].padStart(w0)}  ${clip(r[1], w1).padEnd(w1)}  ${clip(r[2], 80)}`;
  return [line(head), ...rows.map(line)].join('\n');
}

// The catalog's categories by kind, in catalog order.
function catalogEntries(catalog) {
  const entries = {};
  for (const group of catalog.groups || []) {
    for (const item of group.levels || []) entries[item.kind] = item;
  }
  return entries;
}

// The default categories as the panel shows them checked on a first start.
function defaultKinds(entries) {
  return Object.values(entries).filter((item) => item.defaultOn === true).map((item) => item.kind);
}

// One line per category that drew nothing, in catalog order: the panel form of a Draw result lists
// exactly those in `availability`, each with the Draw's reason.
function skippedLines(availability, entries) {
  const order = Object.keys(entries);
  const rank = (kind) => (order.includes(kind) ? order.indexOf(kind) : order.length);
  return Object.entries(availability || {})
    .sort(([a], [b]) => rank(a) - rank(b))
    .map(([kind, reason]) => `  ${entries[kind] ? entries[kind].title : kind}: ${reason}`);
}

const SHAPE_NAMES = { rectangle: 'area rectangle', ellipse: 'hold mark', text: 'text mark', trend_line: 'trendline', horizontal_line: 'line' };

// The drawings a Draw made: one line (or ray) per level, plus the marks some levels add (an area's
// rectangle, a support hold's marks), each a drawing of its own.
function drawingCounts(levels) {
  const lines = new Set(levels.map((l) => l.entity_id).filter(Boolean));
  const marks = new Map();
  const seen = new Set(lines);
  for (const level of levels) {
    for (const mark of level.marks || []) {
      if (!mark.entity_id || seen.has(mark.entity_id)) continue;
      seen.add(mark.entity_id);
      marks.set(mark.shape, (marks.get(mark.shape) || 0) + 1);
    }
  }
  return { lines: lines.size, marks, total: seen.size };
}

// "Drawings cleared: 18 (13 level lines and 5 area rectangles; ...)": why the count of drawings is
// larger than the count of levels.
function clearedLine(removed, levels) {
  const { lines, marks, total } = drawingCounts(levels);
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  const parts = [plural(lines, 'level line'), ...[...marks].map(([shape, n]) => plural(n, SHAPE_NAMES[shape] || shape))];
  const made = parts.length === 1 ? parts[0] : `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
  const why = marks.size ? '; an area or a mark is a drawing of its own, beside its level\'s line' : '';
  const drawn = removed === total ? made : `the Draw made ${total}: ${made}`;
  return `Drawings cleared: ${removed} (${drawn}${why})`;
}

// Draws the desktop's visible tab in headless Chromium: the same scenario, then each pane's
// symbol, timeframe, session and drawings as the desktop holds them now.
async function picture(scenarioFile, state, theme, file) {
  const chrome = new ChromiumDesktop({ theme });
  try {
    await chrome.start(0, JSON.parse(fs.readFileSync(scenarioFile, 'utf8')));
    const tabIndex = Math.max(0, state.tabs.findIndex((t) => t.visible));
    const page = state.tabs[tabIndex].page;
    const target = chrome.tabs[tabIndex].targetId;
    for (const pane of page.panes) {
      await chrome.call(target, 'configure', { load_ms: 0 });
      await chrome.change(pane.index, { symbol: pane.symbol, resolution: pane.resolution, session: pane.session, chart_type: pane.chart_type }, target);
      for (const d of pane.drawings) {
        await chrome.addDrawing(pane.index, { id: d.id, shape: d.name, points: d.points, properties: d.properties }, target);
      }
    }
    await chrome.call(target, 'setActivePane', page.active_pane);
    const png = await chrome.screenshot(target);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, png);
  } finally {
    await chrome.close();
  }
}

async function demo(args) {
  const started = Date.now();
  if (!fs.existsSync(CORVALT)) throw new DemoError(`${CORVALT} is missing: run ./scripts/setup.sh first`);
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-demo-'));
  const desktop = startDesktop(args.scenario);
  try {
    const port = await desktop.port;
    const { env, moment } = await desktopEnvironment(port, { TARNWICK_STATE_DIR: stateDir, TARNWICK_MCP_ROOT: MCP_ROOT });
    console.log(`Simulated TradingView Desktop on 127.0.0.1:${port} with ${path.relative(ROOT, args.scenario)}${momentText(moment)}`);
    const entries = catalogEntries(parseDocument(await corvalt(['quorvane', '--catalog'], env), 'The catalog'));
    const kinds = defaultKinds(entries);
    if (kinds.length === 0) throw new DemoError('The catalog has no default categories');
    const result = parseDocument(await corvalt(['quorvane', '--panel', '--theme', args.theme, '--level-types', ...kinds], env), 'The Draw result');
    const levels = result.levels || [];
    const skipped = skippedLines(result.availability, entries);
    console.log(`\nDraw on ${result.symbol}: ${levels.length} levels from ${kinds.length - skipped.length} of the ${kinds.length} default categories\n`);
    console.log(levelTable(levels, entries));
    if (skipped.length > 0) {
      console.log(`\n${skipped.length === 1 ? '1 category' : `${skipped.length} categories`} drew nothing; the Draw's reason for each:`);
      console.log(skipped.join('\n'));
    }
    const state = await (await fetch(`http://127.0.0.1:${port}/sim/state`)).json();
    await picture(args.scenario, state, args.theme, args.out);
    console.log(`\nPicture of the chart: ${args.out}`);
    if (!args.keep) {
      const cleared = parseDocument(await corvalt(['quorvane', '--clear'], env), 'The Clear result');
      console.log(clearedLine(cleared.removed, levels));
    }
  } finally {
    await desktop.stop();
    fs.rmSync(stateDir, { recursive: true, force: true });
  }
  console.log(`Demo done in ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

// The panel against the simulated desktop, until the panel is closed.
async function panel() {
  if (!fs.existsSync(PANEL)) {
    throw new DemoError(`The panel is not built in this checkout (${path.relative(ROOT, PANEL)} is missing)`);
  }
  const desktop = startDesktop(DEFAULT_SCENARIO);
  try {
    const port = await desktop.port;
    // The panel passes its environment on to every worker it starts, the clock setting with it.
    const { env, moment } = await desktopEnvironment(port);
    console.log(`Simulated TradingView Desktop on 127.0.0.1:${port}${momentText(moment)}`);
    return await new Promise((resolve, reject) => {
      const child = spawn(PANEL, [], { cwd: ROOT, env, stdio: 'inherit' });
      child.once('error', reject);
      child.once('exit', (code, signal) => resolve(code !== null ? code : 128 + (os.constants.signals[signal] || 0)));
    });
  } finally {
    await desktop.stop();
  }
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exit(2);
  }
  try {
    if (args.panel) {
      // The panel's own status, also when it aborted (128 + the signal, as a shell reports it).
      const status = await panel();
      if (status !== 0) process.stderr.write(`demo: the panel ended with status ${status}\n`);
      process.exitCode = status;
    } else {
      await demo(args);
    }
  } catch (e) {
    process.stderr.write(`demo: ${e instanceof DemoError ? e.message : e.stack}\n`);
    process.exit(1);
  }
}

if (require.main === module) main();

module.exports = { explanationNews, skippedLines, clearedLine };
