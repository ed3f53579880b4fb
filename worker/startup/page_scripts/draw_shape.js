// Creates one drawing, detaches it from the chart's symbol link and checks the pane again. When any
// step after the creation fails, the new drawing is removed before the error goes on, so no drawing
// is left that the worker never learned about. Drawings belong to the symbol they were drawn on and
// the chart removes by id among the drawings of the symbol it shows, so the removal is only tried
// while the chart lists the new drawing, and counts only when the pane showed one symbol throughout.
// A drawing that is still on the chart afterwards is left under `unremovedDrawing` of the binding,
// where the worker takes its id from; the error itself is the pane check's when the pane changed,
// else the failed step's own.
//
// Every new drawing is also noted in the page (`window.__quorvane_notes`: its id, pane and symbol)
// the moment the chart gives its id, before the answer travels back: a worker killed while this
// call was in flight never learns the id, and the next Draw or Clear of the pane collects the note
// instead (draw_noted). The worker forgets a note once the owned-drawings file records its id
// (forget_notes); removing the drawing drops it too.
async function body(api, widget, b, checkSelected, args) {
  delete b.unremovedDrawing;
  const model = widget.model().model();
  let id = null;
  await model.withoutLineToolsSyncAction(async () => {
    id = args.points
        ? await api.createMultipointShape(args.points, args.options)
        : await api.createShape(args.point, args.options);
    if (!id) {
      throw new Error('Drawing returned no ID');
    }
    const notes = window.__quorvane_notes || (window.__quorvane_notes = []);
    notes.push({id: id, widget: widget, symbol: api.symbol()});
    try {
      const source = model.dataSourceForId(id);
      if (!source) {
        throw new Error('Drawing ' + id + ' is not on the chart');
      }
      source.linkKey().setValue(null);
      checkSelected();
    } catch (error) {
      // When the pane has changed, that is the reason to report, whatever step noticed it first.
      let reported = error;
      try {
        checkSelected();
      } catch (paneError) {
        reported = paneError;
      }
      let removed = false;
      try {
        const shown = api.symbol();
        if (api.getAllShapes().some((shape) => shape.id === id)) {
          await api.removeEntity(id);
          removed = api.symbol() === shown &&
              !api.getAllShapes().some((shape) => shape.id === id);
        }
      } catch (ignored) {
        // The error that stopped the drawing is the one to report.
      }
      if (removed) {
        window.__quorvane_notes = window.__quorvane_notes.filter((note) => note.id !== id);
      } else {
        b.unremovedDrawing = id;
      }
      throw reported;
    }
  });
  return {entity_id: id};
}
