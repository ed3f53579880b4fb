// Runs one script body against the pane bound under `key`. Before the body runs, the binding must
// still name a pane of this very page, the pane must still show the symbol it had when bound and,
// unless `allowInactive`, its tab must be visible and the pane selected. Bodies get the same check
// as `checkSelected` to repeat it after each change they make.
async function runInPane(key, allowInactive, args, body) {
  const b = window[key];
  if (!b || b.url !== window.location.href ||
      window.TradingViewApi._chartWidgetCollection.getAll().indexOf(b.widget) < 0) {
    throw new Error('Original chart pane no longer exists');
  }
  const api = b.api;
  const widget = b.widget;
  function checkSelected() {
    if (api.symbol() !== b.symbol) {
      throw new Error('Original pane symbol changed');
    }
    if (!allowInactive) {
      if (document.visibilityState === 'hidden') {
        throw new Error('TradingView tab changed; quorvane run stopped');
      }
      if (window.TradingViewApi._activeChartWidgetWV.value()._chartWidget !== widget) {
        throw new Error('Selected chart pane changed; quorvane run stopped');
      }
    }
  }
  checkSelected();
  return await body(api, widget, b, checkSelected, args);
}
