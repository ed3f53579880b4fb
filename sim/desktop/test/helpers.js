'use strict';
// Test helpers: start the simulated desktop (in this process or as its own process), talk to its
// control endpoint and its DevTools sockets.

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const WebSocket = require('ws');
const { Desktop } = require('../src/desktop');

const MAIN = path.join(__dirname, '..', 'src', 'main.js');

async function request(port, method, route, body) {
  const res = await fetch(`http://127.0.0.1:${port}${route}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = text; }
  return { status: res.status, body: json };
}

// How long a test waits for something it expects (a page to open, a chart to load, a repaint):
// generous, since a loaded machine can be slow at all of them, and the wait ends as soon as the
// thing happens.
const EVENT_CEILING_MS = 120000;

// Calls `probe` until it yields a truthy value, which it returns, or the ceiling passes; then the
// last value it yielded.
async function waitFor(probe, { ceilingMs = EVENT_CEILING_MS, pauseMs = 50 } = {}) {
  const deadline = Date.now() + ceilingMs;
  for (;;) {
    const value = await probe();
    if (value || Date.now() >= deadline) return value;
    await new Promise((r) => setTimeout(r, pauseMs));
  }
}

// A desktop in this process, listening on a free port.
async function startDesktop(scenario = { generate: { seed: 1, load_ms: 20 } }) {
  const desktop = new Desktop();
  desktop.loadScenario(scenario);
  const port = await desktop.listen(0);
  return {
    desktop,
    port,
    control: (method, route, body) => request(port, method, route, body).then((r) => {
      if (r.status !== 200) throw new Error(`${method} ${route}: ${r.status} ${JSON.stringify(r.body)}`);
      return r.body;
    }),
    raw: (method, route, body) => request(port, method, route, body),
    stop: () => desktop.close(),
  };
}

// The desktop as its own process, started the way the panel starts TradingView.
function spawnDesktop(args) {
  const child = spawn(process.execPath, [MAIN, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  const lines = [];
  const port = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stderr }).on('line', (line) => {
      lines.push(line);
      const m = /^DevTools listening on ws:\/\/(?:127\.0\.0\.1|\[::1\]):(\d+)\//.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`desktop exited with ${code}: ${lines.join('\n')}`)));
  });
  port.catch(() => {}); // callers that never await the port must not see an unhandled rejection
  return {
    child,
    port,
    lines,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    }),
  };
}

// A DevTools client of one page target.
class Cdp {
  constructor(url) {
    this.ws = new WebSocket(url);
    this.nextId = 0;
    this.pending = new Map();
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.ws.on('close', () => {
      for (const w of this.pending.values()) w({ error: { code: -1, message: 'socket closed' } });
      this.pending.clear();
    });
    this.ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      const w = this.pending.get(msg.id);
      if (w) {
        this.pending.delete(msg.id);
        w(msg);
      }
    });
  }

  static async connect(port, targetId) {
    const cdp = new Cdp(`ws://127.0.0.1:${port}/devtools/page/${targetId}`);
    await cdp.opened;
    return cdp;
  }

  async send(method, params = {}) {
    await this.opened;
    const id = ++this.nextId;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates as the MCP server does; resolves to the value, rejects with the thrown description.
  async evaluate(expression) {
    const msg = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (msg.error) throw new Error(`CDP error ${msg.error.message}`);
    if (msg.result.exceptionDetails) {
      const ex = msg.result.exceptionDetails.exception;
      throw new Error(ex.description !== undefined ? ex.description.split('\n')[0] : String(ex.value));
    }
    return msg.result.result.value;
  }

  close() {
    this.ws.terminate();
  }
}

module.exports = { startDesktop, spawnDesktop, request, Cdp, MAIN, waitFor, EVENT_CEILING_MS };
