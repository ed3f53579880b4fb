'use strict';
// The simulated TradingView Desktop hosted by real Chromium: Debian's chromium opens one chart
// page per scenario tab (page/chart-page.html, which draws itself), listens with its own DevTools
// endpoint on a loopback port and reports a TradingView User-Agent, so the stand-in MCP server
// talks to Chromium itself. Scenario loading, chart changes, pictures and the journal go through
// the pages' own `window.__tvSim` and `window.__tvChart` over a DevTools session of our own.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { pathToFileURL } = require('node:url');
const WebSocket = require('ws');
const { USER_AGENT } = require('./desktop');
const { normalizeScenario } = require('./scenario');
const { generateScenario } = require('./generator');

const PAGE_FILE = path.join(__dirname, '..', 'page', 'chart-page.html');
const START_TIMEOUT_MS = 30000;
// Marks our own evaluations, so the journal lists only what other clients evaluated.
const OWN_SOURCE = 'quorvane-sim-control';

function chromiumPath() {
  return process.env.CHROMIUM || '/usr/bin/chromium';
}

// A Unix socket's path holds at most 107 bytes. Chromium makes its singleton socket in its
// temporary folder, as `org.chromium.Chromium.XXXXXX/SingletonSocket`, and links it from the profile;
// the profile is that temporary folder too, so the socket lies this far below the profile.
const SOCKET_PATH_MAX = 107;
const SOCKET_BELOW_PROFILE = '/org.chromium.Chromium.XXXXXX/SingletonSocket';
const PROFILE_PREFIX = 'quorvane-chromium-';
// A folder in /tmp stands in for a temporary folder whose path leaves the socket no room.
const SHORT_TMP = '/tmp';

// Makes a fresh profile folder (0700, made exclusively under a random name) in the temporary
// folder, or in /tmp when the temporary folder's path is too long for Chromium's sockets below the
// profile. The caller removes it.
function makeProfile() {
  const fits = (base) => Buffer.byteLength(path.join(base, `${PROFILE_PREFIX}XXXXXX`) + SOCKET_BELOW_PROFILE) <= SOCKET_PATH_MAX;
  const base = fits(os.tmpdir()) ? os.tmpdir() : SHORT_TMP;
  return fs.mkdtempSync(path.join(base, PROFILE_PREFIX));
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// One DevTools session of a page target.
class Session {
  constructor(url) {
    this.ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 1024 * 1024 * 1024 });
    this.nextId = 0;
    this.pending = new Map();
    this.listeners = new Map();
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.ws.on('error', () => {});
    this.ws.on('close', () => {
      for (const w of this.pending.values()) w.reject(new Error('The DevTools session closed'));
      this.pending.clear();
    });
    this.ws.on('message', (data) => {
      let msg;
      try { msg = JSON.parse(data.toString('utf8')); } catch { return; }
      if (msg.id === undefined) {
        const fn = this.listeners.get(msg.method);
        if (fn) fn(msg.params);
        return;
      }
      const w = this.pending.get(msg.id);
      if (!w) return;
      this.pending.delete(msg.id);
      if (msg.error) w.reject(new Error(`${msg.error.message} (${msg.error.code})`));
      else w.resolve(msg.result);
    });
  }

  async send(method, params = {}) {
    await this.opened;
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  on(event, fn) {
    this.listeners.set(event, fn);
  }

  // Evaluates in the page and answers the value; a thrown error rejects with its message.
  async evaluate(expression) {
    const reply = await this.send('Runtime.evaluate', {
      expression: `${expression}\n//# sourceURL=${OWN_SOURCE}`, awaitPromise: true, returnByValue: true,
    });
    if (reply.exceptionDetails) {
      const ex = reply.exceptionDetails.exception || {};
      const text = typeof ex.description === 'string' ? ex.description.split('\n')[0] : String(ex.value);
      throw new Error(text);
    }
    return reply.result.value;
  }

  close() {
    this.ws.terminate();
  }
}

// Starts Chromium with its debugging endpoint on 127.0.0.1:`port` (0: a free port); resolves
// once the endpoint answers, with the port Chromium reports.
function launch({ port = 0, headed = false, url = 'about:blank', width = 1600, height = 900 } = {}) {
  const exe = chromiumPath();
  if (!fs.existsSync(exe)) throw new Error(`${exe} is missing: scripts/setup.sh installs Debian's chromium`);
  // The profile also holds Chromium's temporary files, so one removal takes everything.
  const profile = makeProfile();
  const args = [
    ...(headed ? [] : ['--headless']),
    '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic', '--disable-dev-shm-usage',
    '--disable-features=Translate,MediaRouter', '--hide-scrollbars', '--force-device-scale-factor=1',
    `--window-size=${width},${height}`, `--user-data-dir=${profile}`, `--user-agent=${USER_AGENT}`,
    '--remote-debugging-address=127.0.0.1', `--remote-debugging-port=${port}`,
  ];
  // Chromium's sandbox cannot start for the root user.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  if (headed) args.push(`--app=${url}`); else args.push(url);
  const child = spawn(exe, args, {
    stdio: ['ignore', 'ignore', 'pipe'], detached: true, env: { ...process.env, TMPDIR: profile },
  });
  const lines = [];
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`chromium did not open its endpoint:\n${lines.join('\n')}`)), START_TIMEOUT_MS);
    readline.createInterface({ input: child.stderr }).on('line', (line) => {
      if (lines.length < 200) lines.push(line);
      const m = /DevTools listening on (ws:\/\/127\.0\.0\.1:(\d+)\/\S+)/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ port: Number(m[2]), browserUrl: m[1] });
      }
    });
    child.once('error', (e) => { clearTimeout(timer); reject(e); });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`chromium exited (${code ?? signal}):\n${lines.join('\n')}`));
    });
  });
  ready.catch(() => {});
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((r) => child.once('exit', r));
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
      const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
      await gone;
      clearTimeout(timer);
    }
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { child, ready, stop, profile };
}

async function getJson(port, route, method = 'GET') {
  const res = await fetch(`http://127.0.0.1:${port}${route}`, { method });
  if (!res.ok) throw new Error(`${route}: HTTP ${res.status}`);
  return res.json();
}

// The page spec of one scenario tab, as a chart page loads it. A file page cannot take the
// scenario's tradingview.com address, so the address is left out.
function pageSpec(scenario, tab) {
  const { url: _url, ...page } = tab.page;
  return { config: scenario.config, symbols: scenario.symbols, ...page, visibility: tab.visible ? 'visible' : 'hidden' };
}

class ChromiumDesktop {
  constructor({ headed = false, theme = 'dark', width = 1600, height = 1000 } = {}) {
    this.headed = headed;
    this.theme = theme;
    this.width = width;
    this.height = height;
    this.browser = null;
    this.port = null;
    this.browserUrl = null;
    this.tabs = [];          // {targetId, title, session}
    this.journal = [];
    this.journalSeq = 0;
    this.scenarioName = null;
    this.scenarioMoment = null;
  }

  pageUrl() {
    return `${pathToFileURL(PAGE_FILE).href}?theme=${this.theme}`;
  }

  // Starts Chromium on `port` and loads the scenario (an object; {"generate": {...}} builds one).
  async start(port, scenario) {
    this.browser = launch({ port, headed: this.headed, url: this.pageUrl(), width: this.width, height: this.height });
    const { port: actual, browserUrl } = await this.browser.ready;
    this.port = actual;
    this.browserUrl = browserUrl;
    await this.loadScenario(scenario);
    return actual;
  }

  async _pageTargets() {
    const list = await getJson(this.port, '/json/list');
    return list.filter((t) => t.type === 'page' && t.url.startsWith(pathToFileURL(PAGE_FILE).href));
  }

  async _openTab(target) {
    const session = new Session(target.webSocketDebuggerUrl);
    await session.opened;
    // A loaded machine may take a while to load the page; the wait ends once it has.
    for (const deadline = Date.now() + START_TIMEOUT_MS; Date.now() < deadline;) {
      try {
        if (await session.evaluate('document.readyState === "complete" && typeof window.__tvSim === "object" && typeof window.__tvChart === "object"')) break;
      } catch { /* the page is still loading */ }
      await sleep(50);
    }
    const tab = { targetId: target.id, session, title: null };
    // Every script that another client has the page evaluate is parsed without a source address;
    // the debugger reports each one, which is the journal of this desktop.
    session.on('Debugger.scriptParsed', (p) => {
      if (p.url !== '' || p.executionContextId === undefined) return;
      const seq = ++this.journalSeq;
      const started = new Date().toISOString();
      session.send('Debugger.getScriptSource', { scriptId: p.scriptId }).then((src) => {
        this.journal.push({ seq, target_id: tab.targetId, expression: src.scriptSource, started_at: started, outcome: 'evaluated' });
        this.journal.sort((a, b) => a.seq - b.seq);
      }, () => {});
    });
    await session.send('Debugger.enable', {});
    // Listening is all the journal needs: a `debugger` statement or an exception never pauses the page.
    await session.send('Debugger.setSkipAllPauses', { skip: true });
    await session.send('Emulation.setDeviceMetricsOverride', { width: this.width, height: this.height, deviceScaleFactor: 1, mobile: false });
    return tab;
  }

  // Replaces every tab's page with the scenario's; Chromium keeps one tab per scenario tab.
  async loadScenario(raw) {
    const scenario = normalizeScenario(raw && raw.generate !== undefined ? generateScenario(raw.generate) : raw);
    let targets = await this._pageTargets();
    for (const deadline = Date.now() + START_TIMEOUT_MS; targets.length === 0 && Date.now() < deadline;) {
      await sleep(50);
      targets = await this._pageTargets();
    }
    while (targets.length < scenario.tabs.length) {
      await getJson(this.port, `/json/new?${encodeURI(this.pageUrl())}`, 'PUT');
      targets = await this._pageTargets();
    }
    for (const t of targets.slice(scenario.tabs.length)) await getJson(this.port, `/json/close/${t.id}`);
    targets = targets.slice(0, scenario.tabs.length);
    for (const tab of this.tabs) tab.session.close();
    this.tabs = [];
    for (let i = 0; i < scenario.tabs.length; i++) {
      const tab = await this._openTab(targets[i]);
      const spec = scenario.tabs[i];
      tab.title = spec.title;
      await tab.session.evaluate(`document.title = ${JSON.stringify(spec.title)}; window.__tvSim.load(${JSON.stringify(pageSpec(scenario, spec))}); window.__tvChart.render()`);
      this.tabs.push(tab);
    }
    this.scenarioName = scenario.name;
    this.scenarioMoment = scenario.moment;
    this.journal = [];
    return this.state();
  }

  tab(targetId) {
    if (targetId === undefined || targetId === null) return this.tabs[0];
    const tab = this.tabs.find((t) => t.targetId === targetId);
    if (!tab) throw new Error(`No tab with target id ${targetId}`);
    return tab;
  }

  // Calls one `__tvSim` member of a tab's page with JSON arguments and answers its value.
  call(targetId, method, ...args) {
    return this.tab(targetId).session.evaluate(`window.__tvSim[${JSON.stringify(method)}](${args.map((a) => JSON.stringify(a === undefined ? null : a)).join(', ')})`);
  }

  async state() {
    const tabs = [];
    for (const t of this.tabs) {
      const page = await t.session.evaluate('window.__tvSim.state()');
      tabs.push({ target_id: t.targetId, title: t.title, url: page.url, visible: page.visibility === 'visible', page });
    }
    const visible = tabs.find((t) => t.visible);
    return { scenario: this.scenarioName, moment: this.scenarioMoment, visible_target: visible ? visible.target_id : null, tabs };
  }

  change(pane, changes, targetId) {
    return this.call(targetId, 'change', pane === undefined ? null : pane, changes);
  }

  addDrawing(pane, spec, targetId) {
    return this.call(targetId, 'addDrawing', pane === undefined ? null : pane, spec);
  }

  async setTheme(theme, targetId) {
    this.theme = theme;
    return this.tab(targetId).session.evaluate(`window.__tvChart.setTheme(${JSON.stringify(theme)})`);
  }

  // The tab's chart as a PNG picture (a Buffer), drawn from its current state.
  async screenshot(targetId) {
    const { session } = this.tab(targetId);
    await session.evaluate('window.__tvChart.render()');
    const shot = await session.send('Page.captureScreenshot', { format: 'png' });
    return Buffer.from(shot.data, 'base64');
  }

  journalSince(since = 0) {
    return { entries: this.journal.filter((e) => e.seq >= since), next_seq: this.journalSeq + 1 };
  }

  async close() {
    for (const tab of this.tabs) tab.session.close();
    this.tabs = [];
    if (this.browser) await this.browser.stop();
    this.browser = null;
  }
}

module.exports = { ChromiumDesktop, launch, makeProfile, pageSpec, PAGE_FILE, chromiumPath };
