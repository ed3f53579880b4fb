// Removes drawing `args.entity_id`; `removed` says whether no drawing with that id is left. The pane
// is checked again afterwards: the chart removes among the drawings of the symbol it shows, so after
// a symbol change an id missing from the list says nothing about the drawing, which stays with the
// bound symbol; the pane check's error then tells the caller to keep the id.
// A drawing that is gone takes its note (see draw_shape) with it.
async function body(api, widget, b, checkSelected, args) {
  await widget.model().model().withoutLineToolsSyncAction(async () => {
    await api.removeEntity(args.entity_id);
  });
  checkSelected();
  const removed = !api.getAllShapes().some((shape) => shape.id === args.entity_id);
  if (removed && window.__quorvane_notes) {
    window.__quorvane_notes = window.__quorvane_notes.filter((note) =>
      !(note.id === args.entity_id && note.widget === widget && note.symbol === b.symbol));
  }
  return {removed: removed};
}
