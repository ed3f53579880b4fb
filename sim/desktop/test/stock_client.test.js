'use strict';
// A stock DevTools client (chrome-remote-interface), used as a new user would, with nothing but
// the port: it reads the protocol descriptor, picks the page target and evaluates there; a method
// the desktop does not offer fails as it fails in a browser.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const CDP = require('chrome-remote-interface');
const { startDesktop } = require('./helpers');
const PROTOCOL = require('../src/protocol.json');

let sim;
before(async () => { sim = await startDesktop(); });
after(async () => { await sim.stop(); });

test('chrome-remote-interface with default options connects and evaluates in the visible chart tab', async () => {
  const client = await CDP({ port: sim.port });
  try {
    const { result } = await client.Runtime.evaluate({
      expression: 'Promise.resolve(TradingViewApi._activeChartWidgetWV.value().symbol())', awaitPromise: true, returnByValue: true,
    });
    assert.deepEqual(result, { type: 'string', value: 'NASDAQ:ACME' });
    const thrown = await client.Runtime.evaluate({ expression: 'null.x', returnByValue: true });
    assert.equal(thrown.exceptionDetails.exception.className, 'TypeError');
    await assert.rejects(client.send('Foo.bar', {}), (e) => {
      assert.deepEqual(e.response, { code: -32601, message: "'Foo.bar' wasn't found" });
      return true;
    });
    assert.equal(sim.desktop.journal.at(-1).expression, 'null.x');
  } finally {
    await client.close();
  }
});

test('every page method the descriptor lists is answered; the browser target answers its own', async () => {
  const pageMethods = PROTOCOL.domains.filter((d) => d.domain === 'Runtime' || d.domain === 'Page')
    .flatMap((d) => d.commands.map((c) => `${d.domain}.${c.name}`));
  const client = await CDP({ port: sim.port });
  try {
    for (const method of pageMethods) {
      const params = method === 'Runtime.evaluate' ? { expression: '1 + 1' } : {};
      await assert.doesNotReject(client.send(method, params), method);
    }
    await assert.rejects(client.send('Browser.getVersion', {}), /wasn't found/);
  } finally {
    await client.close();
  }
  const version = await (await fetch(`http://127.0.0.1:${sim.port}/json/version`)).json();
  const browser = await CDP({ port: sim.port, target: version.webSocketDebuggerUrl });
  try {
    const info = await browser.Browser.getVersion();
    assert.ok(info.userAgent.includes('TradingView/'));
    const { targetInfos } = await browser.Target.getTargets();
    assert.deepEqual(targetInfos.map((t) => t.targetId), sim.desktop.tabs.map((t) => t.targetId));
  } finally {
    await browser.close();
  }
});
