// What the readiness wait compares: the pane's resolution and session, and whether its main series
// has bars and has finished loading.
async function body(api, widget, b, checkSelected, args) {
  const series = widget.model().mainSeries();
  return {
    resolution: api.resolution(),
    session: series.properties().childs().sessionId.value(),
    ready: series.bars().size() > 0 && !series.isLoading(),
  };
}
