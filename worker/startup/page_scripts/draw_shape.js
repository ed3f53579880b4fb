// Creates one drawing, detaches it from the chart's symbol link and checks the pane again. When any
// step after the creation fails, the new drawing is removed before the error goes on, so no drawing
// is left that the worker never learned about.
async function body(api, widget, b, checkSelected, args) {
  const model = widget.model().model();
  let id = null;
  await model.withoutLineToolsSyncAction(async () => {
    id = args.points
        ? await api.createMultipointShape(args.points, args.options)
        : await api.createShape(args.point, args.options);
    if (!id) {
      throw new Error('Drawing returned no ID');
    }
    try {
      model.dataSourceForId(id).linkKey().setValue(null);
      checkSelected();
    } catch (error) {
      try {
        await api.removeEntity(id);
      } catch (ignored) {
        // The error that stopped the drawing is the one to report.
      }
      throw error;
    }
  });
  return {entity_id: id};
}
