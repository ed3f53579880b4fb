#!/usr/bin/env node
'use strict';
// Starts the simulated TradingView Desktop. Like the real application it opens its debugging
// endpoint only when started with --remote-debugging-port (and, optionally, the loopback
// --remote-debugging-address); without it the process runs but serves nothing.
//
//   node src/main.js --remote-debugging-address=127.0.0.1 --remote-debugging-port=9222 [--scenario FILE]
//
// Port 0 picks a free port. Once listening it writes, as Chromium does, one line to standard
// error: "DevTools listening on ws://127.0.0.1:<port>/devtools/browser/<id>".

const { Desktop } = require('./desktop');
const { loadScenarioFile } = require('./scenario');

function parseArgs(argv) {
  const out = { address: null, port: null, scenario: null };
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
      case '--remote-debugging-address': out.address = value(); break;
      case '--remote-debugging-port': out.port = value(); break;
      case '--scenario': out.scenario = value(); break;
      default:
        // The real application ignores switches it does not know; so does the simulation.
        break;
    }
  }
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
  const desktop = new Desktop();
  try {
    desktop.loadScenario(args.scenario ? loadScenarioFile(args.scenario) : { generate: { seed: 1 } });
  } catch (e) {
    process.stderr.write(`Cannot load scenario: ${e.message}\n`);
    process.exit(1);
  }
  const stop = () => {
    desktop.close().finally(() => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (args.port === null) {
    // No debugging port: keep running, serve nothing.
    setInterval(() => {}, 1 << 30);
    return;
  }
  if (!/^\d+$/.test(args.port) || Number(args.port) > 65535) {
    process.stderr.write(`Invalid --remote-debugging-port ${JSON.stringify(args.port)}\n`);
    process.exit(2);
  }
  const address = args.address === null ? '127.0.0.1' : args.address;
  // The endpoint evaluates any script it is sent: it is only ever opened on a loopback address.
  if (!['127.0.0.1', 'localhost', '::1'].includes(address)) {
    process.stderr.write(`Refusing --remote-debugging-address=${address}: only loopback addresses are served\n`);
    process.exit(2);
  }
  try {
    const port = await desktop.listen(Number(args.port), address === 'localhost' ? '127.0.0.1' : address);
    process.stderr.write(`DevTools listening on ${desktop.versionInfo().webSocketDebuggerUrl}\n`);
  } catch (e) {
    process.stderr.write(`Cannot listen on ${address}:${args.port}: ${e.message}\n`);
    process.exit(1);
  }
}

main();
