// Writes the worker's catalog document to the file named by the first argument: the panel's
// categories.json, generated at build time so it always matches the worker's catalog.
#include <cstdio>
#include <fstream>

#include "worker/catalog/level_catalog.h"
#include "worker/core/json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: catalog_json <output file>\n");
    return 2;
  }
  const std::string text = qv::json_line(qv::catalog_document()) + "\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "catalog_json: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
