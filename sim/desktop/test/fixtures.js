'use strict';
// A small hand-made scenario whose every bar is known, for the page behaviour tests.

const { nyEpoch } = require('../src/nytime');

const DAYS = ['2026-12-07', '2026-12-08', '2026-12-09', '2026-12-10', '2026-12-11'];
const TODAY = '2026-12-14';

function daily() {
  return DAYS.concat([TODAY]).map((d, i) => [nyEpoch(d, 9, 30), 100 + i, 102 + i, 99 + i, 101 + i, 1000000 + i]);
}

// One-minute bars of today, the same list for every session: 03:58 and 03:59 (before the extended
// session), 04:00 to 04:09, a missing value, 09:30 to 09:34 with one bar without volume, 19:58,
// 19:59, 20:00.
function oneMinute() {
  const bars = [];
  const add = (h, m, volume = 100) => {
    const t = nyEpoch(TODAY, h, m);
    bars.push([t, 50, 50.5, 49.5, 50.25, volume]);
  };
  add(3, 58); add(3, 59);
  for (let m = 0; m < 10; m++) add(4, m);
  bars.push(null);
  for (let m = 30; m < 35; m++) add(9, m, m === 32 ? null : 100);
  add(19, 58); add(19, 59); add(20, 0);
  return bars;
}

// n consecutive one-minute bars ending at today's 19:00 (for the candle limits).
function manyMinutes(n) {
  const end = nyEpoch(TODAY, 19, 0);
  const out = [];
  for (let i = n; i > 0; i--) out.push([end - i * 60, 10, 11, 9, 10.5, 5]);
  return out;
}

function thirty() {
  const out = [];
  for (const d of DAYS) {
    for (let k = 0; k < 32; k++) {
      const t = nyEpoch(d, 4, 0) + k * 1800;
      out.push([t, 100, 101, 99, 100.5, 2000]);
    }
  }
  return out;
}

function scenario(extra = {}) {
  return {
    name: 'hand-made',
    config: { load_ms: 30 },
    symbols: {
      'NASDAQ:TEST': {
        symbol_info: {
          name: 'TEST', type: 'stock', timezone: 'America/New_York', minmov: 1, pricescale: 100,
          subsessions: [{ id: 'regular' }, { id: 'extended' }],
        },
        quote: {
          original_name: 'NASDAQ:TEST', current_session: 'market', last_price: 105.5, lp_time: nyEpoch(TODAY, 10, 0),
          rtc: 104.9, rtc_time: nyEpoch(TODAY, 9, 0), regular_close_time: nyEpoch(TODAY, 16, 0),
          minmov: 1, pricescale: 100, variable_tick_size: '0.0001 1 0.01',
        },
        bars: { D: daily(), 1: oneMinute(), 30: { extended: thirty() } },
      },
      'NYSE:OTHER': {
        symbol_info: { name: 'OTHER', type: 'fund', timezone: 'America/New_York', subsessions: [{ id: 'regular' }, { id: '24h' }] },
        quote: { original_name: 'NYSE:OTHER', last_price: 20, lp_time: nyEpoch(TODAY, 10, 0) },
        bars: { D: daily() },
      },
    },
    tabs: [
      {
        target_id: 'TAB-A',
        url: 'https://www.tradingview.com/chart/TabA/',
        visible: true,
        active_pane: 0,
        panes: [
          { id: 'chart-0', symbol: 'NASDAQ:TEST', resolution: '1D', session: 'regular',
            drawings: [
              { id: 'userLine', shape: 'horizontal_line', points: [{ time: nyEpoch(TODAY, 9, 30), price: 101 }], text: 'mine', properties: { linecolor: '#00ff00', linestyle: 2 } },
              { id: 'bareText', shape: 'text', points: [], properties: { color: '', text: '' } },
            ],
            selection: ['userLine', { series: true }] },
          { id: 7, symbol: 'NYSE:OTHER', resolution: '5', session: 'regular' },
        ],
      },
      { target_id: 'TAB-B', url: 'https://www.tradingview.com/chart/TabB/', panes: [{ id: null, symbol: 'NASDAQ:TEST' }] },
    ],
    ...extra,
  };
}

module.exports = { scenario, manyMinutes, oneMinute, TODAY, DAYS };
