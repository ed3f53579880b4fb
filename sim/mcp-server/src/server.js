#!/usr/bin/env node
// Stand-in TradingView MCP server: an MCP server over standard input and output that reaches the
// TradingView Desktop application through its DevTools endpoint (TV_CDP_HOST / TV_CDP_PORT,
// default 127.0.0.1:9222) and offers the three tools Quorvane uses:
//   tab_follow_visible  follow the visible chart tab; answers its target_id
//   ui_evaluate         evaluate `expression` in the followed tab; answers {"success": true, "result": ...}
//   tv_health_check     check the connection and the chart page's API
// Every answer is one text item holding JSON; a failed tool also sets isError and answers
// {"success": false, "error": "..."} with the page's or the connection's error text.

import http from 'node:http';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import WebSocket from 'ws';

const HOST = process.env.TV_CDP_HOST || '127.0.0.1';
const PORT = process.env.TV_CDP_PORT || '9222';
const HTTP_TIMEOUT_MS = 5000;

class ToolError extends Error {}

function connectionError(detail) {
  return new ToolError(`CDP connection failed: cannot reach TradingView Desktop at ${HOST}:${PORT} (${detail})`);
}

// GET a JSON document of the DevTools HTTP endpoint.
function getJson(path) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: HOST, port: PORT, path, timeout: HTTP_TIMEOUT_MS }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (res.statusCode !== 200) {
          reject(connectionError(`HTTP ${res.statusCode} for ${path}`));
          return;
        }
        try {
          resolve(JSON.parse(text));
        } catch {
          reject(connectionError(`${path} did not answer JSON`));
        }
      });
      res.on('error', (e) => reject(connectionError(e.message)));
    });
    req.on('timeout', () => req.destroy(new Error(`timed out after ${HTTP_TIMEOUT_MS} ms`)));
    req.on('error', (e) => reject(connectionError(e.message)));
  });
}

// One DevTools session per target, kept open between calls.
class CdpSession {
  constructor(url) {
    this.url = url;
    this.nextId = 0;
    this.pending = new Map();
    this.ws = null;
    this.ready = null;
  }

  open() {
    if (this.ready) return this.ready;
    this.ready = new Promise((resolve, reject) => {
      const ws = new WebSocket(this.url, { perMessageDeflate: false, maxPayload: 512 * 1024 * 1024 });
      this.ws = ws;
      ws.once('open', () => resolve(this));
      ws.on('message', (data) => {
        let msg;
        try { msg = JSON.parse(data.toString('utf8')); } catch { return; }
        const waiter = this.pending.get(msg.id);
        if (!waiter) return;
        this.pending.delete(msg.id);
        if (msg.error) waiter.reject(new ToolError(`CDP error: ${msg.error.message || JSON.stringify(msg.error)}`));
        else waiter.resolve(msg.result);
      });
      const fail = (why) => {
        this.ready = null;
        for (const w of this.pending.values()) w.reject(connectionError(why));
        this.pending.clear();
        reject(connectionError(why));
      };
      ws.on('error', (e) => fail(e.message));
      ws.on('close', () => fail('the DevTools connection closed'));
    });
    return this.ready;
  }

  async send(method, params) {
    await this.open();
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  close() {
    if (this.ws) this.ws.terminate();
  }
}

const state = { followed: null, sessions: new Map() };

function session(target) {
  let s = state.sessions.get(target.id);
  if (!s || s.url !== target.webSocketDebuggerUrl) {
    if (s) s.close();
    s = new CdpSession(target.webSocketDebuggerUrl);
    state.sessions.set(target.id, s);
  }
  return s;
}

async function pageTargets() {
  const list = await getJson('/json/list');
  if (!Array.isArray(list)) throw connectionError('/json/list did not answer a list');
  return list.filter((t) => t && t.type === 'page' && typeof t.webSocketDebuggerUrl === 'string');
}

// TradingView Desktop lists each tab's visibility; a plain Chromium does not, and there the page
// itself says whether it is the one shown.
async function isVisible(target) {
  if (typeof target.visible === 'boolean') return target.visible;
  try {
    return (await evaluate(target, "document.visibilityState === 'visible'")) === true;
  } catch {
    return false;
  }
}

async function firstVisible(pages) {
  for (const t of pages) if (await isVisible(t)) return t;
  return undefined;
}

async function followVisible() {
  const pages = await pageTargets();
  if (pages.length === 0) throw new ToolError('No TradingView chart tab is open');
  const visible = await firstVisible(pages);
  if (!visible) throw new ToolError('No TradingView chart tab is visible');
  state.followed = visible.id;
  return visible;
}

// The followed tab; the visible one when nothing is followed yet.
async function followedTarget() {
  if (state.followed === null) return followVisible();
  const pages = await pageTargets();
  const target = pages.find((t) => t.id === state.followed);
  if (!target) throw new ToolError(`The followed TradingView tab ${state.followed} is gone`);
  return target;
}

// The thrown message of a DevTools exception report, without its stack.
function exceptionText(details) {
  const ex = details.exception;
  if (ex) {
    if (typeof ex.description === 'string') return ex.description.split(/\n\s+at /)[0];
    if (ex.value !== undefined) return typeof ex.value === 'string' ? ex.value : JSON.stringify(ex.value);
  }
  return details.text || 'Uncaught exception';
}

async function evaluate(target, expression) {
  const reply = await session(target).send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
  if (reply.exceptionDetails) throw new ToolError(`JavaScript evaluation failed: ${exceptionText(reply.exceptionDetails)}`);
  const r = reply.result || {};
  if (r.unserializableValue !== undefined) return r.unserializableValue;
  return r.value;
}

const TOOLS = [
  {
    name: 'tab_follow_visible',
    description: 'Follow the TradingView chart tab that is visible; answers its target_id.',
    inputSchema: { type: 'object', properties: {}, additionalProperties: true },
    run: async () => {
      const t = await followVisible();
      return { success: true, target_id: t.id, title: t.title, url: t.url };
    },
  },
  {
    name: 'ui_evaluate',
    description: 'Evaluate a JavaScript expression in the followed TradingView chart page; a returned promise is awaited.',
    inputSchema: {
      type: 'object',
      properties: { expression: { type: 'string', description: 'JavaScript expression' } },
      required: ['expression'],
    },
    run: async (args) => {
      if (typeof args.expression !== 'string') throw new ToolError('expression must be a string');
      const target = await followedTarget();
      const result = await evaluate(target, args.expression);
      return result === undefined ? { success: true } : { success: true, result };
    },
  },
  {
    name: 'tv_health_check',
    description: 'Check the connection to TradingView Desktop and its chart page.',
    inputSchema: { type: 'object', properties: {} },
    run: async () => {
      const version = await getJson('/json/version');
      // Checks the followed tab, else the visible one, else the first; follows nothing itself.
      const pages = await pageTargets();
      const target = pages.find((t) => t.id === state.followed) || await firstVisible(pages) || pages[0];
      if (!target) throw new ToolError('No TradingView chart tab is open');
      const api = await evaluate(target, "typeof window.TradingViewApi === 'object' && window.TradingViewApi !== null");
      if (api !== true) throw new ToolError('TradingView chart API is not available in the followed tab');
      return { success: true, cdp_connected: true, browser: version.Browser, target_id: target.id, url: target.url, chart_api: true };
    },
  },
];

function answer(payload, isError) {
  const out = { content: [{ type: 'text', text: JSON.stringify(payload) }] };
  if (isError) out.isError = true;
  return out;
}

const server = new Server({ name: 'tradingview-mcp-sim', version: '1.0.0' }, { capabilities: { tools: {} } });

server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: TOOLS.map(({ name, description, inputSchema }) => ({ name, description, inputSchema })),
}));

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const tool = TOOLS.find((t) => t.name === request.params.name);
  if (!tool) return answer({ success: false, error: `Unknown tool: ${request.params.name}` }, true);
  try {
    return answer(await tool.run(request.params.arguments || {}), false);
  } catch (e) {
    const message = e instanceof ToolError ? e.message : `${e.name || 'Error'}: ${e.message}`;
    return answer({ success: false, error: message }, true);
  }
});

const transport = new StdioServerTransport();
await server.connect(transport);
// The worker ends the server by closing its pipes or by a terminate signal.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
