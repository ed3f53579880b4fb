// Sets the pane's resolution to `args.timeframe`.
async function body(api, widget, b, checkSelected, args) {
  widget.setResolution(args.timeframe);
  return {};
}
