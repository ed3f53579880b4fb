// Asks the main series for 500 older bars.
async function body(api, widget, b, checkSelected, args) {
  widget.model().mainSeries().requestMoreData(500);
  return {};
}
