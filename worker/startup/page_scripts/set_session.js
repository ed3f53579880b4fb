// Switches the pane's main series to `args.session` unless it already shows it.
async function body(api, widget, b, checkSelected, args) {
  const sessionId = widget.model().mainSeries().properties().childs().sessionId;
  if (sessionId.value() !== args.session) {
    sessionId.setValue(args.session);
  }
  return {};
}
