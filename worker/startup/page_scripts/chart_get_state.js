// The pane's symbol, resolution and chart style number.
async function body(api, widget, b, checkSelected, args) {
  return {symbol: api.symbol(), resolution: api.resolution(), chartType: api.chartType()};
}
