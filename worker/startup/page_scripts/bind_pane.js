// Binds the pane that is selected in the page: stores the pane's chart API object, its widget, the
// page address and the pane's symbol under `key` on `window`, and describes the pane. Later scripts
// find the pane again through that key alone. The binding is stored last, once every read has
// succeeded: a binding whose script failed has no key the worker could release it by.
function bindPane(key) {
  const tv = window.TradingViewApi;
  const collection = tv._chartWidgetCollection;
  const api = tv._activeChartWidgetWV.value();
  const widget = api._chartWidget;
  const index = collection.getAll().indexOf(widget);
  if (index < 0 || !widget || typeof widget.id !== 'function') {
    throw new Error('Cannot identify selected chart');
  }
  const paneId = String(widget.id());
  const url = window.location.href;
  const symbol = api.symbol();
  window[key] = {api: api, widget: widget, url: url, symbol: symbol};
  return {pane_id: paneId, pane_index: index, url: url, symbol: symbol};
}
