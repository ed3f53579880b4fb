// The property object and points of drawing `args.entity_id`.
async function body(api, widget, b, checkSelected, args) {
  const shape = api.getShapeById(args.entity_id);
  return {properties: shape.getProperties(), points: shape.getPoints()};
}
