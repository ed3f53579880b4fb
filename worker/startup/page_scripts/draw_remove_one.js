// Removes drawing `args.entity_id`; `removed` says whether no drawing with that id is left.
async function body(api, widget, b, checkSelected, args) {
  await widget.model().model().withoutLineToolsSyncAction(async () => {
    await api.removeEntity(args.entity_id);
  });
  return {removed: !api.getAllShapes().some((shape) => shape.id === args.entity_id)};
}
