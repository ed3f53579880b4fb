// The quote fields of the pane's main series, passed through unchanged (a missing member as null).
async function body(api, widget, b, checkSelected, args) {
  const quote = widget.model().mainSeries().quotes();
  if (!quote) {
    throw new Error('Selected chart quotes have not loaded');
  }
  if (quote.original_name && quote.original_name !== api.symbol()) {
    throw new Error('Selected chart quote symbol mismatch');
  }
  const member = (name) => (quote[name] === undefined ? null : quote[name]);
  return {
    last_price: member('last_price'),
    lp_time: member('lp_time'),
    rtc: member('rtc'),
    rtc_time: member('rtc_time'),
    ntc: member('ntc'),
    ntc_time: member('ntc_time'),
    session: member('current_session'),
    regular_close_time: member('regular_close_time'),
    minmov: member('minmov'),
    pricescale: member('pricescale'),
    variable_tick_size: member('variable_tick_size'),
  };
}
