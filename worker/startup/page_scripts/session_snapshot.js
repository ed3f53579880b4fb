// The pane's session and what the symbol offers: overnight trading (a "24h" subsession) and New York
// premarket data (a stock or depositary receipt with an "extended" subsession). Missing symbol
// information makes a flag false, never a failure.
async function body(api, widget, b, checkSelected, args) {
  const series = widget.model().mainSeries();
  const info = typeof series.symbolInfo === 'function' ? series.symbolInfo() : null;
  const subsessions = info && Array.isArray(info.subsessions) ? info.subsessions : [];
  const offers = (id) => subsessions.some((entry) => !!entry && entry.id === id);
  return {
    session: series.properties().childs().sessionId.value(),
    overnight_supported: offers('24h'),
    premarket_supported: !!info && (info.type === 'stock' || info.type === 'dr') &&
        info.timezone === 'America/New_York' && offers('extended'),
  };
}
