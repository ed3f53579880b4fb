// Whether the main series reaches back to `args.start` (or holds all the chart has), and whether
// the chart can load more.
async function body(api, widget, b, checkSelected, args) {
  const series = widget.model().mainSeries();
  const bars = series.bars();
  let complete = false;
  if (!series.isLoading()) {
    if (series.endOfData()) {
      complete = true;
    } else if (bars.size() > 0) {
      const first = bars.valueAt(bars.firstIndex());
      complete = !!first && first[0] <= args.start;
    }
  }
  return {complete: complete, available: series.requestMoreDataAvailable()};
}
