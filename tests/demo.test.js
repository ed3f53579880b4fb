'use strict';
// The README's demo as a user runs it (scripts/demo.js, which ./scripts/run.sh runs without
// arguments): a Draw on the simulated desktop, the level table, the categories that drew nothing with
// their reasons, a picture that is not blank, the Clear with its count explained, and the desktop
// stopped; the panel's exit status passed on; and what ./scripts/run.sh answers before any set-up
// (--help, the panel without a display).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const ROOT = path.resolve(__dirname, '..');
const { explanationNews, clearedLine } = require(path.join(ROOT, 'scripts', 'demo.js'));

function runProgram(program, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.once('error', reject);
    child.once('exit', (code) => resolve({ code, out, err }));
  });
}

const run = (args, env) => runProgram(process.execPath, [path.join(ROOT, 'scripts', 'demo.js'), ...args], env);
const runScript = (args, env) => runProgram(path.join(ROOT, 'scripts', 'run.sh'), args, env);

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
    assert.match(out, /^Simulated TradingView Desktop on 127\.0\.0\.1:\d+ with sim\/desktop\/scenarios\/dune-afternoon\.json at 2026-12-15 15:30 New York time$/m);
    // The Draw runs at the scenario's moment, so it finds the same levels at any hour of any day,
    // today's session among them.
    const head = /^Draw on NYSE:DUNE: (\d+) levels from (\d+) of the (\d+) default categories$/m.exec(out);
    assert.ok(head, out);
    const [levels, drawing, categories] = head.slice(1).map(Number);
    assert.deepEqual([levels, drawing, categories], [19, 17, 22], out);
    assert.match(out, /^ +83\.81 {2}RTH HOD · as of 15:30 ET +The highest price in today’s regular session, starting at 9:30 a\.m\.$/m);
    assert.match(out, /^ +81\.40 {2}PDH 12\/14 /m);
    assert.match(out, /^ +price {2}label +explanation$/m);
    // The explanation column says what the label does not: not "Prior session close · $80.74 on
    // 12/14/2026.", which only spells out the label and the price.
    assert.match(out, /^ +80\.74 {2}PDC 12\/14 +The closing price of the most recent regular session before today\.$/m);
    const rows = out.split('\n').filter((l) => /^ +\d+\.\d+ {2}\S/.test(l));
    assert.equal(rows.length, levels);

    // One line per category that drew nothing, with the Draw's own reason; with the categories that
    // drew, they make up the default selection. The daily range gaps never draw in this scenario.
    const skippedHead = /^(\d+) categories drew nothing; the Draw's reason for each:$/m.exec(out);
    assert.ok(skippedHead, out);
    const skipped = out.slice(skippedHead.index).split('\n').slice(1);
    const reasons = skipped.slice(0, skipped.indexOf(''));
    assert.equal(reasons.length, Number(skippedHead[1]));
    assert.equal(drawing + reasons.length, categories);
    for (const line of reasons) assert.match(line, /^ {2}[^:]+: \S.*[.]$/);
    assert.ok(reasons.includes('  Daily range gaps: No recent gap met the original-width and proximity requirements. '
      + 'Original gaps need at least 5% of the upper boundary price and two price ticks of width. '
      + 'Historical gap edges have their own filter. Small remnants show only the far edge.'), reasons.join('\n'));

    assert.ok(out.includes(`Picture of the chart: ${png}\n`));
    // Every level drew one line; each reaction area added a rectangle of its own.
    const cleared = /^Drawings cleared: (\d+) \((\d+) level lines and (\d+) area rectangles; an area or a mark is a drawing of its own, beside its level's line\)$/m.exec(out);
    assert.ok(cleared, out);
    assert.equal(Number(cleared[2]), levels);
    assert.equal(Number(cleared[1]), Number(cleared[2]) + Number(cleared[3]));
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

test('the explanation column skips the sentences that only restate the row', () => {
  const cases = [
    { name: 'lead restates label and price', level: { label: 'PDC 12/15', price: 82.5, explanation: 'Prior session close · $82.50 on 12/15/2026.\n\nCalculation and evidence\nThe closing price of the most recent regular session before today. More.' },
      entry: { title: 'Prior session close', label: 'PDC' }, want: 'The closing price of the most recent regular session before today.' },
    { name: 'plural title and a second restatement', level: { label: 'High-volume day high 08/05', price: 92.25, explanation: 'High-volume day highs · $92.25 on 08/05/2026.\n\nCalculation and evidence\nHigh-volume day high: $92.25, from 08/05/2026.\n\nThat regular session traded between $81.64 and $92.25.' },
      entry: { title: 'High-volume day highs', label: 'High-volume day high' }, want: 'That regular session traded between $81.64 and $92.25.' },
    { name: 'a lead that adds the zone is kept', level: { label: 'Support 03/25', price: 81.59, explanation: 'Daily support at $81.59–$81.64.\nSource · 03/25/2026 low $81.59' },
      entry: { title: 'Support', label: 'Support' }, want: 'Daily support at $81.59–$81.64.' },
    { name: 'nothing new: the first sentence', level: { label: 'PDH 12/15', price: 83.81, explanation: 'Prior session high · $83.81 on 12/15/2026.' },
      entry: { title: 'Prior session high', label: 'PDH' }, want: 'Prior session high · $83.81 on 12/15/2026.' },
  ];
  for (const c of cases) assert.equal(explanationNews(c.level, c.entry), c.want, c.name);
});

test('the cleared count is explained by the drawings the Draw made', () => {
  const line = (id) => ({ entity_id: id });
  const area = (rect, id) => ({ entity_id: id, marks: [{ shape: 'rectangle', entity_id: rect }, { shape: 'horizontal_line', entity_id: id }] });
  const hold = (id, marks) => ({ entity_id: id, marks: marks.map(([shape, mid]) => ({ shape, entity_id: mid })) });
  const cases = [
    { name: 'lines only', removed: 2, levels: [line('a'), line('b')], want: 'Drawings cleared: 2 (2 level lines)' },
    { name: 'an area adds its rectangle', removed: 3, levels: [line('a'), area('r', 'b')],
      want: "Drawings cleared: 3 (2 level lines and 1 area rectangle; an area or a mark is a drawing of its own, beside its level's line)" },
    { name: 'a support hold adds its marks', removed: 4, levels: [hold('z', [['horizontal_line', 'z'], ['ellipse', 'e1'], ['ellipse', 'e2'], ['text', 't']])],
      want: "Drawings cleared: 4 (1 level line, 2 hold marks and 1 text mark; an area or a mark is a drawing of its own, beside its level's line)" },
    { name: 'a count that differs from the Draw', removed: 5, levels: [line('a'), area('r', 'b')],
      want: "Drawings cleared: 5 (the Draw made 3: 2 level lines and 1 area rectangle; an area or a mark is a drawing of its own, beside its level's line)" },
  ];
  for (const c of cases) assert.equal(clearedLine(c.removed, c.levels), c.want, c.name);
});

test('the demo ends with the panel\'s own status when the panel fails', async () => {
  // A display that does not exist: Qt aborts the panel (SIGABRT, status 134 as a shell reports it).
  const env = { ...process.env, DISPLAY: ':31999' };
  delete env.WAYLAND_DISPLAY;
  delete env.QT_QPA_PLATFORM;
  if (process.env.QUORVANE_BUILD_DIR === undefined) env.QUORVANE_BUILD_DIR = path.join(ROOT, 'build');
  const { code, err } = await run(['--panel'], env);
  assert.equal(code, 134, err);
  assert.match(err, /^demo: the panel ended with status 134$/m);
});

// An environment without a display and with a build folder that does not exist yet.
function bareEnv(folder) {
  const env = { ...process.env, QUORVANE_BUILD_DIR: path.join(folder, 'build') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.QT_QPA_PLATFORM;
  return env;
}

test('run.sh prints its own usage for -h and --help, and sets nothing up', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-run-test-'));
  try {
    for (const args of [['--help'], ['-h'], ['--keep', '--help']]) {
      const { code, out, err } = await runScript(args, bareEnv(folder));
      assert.equal(code, 0, `${args.join(' ')}: ${err}`);
      assert.equal(err, '', args.join(' '));
      assert.match(out, /^Usage: \.\/scripts\/run\.sh \[DEMO OPTION\.\.\.\]\n {7}\.\/scripts\/run\.sh panel\n {7}\.\/scripts\/run\.sh COMMAND \[ARGUMENT\.\.\.\]\n/);
      for (const option of ['--keep', '--theme dark|light', '--scenario FILE', '--out PNG', 'It needs a\ndisplay', 'quorvane -h']) {
        assert.ok(out.includes(option), `${args.join(' ')}: usage lacks ${option}`);
      }
      assert.equal(fs.existsSync(path.join(folder, 'build')), false, 'the build folder was created');
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('run.sh panel without a display fails with one line, before any build', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-run-test-'));
  try {
    const { code, out, err } = await runScript(['panel'], bareEnv(folder));
    assert.equal(code, 1);
    assert.equal(out, '');
    assert.equal(err, 'The panel needs a display: DISPLAY (or WAYLAND_DISPLAY) is not set; run it in a desktop session.\n');
    assert.equal(fs.existsSync(path.join(folder, 'build')), false, 'the build folder was created');
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
