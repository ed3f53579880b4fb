/*
 * Draws the simulated chart page in a browser: the active pane's candles and volume, the price
 * scale and time axis, the last price, and every drawing of the pane in the colours, line styles
 * and widths of its properties. Browser only: chart-page.html loads it after chart-page.js; the
 * simulated desktop's `vm` pages never run it, so there nothing is drawn.
 *
 * The chart redraws itself on the next animation frame after the series, the quote or a drawing
 * changes. `window.__tvChart` lets a page user (the demo, tests) pick the dark or light
 * background, redraw at once and map a price or time to canvas coordinates.
 */
(function (win) {
  'use strict';

  var doc = win.document;
  if (!doc || typeof doc.createElement !== 'function' || !win.__tvSim) return;
  var sim = win.__tvSim;

  var THEMES = {
    dark: { background: '#131722', grid: 'rgba(42, 46, 57, 0.9)', text: '#b2b5be', border: '#2a2e39', legend: '#d1d4dc' },
    light: { background: '#ffffff', grid: '#f0f3fa', text: '#131722', border: '#e0e3eb', legend: '#131722' }
  };
  var UP = '#089981';
  var DOWN = '#f23645';
  var FONT = '-apple-system, BlinkMacSystemFont, "Trebuchet MS", Roboto, Ubuntu, "DejaVu Sans", sans-serif';
  var SCALE_WIDTH = 76;
  var AXIS_HEIGHT = 28;
  var BAR_SPACING = 7;
  var RIGHT_SHARE = 0.2;      // the plot's right part stays free of bars, for the drawings' labels
  var VOLUME_SHARE = 0.18;    // volume bars use the bottom part of the plot
  var FIT_SHARE = 0.06;       // drawings this far from the price (a share of it) widen the scale

  function themeFromAddress() {
    var m = /[?&]theme=(dark|light)\b/.exec(win.location && win.location.search || '');
    return m ? m[1] : 'dark';
  }

  var theme = themeFromAddress();
  var canvas = doc.createElement('canvas');
  canvas.id = 'chart';
  canvas.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;display:block';
  var ctx = canvas.getContext('2d', { willReadFrequently: true });
  var layout = null;          // the mapping of the last frame drawn
  var last = null;            // what the last frame showed, to tell when to draw again
  var frames = 0;

  function attach() {
    if (!doc.body) return false;
    if (!canvas.parentNode) {
      doc.body.style.margin = '0';
      doc.body.style.overflow = 'hidden';
      doc.body.appendChild(canvas);
    }
    return true;
  }

  // ---------------------------------------------------------------- numbers, times, colours

  function resolutionSeconds(res) {
    if (/^\d+$/.test(res)) return Number(res) * 60;
    if (/^\d+S$/.test(res)) return Number(res.slice(0, -1));
    var m = /^(\d*)([DWM])$/.exec(res);
    if (!m) return 86400;
    var n = m[1] === '' ? 1 : Number(m[1]);
    return n * (m[2] === 'D' ? 86400 : m[2] === 'W' ? 7 * 86400 : 30 * 86400);
  }

  function priceDecimals(info) {
    var scale = info && typeof info.pricescale === 'number' && info.pricescale > 0 ? info.pricescale : 100;
    var d = Math.round(Math.log(scale) / Math.LN10);
    return Math.max(0, Math.min(8, d));
  }

  function niceStep(raw) {
    var p = Math.pow(10, Math.floor(Math.log(raw) / Math.LN10));
    var steps = [1, 2, 2.5, 5, 10];
    for (var i = 0; i < steps.length; i++) if (steps[i] * p >= raw) return steps[i] * p;
    return 10 * p;
  }

  var formatters = {};
  function formatter(zone, options) {
    var key = zone + JSON.stringify(options);
    if (!formatters[key]) {
      var opts = { timeZone: zone, hour12: false };
      Object.keys(options).forEach(function (k) { opts[k] = options[k]; });
      try {
        formatters[key] = new Intl.DateTimeFormat('en-US', opts);
      } catch (e) {
        opts.timeZone = 'UTC';
        formatters[key] = new Intl.DateTimeFormat('en-US', opts);
      }
    }
    return formatters[key];
  }

  function dayKey(zone, t) {
    return formatter(zone, { year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date(t * 1000));
  }

  function font(size, bold, italic) {
    return (italic ? 'italic ' : '') + (bold ? 'bold ' : '') + size + 'px ' + FONT;
  }

  function dash(style, width) {
    var w = Math.max(1, width);
    if (style === 1) return [w, w * 2];
    if (style === 2) return [w * 4, w * 3];
    if (style === 3) return [w * 8, w * 4];
    return [];
  }

  // A property's fill opacity: "transparency" is a percentage (0 opaque, 100 invisible).
  function opacity(props) {
    var t = Number(props.transparency);
    return isFinite(t) ? Math.max(0, Math.min(1, 1 - t / 100)) : 1;
  }

  function num(v, fallback) {
    var n = Number(v);
    return isFinite(n) && n > 0 ? n : fallback;
  }

  // ---------------------------------------------------------------- the frame

  function sizeCanvas() {
    var ratio = win.devicePixelRatio || 1;
    var w = Math.max(200, win.innerWidth || 800);
    var h = Math.max(150, win.innerHeight || 600);
    if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { width: w, height: h, ratio: ratio };
  }

  function buildLayout(view, size) {
    var plot = { left: 0, top: 0, right: size.width - SCALE_WIDTH, bottom: size.height - AXIS_HEIGHT };
    var places = Math.max(10, Math.floor((plot.right - plot.left) / BAR_SPACING));
    var rightOffset = Math.max(8, Math.floor(places * RIGHT_SHARE));
    var count = Math.max(1, places - rightOffset);
    var from = Math.max(view.first, view.end - count);
    var bars = [];
    for (var k = from; k < view.end; k++) bars.push(view.history[k] || null);
    var times = [];
    var slots = [];
    for (var i = 0; i < bars.length; i++) {
      if (bars[i]) { times.push(bars[i][0]); slots.push(i); }
    }
    var barSeconds = resolutionSeconds(view.resolution);
    // Bar place i has its centre here; the last bar sits rightOffset places left of the scale.
    var firstX = plot.right - (rightOffset + bars.length - 0.5) * BAR_SPACING;
    var L = {
      view: view, size: size, plot: plot, bars: bars, times: times, slots: slots, barSeconds: barSeconds,
      spacing: BAR_SPACING, firstX: firstX,
      zone: (view.symbol_info && view.symbol_info.timezone) || 'America/New_York',
      decimals: priceDecimals(view.symbol_info)
    };
    L.placeOf = function (t) { return placeOf(L, t); };
    L.x = function (t) { return firstX + placeOf(L, t) * BAR_SPACING; };
    var range = priceRange(L);
    var pad = (range.hi - range.lo) * 0.08;
    L.lo = range.lo - pad;
    L.hi = range.hi + pad;
    L.y = function (p) { return plot.top + (L.hi - p) / (L.hi - L.lo) * (plot.bottom - plot.top); };
    return L;
  }

  // The bar place of a time: between two bars in proportion to one bar's length, before the first
  // or after the last bar by whole bar lengths.
  function placeOf(L, t) {
    var times = L.times;
    var n = times.length;
    if (n === 0) return 0;
    if (t <= times[0]) return L.slots[0] + (t - times[0]) / L.barSeconds;
    if (t >= times[n - 1]) return L.slots[n - 1] + (t - times[n - 1]) / L.barSeconds;
    var lo = 0;
    var hi = n - 1;
    while (hi - lo > 1) {
      var mid = (lo + hi) >> 1;
      if (times[mid] <= t) lo = mid; else hi = mid;
    }
    var step = Math.min(1, (t - times[lo]) / Math.min(L.barSeconds, times[hi] - times[lo]));
    return L.slots[lo] + step * (L.slots[hi] - L.slots[lo]);
  }

  // The bars' range, widened to the drawings that lie at a price across the visible time (lines,
  // areas) or whose points fall in the visible time, so that every drawn level is on screen.
  function priceRange(L) {
    var lo = Infinity;
    var hi = -Infinity;
    L.bars.forEach(function (b) {
      if (!b) return;
      if (b[3] < lo) lo = b[3];
      if (b[2] > hi) hi = b[2];
    });
    var quote = L.view.quote;
    if (quote && typeof quote.last_price === 'number') {
      lo = Math.min(lo, quote.last_price);
      hi = Math.max(hi, quote.last_price);
    }
    var firstTime = L.times.length ? L.times[0] : -Infinity;
    // Drawings far from the price would squeeze the candles into a strip: the scale takes in
    // those within FIT_SHARE of the bars' middle; farther levels get a marker at the plot's edge.
    var middle = (lo + hi) / 2;
    var reach = Math.max(hi - lo, Math.abs(middle) * FIT_SHARE);
    L.view.drawings.forEach(function (d) {
      var across = d.name === 'horizontal_line' || d.name === 'horizontal_ray' || d.name === 'rectangle';
      (d.points || []).forEach(function (p) {
        if (typeof p.price !== 'number') return;
        if (!across && p.time < firstTime) return;
        if (isFinite(middle) && Math.abs(p.price - middle) > reach) return;
        if (p.price < lo) lo = p.price;
        if (p.price > hi) hi = p.price;
      });
    });
    if (!isFinite(lo) || !isFinite(hi)) return { lo: 0, hi: 1 };
    if (hi - lo < 1e-9) return { lo: lo - 0.5, hi: hi + 0.5 };
    return { lo: lo, hi: hi };
  }

  function paint(view) {
    var size = sizeCanvas();
    var colors = THEMES[theme];
    doc.body.style.background = colors.background;
    ctx.fillStyle = colors.background;
    ctx.fillRect(0, 0, size.width, size.height);
    if (!view) {
      layout = null;
      return;
    }
    var L = buildLayout(view, size);
    layout = L;
    var plot = L.plot;
    drawGrid(L, colors);
    ctx.save();
    ctx.beginPath();
    ctx.rect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
    ctx.clip();
    drawVolume(L);
    drawSeries(L);
    drawLastPrice(L);
    var priceTags = [];
    placed = [];
    edgeMarks = { top: 0, bottom: 0 };
    view.drawings.forEach(function (d) {
      try {
        drawShape(L, d, colors, priceTags);
      } catch (e) { /* one odd drawing never stops the others */ }
    });
    ctx.restore();
    drawScale(L, colors, priceTags);
    drawAxis(L, colors);
    drawLegend(L, colors);
    if (view.loading) {
      ctx.fillStyle = colors.text;
      ctx.font = font(14);
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText('Loading…', (plot.left + plot.right) / 2, (plot.top + plot.bottom) / 2);
    }
  }

  function drawGrid(L, colors) {
    var plot = L.plot;
    ctx.strokeStyle = colors.grid;
    ctx.lineWidth = 1;
    ctx.setLineDash([]);
    ctx.beginPath();
    priceTicks(L).forEach(function (p) {
      var y = Math.round(L.y(p)) + 0.5;
      ctx.moveTo(plot.left, y);
      ctx.lineTo(plot.right, y);
    });
    timeTicks(L).forEach(function (tick) {
      var x = Math.round(tick.x) + 0.5;
      ctx.moveTo(x, plot.top);
      ctx.lineTo(x, plot.bottom);
    });
    ctx.stroke();
  }

  function priceTicks(L) {
    var plotHeight = L.plot.bottom - L.plot.top;
    var step = niceStep((L.hi - L.lo) / Math.max(2, plotHeight / 48));
    var out = [];
    for (var p = Math.ceil(L.lo / step) * step; p <= L.hi; p += step) out.push(Math.round(p / step) * step);
    return out;
  }

  // Labelled bar places: a new day (intraday) or month (daily and longer) is always labelled;
  // other places every few bars, kept at least 80 pixels apart.
  function timeTicks(L) {
    var intraday = L.barSeconds < 86400;
    var every = Math.max(1, Math.ceil(80 / L.spacing));
    var out = [];
    var lastX = -Infinity;
    var previousKey = null;
    L.bars.forEach(function (b, i) {
      if (!b) return;
      var date = new Date(b[0] * 1000);
      var key = intraday ? dayKey(L.zone, b[0]) : formatter(L.zone, { year: 'numeric', month: '2-digit' }).format(date);
      var x = L.firstX + i * L.spacing;
      var boundary = previousKey !== null && key !== previousKey;
      previousKey = key;
      if (!boundary && i % every !== 0) return;
      if (x - lastX < 80 && !boundary) return;
      if (x - lastX < 50) return;
      var label;
      if (intraday) {
        label = boundary ? formatter(L.zone, { month: 'short', day: 'numeric' }).format(date)
          : formatter(L.zone, { hour: '2-digit', minute: '2-digit' }).format(date);
      } else {
        label = boundary && /^01/.test(key) ? formatter(L.zone, { year: 'numeric' }).format(date)
          : boundary ? formatter(L.zone, { month: 'short' }).format(date)
            : formatter(L.zone, { month: 'short', day: 'numeric' }).format(date);
      }
      out.push({ x: x, label: label, strong: boundary });
      lastX = x;
    });
    return out;
  }

  function drawVolume(L) {
    var max = 0;
    L.bars.forEach(function (b) { if (b && typeof b[5] === 'number' && b[5] > max) max = b[5]; });
    if (!(max > 0)) return;
    var height = (L.plot.bottom - L.plot.top) * VOLUME_SHARE;
    var width = Math.max(1, L.spacing * 0.7);
    ctx.globalAlpha = 0.3;
    L.bars.forEach(function (b, i) {
      if (!b || typeof b[5] !== 'number') return;
      var x = L.firstX + i * L.spacing;
      var h = b[5] / max * height;
      ctx.fillStyle = b[4] >= b[1] ? UP : DOWN;
      ctx.fillRect(x - width / 2, L.plot.bottom - h, width, h);
    });
    ctx.globalAlpha = 1;
  }

  function drawSeries(L) {
    var type = L.view.chart_type;
    var width = Math.max(1, Math.round(L.spacing * 0.7));
    if (type === 2 || type === 3) {
      ctx.beginPath();
      var started = false;
      L.bars.forEach(function (b, i) {
        if (!b) return;
        var x = L.firstX + i * L.spacing;
        if (started) ctx.lineTo(x, L.y(b[4])); else ctx.moveTo(x, L.y(b[4]));
        started = true;
      });
      ctx.strokeStyle = '#2962ff';
      ctx.lineWidth = 2;
      ctx.setLineDash([]);
      ctx.stroke();
      return;
    }
    L.bars.forEach(function (b, i) {
      if (!b) return;
      var x = Math.round(L.firstX + i * L.spacing);
      var color = b[4] >= b[1] ? UP : DOWN;
      ctx.strokeStyle = color;
      ctx.fillStyle = color;
      ctx.lineWidth = 1;
      ctx.setLineDash([]);
      var yHigh = L.y(b[2]);
      var yLow = L.y(b[3]);
      var yOpen = L.y(b[1]);
      var yClose = L.y(b[4]);
      ctx.beginPath();
      if (type === 0) {
        ctx.moveTo(x + 0.5, yHigh);
        ctx.lineTo(x + 0.5, yLow);
        ctx.moveTo(x + 0.5 - width / 2, yOpen);
        ctx.lineTo(x + 0.5, yOpen);
        ctx.moveTo(x + 0.5, yClose);
        ctx.lineTo(x + 0.5 + width / 2, yClose);
        ctx.stroke();
        return;
      }
      ctx.moveTo(x + 0.5, yHigh);
      ctx.lineTo(x + 0.5, yLow);
      ctx.stroke();
      var top = Math.min(yOpen, yClose);
      var h = Math.max(1, Math.abs(yOpen - yClose));
      ctx.fillRect(x + 0.5 - width / 2, top, width, h);
    });
  }

  function lastPrice(L) {
    var q = L.view.quote;
    if (q && typeof q.last_price === 'number') return q.last_price;
    for (var i = L.bars.length - 1; i >= 0; i--) if (L.bars[i]) return L.bars[i][4];
    return null;
  }

  function drawLastPrice(L) {
    var price = lastPrice(L);
    if (price === null) return;
    var lastBar = null;
    for (var i = L.bars.length - 1; i >= 0 && !lastBar; i--) lastBar = L.bars[i];
    var color = lastBar && lastBar[4] < lastBar[1] ? DOWN : UP;
    var y = Math.round(L.y(price)) + 0.5;
    ctx.strokeStyle = color;
    ctx.lineWidth = 1;
    ctx.setLineDash([1, 3]);
    ctx.beginPath();
    ctx.moveTo(L.plot.left, y);
    ctx.lineTo(L.plot.right, y);
    ctx.stroke();
    ctx.setLineDash([]);
  }

  // ---------------------------------------------------------------- drawings

  function strokeLine(color, width, style) {
    ctx.strokeStyle = color;
    ctx.lineWidth = width;
    ctx.setLineDash(dash(style, width));
  }

  // Text beside a point: `align` left/center/right of x, `vert` top (above), bottom (below) or
  // middle (centred on y, over a patch of background so a line through it does not cross it).
  var placed = [];   // the label boxes of this frame
  var edgeMarks = { top: 0, bottom: 0 };   // markers of off-scale levels at each edge so far

  function overlaps(box) {
    for (var i = 0; i < placed.length; i++) {
      var o = placed[i];
      if (box.left < o.right && o.left < box.right && box.top < o.bottom && o.top < box.bottom) return true;
    }
    return false;
  }

  // Where labels of levels a few cents apart would cover each other, a label moves up or down by
  // at most one and a half of its heights to the nearest free place.
  function freePlace(box) {
    var step = (box.bottom - box.top) / 2;
    var shifts = [0, step, -step, 2 * step, -2 * step, 3 * step, -3 * step];
    for (var i = 0; i < shifts.length; i++) {
      var moved = { left: box.left, right: box.right, top: box.top + shifts[i], bottom: box.bottom + shifts[i] };
      if (!overlaps(moved)) return shifts[i];
    }
    return 0;
  }

  function label(text, x, y, options) {
    if (!text) return;
    ctx.font = font(options.size, options.bold, options.italic);
    ctx.textAlign = options.align;
    var lines = String(text).split('\n');
    var lineHeight = Math.round(options.size * 1.25);
    var height = lines.length * lineHeight;
    var top = options.vert === 'top' ? y - height - 3 : options.vert === 'bottom' ? y + 3 : y - height / 2;
    var width = 0;
    lines.forEach(function (l) { width = Math.max(width, ctx.measureText(l).width); });
    var left = options.align === 'left' ? x : options.align === 'right' ? x - width : x - width / 2;
    var box = { left: left - 3, right: left + width + 3, top: top - 1, bottom: top + height + 1 };
    var shift = freePlace(box);
    top += shift;
    box.top += shift;
    box.bottom += shift;
    placed.push(box);
    if (options.background) {
      ctx.fillStyle = options.background;
      ctx.fillRect(box.left, box.top, box.right - box.left, box.bottom - box.top);
    }
    ctx.fillStyle = options.color;
    ctx.textBaseline = 'middle';
    lines.forEach(function (l, i) { ctx.fillText(l, x, top + lineHeight * (i + 0.5)); });
  }

  function alignedX(align, left, right, inset) {
    if (align === 'left') return left + inset;
    if (align === 'right') return right - inset;
    return (left + right) / 2;
  }

  function drawShape(L, d, colors, priceTags) {
    var p = d.properties || {};
    var pts = (d.points || []).filter(function (q) { return q && typeof q.price === 'number'; });
    if (pts.length === 0) return;
    var plot = L.plot;
    var text = typeof p.text === 'string' ? p.text : '';
    switch (d.name) {
      case 'horizontal_line':
      case 'horizontal_ray': {
        var y = L.y(pts[0].price);
        var x0 = d.name === 'horizontal_ray' ? L.x(pts[0].time) : plot.left;
        var lineColor = p.linecolor || '#2962ff';
        if (y < plot.top || y > plot.bottom) {
          // Off the scale: a marker at the near edge names the level and its price.
          var above = y < plot.top;
          var row = above ? edgeMarks.top++ : edgeMarks.bottom++;
          label((above ? '▲ ' : '▼ ') + (text || d.name) + ' · ' + pts[0].price.toFixed(L.decimals),
            plot.right - 8, above ? plot.top + 30 + row * 18 : plot.bottom - 12 - row * 18, {
              size: num(p.fontsize, 12), align: 'right', vert: 'middle', color: p.textcolor || lineColor,
              background: colors.background
            });
          return;
        }
        strokeLine(lineColor, num(p.linewidth, 1), p.linestyle);
        ctx.beginPath();
        ctx.moveTo(x0, y);
        ctx.lineTo(plot.right, y);
        ctx.stroke();
        var vert = p.vertLabelsAlign || 'middle';
        label(text, alignedX(p.horzLabelsAlign || 'center', x0, plot.right, 8), y, {
          size: num(p.fontsize, 12), bold: p.bold, italic: p.italic, align: p.horzLabelsAlign || 'center',
          vert: vert, color: p.textcolor || lineColor, background: vert === 'middle' ? colors.background : null
        });
        if (p.showPrice !== false) priceTags.push({ price: pts[0].price, color: lineColor });
        return;
      }
      case 'vertical_line': {
        var vx = L.x(pts[0].time);
        strokeLine(p.linecolor || '#2962ff', num(p.linewidth, 1), p.linestyle);
        ctx.beginPath();
        ctx.moveTo(vx, plot.top);
        ctx.lineTo(vx, plot.bottom);
        ctx.stroke();
        label(text, vx + 4, plot.top + 12, { size: num(p.fontsize, 14), align: 'left', vert: 'middle', color: p.textcolor || p.linecolor || '#2962ff' });
        return;
      }
      case 'trend_line':
      case 'ray': {
        if (pts.length < 2) return;
        var a = { x: L.x(pts[0].time), y: L.y(pts[0].price) };
        var b = { x: L.x(pts[1].time), y: L.y(pts[1].price) };
        var from = a;
        var to = b;
        var dx = b.x - a.x;
        var dy = b.y - a.y;
        if (Math.abs(dx) > 1e-9) {
          var slope = dy / dx;
          if (p.extendRight === true || (d.name === 'ray' && p.extendRight !== false)) {
            var xr = dx > 0 ? Math.max(b.x, plot.right) : Math.min(b.x, plot.left);
            to = { x: xr, y: b.y + slope * (xr - b.x) };
          }
          if (p.extendLeft === true) {
            var xl = dx > 0 ? Math.min(a.x, plot.left) : Math.max(a.x, plot.right);
            from = { x: xl, y: a.y + slope * (xl - a.x) };
          }
        }
        var trendColor = p.linecolor || '#2962ff';
        strokeLine(trendColor, num(p.linewidth, 2), p.linestyle);
        ctx.beginPath();
        ctx.moveTo(from.x, from.y);
        ctx.lineTo(to.x, to.y);
        ctx.stroke();
        // The text sits above the segment's middle between its two points.
        label(text, (a.x + b.x) / 2, Math.min(a.y, b.y) - 2, {
          size: num(p.fontsize, 14), bold: p.bold, italic: p.italic, align: 'center', vert: 'top',
          color: p.textcolor || trendColor
        });
        return;
      }
      case 'rectangle': {
        if (pts.length < 2) return;
        var left = Math.min(L.x(pts[0].time), L.x(pts[1].time));
        var right = Math.max(L.x(pts[0].time), L.x(pts[1].time));
        if (p.extendLeft === true) left = plot.left;
        if (p.extendRight === true) right = plot.right;
        var top = Math.min(L.y(pts[0].price), L.y(pts[1].price));
        var bottom = Math.max(L.y(pts[0].price), L.y(pts[1].price));
        var border = p.color || '#9c27b0';
        if (p.fillBackground !== false && p.backgroundColor) {
          ctx.globalAlpha = opacity(p);
          ctx.fillStyle = p.backgroundColor;
          ctx.fillRect(left, top, right - left, bottom - top);
          ctx.globalAlpha = 1;
        }
        strokeLine(border, num(p.linewidth, 2), p.linestyle);
        ctx.strokeRect(left, top, right - left, bottom - top);
        var rv = p.vertLabelsAlign || 'middle';
        var ry = rv === 'top' ? top + 2 : rv === 'bottom' ? bottom - 2 : (top + bottom) / 2;
        label(text, alignedX(p.horzLabelsAlign || 'center', left, right, 6), ry, {
          size: num(p.fontSize, 14), bold: p.bold, italic: p.italic, align: p.horzLabelsAlign || 'center',
          vert: rv === 'top' ? 'bottom' : rv === 'bottom' ? 'top' : 'middle', color: p.textColor || border
        });
        return;
      }
      case 'ellipse': {
        if (pts.length < 2) return;
        var ex0 = L.x(pts[0].time);
        var ex1 = L.x(pts[1].time);
        var ey0 = L.y(pts[0].price);
        var ey1 = L.y(pts[1].price);
        var cx = (ex0 + ex1) / 2;
        var cy = (ey0 + ey1) / 2;
        var rx = Math.max(3, Math.abs(ex1 - ex0) / 2);
        var ry = pts.length > 2 ? Math.abs(L.y(pts[2].price) - cy) : Math.abs(ey1 - ey0) / 2;
        ry = Math.max(3, ry);
        ctx.beginPath();
        ctx.ellipse(cx, cy, rx, ry, 0, 0, Math.PI * 2);
        if (p.fillBackground !== false && p.backgroundColor) {
          ctx.globalAlpha = opacity(p);
          ctx.fillStyle = p.backgroundColor;
          ctx.fill();
          ctx.globalAlpha = 1;
        }
        strokeLine(p.color || '#ff9800', num(p.linewidth, 2), p.linestyle);
        ctx.stroke();
        label(text, cx, cy, { size: num(p.fontSize, 14), bold: p.bold, italic: p.italic, align: 'center', vert: 'middle', color: p.textColor || p.color || '#ff9800' });
        return;
      }
      case 'text': {
        var tx = L.x(pts[0].time);
        var ty = L.y(pts[0].price);
        var size = num(p.fontsize, 14);
        ctx.font = font(size, p.bold, p.italic);
        var lines = text.split('\n');
        var w = 0;
        lines.forEach(function (l) { w = Math.max(w, ctx.measureText(l).width); });
        var h = lines.length * Math.round(size * 1.25);
        if (p.fillBackground === true && p.backgroundColor) {
          ctx.globalAlpha = opacity(p);
          ctx.fillStyle = p.backgroundColor;
          ctx.fillRect(tx - 2, ty - 2, w + 4, h + 4);
          ctx.globalAlpha = 1;
        }
        if (p.drawBorder === true) {
          strokeLine(p.borderColor || '#667b8b', 1, 0);
          ctx.strokeRect(tx - 2, ty - 2, w + 4, h + 4);
        }
        // The point is the text's top-left corner.
        label(text, tx, ty, { size: size, bold: p.bold, italic: p.italic, align: 'left', vert: 'bottom', color: p.color || '#2962ff' });
        return;
      }
      default:
        return;
    }
  }

  // ---------------------------------------------------------------- scale, axis, legend

  function contrastText(color) {
    var m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})/i.exec(color || '');
    if (!m) return '#ffffff';
    var lum = 0.299 * parseInt(m[1], 16) + 0.587 * parseInt(m[2], 16) + 0.114 * parseInt(m[3], 16);
    return lum > 160 ? '#131722' : '#ffffff';
  }

  function priceTag(L, price, color, at) {
    var y = Math.round(at);
    if (y < L.plot.top - 8 || y > L.plot.bottom + 8) return;
    ctx.fillStyle = color;
    ctx.fillRect(L.plot.right + 1, y - 9, SCALE_WIDTH - 2, 18);
    ctx.fillStyle = contrastText(color);
    ctx.font = font(12);
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    ctx.fillText(price.toFixed(L.decimals), L.plot.right + 7, y);
  }

  function drawScale(L, colors, priceTags) {
    var plot = L.plot;
    ctx.fillStyle = colors.background;
    ctx.fillRect(plot.right, 0, SCALE_WIDTH, L.size.height);
    ctx.strokeStyle = colors.border;
    ctx.lineWidth = 1;
    ctx.setLineDash([]);
    ctx.beginPath();
    ctx.moveTo(plot.right + 0.5, 0);
    ctx.lineTo(plot.right + 0.5, plot.bottom);
    ctx.stroke();
    ctx.fillStyle = colors.text;
    ctx.font = font(12);
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    priceTicks(L).forEach(function (p) {
      var y = L.y(p);
      if (y < plot.top + 6 || y > plot.bottom - 6) return;
      ctx.fillText(p.toFixed(L.decimals), plot.right + 7, y);
    });
    var price = lastPrice(L);
    var tags = priceTags.slice();
    if (price !== null) {
      var lastBar = null;
      for (var i = L.bars.length - 1; i >= 0 && !lastBar; i--) lastBar = L.bars[i];
      tags.push({ price: price, color: lastBar && lastBar[4] < lastBar[1] ? DOWN : UP });
    }
    // Tags of close prices stack downwards instead of covering each other, as on the chart.
    tags.forEach(function (t) { t.y = L.y(t.price); });
    tags.sort(function (a, b) { return a.y - b.y; });
    var bottom = -Infinity;
    tags.forEach(function (t) {
      t.y = Math.max(t.y, bottom + 18);
      bottom = t.y;
      priceTag(L, t.price, t.color, t.y);
    });
  }

  function drawAxis(L, colors) {
    var plot = L.plot;
    ctx.fillStyle = colors.background;
    ctx.fillRect(0, plot.bottom, L.size.width, AXIS_HEIGHT);
    ctx.strokeStyle = colors.border;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0, plot.bottom + 0.5);
    ctx.lineTo(L.size.width, plot.bottom + 0.5);
    ctx.stroke();
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    timeTicks(L).forEach(function (tick) {
      if (tick.x < 20 || tick.x > plot.right - 20) return;
      ctx.font = font(12, tick.strong);
      ctx.fillStyle = colors.text;
      ctx.fillText(tick.label, tick.x, plot.bottom + AXIS_HEIGHT / 2);
    });
  }

  function drawLegend(L, colors) {
    var v = L.view;
    var name = v.symbol_info && v.symbol_info.description ? v.symbol_info.description : v.symbol;
    var title = v.symbol + ' · ' + v.resolution + ' · ' + v.session;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    ctx.font = font(14, true);
    ctx.fillStyle = colors.legend;
    ctx.fillText(title, 10, 16);
    var lastBar = null;
    for (var i = L.bars.length - 1; i >= 0 && !lastBar; i--) lastBar = L.bars[i];
    var x = 10 + ctx.measureText(title).width + 14;
    if (lastBar) {
      ctx.font = font(13);
      var color = lastBar[4] >= lastBar[1] ? UP : DOWN;
      ['O', 'H', 'L', 'C'].forEach(function (k, j) {
        ctx.fillStyle = colors.text;
        ctx.fillText(k, x, 16);
        x += ctx.measureText(k).width + 3;
        ctx.fillStyle = color;
        var value = lastBar[j + 1].toFixed(L.decimals);
        ctx.fillText(value, x, 16);
        x += ctx.measureText(value).width + 10;
      });
    }
    if (name !== v.symbol) {
      ctx.font = font(12);
      ctx.fillStyle = colors.text;
      ctx.fillText(name, 10, 36);
    }
  }

  // ---------------------------------------------------------------- when to draw

  function currentView() {
    try {
      return sim.view();
    } catch (e) {
      return null;    // no chart loaded yet
    }
  }

  function signature(view) {
    if (!view) return { text: 'none', history: null };
    return {
      history: view.history,
      text: JSON.stringify([theme, win.innerWidth, win.innerHeight, win.devicePixelRatio, view.symbol, view.resolution,
        view.session, view.chart_type, view.loading, view.first, view.end, view.history.length,
        view.quote, view.drawings])
    };
  }

  function render(force) {
    if (!attach()) return false;
    var view = currentView();
    var sig = signature(view);
    if (!force && last && last.history === sig.history && last.text === sig.text) return false;
    last = sig;
    paint(view);
    frames += 1;
    return true;
  }

  function loop() {
    render(false);
    win.requestAnimationFrame(loop);
  }

  var chart = {
    // Draws the chart now; true when anything had changed since the last frame.
    render: function () { return render(true); },
    theme: function () { return theme; },
    setTheme: function (name) {
      if (!THEMES[name]) throw new Error('theme must be "dark" or "light"');
      theme = name;
      render(true);
      return theme;
    },
    // Canvas coordinates (CSS pixels) of a price and of a time on the last frame drawn.
    y: function (price) { return layout ? layout.y(price) : null; },
    x: function (time) { return layout ? layout.x(time) : null; },
    plot: function () { return layout ? JSON.parse(JSON.stringify(layout.plot)) : null; },
    frames: function () { return frames; },
    // The colour of one canvas pixel at CSS coordinates: [r, g, b, a].
    pixel: function (x, y) {
      var ratio = layout ? layout.size.ratio : 1;
      return Array.prototype.slice.call(ctx.getImageData(Math.round(x * ratio), Math.round(y * ratio), 1, 1).data);
    },
    canvas: canvas
  };
  Object.defineProperty(win, '__tvChart', { value: chart, configurable: true, enumerable: false, writable: false });

  if (doc.readyState === 'loading') {
    doc.addEventListener('DOMContentLoaded', function () { render(true); win.requestAnimationFrame(loop); });
  } else {
    render(true);
    win.requestAnimationFrame(loop);
  }
})(window);
