// Takes the id of the drawing that the last failed draw_shape of the binding under `key` created
// but could not remove (null when there is none). It runs without the pane check: it follows a
// failure that is often the pane check's own.
function takeUnremovedDrawing(key) {
  const b = window[key];
  if (!b || b.unremovedDrawing === undefined) {
    return null;
  }
  const id = b.unremovedDrawing;
  delete b.unremovedDrawing;
  return {entity_id: id};
}
