// Intraday bars with args.start <= time < args.end, oldest first; volume null where the chart has
// none. More than 1000 such bars fail as a whole.
async function body(api, widget, b, checkSelected, args) {
  const series = widget.model().mainSeries();
  requireIntradayChart(api, series, args.timeframe);
  const bars = series.bars();
  const out = [];
  for (let i = bars.lastIndex(); i >= bars.firstIndex(); i--) {
    const v = bars.valueAt(i);
    if (!v) continue;
    if (v[0] < args.start) break;
    if (v[0] >= args.end) continue;
    if (out.length >= 1000) {
      throw new Error('Intraday candle limit exceeded');
    }
    const volume = v[5] === undefined || v[5] === null ? null : v[5];
    out.push({time: v[0], open: v[1], high: v[2], low: v[3], close: v[4], volume: volume});
  }
  return {bars: out.reverse()};
}
