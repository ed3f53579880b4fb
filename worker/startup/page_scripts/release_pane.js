// Forgets the pane bound under `key`. A binding that is already gone is no failure.
function releasePane(key) {
  delete window[key];
  return true;
}
