// The feed's view of the visible chart in one step: the symbol, the page address, the active pane,
// the ids of the selected drawings and every drawing with its points, text and style. Reads only;
// values are handed over as the page holds them (only the defaults below fill gaps).
function visibleSnapshot() {
  if (document.visibilityState === 'hidden') {
    throw new Error('TradingView tab changed; waiting for the visible chart');
  }
  const api = window.TradingViewApi._activeChartWidgetWV.value();
  const selection = api.selection();
  return {
    symbol: api.symbol(),
    url: window.location.href,
    pane: {pane_id: String(api._chartWidget.id())},
    selected_ids: selection.allItems().filter((item) => typeof item === 'string'),
    shapes: api.getAllShapes().map((entry) => {
      const shape = api.getShapeById(entry.id);
      const p = shape.getProperties();
      const points = shape.getPoints();
      return {
        id: entry.id,
        // Undefined for a drawing without points, so the key is left out of the delivered value.
        price: points.length ? points[0].price : undefined,
        points: points,
        text: p.text || '',
        color: p.linecolor || p.textColor || p.color || '#888888',
        linestyle: p.linestyle == null ? 0 : p.linestyle,
        linewidth: p.linewidth == null ? 1 : p.linewidth,
      };
    }),
  };
}
