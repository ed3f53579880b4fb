'use strict';
// ./scripts/run.sh answers --help with its own usage and refuses the panel without a display, both
// before any set-up: the build folder they are given is never created.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');

function runScript(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(ROOT, 'scripts', 'run.sh'), args, { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.once('error', reject);
    child.once('exit', (code) => resolve({ code, out, err }));
  });
}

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
