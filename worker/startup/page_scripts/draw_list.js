// Every drawing of the pane with its entity id and shape name, in the chart's order.
async function body(api, widget, b, checkSelected, args) {
  return {shapes: api.getAllShapes().map((shape) => ({id: shape.id, name: shape.name}))};
}
