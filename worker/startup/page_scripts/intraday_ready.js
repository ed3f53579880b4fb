// Shared by the intraday readers: the pane must show `args.timeframe` ("1" or "5") and be loaded.
function requireIntradayChart(api, series, timeframe) {
  if (api.resolution() !== timeframe || series.isLoading()) {
    throw new Error((timeframe === '1' ? 'One-minute' : 'Five-minute') + ' chart not ready');
  }
}
