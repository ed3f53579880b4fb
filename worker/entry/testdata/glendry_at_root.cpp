// Test program: glendry's command at the runtime root given as the first argument (glendry itself
// always works on the checkout it was built from). Usage: glendry_at_root <root> [glendry args...]
#include <iostream>
#include <string>
#include <vector>

#include "worker/entry/glendry_command.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: glendry_at_root <root> [arguments...]\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  return qv::glendry_main(args, [&] { return root; }, std::cout, std::cerr);
}
