#!/usr/bin/env node
// Runs the full Draw (every level kind, panel form, dark theme) of `corvalt quorvane` against the
// simulated desktop and reports the worker's own CPU time (user + system of the corvalt process
// alone, without the MCP server it starts and without the desktop) against the run's wall time.
//
//   node scripts/draw_benchmark.js [--runs N] [--scenario NAME] [--corvalt PATH] [--load-ms MS]
//
// The CPU time is sampled from /proc/<pid>/stat every 2 ms while the worker runs (its own utime and
// stime, which leave out its children), so the last sample may miss up to 2 ms and the kernel
// counts in clock ticks (usually 10 ms). The first Draw of a series finds nothing to replace; the
// later ones replace the drawings of the one before, as a user's repeated Draw does.
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const runs = Number(option('--runs', '5'));
const scenario = option('--scenario', 'acme-midday');
const corvalt = option('--corvalt', path.join(root, 'build/worker/entry/corvalt'));
const loadMs = Number(option('--load-ms', '150'));
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

const catalogHeader = fs.readFileSync(path.join(root, 'worker/catalog/level_catalog.h'), 'utf8');
const block = catalogHeader.slice(catalogHeader.indexOf('LEVEL_TYPES{'));
const kinds = block.slice(0, block.indexOf('};')).match(/"([a-z0-9_]+)"/g).map((k) => k.slice(1, -1));

function startDesktop() {
  return new Promise((resolve, reject) => {
    const desktop = spawn('node', [path.join(root, 'sim/desktop/src/main.js'),
      '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
      '--scenario', path.join(root, 'sim/desktop/scenarios', `${scenario}.json`)],
    { stdio: ['ignore', 'ignore', 'pipe'] });
    let text = '';
    desktop.stderr.on('data', (chunk) => {
      text += chunk;
      const match = text.match(/DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)/);
      if (match) resolve({ desktop, port: Number(match[1]) });
    });
    desktop.on('exit', () => reject(new Error('the simulated desktop ended: ' + text)));
  });
}

async function control(port, method, route, body) {
  const response = await fetch(`http://127.0.0.1:${port}${route}`, {
    method, headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return response.json();
}

function ownCpu(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / ticks;  // utime + stime
  } catch {
    return null;
  }
}

function draw(env) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const child = spawn(corvalt, ['quorvane', '--panel', '--theme', 'dark', '--level-types', ...kinds],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let cpu = 0;
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    const timer = setInterval(() => {
      const sample = ownCpu(child.pid);
      if (sample !== null) cpu = sample;
    }, 2);
    child.on('exit', (status) => {
      clearInterval(timer);
      const wall = Number(process.hrtime.bigint() - started) / 1e9;
      resolve({ status, wall, cpu, levels: status === 0 ? JSON.parse(out).levels.length : 0, err });
    });
  });
}

(async () => {
  const { desktop, port } = await startDesktop();
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bench-'));
  try {
    await control(port, 'POST', '/sim/config', { load_ms: loadMs });
    const env = { ...process.env, TARNWICK_MCP_ROOT: path.join(root, 'sim/mcp-server'),
      TARNWICK_STATE_DIR: state, TV_CDP_HOST: '127.0.0.1', TV_CDP_PORT: String(port) };
    // Every Draw at the scenario's moment: the same levels, so the same work, at any hour.
    const { moment } = await control(port, 'GET', '/sim/state');
    if (moment) env.QUORVANE_SIM_CLOCK = moment;
    const results = [];
    for (let i = 0; i < runs; i += 1) {
      const r = await draw(env);
      if (r.status !== 0) throw new Error(`Draw ${i + 1} ended with status ${r.status}: ${r.err}`);
      results.push(r);
      console.log(`draw ${i + 1}: ${r.levels} levels, corvalt CPU ${r.cpu.toFixed(3)} s, ` +
        `wall ${r.wall.toFixed(3)} s, CPU/wall ${(100 * r.cpu / r.wall).toFixed(1)}%`);
    }
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const cpu = median(results.map((r) => r.cpu));
    const wall = median(results.map((r) => r.wall));
    console.log(`median of ${runs} (scenario ${scenario}, load_ms ${loadMs}, ${kinds.length} kinds): ` +
      `corvalt CPU ${cpu.toFixed(3)} s, wall ${wall.toFixed(3)} s, CPU/wall ${(100 * cpu / wall).toFixed(1)}%`);
  } finally {
    desktop.kill('SIGTERM');
    fs.rmSync(state, { recursive: true, force: true });
  }
})().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
