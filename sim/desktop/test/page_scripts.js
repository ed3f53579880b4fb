'use strict';
// The page scripts that the worker sends through ui_evaluate, written here as the worker builds
// them, so the page's behaviour is tested against exactly what they touch. Values go into the
// scripts as JSON literals; times as floats with ".0" on whole numbers.

function time(t) {
  const s = String(Number(t));
  return /^-?\d+$/.test(s) ? `${s}.0` : s;
}

const lit = (v) => JSON.stringify(v);

function bind(key) {
  return `(function(){
  const collection = window.TradingViewApi._chartWidgetCollection;
  const api = window.TradingViewApi._activeChartWidgetWV.value();
  const widget = api._chartWidget;
  const index = collection.getAll().indexOf(widget);
  if (index < 0 || typeof widget.id !== 'function') throw new Error("Cannot identify selected chart");
  window[${lit(key)}] = {api: api, widget: widget, url: window.location.href, symbol: api.symbol()};
  return {pane_id: String(widget.id()), pane_index: index, url: window.location.href, symbol: api.symbol()};
})()`;
}

function release(key) {
  return `(function(){ delete window[${lit(key)}]; return true; })()`;
}

function wrap(key, allowInactive, body) {
  return `(async function(){
  const b = window[${lit(key)}];
  if (!b || b.url !== window.location.href || window.TradingViewApi._chartWidgetCollection.getAll().indexOf(b.widget) < 0) {
    throw new Error("Original chart pane no longer exists");
  }
  const api = b.api;
  const widget = b.widget;
  const checkSelected = function() {
    if (api.symbol() !== b.symbol) throw new Error("Original pane symbol changed");
    if (!${allowInactive} && document.visibilityState === "hidden") throw new Error("TradingView tab changed; quorvane run stopped");
    if (!${allowInactive} && window.TradingViewApi._activeChartWidgetWV.value()._chartWidget !== widget) {
      throw new Error("Selected chart pane changed; quorvane run stopped");
    }
  };
  checkSelected();
  ${body}
})()`;
}

const bodies = {
  readiness: `const s = widget.model().mainSeries();
  return {resolution: api.resolution(), session: s.properties().childs().sessionId.value(), ready: s.bars().size() > 0 && !s.isLoading()};`,
  chartGetState: 'return {symbol: api.symbol(), resolution: api.resolution(), chartType: api.chartType()};',
  quoteSnapshot: `const s = widget.model().mainSeries();
  const q = s.quotes();
  if (!q) throw new Error("Selected chart quotes have not loaded");
  if (q.original_name && q.original_name !== api.symbol()) throw new Error("Selected chart quote symbol mismatch");
  return {last_price: q.last_price, lp_time: q.lp_time, rtc: q.rtc, rtc_time: q.rtc_time, ntc: q.ntc, ntc_time: q.ntc_time,
    session: q.current_session, regular_close_time: q.regular_close_time, minmov: q.minmov, pricescale: q.pricescale,
    variable_tick_size: q.variable_tick_size};`,
  sessionSnapshot: `const s = widget.model().mainSeries();
  const info = s.symbolInfo();
  const subs = info && Array.isArray(info.subsessions) ? info.subsessions : [];
  const has = (id) => subs.some((x) => x && x.id === id);
  return {session: s.properties().childs().sessionId.value(), overnight_supported: has("24h"),
    premarket_supported: !!info && (info.type === "stock" || info.type === "dr") && info.timezone === "America/New_York" && has("extended")};`,
  setSession: (session) => `const v = widget.model().mainSeries().properties().childs().sessionId;
  if (v.value() !== ${lit(session)}) v.setValue(${lit(session)});
  return {};`,
  setTimeframe: (tf) => `widget.setResolution(${lit(tf)}); return {};`,
  historyCheck: (start) => `const s = widget.model().mainSeries();
  const bars = s.bars();
  let complete = false;
  if (!s.isLoading()) {
    if (s.endOfData()) complete = true;
    else if (bars.size() > 0) { const v = bars.valueAt(bars.firstIndex()); complete = !!v && v[0] <= ${time(start)}; }
  }
  return {complete: complete, available: s.requestMoreDataAvailable()};`,
  requestMore: 'widget.model().mainSeries().requestMoreData(500); return {};',
  ohlcv: (n) => `const s = widget.model().mainSeries();
  if (s.isLoading()) throw new Error("Selected chart data still loading");
  const bars = s.bars();
  const out = [];
  for (let i = Math.max(bars.firstIndex(), bars.lastIndex() - ${n} + 1); i <= bars.lastIndex(); i++) {
    const v = bars.valueAt(i);
    if (!v) continue;
    out.push({time: v[0], open: v[1], high: v[2], low: v[3], close: v[4], volume: v[5] || 0});
  }
  if (!out.length) throw new Error("No selected-chart daily bars");
  return {bars: out};`,
  sessionHistory: (start, end) => `const s = widget.model().mainSeries();
  if (api.resolution() !== "30" || s.isLoading()) throw new Error("Thirty-minute history not ready");
  const bars = s.bars();
  const out = [];
  for (let i = bars.firstIndex(); i <= bars.lastIndex(); i++) {
    const v = bars.valueAt(i);
    if (v && v[0] >= ${time(start)} && v[0] < ${time(end)}) out.push({time: v[0], open: v[1], high: v[2], low: v[3], close: v[4], volume: v[5] || 0});
    if (out.length > 5000) throw new Error("Historical session range exceeded safe limit");
  }
  return {bars: out};`,
  latestIntradayTime: (end, tf) => `const s = widget.model().mainSeries();
  if (api.resolution() !== ${lit(tf)} || s.isLoading()) throw new Error(${lit(tf === '1' ? 'One-minute chart not ready' : 'Five-minute chart not ready')});
  const fmt = new Intl.DateTimeFormat("en-US", {timeZone: "America/New_York", hour: "2-digit", hourCycle: "h23"});
  const bars = s.bars();
  for (let i = bars.lastIndex(); i >= bars.firstIndex(); i--) {
    const v = bars.valueAt(i);
    if (!v || v[0] > ${time(end)}) continue;
    const h = Number(fmt.format(new Date(v[0] * 1000)));
    if (h >= 4 && h < 20) return {time: v[0]};
  }
  return {time: null};`,
  intraday: (start, end, tf) => `const s = widget.model().mainSeries();
  if (api.resolution() !== ${lit(tf)} || s.isLoading()) throw new Error(${lit(tf === '1' ? 'One-minute chart not ready' : 'Five-minute chart not ready')});
  const bars = s.bars();
  const out = [];
  for (let i = bars.lastIndex(); i >= bars.firstIndex(); i--) {
    const v = bars.valueAt(i);
    if (!v) continue;
    if (v[0] < ${time(start)}) break;
    if (v[0] >= ${time(end)}) continue;
    if (out.length >= 1000) throw new Error("Intraday candle limit exceeded");
    out.push({time: v[0], open: v[1], high: v[2], low: v[3], close: v[4], volume: v[5] == null ? null : v[5]});
  }
  return {bars: out.reverse()};`,
  drawList: 'return {shapes: api.getAllShapes().map((s) => ({id: s.id, name: s.name}))};',
  drawGetProperties: (id) => `const s = api.getShapeById(${lit(id)}); return {properties: s.getProperties(), points: s.getPoints()};`,
  drawShape: (points, point, options) => `const model = widget.model().model();
  let id = null;
  await model.withoutLineToolsSyncAction(async () => {
    id = await ${points ? `api.createMultipointShape(${lit(points)}, ${lit(options)})` : `api.createShape(${lit(point)}, ${lit(options)})`};
    if (!id) throw new Error("Drawing returned no ID");
    model.dataSourceForId(id).linkKey().setValue(null);
    try { checkSelected(); } catch (e) { api.removeEntity(id); throw e; }
  });
  return {entity_id: id};`,
  drawRemoveOne: (id) => `await widget.model().model().withoutLineToolsSyncAction(async () => { await api.removeEntity(${lit(id)}); });
  return {removed: !api.getAllShapes().some((s) => s.id === ${lit(id)})};`,
  drawRestyle: (patches) => `const patches = ${lit(patches)};
  const previous = [];
  try {
    await widget.model().model().withoutLineToolsSyncAction(async () => {
      for (const p of patches) {
        checkSelected();
        const shape = api.getShapeById(p.entity_id);
        const current = shape.getProperties();
        const old = {};
        for (const k of Object.keys(p.properties)) {
          if (!(k in current)) throw new Error("Drawing color property unavailable: " + k);
          old[k] = current[k];
        }
        previous.push({entity_id: p.entity_id, properties: old});
        shape.setProperties(p.properties, false);
        checkSelected();
      }
    });
  } catch (e) {
    for (let i = previous.length - 1; i >= 0; i--) api.getShapeById(previous[i].entity_id).setProperties(previous[i].properties, false);
    throw e;
  }
  return {previous: previous};`,
};

// The feed's one-step snapshot of the visible chart.
const SNAPSHOT = `(() => {
  if (document.visibilityState === "hidden") throw new Error("TradingView tab changed; waiting for the visible chart");
  const api = window.TradingViewApi._activeChartWidgetWV.value();
  const selection = api.selection();
  return {
    symbol: api.symbol(),
    url: window.location.href,
    pane: {pane_id: String(api._chartWidget.id())},
    selected_ids: selection.allItems().filter((x) => typeof x === "string"),
    shapes: api.getAllShapes().map((e) => {
      const shape = api.getShapeById(e.id);
      const p = shape.getProperties();
      const points = shape.getPoints();
      return {id: e.id, price: points.length ? points[0].price : undefined, points: points, text: p.text || "",
        color: p.linecolor || p.textColor || p.color || "#888888",
        linestyle: p.linestyle == null ? 0 : p.linestyle, linewidth: p.linewidth == null ? 1 : p.linewidth};
    })
  };
})()`;

module.exports = { bind, release, wrap, bodies, SNAPSHOT, time };
