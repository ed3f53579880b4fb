'use strict';
// The DevTools protocol subset: discovery documents, Runtime.evaluate and its exception reports,
// the launch arguments and the loopback-only rules.

const { test, after, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const WebSocket = require('ws');
const { startDesktop, spawnDesktop, Cdp } = require('./helpers');

let sim;
let cdp;
before(async () => {
  sim = await startDesktop();
  cdp = await Cdp.connect(sim.port, sim.desktop.tabs[0].targetId);
});
after(async () => {
  cdp.close();
  await sim.stop();
});

test('GET /json/version answers as the panel probe expects', async () => {
  const res = await fetch(`http://127.0.0.1:${sim.port}/json/version`);
  assert.equal(res.status, 200);
  const body = await res.json();
  assert.equal(typeof body.webSocketDebuggerUrl, 'string');
  assert.match(body.webSocketDebuggerUrl, new RegExp(`^ws://127\\.0\\.0\\.1:${sim.port}/devtools/browser/`));
  assert.ok(body['User-Agent'].includes('TradingView/'));
});

test('GET /json/list lists the page targets with a visible flag', async () => {
  const list = await (await fetch(`http://127.0.0.1:${sim.port}/json/list`)).json();
  assert.equal(list.length, 1);
  const [t] = list;
  assert.equal(t.type, 'page');
  assert.equal(t.visible, true);
  assert.equal(t.id, sim.desktop.tabs[0].targetId);
  assert.equal(t.webSocketDebuggerUrl, `ws://127.0.0.1:${sim.port}/devtools/page/${t.id}`);
  assert.match(t.url, /^https:\/\/www\.tradingview\.com\/chart\//);
});

test('Runtime.evaluate reports values, awaited promises and thrown errors', async () => {
  const cases = [
    { expr: '1 + 2', result: { type: 'number', value: 3, description: '3' } },
    { expr: '({a: [1, "x", null], b: undefined})', result: { type: 'object', value: { a: [1, 'x', null] } } },
    { expr: 'Promise.resolve({ok: true})', result: { type: 'object', value: { ok: true } } },
    { expr: '(async () => { await new Promise((r) => setTimeout(r, 5)); return "late"; })()', result: { type: 'string', value: 'late' } },
    { expr: 'undefined', result: { type: 'undefined' } },
    { expr: 'window.location.href', result: { type: 'string', value: sim.desktop.tabs[0].url } },
  ];
  for (const c of cases) {
    const msg = await cdp.send('Runtime.evaluate', { expression: c.expr, awaitPromise: true, returnByValue: true });
    assert.deepEqual(msg.result.result, c.result, c.expr);
    assert.equal(msg.result.exceptionDetails, undefined, c.expr);
  }
  const thrown = [
    { expr: '(function(){ throw new Error("Original pane symbol changed"); })()', text: 'Uncaught', description: 'Error: Original pane symbol changed' },
    { expr: '(async function(){ throw new TypeError("bad type"); })()', text: 'Uncaught (in promise)', description: 'TypeError: bad type' },
    { expr: 'this is not javascript', text: 'Uncaught', description: 'SyntaxError: Unexpected identifier \'is\'' },
  ];
  for (const c of thrown) {
    const msg = await cdp.send('Runtime.evaluate', { expression: c.expr, awaitPromise: true, returnByValue: true });
    const d = msg.result.exceptionDetails;
    assert.ok(d, c.expr);
    assert.equal(d.text, c.text);
    assert.equal(d.exception.subtype, 'error');
    assert.equal(d.exception.description.split('\n')[0], c.description);
  }
  const str = await cdp.send('Runtime.evaluate', { expression: 'Promise.reject("plain")', awaitPromise: true, returnByValue: true });
  assert.deepEqual(str.result.exceptionDetails.exception, { type: 'string', value: 'plain', description: 'plain' });
});

test('a promise is returned unsettled without awaitPromise, and a cycle cannot go by value', async () => {
  const p = await cdp.send('Runtime.evaluate', { expression: 'Promise.resolve(1)', returnByValue: false });
  assert.equal(p.result.result.type, 'object');
  assert.equal(p.result.result.className, 'Promise');
  const cyc = await cdp.send('Runtime.evaluate', { expression: '(() => { const a = {}; a.a = a; return a; })()', returnByValue: true });
  assert.equal(cyc.error.code, -32000);
  const unknown = await cdp.send('Network.enable');
  assert.equal(unknown.error.code, -32601);
});

test('state stored on window by one evaluation is seen by the next, also from another connection', async () => {
  await cdp.evaluate('window.__probe = 41; true');
  const other = await Cdp.connect(sim.port, sim.desktop.tabs[0].targetId);
  try {
    assert.equal(await other.evaluate('window.__probe + 1'), 42);
  } finally {
    other.close();
  }
});

test('web pages and non-loopback names are refused', async () => {
  const withOrigin = new WebSocket(`ws://127.0.0.1:${sim.port}/devtools/page/${sim.desktop.tabs[0].targetId}`, { origin: 'https://evil.example' });
  await assert.rejects(new Promise((resolve, reject) => { withOrigin.once('open', resolve); withOrigin.once('error', reject); }), /403/);
  const status = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: sim.port, path: '/json/version', headers: { Host: 'evil.example:80' } }, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', reject);
  });
  assert.equal(status, 403);
  const ctl = await fetch(`http://127.0.0.1:${sim.port}/sim/state`, { headers: { Origin: 'https://evil.example' } });
  assert.equal(ctl.status, 403);
  const unknownTarget = new WebSocket(`ws://127.0.0.1:${sim.port}/devtools/page/NOPE`);
  await assert.rejects(new Promise((resolve, reject) => { unknownTarget.once('open', resolve); unknownTarget.once('error', reject); }), /404/);
});

function listeningInodes() {
  const out = new Set();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(file, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[3] === '0A') out.add(f[9]);
    }
  }
  return out;
}

function socketInodes(pid) {
  const out = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) out.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  return out;
}

test('started with the launch arguments the endpoint answers; without them nothing listens', { skip: process.platform !== 'linux' }, async () => {
  const free = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => { const p = srv.address().port; srv.close(() => resolve(p)); });
  });
  const withArgs = spawnDesktop(['--remote-debugging-address=127.0.0.1', `--remote-debugging-port=${free}`]);
  try {
    assert.equal(await withArgs.port, free);
    const body = await (await fetch(`http://127.0.0.1:${free}/json/version`)).json();
    assert.ok(body['User-Agent'].includes('TradingView/'));
  } finally {
    await withArgs.stop();
  }
  await assert.rejects(fetch(`http://127.0.0.1:${free}/json/version`), /fetch failed/);

  const bare = spawnDesktop([]);
  try {
    // Give it time to start; it must still be running and own no listening socket.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(bare.child.exitCode, null);
    const listening = listeningInodes();
    const mine = [...socketInodes(bare.child.pid)].filter((i) => listening.has(i));
    assert.deepEqual(mine, []);
  } finally {
    await bare.stop();
  }
});

test('on the IPv6 loopback address the announced and listed URLs carry the address in brackets', async () => {
  const p = spawnDesktop(['--remote-debugging-address=::1', '--remote-debugging-port=0']);
  try {
    const port = await p.port;
    assert.match(p.lines[0], new RegExp(`^DevTools listening on ws://\\[::1\\]:${port}/devtools/browser/`));
    const version = await (await fetch(`http://[::1]:${port}/json/version`)).json();
    assert.match(version.webSocketDebuggerUrl, new RegExp(`^ws://\\[::1\\]:${port}/devtools/browser/`));
    const [target] = await (await fetch(`http://[::1]:${port}/json/list`)).json();
    // The URL as listed must be one a client can open.
    const client = new Cdp(target.webSocketDebuggerUrl);
    await client.opened;
    const msg = await client.send('Runtime.evaluate', { expression: '6 * 7', returnByValue: true });
    assert.equal(msg.result.result.value, 42);
    client.close();
  } finally {
    await p.stop();
  }
});

test('a non-loopback debugging address is refused', async () => {
  const p = spawnDesktop(['--remote-debugging-address=0.0.0.0', '--remote-debugging-port=0']);
  await assert.rejects(p.port, /only loopback addresses are served/);
  await p.stop();
});
