// The ids of the drawings that draw_shape noted on this pane for its symbol and that are still on
// the chart, in the order they were made: drawings of the system whose ids may never have reached
// a worker. A note of this pane and symbol whose drawing is gone is dropped; notes of other panes
// and symbols stay (a symbol's drawings come back with the symbol).
async function body(api, widget, b, checkSelected, args) {
  const notes = window.__quorvane_notes || [];
  const listed = new Set(api.getAllShapes().map((shape) => shape.id));
  const ids = [];
  window.__quorvane_notes = notes.filter((note) => {
    if (note.widget !== widget || note.symbol !== b.symbol) {
      return true;
    }
    if (!listed.has(note.id)) {
      return false;
    }
    ids.push(note.id);
    return true;
  });
  return {ids: ids};
}
