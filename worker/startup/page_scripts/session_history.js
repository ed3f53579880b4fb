// Thirty-minute bars with args.start <= time < args.end, oldest first; volume 0 where the chart has
// none. More than 5000 such bars fail as a whole.
async function body(api, widget, b, checkSelected, args) {
  const series = widget.model().mainSeries();
  if (api.resolution() !== '30' || series.isLoading()) {
    throw new Error('Thirty-minute history not ready');
  }
  const bars = series.bars();
  const out = [];
  for (let i = bars.firstIndex(); i <= bars.lastIndex(); i++) {
    const v = bars.valueAt(i);
    if (v && v[0] >= args.start && v[0] < args.end) {
      out.push({time: v[0], open: v[1], high: v[2], low: v[3], close: v[4], volume: v[5] || 0});
    }
    if (out.length > 5000) {
      throw new Error('Historical session range exceeded safe limit');
    }
  }
  return {bars: out};
}
