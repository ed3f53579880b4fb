'use strict';
// The README's demo as a user runs it (scripts/demo.js, which ./scripts/run.sh runs without
// arguments): a Draw on the simulated desktop, the level table, a picture that is not blank, the
// Clear, and the desktop stopped.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const ROOT = path.resolve(__dirname, '..');

function run(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(ROOT, 'scripts', 'demo.js'), ...args], { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.once('error', reject);
    child.once('exit', (code) => resolve({ code, out, err }));
  });
}

// The picture's size and the share of its filtered scan-line bytes that are not zero: an image of
// one colour filters to (nearly) nothing but zeros.
function pngSummary(file) {
  const data = fs.readFileSync(file);
  assert.equal(data.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'PNG signature');
  let offset = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (offset < data.length) {
    const length = data.readUInt32BE(offset);
    const type = data.subarray(offset + 4, offset + 8).toString('latin1');
    const body = data.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
    }
    if (type === 'IDAT') idat.push(body);
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  let nonZero = 0;
  for (const b of raw) if (b !== 0) nonZero += 1;
  return { width, height, busy: nonZero / raw.length };
}

test('the demo draws, tables the levels, saves a picture that is not blank, clears and stops', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-demo-test-'));
  try {
    const png = path.join(folder, 'chart.png');
    const env = { ...process.env };
    if (process.env.QUORVANE_BUILD_DIR === undefined) env.QUORVANE_BUILD_DIR = path.join(ROOT, 'build');
    const { code, out, err } = await run(['--out', png], env);
    assert.equal(code, 0, `${out}\n${err}`);
    assert.match(out, /^Simulated TradingView Desktop on 127\.0\.0\.1:\d+ with sim\/desktop\/scenarios\/dune-afternoon\.json$/m);
    assert.match(out, /^Draw on NYSE:DUNE: \d+ levels of \d+ default categories$/m);
    assert.match(out, /^ +price {2}label +explanation$/m);
    assert.match(out, /^ +82\.50 {2}PDC 12\/15 +Prior session close · \$82\.50 on 12\/15\/2026\.$/m);
    assert.ok(out.includes(`Picture of the chart: ${png}\n`));
    assert.match(out, /^Drawings cleared: [1-9]\d*$/m);
    const picture = pngSummary(png);
    assert.deepEqual([picture.width, picture.height], [1600, 1000]);
    assert.ok(picture.busy > 0.02, `picture looks blank (${picture.busy})`);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('the demo refuses an unknown argument with status 2', async () => {
  const { code, err } = await run(['--bogus'], process.env);
  assert.equal(code, 2);
  assert.equal(err, 'Unknown argument --bogus\n');
});
