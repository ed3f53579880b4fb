#!/usr/bin/env node
'use strict';
// Starts the simulated TradingView Desktop in real Chromium: headless by default, a window with
// --headed; the chart page of every scenario tab draws itself; Chromium's own DevTools endpoint
// listens on 127.0.0.1 and reports a TradingView User-Agent.
//
//   node src/chromium_desktop.js [--headed] [--theme dark|light] --remote-debugging-port=N [--scenario FILE]
//
// (`--port N` is the same as --remote-debugging-port.) Port 0 picks a free port. Once the pages
// are loaded it writes, as Chromium does, "DevTools listening on ws://127.0.0.1:<port>/devtools/browser/<id>"
// to standard error. SIGTERM or SIGINT stops Chromium and removes its profile.

const { ChromiumDesktop } = require('./chromium');
const { loadScenarioFile } = require('./scenario');

function parseArgs(argv) {
  const out = { port: '0', scenario: null, headed: false, theme: 'dark' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const eq = arg.indexOf('=');
    const name = eq >= 0 ? arg.slice(0, eq) : arg;
    const value = () => {
      if (eq >= 0) return arg.slice(eq + 1);
      if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
      i += 1;
      return argv[i];
    };
    switch (name) {
      case '--remote-debugging-port': case '--port': out.port = value(); break;
      case '--remote-debugging-address': {
        const address = value();
        if (address !== '127.0.0.1' && address !== 'localhost') throw new Error(`Refusing --remote-debugging-address=${address}: only 127.0.0.1 is served`);
        break;
      }
      case '--scenario': out.scenario = value(); break;
      case '--theme': out.theme = value(); break;
      case '--headed': out.headed = true; break;
      default: throw new Error(`Unknown argument ${arg}`);
    }
  }
  if (!/^\d+$/.test(out.port) || Number(out.port) > 65535) throw new Error(`Invalid port ${JSON.stringify(out.port)}`);
  if (out.theme !== 'dark' && out.theme !== 'light') throw new Error('--theme takes dark or light');
  return out;
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exit(2);
  }
  let scenario;
  try {
    scenario = args.scenario ? loadScenarioFile(args.scenario) : { generate: { seed: 1 } };
  } catch (e) {
    process.stderr.write(`Cannot load scenario: ${e.message}\n`);
    process.exit(1);
  }
  const desktop = new ChromiumDesktop({ headed: args.headed, theme: args.theme });
  let stopping = false;
  const stop = (status) => {
    if (stopping) return;
    stopping = true;
    desktop.close().finally(() => process.exit(status));
  };
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));
  try {
    await desktop.start(Number(args.port), scenario);
  } catch (e) {
    process.stderr.write(`Cannot start the Chromium desktop: ${e.message}\n`);
    stop(1);
    return;
  }
  desktop.browser.child.once('exit', () => stop(stopping ? 0 : 1));
  process.stderr.write(`DevTools listening on ${desktop.browserUrl}\n`);
}

main();
