#!/usr/bin/env node
'use strict';
// Starts the simulated TradingView Desktop in real Chromium: headless by default, a window with
// --headed; the chart page of every scenario tab draws itself; Chromium's own DevTools endpoint
// listens on 127.0.0.1 and reports a TradingView User-Agent.
//
//   node src/chromium_desktop.js [--headed] [--theme dark|light] --remote-debugging-port=N [--scenario FILE] [--control-port M]
//
// (`--port N` is the same as --remote-debugging-port.) Port 0 picks a free port. Once the pages
// are loaded it writes, as Chromium does, "DevTools listening on ws://127.0.0.1:<port>/devtools/browser/<id>"
// to standard error. With --control-port it also serves a small control endpoint on 127.0.0.1
// (announced as "Control endpoint listening on http://127.0.0.1:<port>"): GET /sim/state,
// POST /sim/scenario, POST /sim/chart, POST /sim/drawings, POST /sim/theme, GET /sim/journal and
// GET /sim/screenshot (a PNG), with the bodies of the simulated desktop's endpoint.
// SIGTERM or SIGINT stops Chromium and removes its profile.

const http = require('node:http');
const { ChromiumDesktop } = require('./chromium');
const { isLoopbackHost } = require('./desktop');
const { loadScenarioFile } = require('./scenario');

function parseArgs(argv) {
  const out = { port: '0', scenario: null, headed: false, theme: 'dark', control: null };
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
      case '--control-port': out.control = value(); break;
      case '--headed': out.headed = true; break;
      default: throw new Error(`Unknown argument ${arg}`);
    }
  }
  if (!/^\d+$/.test(out.port) || Number(out.port) > 65535) throw new Error(`Invalid port ${JSON.stringify(out.port)}`);
  if (out.control !== null && (!/^\d+$/.test(out.control) || Number(out.control) > 65535)) throw new Error(`Invalid control port ${JSON.stringify(out.control)}`);
  if (out.theme !== 'dark' && out.theme !== 'light') throw new Error('--theme takes dark or light');
  return out;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (chunks.length === 0) return resolve({});
      try { resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))); } catch (e) { reject(new Error(`Request body is not valid JSON: ${e.message}`)); }
    });
    req.on('error', reject);
  });
}

// The control endpoint: loopback clients only, never a web page (no Origin header).
function controlServer(desktop) {
  return http.createServer(async (req, res) => {
    const send = (status, body, type = 'application/json; charset=UTF-8') => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-cache' });
      res.end(Buffer.isBuffer(body) ? body : JSON.stringify(body, null, 2));
    };
    if (!isLoopbackHost(req.headers.host) || req.headers.origin !== undefined) return send(403, { error: 'Only loopback clients may use this endpoint' });
    const url = new URL(req.url, 'http://localhost');
    const route = `${req.method} ${url.pathname.replace(/\/+$/, '')}`;
    try {
      const b = req.method === 'POST' ? await readBody(req) : {};
      const { target_id: target, pane, ...rest } = b;
      switch (route) {
        case 'GET /sim/state': return send(200, await desktop.state());
        case 'POST /sim/scenario': return send(200, await desktop.loadScenario(b));
        case 'POST /sim/chart': return send(200, await desktop.change(pane, rest, target));
        case 'POST /sim/drawings': return send(200, await desktop.addDrawing(pane, rest, target));
        case 'POST /sim/theme': return send(200, { theme: await desktop.setTheme(b.theme, target) });
        case 'GET /sim/journal': return send(200, desktop.journalSince(Number(url.searchParams.get('since') || 0)));
        case 'GET /sim/screenshot': return send(200, await desktop.screenshot(url.searchParams.get('target_id') || undefined), 'image/png');
        default: return send(404, { error: `Unknown control path ${route}` });
      }
    } catch (e) {
      return send(400, { error: e.message });
    }
  });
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
  if (args.control !== null) {
    const server = controlServer(desktop);
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(Number(args.control), '127.0.0.1', resolve);
      });
    } catch (e) {
      process.stderr.write(`Cannot listen on 127.0.0.1:${args.control}: ${e.message}\n`);
      stop(1);
      return;
    }
    process.stderr.write(`Control endpoint listening on http://127.0.0.1:${server.address().port}\n`);
  }
  process.stderr.write(`DevTools listening on ${desktop.browserUrl}\n`);
}

main();
