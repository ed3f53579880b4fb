/*
 * Simulated TradingView chart page.
 *
 * A plain browser script: it uses no Node API, so the same file runs in the simulated desktop (one
 * `vm` context per page) and in a real Chromium page. It defines `window.TradingViewApi` with the
 * members that Quorvane's injected page scripts reach, and a control surface `window.__tvSim` through
 * which the desktop (or a browser test) loads chart data, changes the chart and injects page faults.
 *
 * Object identity is stable where page scripts compare objects: every pane keeps one chart widget,
 * one chart API object, one main series and one drawing object per drawing for its whole life.
 */
(function (root) {
  'use strict';

  var win = root;
  if (!win.window) win.window = win;

  // Outside a browser there is no document or location: the page defines the two members it needs.
  var simulatedDocument = typeof win.document === 'undefined' || win.document === null;
  if (simulatedDocument) win.document = { visibilityState: 'visible' };
  var doc = win.document;
  var simulatedLocation = typeof win.location === 'undefined' || win.location === null;
  if (simulatedLocation) win.location = { href: 'about:blank' };

  var DEFAULT_LOAD_MS = 150;
  var DEFAULT_INITIAL_BARS = 1000;

  var config = { load_ms: DEFAULT_LOAD_MS, initial_bars: DEFAULT_INITIAL_BARS };
  var symbols = {};          // symbol text -> { symbol_info, quote, bars: {res: {session: [bar|null]}} }
  var panes = [];            // chart layout order
  var activePane = null;
  var faults = [];
  var nextFaultId = 1;
  var callCounts = {};       // page API method -> calls since load
  var unsyncedChanges = 0;   // drawing changes made outside withoutLineToolsSyncAction
  var syncDepth = 0;

  function clone(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function later(ms, fn) {
    if (ms > 0) return setTimeout(fn, ms);
    fn();
    return null;
  }

  // ---------------------------------------------------------------- faults and call accounting

  // Counts a page API call and applies the page faults that target it.
  function enter(method) {
    callCounts[method] = (callCounts[method] || 0) + 1;
    for (var i = 0; i < faults.length; i++) {
      var f = faults[i];
      if ((f.kind !== 'method_error' && f.kind !== 'change_on_call') || f.method !== method) continue;
      f.seen += 1;
      if (!hits(f)) continue;
      f.fired += 1;
      if (f.kind === 'method_error') throw new Error(f.message);
      applyUserChange(f.change);
    }
  }

  // What the user does in the middle of a script: switch tab or pane, change symbol or address.
  function applyUserChange(change) {
    if (change.visibility !== undefined) sim.setVisibility(change.visibility);
    if (change.active_pane !== undefined) activePane = paneAt(change.active_pane);
    if (change.url !== undefined) sim.setUrl(change.url);
    if (change.symbol !== undefined) paneAt(change.pane)._setSymbol(String(change.symbol));
  }

  function hits(f) {
    if (f.seen < f.nth) return false;
    return f.count <= 0 || f.seen < f.nth + f.count;
  }

  // True when this drawing creation must yield no id.
  function creationYieldsNoId() {
    var hit = false;
    for (var i = 0; i < faults.length; i++) {
      var f = faults[i];
      if (f.kind !== 'no_id') continue;
      f.seen += 1;
      if (hits(f)) {
        f.fired += 1;
        hit = true;
      }
    }
    return hit;
  }

  function neverLoads(pane) {
    for (var i = 0; i < faults.length; i++) {
      var f = faults[i];
      if (f.kind === 'never_loads' && (f.pane === null || f.pane === pane.index())) return true;
    }
    return false;
  }

  // ---------------------------------------------------------------- small chart value types

  function WatchedValue(initial, onSet) {
    this._value = initial;
    this._onSet = onSet || null;
    this._subscribers = [];
  }
  WatchedValue.prototype.value = function () { return this._value; };
  WatchedValue.prototype.setValue = function (v) {
    if (this._onSet) {
      this._onSet(v);
    } else {
      this._store(v);
    }
  };
  WatchedValue.prototype._store = function (v) {
    var old = this._value;
    this._value = v;
    if (old !== v) {
      for (var i = 0; i < this._subscribers.length; i++) {
        try { this._subscribers[i](v); } catch (e) { /* a subscriber never breaks the chart */ }
      }
    }
  };
  WatchedValue.prototype.subscribe = function (fn) { this._subscribers.push(fn); };
  WatchedValue.prototype.unsubscribe = function (fn) {
    this._subscribers = this._subscribers.filter(function (s) { return s !== fn; });
  };

  // ---------------------------------------------------------------- resolutions and bar data

  function normalizeResolution(res) {
    var text = String(res);
    var m = /^(\d*)([DWM])$/.exec(text);
    if (m) return (m[1] === '' || m[1] === '1') ? m[2] : m[1] + m[2];
    return text;
  }

  function resolutionSeconds(res) {
    if (/^\d+$/.test(res)) return Number(res) * 60;
    if (/^\d+S$/.test(res)) return Number(res.slice(0, -1));
    return null;
  }

  // Groups bars by bucket; a bar's time is the bucket start when `bucketStart` is true, else the
  // time of the bucket's first bar.
  function aggregate(bars, bucketOf, bucketStart) {
    var out = [];
    var cur = null;
    var curKey = null;
    for (var i = 0; i < bars.length; i++) {
      var v = bars[i];
      if (!v) continue;
      var key = bucketOf(v[0]);
      if (cur && key === curKey) {
        cur[2] = Math.max(cur[2], v[2]);
        cur[3] = Math.min(cur[3], v[3]);
        cur[4] = v[4];
        if (v[5] !== null && v[5] !== undefined) cur[5] = (cur[5] || 0) + v[5];
      } else {
        cur = [bucketStart ? key : v[0], v[1], v[2], v[3], v[4],
          (v[5] === undefined ? null : v[5])];
        curKey = key;
        out.push(cur);
      }
    }
    return out;
  }

  function weekKey(t) {
    var d = new Date(t * 1000);
    var day = (d.getUTCDay() + 6) % 7; // Monday 0
    return Math.floor(t / 86400) - day;
  }

  function monthKey(t) {
    var d = new Date(t * 1000);
    return d.getUTCFullYear() * 12 + d.getUTCMonth();
  }

  // The bars of one symbol for a resolution and session, derived from coarser-grained data the
  // scenario gives when it has no list for exactly that pair.
  function historyFor(symbol, res, session) {
    var data = symbols[symbol];
    if (!data) return [];
    var cacheKey = res + '|' + session;
    if (data._cache[cacheKey]) return data._cache[cacheKey];
    var list = pick(data.bars[res], session);
    if (!list) {
      var seconds = resolutionSeconds(res);
      if (seconds !== null) {
        var best = null;
        Object.keys(data.bars).forEach(function (r) {
          var s = resolutionSeconds(r);
          if (s !== null && s < seconds && seconds % s === 0 && pick(data.bars[r], session) &&
              (best === null || s > resolutionSeconds(best))) best = r;
        });
        if (best !== null) {
          list = aggregate(pick(data.bars[best], session), function (t) {
            return t - (((t % seconds) + seconds) % seconds);
          }, true);
        }
      } else if ((res === 'W' || res === 'M') && pick(data.bars.D, session)) {
        list = aggregate(pick(data.bars.D, session), res === 'W' ? weekKey : monthKey, false);
      }
    }
    list = list || [];
    data._cache[cacheKey] = list;
    return list;
  }

  function pick(entry, session) {
    if (!entry) return null;
    if (Array.isArray(entry)) return entry;
    if (entry[session]) return entry[session];
    return entry.regular || entry.extended || null;
  }

  // ---------------------------------------------------------------- main series

  function MainSeries(pane) {
    var self = this;
    this._pane = pane;
    this._history = [];
    this._start = 0;      // index in _history of the first loaded bar
    this._anchor = 0;     // _history index that has bar index 0
    this._loading = false;
    this._switching = false;
    this._timer = null;
    this._quoteLoaded = true;
    this._sessionId = new WatchedValue(pane._session, function (v) {
      if (v === self._sessionId.value()) return;
      self._sessionId._store(v);
      pane._session = v;
      self._reload(false);
    });
    var childs = { sessionId: this._sessionId };
    this._properties = { childs: function () { return childs; } };
    var barsView = {
      firstIndex: function () { enter('firstIndex'); return self._start - self._anchor; },
      lastIndex: function () { enter('lastIndex'); return self._loadedEnd() - 1 - self._anchor; },
      size: function () { enter('size'); return self._loadedEnd() - self._start; },
      valueAt: function (i) {
        enter('valueAt');
        var k = i + self._anchor;
        if (typeof i !== 'number' || k < self._start || k >= self._loadedEnd()) return null;
        var v = self._history[k];
        return v ? v.slice() : null;
      }
    };
    this._barsView = barsView;
  }
  // While the series switches symbol, resolution or session it shows no bars; while it loads
  // more history it keeps showing what it has.
  MainSeries.prototype._loadedEnd = function () {
    return this._switching || neverLoads(this._pane) ? this._start : this._history.length;
  };
  MainSeries.prototype.bars = function () { enter('bars'); return this._barsView; };
  MainSeries.prototype.isLoading = function () { enter('isLoading'); return this._loading || neverLoads(this._pane); };
  MainSeries.prototype.endOfData = function () {
    enter('endOfData');
    return !this._loading && this._start === 0;
  };
  MainSeries.prototype.requestMoreDataAvailable = function () {
    enter('requestMoreDataAvailable');
    return this._start > 0;
  };
  MainSeries.prototype.requestMoreData = function (count) {
    enter('requestMoreData');
    var self = this;
    var n = Math.floor(Number(count));
    if (this._loading || this._start === 0 || !(n > 0)) return;
    this._loading = true;
    this._timer = later(config.load_ms, function () {
      self._timer = null;
      self._start = Math.max(0, self._start - n);
      self._loading = false;
    });
  };
  MainSeries.prototype.quotes = function () {
    enter('quotes');
    var data = symbols[this._pane._symbol];
    if (!this._quoteLoaded || !data || !data.quote) return null;
    return clone(data.quote);
  };
  MainSeries.prototype.symbolInfo = function () {
    enter('symbolInfo');
    var data = symbols[this._pane._symbol];
    return data && data.symbol_info ? clone(data.symbol_info) : null;
  };
  MainSeries.prototype.properties = function () { enter('properties'); return this._properties; };

  // Replaces the loaded bars with the history of the pane's symbol, resolution and session; with
  // `immediate` false the series first reports loading for the configured time.
  MainSeries.prototype._reload = function (immediate, symbolChanged) {
    var self = this;
    if (this._timer !== null) clearTimeout(this._timer);
    this._timer = null;
    var finish = function () {
      self._timer = null;
      var history = historyFor(self._pane._symbol, self._pane._resolution, self._pane._session);
      self._history = history;
      var initial = initialBars(self._pane._resolution);
      self._start = Math.max(0, history.length - initial);
      self._anchor = self._start;
      self._loading = false;
      self._switching = false;
      self._quoteLoaded = true;
    };
    if (symbolChanged) this._quoteLoaded = false;
    if (immediate || !(config.load_ms > 0)) {
      finish();
      return;
    }
    this._loading = true;
    this._switching = true;
    this._start = 0;
    this._history = [];
    this._timer = setTimeout(finish, config.load_ms);
  };

  function initialBars(res) {
    var v = config.initial_bars;
    if (isObject(v)) v = v[res] !== undefined ? v[res] : (v['default'] !== undefined ? v['default'] : DEFAULT_INITIAL_BARS);
    v = Math.floor(Number(v));
    return v > 0 ? v : DEFAULT_INITIAL_BARS;
  }

  // ---------------------------------------------------------------- drawings

  var SHAPE_DEFAULTS = {
    horizontal_line: { linecolor: '#2962ff', linestyle: 0, linewidth: 1, showLabel: false, text: '',
      textcolor: '#2962ff', fontsize: 12, bold: false, italic: false, horzLabelsAlign: 'center',
      vertLabelsAlign: 'middle', showPrice: true },
    horizontal_ray: { linecolor: '#2962ff', linestyle: 0, linewidth: 1, showLabel: false, text: '',
      textcolor: '#2962ff', fontsize: 12, bold: false, italic: false, horzLabelsAlign: 'center',
      vertLabelsAlign: 'middle', showPrice: true },
    trend_line: { linecolor: '#2962ff', linestyle: 0, linewidth: 2, extendLeft: false, extendRight: false,
      showLabel: false, text: '', textcolor: '#2962ff', fontsize: 14, bold: false, italic: false },
    ray: { linecolor: '#2962ff', linestyle: 0, linewidth: 2, extendLeft: false, extendRight: true,
      showLabel: false, text: '', textcolor: '#2962ff', fontsize: 14, bold: false, italic: false },
    rectangle: { color: '#9c27b0', backgroundColor: 'rgba(156, 39, 176, 0.2)', fillBackground: true,
      linestyle: 0, linewidth: 2, extendLeft: false, extendRight: false, showLabel: false, text: '',
      textColor: '#9c27b0', fontSize: 14, bold: false, italic: false },
    ellipse: { color: '#ff9800', backgroundColor: 'rgba(255, 152, 0, 0.2)', fillBackground: true,
      linewidth: 2, text: '', textColor: '#ff9800', fontSize: 14, bold: false, italic: false },
    text: { color: '#2962ff', text: '', fontsize: 14, bold: false, italic: false, fillBackground: false,
      backgroundColor: 'rgba(91, 133, 191, 0.3)', drawBorder: false, borderColor: '#667b8b', wordWrap: false },
    vertical_line: { linecolor: '#2962ff', linestyle: 0, linewidth: 1, showLabel: false, text: '',
      textcolor: '#2962ff', fontsize: 14, extendLine: true, showTime: true }
  };

  function idInUse(id) {
    for (var i = 0; i < panes.length; i++) {
      var maps = panes[i]._drawingsBySymbol;
      for (var sym in maps) {
        if (Object.prototype.hasOwnProperty.call(maps, sym) && maps[sym].has(id)) return true;
      }
    }
    return false;
  }

  // Drawing ids look like the application's: six characters of [A-Za-z0-9], drawn from a strong
  // random source. A counter would restart with every reload or restart of the page and hand out an
  // id that an earlier drawing had, which another program (the worker's owned-drawings file) may
  // still hold; random ids are never reused in practice, and an id already on the chart is drawn
  // again.
  var ID_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  var ID_LENGTH = 6;
  // Bytes at or above the largest multiple of the alphabet's size are skipped, so that every
  // character is equally likely.
  var ID_BYTE_LIMIT = 256 - (256 % ID_ALPHABET.length);

  function randomId() {
    var source = win.crypto;
    if (!source || typeof source.getRandomValues !== 'function') {
      throw new Error('The page has no crypto.getRandomValues for drawing ids');
    }
    var bytes = new Uint8Array(16);
    var id = '';
    while (id.length < ID_LENGTH) {
      source.getRandomValues(bytes);
      for (var i = 0; i < bytes.length && id.length < ID_LENGTH; i++) {
        if (bytes[i] < ID_BYTE_LIMIT) id += ID_ALPHABET.charAt(bytes[i] % ID_ALPHABET.length);
      }
    }
    return id;
  }

  function makeEntityId() {
    for (;;) {
      var id = randomId();
      if (!idInUse(id)) return id;
    }
  }

  function checkPoint(p) {
    if (!isObject(p) || typeof p.price !== 'number' || !isFinite(p.price) ||
        typeof p.time !== 'number' || !isFinite(p.time)) {
      throw new Error('Invalid drawing point');
    }
    var out = { time: p.time, price: p.price };
    Object.keys(p).forEach(function (k) { if (k !== 'time' && k !== 'price') out[k] = clone(p[k]); });
    return out;
  }

  function Drawing(pane, id, name, points, properties, origin) {
    var self = this;
    this._pane = pane;
    this._id = id;
    this._name = name;
    this._points = points;
    this._properties = properties;
    this._origin = origin;
    this._linkKey = new WatchedValue('lk_' + id);
    this._source = { id: function () { return self._id; }, linkKey: function () { return self._linkKey; } };
  }
  Drawing.prototype.id = function () { return this._id; };
  Drawing.prototype.name = function () { return this._name; };
  Drawing.prototype.getProperties = function () { enter('getProperties'); return clone(this._properties); };
  Drawing.prototype.setProperties = function (props) {
    enter('setProperties');
    if (!isObject(props)) throw new Error('Drawing properties must be an object');
    var self = this;
    Object.keys(props).forEach(function (k) { self._properties[k] = clone(props[k]); });
    noteChange();
  };
  Drawing.prototype.getPoints = function () { enter('getPoints'); return clone(this._points); };
  Drawing.prototype.setPoints = function (points) {
    enter('setPoints');
    if (!Array.isArray(points)) throw new Error('Drawing points must be a list');
    this._points = points.map(checkPoint);
    noteChange();
  };
  Drawing.prototype._state = function () {
    return { id: this._id, name: this._name, properties: clone(this._properties), points: clone(this._points),
      link_key: this._linkKey.value(), origin: this._origin };
  };

  function noteChange() {
    if (syncDepth === 0) unsyncedChanges += 1;
  }

  function newDrawing(pane, name, points, options, origin) {
    if (typeof name !== 'string' || !Object.prototype.hasOwnProperty.call(SHAPE_DEFAULTS, name)) {
      throw new Error('Unknown shape: ' + String(name));
    }
    var properties = clone(SHAPE_DEFAULTS[name]);
    options = options || {};
    if (options.overrides !== undefined && options.overrides !== null) {
      if (!isObject(options.overrides)) throw new Error('Drawing overrides must be an object');
      Object.keys(options.overrides).forEach(function (k) { properties[k] = clone(options.overrides[k]); });
    }
    if (options.text !== undefined && options.text !== null) properties.text = String(options.text);
    var id = options.id !== undefined ? String(options.id) : makeEntityId();
    if (idInUse(id)) throw new Error('Drawing id already exists: ' + id);
    var drawing = new Drawing(pane, id, name, points.map(checkPoint), properties, origin);
    if (options.disableUndo === true) drawing._disableUndo = true;
    pane._drawings.set(id, drawing);
    return drawing;
  }

  // ---------------------------------------------------------------- panes: widget, model, chart API

  function Pane(spec) {
    var self = this;
    this._symbol = String(spec.symbol);
    this._resolution = normalizeResolution(spec.resolution === undefined ? 'D' : spec.resolution);
    this._session = spec.session === undefined ? 'regular' : String(spec.session);
    this._chartType = spec.chart_type === undefined ? 1 : spec.chart_type;
    // Drawings belong to the symbol they were drawn on: switching the symbol shows that symbol's.
    this._drawingsBySymbol = {};
    Object.defineProperty(this, '_drawings', {
      get: function () {
        if (!Object.prototype.hasOwnProperty.call(self._drawingsBySymbol, self._symbol)) {
          self._drawingsBySymbol[self._symbol] = new Map();
        }
        return self._drawingsBySymbol[self._symbol];
      }
    });
    this._selection = [];
    this._paneId = spec.id === undefined ? 'chart-' + panes.length : spec.id;
    this._series = new MainSeries(this);

    var lineToolsModel = {
      withoutLineToolsSyncAction: function (action) {
        enter('withoutLineToolsSyncAction');
        syncDepth += 1;
        var done = function () { syncDepth -= 1; };
        var result;
        try {
          result = action();
        } catch (e) {
          done();
          return Promise.reject(e);
        }
        return Promise.resolve(result).then(function (v) { done(); return v; },
          function (e) { done(); throw e; });
      },
      dataSourceForId: function (id) {
        enter('dataSourceForId');
        var d = self._drawings.get(String(id));
        return d ? d._source : null;
      }
    };
    var chartModel = {
      mainSeries: function () { enter('mainSeries'); return self._series; },
      model: function () { enter('model'); return lineToolsModel; }
    };
    var widget = {
      setResolution: function (res) {
        enter('setResolution');
        var next = normalizeResolution(res);
        if (next === self._resolution) return;
        self._resolution = next;
        self._series._reload(false);
      },
      model: function () { enter('model'); return chartModel; }
    };
    if (this._paneId !== null) {
      widget.id = function () { enter('id'); return self._paneId; };
    }
    this._widget = widget;

    var selection = {
      allItems: function () {
        enter('allItems');
        return self._selection.map(function (item) { return item === SERIES_ITEM ? self._series : item; });
      }
    };
    this._api = {
      _chartWidget: widget,
      symbol: function () { enter('symbol'); return self._symbol; },
      resolution: function () { enter('resolution'); return self._resolution; },
      chartType: function () { enter('chartType'); return self._chartType; },
      selection: function () { enter('selection'); return selection; },
      getAllShapes: function () {
        enter('getAllShapes');
        var out = [];
        self._drawings.forEach(function (d) { out.push({ id: d._id, name: d._name }); });
        return out;
      },
      getShapeById: function (id) {
        enter('getShapeById');
        var d = self._drawings.get(String(id));
        if (!d) throw new Error('There is no shape with id ' + String(id));
        return d;
      },
      createShape: function (point, options) {
        enter('createShape');
        return self._create(point === undefined || point === null ? [] : [point], options);
      },
      createMultipointShape: function (points, options) {
        enter('createMultipointShape');
        if (!Array.isArray(points)) return Promise.reject(new Error('Drawing points must be a list'));
        return self._create(points, options);
      },
      removeEntity: function (id) {
        enter('removeEntity');
        if (self._drawings.delete(String(id))) {
          self._selection = self._selection.filter(function (s) { return s !== String(id); });
          noteChange();
        }
      }
    };
    this._series._reload(true);
  }
  var SERIES_ITEM = { series: true };

  Pane.prototype.index = function () { return panes.indexOf(this); };

  Pane.prototype._create = function (points, options) {
    var self = this;
    options = options || {};
    return new Promise(function (resolve, reject) {
      try {
        if (creationYieldsNoId()) {
          resolve(undefined);
          return;
        }
        var d = newDrawing(self, options.shape, points, options, 'api');
        noteChange();
        resolve(d._id);
      } catch (e) {
        reject(e);
      }
    });
  };

  Pane.prototype._setSymbol = function (symbol) {
    if (!symbols[symbol]) throw new Error('Unknown symbol: ' + symbol);
    this._symbol = symbol;
    this._selection = [];
    this._series._reload(false, true);
  };

  Pane.prototype._state = function () {
    var s = this._series;
    var size = s._loadedEnd() - s._start;
    var first = size > 0 ? s._history[s._start] : null;
    var last = size > 0 ? s._history[s._loadedEnd() - 1] : null;
    var drawings = [];
    this._drawings.forEach(function (d) { drawings.push(d._state()); });
    var bySymbol = {};
    var maps = this._drawingsBySymbol;
    Object.keys(maps).forEach(function (sym) {
      if (maps[sym].size === 0) return;
      bySymbol[sym] = [];
      maps[sym].forEach(function (d) { bySymbol[sym].push(d._state()); });
    });
    var data = symbols[this._symbol];
    return {
      index: this.index(),
      id: this._paneId,
      active: this === activePane,
      symbol: this._symbol,
      resolution: this._resolution,
      session: this._session,
      chart_type: this._chartType,
      loading: s._loading || neverLoads(this),
      bars: {
        size: size,
        first_index: s._start - s._anchor,
        last_index: s._loadedEnd() - 1 - s._anchor,
        first_time: first ? first[0] : null,
        last_time: last ? last[0] : null,
        history_size: s._history.length,
        end_of_data: !s._loading && s._start === 0
      },
      quote: s._quoteLoaded && data && data.quote ? clone(data.quote) : null,
      drawings: drawings,
      drawings_by_symbol: bySymbol,
      selection: this._selection.map(function (item) { return item === SERIES_ITEM ? { series: true } : item; })
    };
  };

  // What a chart view draws of a pane: its loaded bars (the page's own bar arrays, to be read and
  // never changed), quote, price format and drawings. Read without counting page API calls, since
  // drawing the chart is not a page script.
  Pane.prototype._view = function () {
    var s = this._series;
    var data = symbols[this._symbol];
    var drawings = [];
    this._drawings.forEach(function (d) {
      drawings.push({ id: d._id, name: d._name, points: clone(d._points), properties: clone(d._properties) });
    });
    return {
      symbol: this._symbol,
      resolution: this._resolution,
      session: this._session,
      chart_type: this._chartType,
      loading: s._loading || neverLoads(this),
      history: s._history,
      first: s._start,
      end: s._loadedEnd(),
      quote: s._quoteLoaded && data && data.quote ? clone(data.quote) : null,
      symbol_info: data && data.symbol_info ? clone(data.symbol_info) : null,
      drawings: drawings
    };
  };

  // ---------------------------------------------------------------- TradingViewApi

  var activeChartWidgetWV = {
    value: function () { enter('activeChartWidget'); return activePane ? activePane._api : null; }
  };
  var chartWidgetCollection = {
    getAll: function () { enter('getAll'); return panes.map(function (p) { return p._widget; }); },
    activeChartWidget: activeChartWidgetWV
  };
  win.TradingViewApi = {
    _chartWidgetCollection: chartWidgetCollection,
    _activeChartWidgetWV: activeChartWidgetWV
  };

  // ---------------------------------------------------------------- control surface

  function paneAt(ref) {
    if (ref === undefined || ref === null) {
      if (!activePane) throw new Error('The page has no active pane');
      return activePane;
    }
    if (typeof ref === 'number') {
      if (ref >= 0 && ref < panes.length && Math.floor(ref) === ref) return panes[ref];
    } else {
      for (var i = 0; i < panes.length; i++) {
        if (panes[i]._paneId !== null && String(panes[i]._paneId) === String(ref)) return panes[i];
      }
    }
    throw new Error('No pane ' + JSON.stringify(ref));
  }

  function loadSymbols(table) {
    if (!isObject(table)) throw new Error('symbols must be an object');
    Object.keys(table).forEach(function (name) {
      var entry = table[name];
      if (!isObject(entry)) throw new Error('Symbol ' + name + ' must be an object');
      var bars = {};
      if (entry.bars !== undefined) {
        if (!isObject(entry.bars)) throw new Error('bars of ' + name + ' must be an object');
        Object.keys(entry.bars).forEach(function (res) { bars[normalizeResolution(res)] = entry.bars[res]; });
      }
      symbols[name] = {
        symbol_info: entry.symbol_info === undefined ? null : clone(entry.symbol_info),
        quote: entry.quote === undefined ? null : clone(entry.quote),
        bars: bars,
        _cache: {}
      };
    });
  }

  function addPane(spec) {
    if (!isObject(spec)) throw new Error('A pane must be an object');
    if (typeof spec.symbol !== 'string' || !symbols[spec.symbol]) {
      throw new Error('Pane symbol is not in the symbol table: ' + String(spec.symbol));
    }
    var pane = new Pane(spec);
    panes.push(pane);
    var home = pane._symbol;
    var add = function (d) {
      var drawing = newDrawing(pane, d.shape || d.name, d.points || [],
        { id: d.id, text: d.text, overrides: d.properties }, d.origin || 'scenario');
      if (d.link_key !== undefined) drawing._linkKey._store(d.link_key);
    };
    if (spec.drawings_by_symbol !== undefined) {
      if (!isObject(spec.drawings_by_symbol)) throw new Error('drawings_by_symbol must be an object');
      Object.keys(spec.drawings_by_symbol).forEach(function (sym) {
        if (sym === home && spec.drawings !== undefined) return;
        pane._symbol = sym;
        (spec.drawings_by_symbol[sym] || []).forEach(add);
      });
      pane._symbol = home;
    }
    (spec.drawings || []).forEach(add);
    setSelection(pane, spec.selection || []);
    return pane;
  }

  function setSelection(pane, items) {
    if (!Array.isArray(items)) throw new Error('selection must be a list');
    pane._selection = items.map(function (item) {
      if (isObject(item) && item.series === true) return SERIES_ITEM;
      return String(item);
    });
  }

  function setConfig(c) {
    if (!isObject(c)) return;
    if (c.load_ms !== undefined) {
      var ms = Number(c.load_ms);
      if (!(ms >= 0)) throw new Error('load_ms must be a number of milliseconds');
      config.load_ms = ms;
    }
    if (c.initial_bars !== undefined) config.initial_bars = clone(c.initial_bars);
  }

  var sim = {
    version: 1,

    // Replaces the whole page: symbols, panes, drawings, selection, address and visibility.
    load: function (spec) {
      if (!isObject(spec)) throw new Error('A page must be an object');
      panes.forEach(function (p) { if (p._series._timer !== null) clearTimeout(p._series._timer); });
      symbols = {};
      panes = [];
      activePane = null;
      faults = [];
      callCounts = {};
      unsyncedChanges = 0;
      config = { load_ms: DEFAULT_LOAD_MS, initial_bars: DEFAULT_INITIAL_BARS };
      setConfig(spec.config);
      loadSymbols(spec.symbols || {});
      if (!Array.isArray(spec.panes) || spec.panes.length === 0) throw new Error('A page needs at least one pane');
      spec.panes.forEach(addPane);
      var active = spec.active_pane === undefined ? 0 : spec.active_pane;
      activePane = paneAt(active);
      if (spec.url !== undefined) sim.setUrl(spec.url);
      if (spec.visibility !== undefined) sim.setVisibility(spec.visibility);
      return sim.state();
    },

    state: function () {
      return {
        url: win.location.href,
        visibility: doc.visibilityState,
        active_pane: activePane ? activePane.index() : null,
        panes: panes.map(function (p) { return p._state(); }),
        config: clone(config),
        calls: clone(callCounts),
        unsynced_changes: unsyncedChanges,
        faults: clone(faults)
      };
    },

    configure: function (c) { setConfig(c); return clone(config); },

    // The symbol table as it stands now (with the changes made since the load).
    exportSymbols: function () {
      var out = {};
      Object.keys(symbols).forEach(function (name) {
        var d = symbols[name];
        out[name] = { symbol_info: clone(d.symbol_info), quote: clone(d.quote), bars: d.bars };
      });
      return out;
    },

    setVisibility: function (v) {
      if (v !== 'visible' && v !== 'hidden') throw new Error('visibility must be "visible" or "hidden"');
      if (simulatedDocument) {
        doc.visibilityState = v;
      } else {
        Object.defineProperty(doc, 'visibilityState', { configurable: true, get: function () { return v; } });
      }
    },

    setUrl: function (url) {
      if (typeof url !== 'string') throw new Error('url must be a text');
      if (simulatedLocation) {
        win.location.href = url;
      } else if (win.location.href !== url) {
        // A real page cannot change its address without navigating; keep the origin's rules.
        win.history.replaceState(null, '', url);
      }
    },

    setActivePane: function (ref) { activePane = paneAt(ref); return activePane.index(); },

    // Changes one pane as the user would: symbol, resolution, session, chart type, quote, data.
    change: function (ref, changes) {
      var pane = paneAt(ref);
      if (!isObject(changes)) throw new Error('changes must be an object');
      if (changes.symbols !== undefined) loadSymbols(changes.symbols);
      var data = symbols[pane._symbol];
      var reload = false;
      if (changes.quote !== undefined) {
        data.quote = changes.quote === null ? null : clone(changes.quote);
      }
      if (changes.quote_patch !== undefined) {
        if (!isObject(changes.quote_patch)) throw new Error('quote_patch must be an object');
        data.quote = data.quote || {};
        Object.keys(changes.quote_patch).forEach(function (k) {
          if (changes.quote_patch[k] === null) delete data.quote[k];
          else data.quote[k] = clone(changes.quote_patch[k]);
        });
      }
      if (changes.symbol_info !== undefined) data.symbol_info = clone(changes.symbol_info);
      if (changes.bars !== undefined) {
        if (!isObject(changes.bars)) throw new Error('bars must be an object');
        Object.keys(changes.bars).forEach(function (res) {
          data.bars[normalizeResolution(res)] = clone(changes.bars[res]);
        });
        data._cache = {};
        reload = true;
      }
      if (changes.chart_type !== undefined) pane._chartType = changes.chart_type;
      if (changes.symbol !== undefined && changes.symbol !== pane._symbol) {
        pane._setSymbol(String(changes.symbol));
        reload = false;
      }
      if (changes.resolution !== undefined) {
        pane._resolution = normalizeResolution(changes.resolution);
        pane._series._reload(false);
        reload = false;
      }
      if (changes.session !== undefined && changes.session !== pane._session) {
        pane._series._sessionId.setValue(String(changes.session));
        reload = false;
      }
      if (reload) pane._series._reload(changes.immediate !== false);
      return pane._state();
    },

    addDrawing: function (ref, spec) {
      var pane = paneAt(ref);
      if (!isObject(spec)) throw new Error('A drawing must be an object');
      var d = newDrawing(pane, spec.shape || spec.name, spec.points || [],
        { id: spec.id, text: spec.text, overrides: spec.properties }, 'user');
      return d._state();
    },

    updateDrawing: function (ref, id, spec) {
      var pane = paneAt(ref);
      var d = pane._drawings.get(String(id));
      if (!d) throw new Error('No drawing ' + String(id));
      if (!isObject(spec)) throw new Error('A drawing change must be an object');
      if (spec.points !== undefined) {
        if (!Array.isArray(spec.points)) throw new Error('points must be a list');
        d._points = spec.points.map(checkPoint);
      }
      if (spec.properties !== undefined) {
        if (!isObject(spec.properties)) throw new Error('properties must be an object');
        Object.keys(spec.properties).forEach(function (k) {
          if (spec.properties[k] === null) delete d._properties[k];
          else d._properties[k] = clone(spec.properties[k]);
        });
      }
      return d._state();
    },

    removeDrawing: function (ref, id) {
      var pane = paneAt(ref);
      var removed = pane._drawings.delete(String(id));
      pane._selection = pane._selection.filter(function (s) { return s !== String(id); });
      return removed;
    },

    setSelection: function (ref, items) { var pane = paneAt(ref); setSelection(pane, items); return pane._state().selection; },

    addPane: function (spec) { return addPane(spec)._state(); },

    removePane: function (ref) {
      var pane = paneAt(ref);
      if (panes.length === 1) throw new Error('The last pane cannot be removed');
      if (pane._series._timer !== null) clearTimeout(pane._series._timer);
      panes.splice(panes.indexOf(pane), 1);
      if (activePane === pane) activePane = panes[0];
      return sim.state();
    },

    // Page faults: "method_error" (a page API method throws on its n-th call), "no_id" (the n-th
    // drawing creation yields no id), "never_loads" (a pane's series reports loading until cleared),
    // "change_on_call" (the user changes the chart when a page API method is called, before it runs).
    addFault: function (spec) {
      if (!isObject(spec)) throw new Error('A fault must be an object');
      var kind = spec.kind;
      if (kind !== 'method_error' && kind !== 'no_id' && kind !== 'never_loads' && kind !== 'change_on_call') {
        throw new Error('Unknown page fault kind: ' + String(kind));
      }
      if ((kind === 'method_error' || kind === 'change_on_call') && typeof spec.method !== 'string') {
        throw new Error(kind + ' needs a method');
      }
      var change = null;
      if (kind === 'change_on_call') {
        if (!isObject(spec.change)) throw new Error('change_on_call needs a change object');
        change = {};
        ['visibility', 'active_pane', 'url', 'symbol', 'pane'].forEach(function (k) {
          if (spec.change[k] !== undefined) change[k] = spec.change[k];
        });
        if (change.visibility !== undefined && change.visibility !== 'visible' && change.visibility !== 'hidden') {
          throw new Error('visibility must be "visible" or "hidden"');
        }
        if (change.active_pane !== undefined) paneAt(change.active_pane);
        if (change.symbol !== undefined && !symbols[change.symbol]) throw new Error('Unknown symbol: ' + change.symbol);
      }
      var nth = spec.nth === undefined ? 1 : Math.floor(Number(spec.nth));
      var count = spec.count === undefined ? 1 : Math.floor(Number(spec.count));
      if (!(nth >= 1) || !(count >= 0)) throw new Error('nth must be at least 1 and count at least 0');
      var f = {
        id: spec.id !== undefined ? String(spec.id) : 'page-fault-' + (nextFaultId++),
        kind: kind,
        method: kind === 'method_error' || kind === 'change_on_call' ? spec.method : null,
        change: change,
        nth: nth,
        count: count,
        message: spec.message === undefined ? 'Simulated page error' : String(spec.message),
        pane: kind === 'never_loads' && spec.pane !== undefined && spec.pane !== null ? paneAt(spec.pane).index() : null,
        seen: 0,
        fired: 0
      };
      faults.push(f);
      return clone(f);
    },

    clearFaults: function (id) {
      var before = faults.length;
      faults = faults.filter(function (f) { return id !== undefined && id !== null && f.id !== String(id); });
      return before - faults.length;
    },

    faults: function () { return clone(faults); }
  };

  // The active pane (or the given one) as a chart view draws it.
  sim.view = function (ref) { return paneAt(ref)._view(); };

  Object.defineProperty(win, '__tvSim', { value: sim, configurable: true, enumerable: false, writable: false });
})(typeof window !== 'undefined' ? window : globalThis);
