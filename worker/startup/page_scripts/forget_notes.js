// Drops the notes (see draw_shape) of the drawings `ids`, whose ids the worker has recorded in the
// owned-drawings file. It runs without the pane check: forgetting a note does not touch the chart,
// and it must not fail a finished Draw because the user has meanwhile hidden the tab.
function forgetNotes(ids) {
  const notes = window.__quorvane_notes || [];
  const settled = new Set(ids);
  const kept = notes.filter((note) => !settled.has(note.id));
  window.__quorvane_notes = kept;
  return {forgotten: notes.length - kept.length};
}
