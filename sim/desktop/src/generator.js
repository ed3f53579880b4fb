'use strict';
// Seeded generator of realistic U.S. stock scenarios: daily history with opening gaps, large red
// candles and high-volume days; one-, five- and thirty-minute bars of the extended session
// (04:00-20:00 New York) with pullbacks and rallies; a quote and tick fields at a chosen moment.

const { nyEpoch, nyIso, nyParts, addDays, weekday, parseDate, regularCloseHour } = require('./nytime');

const DEFAULTS = {
  seed: 1,
  symbol: 'NASDAQ:ACME',
  description: null,        // by default "<ticker> Corporation"
  end_date: '2026-12-15',  // the session date of "today"
  as_of: '11:45',          // New York wall time on end_date of the last bar and the quote
  daily_days: 300,         // daily bars (sessions)
  minute_days: 3,          // sessions with one-minute bars
  five_days: 10,           // sessions with five-minute bars
  thirty_days: 40,         // sessions with thirty-minute bars
  start_price: null,       // first daily open; by default drawn from the seed
  overnight: false,        // the symbol also trades overnight (a "24h" subsession)
  variable_tick_size: null, // a tick ladder text for the quote, e.g. "0.0001 1 0.01"
  resolution: '5',
  session: 'extended',
  drawings: [],
  title: null,
  url: null,
  target_id: undefined,
  load_ms: undefined,
};

// sfc32 over a 32-bit seed; reproducible across platforms.
function makeRandom(seed) {
  let a = 0x9e3779b9; let b = 0x243f6a88; let c = 0xb7e15162; let d = (seed >>> 0) ^ 0xdeadbeef;
  const next = () => {
    a >>>= 0; b >>>= 0; c >>>= 0; d >>>= 0;
    const t = (a + b) | 0;
    a = b ^ (b >>> 9);
    b = (c + (c << 3)) | 0;
    c = (c << 21) | (c >>> 11);
    d = (d + 1) | 0;
    const r = (t + d) | 0;
    c = (c + r) | 0;
    return (r >>> 0) / 4294967296;
  };
  for (let i = 0; i < 16; i++) next();
  let spare = null;
  const normal = () => {
    if (spare !== null) { const s = spare; spare = null; return s; }
    let u = 0; let v = 0;
    while (u === 0) u = next();
    v = next();
    const m = Math.sqrt(-2 * Math.log(u));
    spare = m * Math.sin(2 * Math.PI * v);
    return m * Math.cos(2 * Math.PI * v);
  };
  return {
    next,
    normal,
    uniform: (lo, hi) => lo + (hi - lo) * next(),
    chance: (p) => next() < p,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
  };
}

const round2 = (x) => Math.round(x * 100) / 100;

// --------------------------------------------------------------------------- trading calendar

function easterSunday(year) {
  const a = year % 19; const b = Math.floor(year / 100); const c = year % 100;
  const d = Math.floor(b / 4); const e = b % 4; const f = Math.floor((b + 8) / 25);
  const g = Math.floor((b - f + 1) / 3); const h = (19 * a + b - d - g + 15) % 30;
  const i = Math.floor(c / 4); const k = c % 4; const l = (32 + 2 * e + 2 * i - h - k) % 7;
  const m = Math.floor((a + 11 * h + 22 * l) / 451);
  const month = Math.floor((h + l - 7 * m + 114) / 31);
  const day = ((h + l - 7 * m + 114) % 31) + 1;
  return `${year}-${String(month).padStart(2, '0')}-${String(day).padStart(2, '0')}`;
}

function nthWeekday(year, month, wd, n) {
  let date = `${year}-${String(month).padStart(2, '0')}-01`;
  while (weekday(date) !== wd) date = addDays(date, 1);
  return addDays(date, 7 * (n - 1));
}

function lastWeekday(year, month, wd) {
  let date = addDays(month === 12 ? `${year + 1}-01-01` : `${year}-${String(month + 1).padStart(2, '0')}-01`, -1);
  while (weekday(date) !== wd) date = addDays(date, -1);
  return date;
}

function observed(date) {
  const wd = weekday(date);
  if (wd === 5) return addDays(date, -1);
  if (wd === 6) return addDays(date, 1);
  return date;
}

const holidayCache = new Map();
function holidays(year) {
  if (holidayCache.has(year)) return holidayCache.get(year);
  const set = new Set([
    observed(`${year}-01-01`),
    nthWeekday(year, 1, 0, 3),
    nthWeekday(year, 2, 0, 3),
    addDays(easterSunday(year), -2),
    lastWeekday(year, 5, 0),
    observed(`${year}-06-19`),
    observed(`${year}-07-04`),
    nthWeekday(year, 9, 0, 1),
    nthWeekday(year, 11, 3, 4),
    observed(`${year}-12-25`),
  ]);
  holidayCache.set(year, set);
  return set;
}

function isTradingDay(date) {
  return weekday(date) <= 4 && !holidays(parseDate(date).year).has(date);
}

function tradingDays(endDate, count) {
  const out = [];
  let date = endDate;
  while (out.length < count) {
    if (isTradingDay(date)) out.push(date);
    date = addDays(date, -1);
  }
  return out.reverse();
}

// --------------------------------------------------------------------------- intraday paths

function parseWallTime(text) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(String(text));
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) throw new Error(`as_of must be HH:MM, got ${JSON.stringify(text)}`);
  return Number(m[1]) * 60 + Number(m[2]);
}

// A price path of `n` steps from `from` to `to` with swings: alternating legs of 10 to 60 steps
// whose drift turns, so that the session shows rallies and pullbacks, plus noise; exact endpoints.
function swingPath(rnd, n, from, to, vol) {
  if (n <= 0) return [];
  const raw = [0];
  let drift = rnd.chance(0.5) ? 1 : -1;
  let left = rnd.int(10, 60);
  for (let i = 1; i <= n; i++) {
    if (--left <= 0) { drift = -drift; left = rnd.int(10, 60); }
    raw.push(raw[i - 1] + drift * vol * 0.35 + rnd.normal() * vol);
  }
  const end = raw[n];
  const target = Math.log(to / from);
  return raw.slice(1).map((x, i) => from * Math.exp(x - (end - target) * ((i + 1) / n)));
}

// One session date's one-minute bars from 04:00 (or 20:00 of the day before with overnight
// trading) to 20:00, ending at `cutoff` minutes after midnight when given.
function minuteBars(rnd, date, prevClose, open, close, dayVolume, opts) {
  const closeMin = regularCloseHour(date) * 60;
  const bars = [];
  const vol = opts.minuteVol;
  const startMin = opts.overnight ? -240 : 240;   // minutes after midnight of `date`
  const endMin = opts.cutoff === null ? 20 * 60 : Math.min(20 * 60, opts.cutoff);
  const openMin = 9 * 60 + 30;
  // Price path per phase: pre-open drifts from the prior close to the open, the regular session
  // swings from the open to the close, after-hours wanders off the close.
  const preLen = openMin - startMin;
  const regLen = closeMin - openMin;
  const postLen = 20 * 60 - closeMin;
  const pre = swingPath(rnd, preLen, prevClose, open, vol * 0.5);
  const reg = swingPath(rnd, regLen, open, close, vol);
  const post = swingPath(rnd, postLen, close, close * Math.exp(rnd.normal() * vol * 6), vol * 0.4);
  const path = [...pre, ...reg, ...post];
  let last = prevClose;
  const regularShare = 0.88;
  for (let k = 0; k < path.length; k++) {
    const minute = startMin + k;
    if (minute >= endMin) break;
    const inRegular = minute >= openMin && minute < closeMin;
    const premarket = minute < openMin;
    // Trades are sparse before 08:00 and after 17:00: some minutes have no bar at all.
    let tradeChance = 1;
    if (!inRegular) {
      const quiet = premarket ? (minute < 8 * 60 ? 0.35 : 0.8) : (minute < 17 * 60 ? 0.75 : 0.3);
      tradeChance = quiet;
    }
    const price = k === regLen + preLen - 1 ? close : path[k];
    if (minute === openMin) last = open;
    if (!inRegular && !rnd.chance(tradeChance)) {
      last = price;
      continue;
    }
    const o = minute === openMin ? open : last;
    const c = price;
    const wick = Math.abs(rnd.normal()) * vol * 0.4 * c;
    let h = Math.max(o, c) + wick;
    let l = Math.min(o, c) - Math.abs(rnd.normal()) * vol * 0.4 * c;
    let v;
    if (inRegular) {
      const x = (minute - openMin) / regLen;
      const profile = 1 + 3.5 * Math.exp(-x * 12) + 2 * Math.exp(-(1 - x) * 10);
      v = dayVolume * regularShare * profile / (regLen * 1.55) * Math.exp(rnd.normal() * 0.35);
    } else {
      v = dayVolume * 0.0006 * Math.exp(rnd.normal() * 0.8) * (premarket && minute >= 8 * 60 ? 3 : 1);
    }
    const bar = [nyEpoch(date, 0, 0) + minute * 60, round2(o), 0, 0, round2(c), Math.max(1, Math.round(v / 10) * 10)];
    h = Math.max(round2(h), bar[1], bar[4]);
    l = Math.min(round2(l), bar[1], bar[4]);
    bar[2] = h;
    bar[3] = Math.max(0.01, l);
    bars.push(bar);
    last = c;
  }
  return bars;
}

function aggregateMinutes(bars, minutes) {
  const size = minutes * 60;
  const out = [];
  let cur = null;
  for (const b of bars) {
    const start = b[0] - (((b[0] % size) + size) % size);
    if (cur && cur[0] === start) {
      cur[2] = Math.max(cur[2], b[2]);
      cur[3] = Math.min(cur[3], b[3]);
      cur[4] = b[4];
      cur[5] += b[5];
    } else {
      cur = [start, b[1], b[2], b[3], b[4], b[5]];
      out.push(cur);
    }
  }
  return out;
}

// --------------------------------------------------------------------------- the scenario

function generateScenario(options = {}) {
  const o = { ...DEFAULTS, ...options };
  for (const key of Object.keys(options)) {
    if (!(key in DEFAULTS)) throw new Error(`Unknown generator option ${key}`);
  }
  if (!Number.isInteger(o.seed)) throw new Error('seed must be an integer');
  for (const key of ['daily_days', 'minute_days', 'five_days', 'thirty_days']) {
    if (!Number.isInteger(o[key]) || o[key] < 1 || o[key] > 5000) throw new Error(`${key} must be an integer from 1 to 5000`);
  }
  parseDate(o.end_date);
  if (!isTradingDay(o.end_date)) throw new Error(`end_date ${o.end_date} is not a trading day`);
  const asOf = parseWallTime(o.as_of);
  const rnd = makeRandom(o.seed);

  const intradayCount = Math.max(o.minute_days, o.five_days, o.thirty_days);
  const days = tradingDays(o.end_date, Math.max(o.daily_days, intradayCount));
  const firstIntraday = days.length - intradayCount;
  const dailyVol = rnd.uniform(0.011, 0.022);
  const baseVolume = Math.round(rnd.uniform(2e6, 9e6));
  const price = o.start_price === null ? round2(rnd.uniform(25, 180)) : Number(o.start_price);
  if (!(price >= 1)) throw new Error('start_price must be at least 1');
  let trend = rnd.uniform(-0.0006, 0.0012);

  const daily = [];
  const minute = [];   // one-minute bars of every intraday day, chronological
  let prevClose = price;
  let lastTrade = price;
  for (let i = 0; i < days.length; i++) {
    const date = days[i];
    // Trends change now and then; a pull back toward the starting price keeps the stock in range.
    if (rnd.chance(0.04)) trend = rnd.uniform(-0.002, 0.0025);
    const pull = -0.01 * Math.log(prevClose / price);
    let open = prevClose * Math.exp(rnd.normal() * dailyVol * 0.25);
    let volumeFactor = Math.exp(rnd.normal() * 0.3);
    const gap = rnd.chance(0.07);
    if (gap) {
      open = prevClose * (1 + (rnd.chance(0.55) ? 1 : -1) * rnd.uniform(0.025, 0.07));
      volumeFactor *= rnd.uniform(1.6, 2.6);
    }
    let close = open * Math.exp(trend + pull + rnd.normal() * dailyVol);
    const redCandle = rnd.chance(0.045);
    if (redCandle) {
      close = open * (1 - rnd.uniform(0.045, 0.1));
      volumeFactor *= rnd.uniform(1.8, 3);
    }
    if (rnd.chance(0.05)) volumeFactor *= rnd.uniform(2.5, 4.5);  // high-volume day
    open = round2(Math.max(1, open));
    close = round2(Math.max(1, close));
    const volume = Math.round(baseVolume * volumeFactor);
    const time = nyEpoch(date, 9, 30);
    if (i >= firstIntraday) {
      const isToday = i === days.length - 1;
      const bars = minuteBars(rnd, date, lastTrade, open, close, volume, {
        minuteVol: dailyVol / Math.sqrt(390) * 1.1,
        overnight: o.overnight,
        cutoff: isToday ? asOf : null,
      });
      minute.push(...bars);
      const closeMin = regularCloseHour(date) * 60;
      const regular = bars.filter((b) => {
        const p = nyParts(b[0]);
        const m = p.hour * 60 + p.minute;
        return p.date === date && m >= 570 && m < closeMin;
      });
      if (regular.length > 0) {
        daily.push([time, regular[0][1], Math.max(...regular.map((b) => b[2])), Math.min(...regular.map((b) => b[3])),
          regular[regular.length - 1][4], regular.reduce((s, b) => s + b[5], 0)]);
      }
      prevClose = regular.length > 0 ? regular[regular.length - 1][4] : prevClose;
      if (bars.length > 0) lastTrade = bars[bars.length - 1][4];
    } else {
      const body = Math.abs(close - open);
      const high = round2(Math.max(open, close) + Math.abs(rnd.normal()) * dailyVol * 0.45 * close + body * 0.05);
      const low = round2(Math.max(0.5, Math.min(open, close) - Math.abs(rnd.normal()) * dailyVol * 0.45 * close - body * 0.05));
      daily.push([time, open, high, low, close, volume]);
      prevClose = close;
      lastTrade = close;
    }
  }

  const keepFrom = (count) => nyEpoch(days[days.length - count], 0, 0) - (o.overnight ? 4 * 3600 : 0);
  const one = minute.filter((b) => b[0] >= keepFrom(o.minute_days));
  const five = aggregateMinutes(minute.filter((b) => b[0] >= keepFrom(o.five_days)), 5);
  const thirty = aggregateMinutes(minute.filter((b) => b[0] >= keepFrom(o.thirty_days)), 30);
  // Loading cuts "extended" out of "24h" and "regular" out of "extended".
  const intraday = (list) => (o.overnight ? { '24h': list } : { extended: list });

  const symbol = o.symbol;
  const [exchange, ticker] = symbol.includes(':') ? symbol.split(':') : ['NASDAQ', symbol];
  if (o.description === null) o.description = `${ticker} Corporation`;
  const subsessions = [
    { id: 'regular', description: 'Regular Trading Hours', private: false, session: '0930-1600' },
    { id: 'extended', description: 'Extended Trading Hours', private: false, session: '0400-0930,0930-1600,1600-2000' },
  ];
  if (o.overnight) subsessions.push({ id: '24h', description: '24 Hours', private: false, session: '2000-0400,0400-2000' });

  const quote = makeQuote(o, days, daily, minute, asOf, ticker, symbol);
  const last = daily[daily.length - 1];
  return {
    name: `generated ${ticker} seed ${o.seed}`,
    // The moment the scenario shows: a worker run against it takes this as its "now".
    moment: nyIso(o.end_date, Math.floor(asOf / 60), asOf % 60),
    generator: { ...o },
    ...(o.load_ms !== undefined ? { config: { load_ms: o.load_ms } } : {}),
    symbols: {
      [symbol]: {
        symbol_info: {
          name: ticker, full_name: symbol, pro_name: symbol, ticker: symbol, description: o.description,
          type: 'stock', exchange, listed_exchange: exchange, timezone: 'America/New_York',
          session: '0930-1600', subsession_id: o.session, subsessions, minmov: 1, pricescale: 100,
          has_intraday: true, has_daily: true, currency_code: 'USD', volume_type: 'base',
        },
        quote,
        bars: {
          D: daily,
          1: intraday(one),
          5: intraday(five),
          30: intraday(thirty),
        },
      },
    },
    tabs: [{
      target_id: o.target_id !== undefined ? o.target_id : targetIdFor(o.seed),
      title: o.title || `${ticker} ${last[4].toFixed(2)} — TradingView`,
      url: o.url || `https://www.tradingview.com/chart/${ticker.slice(0, 4)}${o.seed}/`,
      visible: true,
      active_pane: 0,
      panes: [{ id: 'chart-0', symbol, resolution: o.resolution, session: o.session, chart_type: 1, drawings: o.drawings, selection: [] }],
    }],
  };
}

// A stable DevTools target id per seed, so fixtures and tests can name the tab.
function targetIdFor(seed) {
  const rnd = makeRandom(seed ^ 0x5bd1e995);
  let id = '';
  for (let i = 0; i < 32; i++) id += '0123456789ABCDEF'[Math.floor(rnd.next() * 16)];
  return id;
}

// The quote at `asOf` on the last day: the regular last price, and the extended-hours price in
// `rtc` (overnight: `ntc`) as the session requires.
function makeQuote(o, days, daily, minute, asOf, ticker, symbol) {
  const today = days[days.length - 1];
  const closeHour = regularCloseHour(today);
  const nowEpoch = nyEpoch(today, 0, 0) + asOf * 60;
  const regularCloseTime = nyEpoch(today, closeHour, 0);
  const lastBar = minute.length > 0 ? minute[minute.length - 1] : null;
  const inRegular = (b) => {
    const p = nyParts(b[0]);
    const m = p.hour * 60 + p.minute;
    return m >= 570 && m < regularCloseHour(p.date) * 60;
  };
  const lastRegular = [...minute].reverse().find(inRegular) || null;
  let session;
  if (asOf < 240) session = o.overnight ? 'overnight' : 'out_of_session';
  else if (asOf < 570) session = 'pre_market';
  else if (asOf < closeHour * 60) session = 'market';
  else if (asOf < 1200) session = 'post_market';
  else session = o.overnight ? 'overnight' : 'out_of_session';
  const before = daily.filter((b) => nyParts(b[0]).date < today);
  const prev = before.length > 0 ? before[before.length - 1] : daily[0];
  const q = {
    original_name: symbol, short_name: ticker, pro_name: symbol, description: o.description,
    type: 'stock', currency_code: 'USD', current_session: session,
    minmov: 1, pricescale: 100,
    prev_close_price: prev[4],
    regular_close_time: regularCloseTime,
  };
  const lastTime = lastBar ? Math.min(nowEpoch - 3, lastBar[0] + 59) : nowEpoch - 3;
  if (session === 'market') {
    q.last_price = lastBar[4];
    q.lp_time = lastTime;
  } else if (lastRegular) {
    q.last_price = lastRegular[4];
    q.lp_time = Math.min(lastRegular[0] + 60, nyParts(lastRegular[0]).date === today ? regularCloseTime : lastRegular[0] + 60);
  }
  if (session === 'pre_market' || session === 'post_market' || session === 'out_of_session') {
    if (lastBar && !inRegular(lastBar)) {
      q.rtc = lastBar[4];
      q.rtc_time = lastTime;
    }
  }
  if (session === 'overnight' && lastBar) {
    q.ntc = lastBar[4];
    q.ntc_time = lastTime;
  }
  const todayBar = daily[daily.length - 1];
  if (nyParts(todayBar[0]).date === today) {
    q.open_price = todayBar[1];
    q.high_price = todayBar[2];
    q.low_price = todayBar[3];
    q.volume = todayBar[5];
  }
  if (q.last_price !== undefined) {
    q.ch = round2(q.last_price - prev[4]);
    q.chp = round2((q.last_price - prev[4]) / prev[4] * 100);
  }
  if (o.variable_tick_size !== null) q.variable_tick_size = o.variable_tick_size;
  return q;
}

// Writes a scenario as JSON text with one bar per line, so fixtures stay readable and diffable.
function scenarioText(scenario) {
  const text = JSON.stringify(scenario, (key, value) => {
    if (Array.isArray(value) && value.length === 6 && value.every((x) => typeof x === 'number' || x === null)) {
      return `@@BAR${JSON.stringify(value)}`;
    }
    return value;
  }, 2);
  return `${text.replace(/"@@BAR(\[[^\]]*\])"/g, '$1')}\n`;
}

module.exports = { generateScenario, scenarioText, makeRandom, tradingDays, isTradingDay, DEFAULTS };
