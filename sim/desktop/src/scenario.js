'use strict';
// Scenario files: validation and the normal form handed to the chart pages.

const crypto = require('node:crypto');
const fs = require('node:fs');
const { nyParts, regularCloseHour } = require('./nytime');

const INTRADAY_SESSIONS = ['regular', 'extended', '24h'];

class ScenarioError extends Error {}

function fail(message) {
  throw new ScenarioError(message);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function normalizeResolution(res) {
  const m = /^(\d*)([DWM])$/.exec(String(res));
  if (m) return m[1] === '' || m[1] === '1' ? m[2] : m[1] + m[2];
  return String(res);
}

function checkBars(list, where) {
  if (!Array.isArray(list)) fail(`${where} must be a list of bars`);
  let prev = -Infinity;
  list.forEach((bar, i) => {
    if (bar === null) return; // a missing value at this index
    if (!Array.isArray(bar) || bar.length < 5 || bar.length > 6) {
      fail(`${where}[${i}] must be [time, open, high, low, close, volume]`);
    }
    for (let k = 0; k < 5; k++) {
      if (typeof bar[k] !== 'number' || !Number.isFinite(bar[k])) fail(`${where}[${i}][${k}] must be a finite number`);
    }
    if (bar.length === 6 && bar[5] !== null && (typeof bar[5] !== 'number' || !Number.isFinite(bar[5]))) {
      fail(`${where}[${i}][5] must be a number or null`);
    }
    if (bar[0] <= prev) fail(`${where} must be in ascending time order (index ${i})`);
    prev = bar[0];
  });
}

// Bars of the regular session (09:30 to the regular close, New York time) out of extended bars.
function regularOnly(list) {
  return list.filter((bar) => {
    if (bar === null) return false;
    const p = nyParts(bar[0]);
    const minutes = p.hour * 60 + p.minute;
    return minutes >= 9 * 60 + 30 && minutes < regularCloseHour(p.date) * 60;
  });
}

function extendedOnly(list) {
  return list.filter((bar) => {
    if (bar === null) return false;
    const p = nyParts(bar[0]);
    return p.hour >= 4 && p.hour < 20;
  });
}

// Intraday bars per session: a missing "regular" list is cut out of "extended"; "extended" out of
// "24h". A list given for all sessions at once (a plain list) stands for every session.
function normalizeBars(bars, where) {
  if (bars === undefined) return {};
  if (!isObject(bars)) fail(`${where} must be an object of resolutions`);
  const out = {};
  for (const [key, value] of Object.entries(bars)) {
    const res = normalizeResolution(key);
    if (Array.isArray(value)) {
      checkBars(value, `${where}.${key}`);
      out[res] = value;
      continue;
    }
    if (!isObject(value)) fail(`${where}.${key} must be a list of bars or an object of sessions`);
    const sessions = {};
    for (const [session, list] of Object.entries(value)) {
      checkBars(list, `${where}.${key}.${session}`);
      sessions[session] = list;
    }
    if (!sessions.extended && sessions['24h']) sessions.extended = extendedOnly(sessions['24h']);
    if (!sessions.regular && sessions.extended) sessions.regular = regularOnly(sessions.extended);
    if (Object.keys(sessions).length === 0) fail(`${where}.${key} has no session`);
    out[res] = sessions;
  }
  return out;
}

function targetId() {
  return crypto.randomBytes(16).toString('hex').toUpperCase();
}

// Checks a scenario and returns its normal form: every tab with a target id, title, URL, visible
// flag and page spec; exactly one visible tab unless the scenario says none.
// The form of a scenario's moment, as the worker's clock setting takes it.
const MOMENT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;

function normalizeScenario(input) {
  if (!isObject(input)) fail('A scenario must be a JSON object');
  if (!isObject(input.symbols) || Object.keys(input.symbols).length === 0) fail('scenario.symbols must name at least one symbol');
  const symbols = {};
  for (const [name, entry] of Object.entries(input.symbols)) {
    if (!isObject(entry)) fail(`symbols.${name} must be an object`);
    if (entry.quote !== undefined && entry.quote !== null && !isObject(entry.quote)) fail(`symbols.${name}.quote must be an object`);
    if (entry.symbol_info !== undefined && entry.symbol_info !== null && !isObject(entry.symbol_info)) {
      fail(`symbols.${name}.symbol_info must be an object`);
    }
    symbols[name] = {
      symbol_info: entry.symbol_info === undefined ? null : entry.symbol_info,
      quote: entry.quote === undefined ? null : entry.quote,
      bars: normalizeBars(entry.bars, `symbols.${name}.bars`),
    };
  }
  const config = {};
  if (input.config !== undefined) {
    if (!isObject(input.config)) fail('scenario.config must be an object');
    if (input.config.load_ms !== undefined) {
      if (typeof input.config.load_ms !== 'number' || !(input.config.load_ms >= 0)) fail('config.load_ms must be a number >= 0');
      config.load_ms = input.config.load_ms;
    }
    if (input.config.initial_bars !== undefined) config.initial_bars = input.config.initial_bars;
  }
  if (!Array.isArray(input.tabs) || input.tabs.length === 0) fail('scenario.tabs must list at least one tab');
  const seen = new Set();
  const tabs = input.tabs.map((tab, i) => {
    if (!isObject(tab)) fail(`tabs[${i}] must be an object`);
    if (!Array.isArray(tab.panes) || tab.panes.length === 0) fail(`tabs[${i}].panes must list at least one pane`);
    tab.panes.forEach((pane, k) => {
      if (!isObject(pane)) fail(`tabs[${i}].panes[${k}] must be an object`);
      if (!symbols[pane.symbol]) fail(`tabs[${i}].panes[${k}].symbol ${JSON.stringify(pane.symbol)} is not in scenario.symbols`);
    });
    const id = tab.target_id === undefined ? targetId() : String(tab.target_id);
    if (!/^[A-Za-z0-9_-]{1,64}$/.test(id)) fail(`tabs[${i}].target_id must be 1 to 64 letters, digits, "_" or "-"`);
    if (seen.has(id)) fail(`tabs[${i}].target_id ${id} is used twice`);
    seen.add(id);
    const first = tab.panes[0].symbol;
    return {
      target_id: id,
      title: tab.title === undefined ? `${first.split(':').pop()} — TradingView` : String(tab.title),
      url: tab.url === undefined ? `https://www.tradingview.com/chart/sim${i + 1}/` : String(tab.url),
      visible: tab.visible === true,
      page: {
        panes: tab.panes,
        active_pane: tab.active_pane === undefined ? 0 : tab.active_pane,
      },
    };
  });
  const visible = tabs.filter((t) => t.visible);
  if (visible.length > 1) fail('At most one tab can be visible');
  if (visible.length === 0 && input.no_visible_tab !== true) tabs[0].visible = true;
  let moment = null;
  if (input.moment !== undefined && input.moment !== null) {
    if (typeof input.moment !== 'string' || !MOMENT.test(input.moment) || Number.isNaN(Date.parse(input.moment))) {
      fail('scenario.moment must be an ISO 8601 date and time with its offset, such as 2026-12-15T15:30:00-05:00');
    }
    moment = input.moment;
  }
  return { name: input.name === undefined ? 'scenario' : String(input.name), moment, config, symbols, tabs };
}

function loadScenarioFile(path) {
  let text;
  try {
    text = fs.readFileSync(path, 'utf8');
  } catch (e) {
    throw new ScenarioError(`Cannot read scenario ${path}: ${e.message}`);
  }
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    throw new ScenarioError(`Scenario ${path} is not valid JSON: ${e.message}`);
  }
  return parsed;
}

module.exports = { ScenarioError, normalizeScenario, normalizeBars, loadScenarioFile, normalizeResolution, regularOnly, INTRADAY_SESSIONS };
