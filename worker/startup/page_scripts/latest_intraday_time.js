// The start time of the latest bar at or before `args.end` that starts between 04:00 and 20:00 New
// York time, or null.
async function body(api, widget, b, checkSelected, args) {
  const series = widget.model().mainSeries();
  requireIntradayChart(api, series, args.timeframe);
  const format = new Intl.DateTimeFormat('en-US', {
    timeZone: 'America/New_York', hour: '2-digit', hourCycle: 'h23',
  });
  const hourOf = (seconds) => {
    const part = format.formatToParts(new Date(seconds * 1000)).find((p) => p.type === 'hour');
    return Number(part.value);
  };
  const bars = series.bars();
  for (let i = bars.lastIndex(); i >= bars.firstIndex(); i--) {
    const v = bars.valueAt(i);
    if (!v || v[0] > args.end) continue;
    const hour = hourOf(v[0]);
    if (hour >= 4 && hour < 20) {
      return {time: v[0]};
    }
  }
  return {time: null};
}
