// Applies colour patches to drawings, all or nothing: the values each patch replaces are recorded
// first; when any step fails, every applied patch is set back, last first (each restore is tried
// even when another fails), and the error that started the rollback goes on.
async function body(api, widget, b, checkSelected, args) {
  const previous = [];
  await widget.model().model().withoutLineToolsSyncAction(async () => {
    try {
      for (const patch of args.patches) {
        checkSelected();
        const shape = api.getShapeById(patch.entity_id);
        const current = shape.getProperties();
        const remembered = {};
        for (const key of Object.keys(patch.properties)) {
          if (!Object.prototype.hasOwnProperty.call(current, key)) {
            throw new Error('Drawing color property unavailable: ' + key);
          }
          remembered[key] = current[key];
        }
        previous.push({entity_id: patch.entity_id, properties: remembered});
        shape.setProperties(patch.properties, false);
        checkSelected();
      }
    } catch (error) {
      for (let i = previous.length - 1; i >= 0; i--) {
        try {
          api.getShapeById(previous[i].entity_id).setProperties(previous[i].properties, false);
        } catch (ignored) {
          // Keep restoring the others; the first error is the one to report.
        }
      }
      throw error;
    }
  });
  return {previous: previous};
}
