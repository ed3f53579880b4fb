'use strict';
// The simulated TradingView Desktop: chart pages behind the DevTools protocol subset of the real
// application, plus the control endpoint that tests use to steer and observe them.

const crypto = require('node:crypto');
const http = require('node:http');
const { WebSocketServer } = require('ws');
const { PageHost } = require('./page_host');
const { normalizeScenario, normalizeBars, ScenarioError } = require('./scenario');
const { generateScenario } = require('./generator');
// The protocol descriptor of the domains this desktop answers, which stock DevTools clients read
// before they connect.
const PROTOCOL = require('./protocol.json');

const APP_VERSION = '2.14.0';
const CHROME_VERSION = '130.0.6723.191';
const USER_AGENT = `Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) TradingView/${APP_VERSION} Chrome/${CHROME_VERSION} Electron/33.2.1 Safari/537.36`;
const JOURNAL_LIMIT = 20000;
const BODY_LIMIT = 256 * 1024 * 1024;

const PAGE_FAULTS = new Set(['method_error', 'no_id', 'never_loads', 'change_on_call']);
const EVALUATION_FAULTS = new Set(['page_error', 'hang']);

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function isLoopbackAddress(address) {
  if (!address) return false;
  return address === '::1' || address.startsWith('127.') || address.startsWith('::ffff:127.');
}

// Only requests addressed to a loopback name are served, so that a web page cannot reach the
// endpoint through a rebound DNS name.
function isLoopbackHost(hostHeader) {
  if (hostHeader === undefined) return true;
  const m = /^(\[[^\]]+\]|[^:]+)(?::\d+)?$/.exec(hostHeader);
  if (!m) return false;
  const name = m[1].toLowerCase();
  return name === 'localhost' || name === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(name);
}

class Desktop {
  constructor() {
    this.browserId = crypto.randomUUID();
    this.tabs = [];
    this.scenarioName = null;
    this.scenarioMoment = null;  // the scenario's "now" (ISO 8601 with offset), or null
    this.server = null;
    this.port = null;
    this.host = '127.0.0.1';
    this.journal = [];
    this.journalSeq = 0;
    this.faults = [];            // evaluation faults: {id, kind, match, target_id, nth, count, ms, message, seen, fired}
    this.faultSeq = 0;
    this.hangs = new Set();      // pending hung evaluations: {fault, release}
    this.connectionSeq = 0;
    this.sockets = new Set();
  }

  // ------------------------------------------------------------------ scenario and pages

  loadScenario(raw) {
    let scenario;
    if (isObject(raw) && raw.generate !== undefined) {
      if (!isObject(raw.generate)) throw new ScenarioError('generate must be an object of generator options');
      scenario = normalizeScenario(generateScenario(raw.generate));
    } else {
      scenario = normalizeScenario(raw);
    }
    this._releaseHangs();
    const tabs = scenario.tabs.map((tab) => new PageHost(tab, scenario.symbols, scenario.config));
    this.tabs = tabs;
    this.scenarioName = scenario.name;
    this.scenarioMoment = scenario.moment;
    this.faults = [];
    this.journal = [];
    for (const ws of this.sockets) ws.close(1001, 'Scenario replaced');
    return this.state();
  }

  tab(targetId) {
    if (targetId === undefined || targetId === null) {
      const visible = this.tabs.find((t) => t.visible);
      if (visible) return visible;
      if (this.tabs.length === 0) throw new HttpError(404, 'No tab is loaded');
      return this.tabs[0];
    }
    const tab = this.tabs.find((t) => t.targetId === String(targetId));
    if (!tab) throw new HttpError(404, `No tab with target id ${targetId}`);
    return tab;
  }

  setVisible(targetId) {
    const target = targetId === null ? null : this.tab(targetId);
    for (const t of this.tabs) t.setVisible(t === target);
    return target ? target.targetId : null;
  }

  state() {
    const visible = this.tabs.find((t) => t.visible);
    return {
      scenario: this.scenarioName,
      moment: this.scenarioMoment,
      visible_target: visible ? visible.targetId : null,
      tabs: this.tabs.map((t) => ({
        target_id: t.targetId, title: t.title, url: t.url, visible: t.visible, page: t.sim.state(),
      })),
    };
  }

  // ------------------------------------------------------------------ faults

  addFault(spec) {
    if (!isObject(spec)) throw new HttpError(400, 'A fault must be a JSON object');
    const id = `f${++this.faultSeq}`;
    if (PAGE_FAULTS.has(spec.kind)) {
      const tab = this.tab(spec.target_id);
      const { target_id: _ignored, ...pageSpec } = spec;
      const made = tab.sim.addFault({ ...pageSpec, id });
      return { ...made, target_id: tab.targetId };
    }
    if (!EVALUATION_FAULTS.has(spec.kind)) {
      throw new HttpError(400, `Unknown fault kind ${JSON.stringify(spec.kind)}; expected one of ${[...EVALUATION_FAULTS, ...PAGE_FAULTS].join(', ')}`);
    }
    const nth = spec.nth === undefined ? 1 : spec.nth;
    const count = spec.count === undefined ? 1 : spec.count;
    if (!Number.isInteger(nth) || nth < 1) throw new HttpError(400, 'nth must be an integer >= 1');
    if (!Number.isInteger(count) || count < 0) throw new HttpError(400, 'count must be an integer >= 0 (0: every match from nth on)');
    if (spec.match !== undefined && typeof spec.match !== 'string') throw new HttpError(400, 'match must be a text');
    if (spec.ms !== undefined && spec.ms !== null && !(typeof spec.ms === 'number' && spec.ms >= 0)) {
      throw new HttpError(400, 'ms must be a number of milliseconds or null');
    }
    if (spec.after_run !== undefined && typeof spec.after_run !== 'boolean') throw new HttpError(400, 'after_run must be true or false');
    if (spec.target_id !== undefined) this.tab(spec.target_id);
    const fault = {
      id,
      kind: spec.kind,
      match: spec.match === undefined ? null : spec.match,
      target_id: spec.target_id === undefined ? null : String(spec.target_id),
      nth,
      count,
      message: spec.message === undefined ? 'Simulated page error' : String(spec.message),
      ms: spec.kind === 'hang' ? (spec.ms === undefined ? null : spec.ms) : null,
      after_run: spec.kind === 'hang' && spec.after_run === true,
      seen: 0,
      fired: 0,
    };
    this.faults.push(fault);
    return { ...fault };
  }

  listFaults() {
    const out = this.faults.map((f) => ({ ...f }));
    for (const t of this.tabs) for (const f of t.sim.faults()) out.push({ ...f, target_id: t.targetId });
    return out;
  }

  clearFaults(id) {
    let removed = 0;
    const keep = [];
    for (const f of this.faults) {
      if (id === undefined || f.id === id) removed += 1;
      else keep.push(f);
    }
    this.faults = keep;
    for (const t of this.tabs) removed += t.sim.clearFaults(id);
    for (const h of [...this.hangs]) {
      if (id === undefined || h.fault.id === id) h.release();
    }
    return removed;
  }

  _matchFault(targetId, expression) {
    for (const f of this.faults) {
      if (f.target_id !== null && f.target_id !== targetId) continue;
      if (f.match !== null && !expression.includes(f.match)) continue;
      f.seen += 1;
      if (f.seen >= f.nth && (f.count === 0 || f.seen < f.nth + f.count)) {
        f.fired += 1;
        return f;
      }
    }
    return null;
  }

  _releaseHangs() {
    for (const h of [...this.hangs]) h.release();
  }

  // ------------------------------------------------------------------ evaluation and journal

  _journal(entry) {
    this.journalSeq += 1;
    const full = { seq: this.journalSeq, ...entry };
    this.journal.push(full);
    if (this.journal.length > JOURNAL_LIMIT) this.journal.splice(0, this.journal.length - JOURNAL_LIMIT);
    return full;
  }

  async evaluate(tab, params, connection, closed) {
    const expression = typeof params.expression === 'string' ? params.expression : '';
    const started = Date.now();
    const entry = this._journal({
      target_id: tab.targetId,
      connection,
      expression,
      await_promise: params.awaitPromise === true,
      return_by_value: params.returnByValue === true,
      started_at: new Date(started).toISOString(),
      outcome: 'pending',
      error: null,
      fault: null,
      duration_ms: null,
    });
    if (typeof params.expression !== 'string') {
      entry.outcome = 'error';
      entry.error = 'Invalid parameters: expression must be a string';
      return { error: { code: -32602, message: entry.error } };
    }
    const fault = this._matchFault(tab.targetId, expression);
    let reply;
    if (fault && fault.kind === 'hang' && fault.after_run) {
      // The page runs the evaluation at once; only its answer is held back, so a client that goes
      // meanwhile never learns what the page did.
      entry.fault = fault.id;
      const ran = await tab.evaluate(expression, { awaitPromise: params.awaitPromise === true, returnByValue: params.returnByValue === true });
      entry.outcome = 'hung';
      const outcome = await this._hang(fault, closed);
      entry.duration_ms = Date.now() - started;
      if (outcome === 'closed') {
        entry.outcome = 'unanswered';
        return null;
      }
      entry.outcome = ran.exceptionDetails ? 'exception' : ran.error ? 'error' : 'value';
      if (ran.exceptionDetails) entry.error = ran.message;
      else if (ran.error) entry.error = ran.error.message;
      return ran;
    }
    if (fault && fault.kind === 'hang') {
      entry.fault = fault.id;
      entry.outcome = 'hung';
      const outcome = await this._hang(fault, closed);
      if (outcome === 'closed') {
        entry.outcome = 'aborted';
        entry.duration_ms = Date.now() - started;
        return null;
      }
    }
    if (fault && fault.kind === 'page_error') {
      entry.fault = fault.id;
      reply = tab.injectedException(fault.message);
    } else {
      reply = await tab.evaluate(expression, { awaitPromise: params.awaitPromise === true, returnByValue: params.returnByValue === true });
    }
    entry.duration_ms = Date.now() - started;
    if (reply.exceptionDetails) {
      entry.outcome = 'exception';
      entry.error = reply.message;
    } else if (reply.error) {
      entry.outcome = 'error';
      entry.error = reply.error.message;
    } else {
      entry.outcome = 'value';
    }
    return reply;
  }

  // Holds an evaluation until the fault's time is up, the fault is cleared or the client goes.
  _hang(fault, closed) {
    return new Promise((resolve) => {
      const hang = { fault };
      let timer = null;
      const finish = (how) => {
        if (!this.hangs.has(hang)) return;
        this.hangs.delete(hang);
        if (timer) clearTimeout(timer);
        resolve(how);
      };
      hang.release = () => finish('released');
      this.hangs.add(hang);
      if (fault.ms !== null) timer = setTimeout(() => finish('released'), fault.ms);
      closed.then(() => finish('closed'));
    });
  }

  // ------------------------------------------------------------------ HTTP: discovery

  // host:port as it stands in a URL: an IPv6 address goes in brackets, or the port would read as
  // part of the address.
  _authority() {
    const host = this.host.includes(':') && !this.host.startsWith('[') ? `[${this.host}]` : this.host;
    return `${host}:${this.port}`;
  }

  _wsUrl(kind, id) {
    return `ws://${this._authority()}/devtools/${kind}/${id}`;
  }

  versionInfo() {
    return {
      Browser: `Chrome/${CHROME_VERSION}`,
      'Protocol-Version': '1.3',
      'User-Agent': USER_AGENT,
      'V8-Version': '13.0.245.25',
      'WebKit-Version': '537.36 (@0000000000000000000000000000000000000000)',
      webSocketDebuggerUrl: this._wsUrl('browser', this.browserId),
    };
  }

  targetList() {
    return this.tabs.map((t) => ({
      description: '',
      devtoolsFrontendUrl: `/devtools/inspector.html?ws=${this._authority()}/devtools/page/${t.targetId}`,
      id: t.targetId,
      title: t.title,
      type: 'page',
      url: t.url,
      visible: t.visible,
      webSocketDebuggerUrl: this._wsUrl('page', t.targetId),
    }));
  }

  // ------------------------------------------------------------------ server

  listen(port, host = '127.0.0.1') {
    this.host = host;
    const server = http.createServer((req, res) => this._handle(req, res));
    const wss = new WebSocketServer({ noServer: true, maxPayload: BODY_LIMIT });
    server.on('upgrade', (req, socket, head) => this._upgrade(wss, req, socket, head));
    this.server = server;
    this.wss = wss;
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, host, () => {
        server.off('error', reject);
        this.port = server.address().port;
        resolve(this.port);
      });
    });
  }

  close() {
    this._releaseHangs();
    for (const ws of this.sockets) ws.terminate();
    if (!this.server) return Promise.resolve();
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      this.server.closeAllConnections();
    });
  }

  _upgrade(wss, req, socket, head) {
    const refuse = (status, text) => {
      socket.write(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      socket.destroy();
    };
    if (!isLoopbackAddress(req.socket.remoteAddress) || !isLoopbackHost(req.headers.host)) return refuse(403, 'Forbidden');
    // Browsers always send an Origin; the debugging clients this serves never do.
    if (req.headers.origin !== undefined) return refuse(403, 'Forbidden');
    const url = new URL(req.url, 'http://localhost');
    let target = null;
    let browser = false;
    const page = /^\/devtools\/page\/([^/]+)$/.exec(url.pathname);
    if (page) {
      target = this.tabs.find((t) => t.targetId === page[1]) || null;
      if (!target) return refuse(404, 'Not Found');
    } else if (url.pathname === `/devtools/browser/${this.browserId}`) {
      browser = true;
    } else {
      return refuse(404, 'Not Found');
    }
    wss.handleUpgrade(req, socket, head, (ws) => this._session(ws, target, browser));
  }

  _session(ws, target, browser) {
    const connection = ++this.connectionSeq;
    this.sockets.add(ws);
    let onClose;
    const closed = new Promise((resolve) => { onClose = resolve; });
    ws.on('close', () => {
      this.sockets.delete(ws);
      onClose();
    });
    ws.on('error', () => {});
    ws.on('message', async (data) => {
      let msg;
      try {
        msg = JSON.parse(data.toString('utf8'));
      } catch {
        ws.send(JSON.stringify({ error: { code: -32700, message: 'Message must be a valid JSON' } }));
        return;
      }
      if (!isObject(msg) || !Number.isInteger(msg.id) || typeof msg.method !== 'string') {
        ws.send(JSON.stringify({ id: isObject(msg) ? msg.id : undefined, error: { code: -32600, message: "Message must have integer 'id' and string 'method' properties" } }));
        return;
      }
      const params = isObject(msg.params) ? msg.params : {};
      let reply;
      try {
        reply = browser ? this._browserMethod(msg.method, params) : await this._pageMethod(target, msg.method, params, connection, closed);
      } catch (e) {
        reply = { error: { code: -32000, message: e.message } };
      }
      if (reply === null || ws.readyState !== ws.OPEN) return;
      // Tabs replaced by a new scenario close their sockets; a late reply is dropped with them.
      const out = { id: msg.id };
      if (reply.error) out.error = reply.error;
      else out.result = reply.exceptionDetails ? { result: reply.result, exceptionDetails: reply.exceptionDetails } : reply;
      ws.send(JSON.stringify(out));
    });
  }

  async _pageMethod(tab, method, params, connection, closed) {
    switch (method) {
      case 'Runtime.evaluate':
        return this.evaluate(tab, params, connection, closed);
      case 'Runtime.enable':
      case 'Runtime.disable':
      case 'Runtime.runIfWaitingForDebugger':
      case 'Page.enable':
      case 'Page.disable':
        return {};
      default:
        return { error: { code: -32601, message: `'${method}' wasn't found` } };
    }
  }

  _browserMethod(method) {
    switch (method) {
      case 'Browser.getVersion':
        return { protocolVersion: '1.3', product: `Chrome/${CHROME_VERSION}`, revision: '@0', userAgent: USER_AGENT, jsVersion: '13.0.245.25' };
      case 'Target.getTargets':
        return {
          targetInfos: this.tabs.map((t) => ({
            targetId: t.targetId, type: 'page', title: t.title, url: t.url, attached: false, canAccessOpener: false,
          })),
        };
      default:
        return { error: { code: -32601, message: `'${method}' wasn't found` } };
    }
  }

  _handle(req, res) {
    const send = (status, body) => {
      const text = JSON.stringify(body, null, 2);
      res.writeHead(status, { 'Content-Type': 'application/json; charset=UTF-8', 'Cache-Control': 'no-cache' });
      res.end(text);
    };
    if (!isLoopbackAddress(req.socket.remoteAddress) || !isLoopbackHost(req.headers.host)) {
      send(403, { error: 'Only loopback clients may use this endpoint' });
      return;
    }
    const url = new URL(req.url, 'http://localhost');
    const route = url.pathname.replace(/\/+$/, '') || '/';
    if (req.method === 'GET' && route === '/json/version') return send(200, this.versionInfo());
    if (req.method === 'GET' && (route === '/json/list' || route === '/json')) return send(200, this.targetList());
    if (req.method === 'GET' && route === '/json/protocol') return send(200, PROTOCOL);
    if (route === '/sim' || route.startsWith('/sim/')) {
      if (req.headers.origin !== undefined) return send(403, { error: 'Requests from web pages are refused' });
      this._readBody(req)
        .then((body) => this._control(req.method, route, url.searchParams, body))
        .then((out) => send(200, out))
        .catch((e) => {
          const status = e instanceof HttpError ? e.status : 400;
          send(status, { error: e.message });
        });
      return;
    }
    send(404, { error: `Unknown path ${url.pathname}` });
  }

  _readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size > BODY_LIMIT) {
          reject(new HttpError(413, 'Request body too large'));
          req.destroy();
          return;
        }
        chunks.push(c);
      });
      req.on('end', () => {
        if (chunks.length === 0) return resolve(undefined);
        try {
          resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
        } catch (e) {
          reject(new HttpError(400, `Request body is not valid JSON: ${e.message}`));
        }
      });
      req.on('error', reject);
    });
  }

  // ------------------------------------------------------------------ control endpoint

  _control(method, route, query, body) {
    const b = isObject(body) ? body : {};
    const need = (m) => {
      if (method !== m) throw new HttpError(405, `${route} takes ${m}`);
    };
    const pageCall = (fn) => {
      try {
        return fn();
      } catch (e) {
        if (e instanceof HttpError) throw e;
        throw new HttpError(400, e.message);
      }
    };
    switch (route) {
      case '/sim/state':
        need('GET');
        return this.state();
      case '/sim/scenario':
        need('POST');
        if (!isObject(body)) throw new HttpError(400, 'The body must be a scenario object or {"generate": {...}}');
        return this.loadScenario(body);
      case '/sim/visible': {
        need('POST');
        if (!('target_id' in b)) throw new HttpError(400, 'target_id is required (null hides every tab)');
        return { visible_target: this.setVisible(b.target_id) };
      }
      case '/sim/tab/reload': {
        need('POST');
        const tab = this.tab(b.target_id);
        tab.reload();
        return { target_id: tab.targetId, page: tab.sim.state() };
      }
      case '/sim/tab/url': {
        need('POST');
        const tab = this.tab(b.target_id);
        pageCall(() => tab.sim.setUrl(b.url));
        return { target_id: tab.targetId, url: tab.url };
      }
      case '/sim/config': {
        need('POST');
        const tabs = b.target_id === undefined ? this.tabs : [this.tab(b.target_id)];
        const out = {};
        for (const t of tabs) out[t.targetId] = pageCall(() => t.sim.configure(b));
        return { config: out };
      }
      case '/sim/pane/select': {
        need('POST');
        const tab = this.tab(b.target_id);
        return { active_pane: pageCall(() => tab.sim.setActivePane(b.pane)) };
      }
      case '/sim/pane/add': {
        need('POST');
        const tab = this.tab(b.target_id);
        return pageCall(() => tab.sim.addPane(b.pane));
      }
      case '/sim/pane/remove': {
        need('POST');
        const tab = this.tab(b.target_id);
        if (b.pane === undefined) throw new HttpError(400, 'pane is required');
        return pageCall(() => tab.sim.removePane(b.pane));
      }
      case '/sim/chart': {
        need('POST');
        const tab = this.tab(b.target_id);
        const { target_id: _t, pane, ...changes } = b;
        return pageCall(() => {
          if (changes.bars !== undefined) changes.bars = normalizeBars(changes.bars, 'bars');
          if (isObject(changes.symbols)) {
            const table = {};
            for (const [name, entry] of Object.entries(changes.symbols)) {
              table[name] = { ...entry, bars: normalizeBars(isObject(entry) ? entry.bars : undefined, `symbols.${name}.bars`) };
            }
            changes.symbols = table;
          }
          return tab.sim.change(pane, changes);
        });
      }
      case '/sim/drawings': {
        need('POST');
        const tab = this.tab(b.target_id);
        const { target_id: _t, pane, ...spec } = b;
        return pageCall(() => tab.sim.addDrawing(pane, spec));
      }
      case '/sim/drawings/update': {
        need('POST');
        const tab = this.tab(b.target_id);
        if (b.id === undefined) throw new HttpError(400, 'id is required');
        return pageCall(() => tab.sim.updateDrawing(b.pane, b.id, { points: b.points, properties: b.properties }));
      }
      case '/sim/drawings/remove': {
        need('POST');
        const tab = this.tab(b.target_id);
        if (b.id === undefined) throw new HttpError(400, 'id is required');
        return { removed: pageCall(() => tab.sim.removeDrawing(b.pane, b.id)) };
      }
      case '/sim/selection': {
        need('POST');
        const tab = this.tab(b.target_id);
        return { selection: pageCall(() => tab.sim.setSelection(b.pane, b.items)) };
      }
      case '/sim/faults':
        if (method === 'GET') return { faults: this.listFaults() };
        if (method === 'DELETE') return { removed: this.clearFaults() };
        need('POST');
        return pageCall(() => this.addFault(body));
      case '/sim/journal': {
        if (method === 'DELETE') {
          const removed = this.journal.length;
          this.journal = [];
          return { removed, next_seq: this.journalSeq + 1 };
        }
        need('GET');
        const since = query.has('since') ? Number(query.get('since')) : 0;
        if (!Number.isFinite(since)) throw new HttpError(400, 'since must be a number');
        const target = query.get('target_id');
        const entries = this.journal.filter((e) => e.seq >= since && (target === null || e.target_id === target));
        return { entries, next_seq: this.journalSeq + 1 };
      }
      default: {
        const fault = /^\/sim\/faults\/([^/]+)$/.exec(route);
        if (fault) {
          need('DELETE');
          return { removed: this.clearFaults(decodeURIComponent(fault[1])) };
        }
        throw new HttpError(404, `Unknown control path ${route}`);
      }
    }
  }
}

module.exports = { Desktop, USER_AGENT, isLoopbackHost };
