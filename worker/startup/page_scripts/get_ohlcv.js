// The last `args.count` bars of the pane, oldest first; volume 0 where the chart has none.
async function body(api, widget, b, checkSelected, args) {
  const series = widget.model().mainSeries();
  if (series.isLoading()) {
    throw new Error('Selected chart data still loading');
  }
  const bars = series.bars();
  const last = bars.lastIndex();
  const out = [];
  for (let i = Math.max(bars.firstIndex(), last - args.count + 1); i <= last; i++) {
    const v = bars.valueAt(i);
    if (!v) continue;
    out.push({time: v[0], open: v[1], high: v[2], low: v[3], close: v[4], volume: v[5] || 0});
  }
  if (out.length === 0) {
    throw new Error('No selected-chart daily bars');
  }
  return {bars: out};
}
