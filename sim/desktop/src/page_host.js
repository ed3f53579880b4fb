'use strict';
// One chart page: the page script running in its own `vm` context, and evaluation of expressions
// in it the way the DevTools protocol's Runtime.evaluate reports them.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PAGE_SCRIPT_PATH = path.join(__dirname, '..', 'page', 'chart-page.js');
const PAGE_SCRIPT = new vm.Script(fs.readFileSync(PAGE_SCRIPT_PATH, 'utf8'), { filename: 'chart-page.js' });

// Synchronous work of one evaluation is cut off after this long (a page script in a loop). A real
// page has no such bound, and a busy machine can take many seconds for a script over a big chart
// (a drawing with ten megabytes of text), so it is generous.
const SYNC_TIMEOUT_MS = 120000;

function isErrorLike(v) {
  return v !== null && typeof v === 'object' && typeof v.message === 'string' && typeof v.name === 'string';
}

function isThenable(v) {
  return v !== null && (typeof v === 'object' || typeof v === 'function') && typeof v.then === 'function';
}

// The RemoteObject form of a thrown value.
function remoteException(e) {
  if (isErrorLike(e)) {
    // "Name: message" and the call frames, as the browser reports them (without the source
    // excerpt that Node puts in front of errors thrown by a script).
    const frames = typeof e.stack === 'string' ? e.stack.split('\n').filter((l) => /^\s+at /.test(l)) : [];
    const description = [`${e.name}: ${e.message}`, ...frames].join('\n');
    return { type: 'object', subtype: 'error', className: e.name || 'Error', description };
  }
  if (e === undefined) return { type: 'undefined' };
  if (e === null) return { type: 'object', subtype: 'null', value: null };
  if (typeof e === 'object') {
    let value;
    try { value = JSON.parse(JSON.stringify(e)); } catch { value = undefined; }
    return { type: 'object', className: 'Object', description: 'Object', value };
  }
  return { type: typeof e, value: e, description: String(e) };
}

// The message that the thrown value carries, as a report would quote it.
function exceptionMessage(e) {
  if (isErrorLike(e)) return `${e.name}: ${e.message}`;
  if (typeof e === 'string') return e;
  try { return JSON.stringify(e); } catch { return String(e); }
}

class ByValueError extends Error {}

function remoteValue(v, returnByValue) {
  if (v === undefined) return { type: 'undefined' };
  if (v === null) return { type: 'object', subtype: 'null', value: null };
  const t = typeof v;
  if (t === 'number') {
    if (Number.isFinite(v) && !Object.is(v, -0)) return { type: 'number', value: v, description: String(v) };
    return { type: 'number', unserializableValue: Object.is(v, -0) ? '-0' : String(v), description: String(v) };
  }
  if (t === 'string' || t === 'boolean') return { type: t, value: v };
  if (t === 'bigint') return { type: 'bigint', unserializableValue: `${v}n`, description: `${v}n` };
  if (t === 'symbol') return { type: 'symbol', description: v.toString() };
  if (t === 'function') return { type: 'function', className: 'Function', description: String(v).slice(0, 200) };
  const className = Array.isArray(v) ? 'Array' : (v.constructor && v.constructor.name) || 'Object';
  if (!returnByValue) {
    return { type: 'object', subtype: Array.isArray(v) ? 'array' : undefined, className, description: className };
  }
  let text;
  try {
    text = JSON.stringify(v);
  } catch (e) {
    throw new ByValueError(/circular/i.test(e.message) ? 'Object reference chain is too long' : "Object couldn't be returned by value");
  }
  const value = text === undefined ? undefined : JSON.parse(text);
  const out = { type: 'object', value };
  if (Array.isArray(v)) out.subtype = 'array';
  return out;
}

class PageHost {
  constructor(tab, symbols, config, hooks = {}) {
    this.targetId = tab.target_id;
    this.title = tab.title;
    this.initialUrl = tab.url;
    this.hooks = hooks;
    this.exceptionId = 0;
    this._spec = { config, symbols, ...tab.page };
    this._visible = tab.visible;
    this._boot();
  }

  // A fresh page: new global object, page script run, chart data loaded.
  _boot(state) {
    // The page's strong random source (the browser's window.crypto) numbers its drawings.
    const sandbox = {
      setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask, crypto: globalThis.crypto,
      console: { log() {}, info() {}, warn() {}, error() {}, debug() {} },
    };
    this.context = vm.createContext(sandbox, { name: `page ${this.targetId}` });
    PAGE_SCRIPT.runInContext(this.context);
    this.sim = this.context.window.__tvSim;
    const spec = state || this._spec;
    this.sim.load({ ...spec, url: state ? state.url : this.initialUrl, visibility: this._visible ? 'visible' : 'hidden' });
    this._visible = undefined;
  }

  get url() {
    return this.context.window.location.href;
  }

  // The page's own visibility: a script-visible change (a fault that hides the tab) shows here too.
  get visible() {
    return this.context.document.visibilityState === 'visible';
  }

  setVisible(visible) {
    this.sim.setVisibility(visible ? 'visible' : 'hidden');
  }

  // Reload keeps the chart (symbols, panes, drawings, selection) and drops everything that scripts
  // stored in the page's global object.
  reload() {
    const state = this.sim.state();
    const data = this._currentSymbols();
    const panes = state.panes.map((p) => ({
      id: p.id, symbol: p.symbol, resolution: p.resolution, session: p.session, chart_type: p.chart_type,
      drawings_by_symbol: Object.fromEntries(Object.entries(p.drawings_by_symbol).map(([sym, list]) => [sym,
        list.map((d) => ({ id: d.id, shape: d.name, points: d.points, properties: d.properties, link_key: d.link_key, origin: d.origin }))])),
      selection: p.selection,
    }));
    this._visible = this.visible;
    this._boot({ config: state.config, symbols: data, panes, active_pane: state.active_pane, url: state.url });
  }

  _currentSymbols() {
    return this.sim.exportSymbols();
  }

  // Runtime.evaluate: returns the CDP result object ({result, exceptionDetails?}).
  async evaluate(expression, { awaitPromise = false, returnByValue = false } = {}) {
    let value;
    try {
      value = vm.runInContext(String(expression), this.context, { filename: 'evaluate.js', timeout: SYNC_TIMEOUT_MS });
    } catch (e) {
      return this._exception(e, 'Uncaught');
    }
    if (awaitPromise && isThenable(value)) {
      try {
        value = await value;
      } catch (e) {
        return this._exception(e, 'Uncaught (in promise)');
      }
    }
    try {
      return { result: remoteValue(value, returnByValue) };
    } catch (e) {
      if (e instanceof ByValueError) return { error: { code: -32000, message: e.message } };
      throw e;
    }
  }

  _exception(e, text) {
    this.exceptionId += 1;
    const remote = remoteException(e);
    return {
      result: remote,
      exceptionDetails: {
        exceptionId: this.exceptionId,
        text,
        lineNumber: 0,
        columnNumber: 0,
        exception: remote,
      },
      message: exceptionMessage(e),
    };
  }

  // A thrown page error that did not come from the expression (fault injection).
  injectedException(message) {
    const e = { name: 'Error', message, stack: `Error: ${message}\n    at <simulated page fault>` };
    return this._exception(e, 'Uncaught');
  }
}

module.exports = { PageHost, PAGE_SCRIPT_PATH };
