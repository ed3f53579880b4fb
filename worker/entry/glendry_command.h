// The installer command glendry: installs the TradingView MCP server checkout that
// dependencies.lock.json pins into .local/dependencies of a runtime root, or verifies the one that
// is already there, and shows the user any failure. The worker's messages about a missing or
// changed managed checkout name it.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace qv {

// Runs glendry: `args` are the arguments after the program name, `root` gives the runtime root
// (asked only once the arguments are accepted). Progress goes to `out`, failures to `err`.
//
// An interrupt or terminate signal stops the installation instead of abandoning it: the program
// that runs is ended with its whole process group (it sits in a group of its own, so the terminal's
// interrupt never reaches it), the installer's clean-up removes its temporary folder, and the
// status is 128 plus the signal's number (130, 143) after one line "glendry: stopped by SIGINT" (or
// SIGTERM) on `err`. The handlers are installed here, so only a process that runs glendry has them,
// and only for a signal whose inherited disposition is the default one: a signal its parent chose
// to ignore stays ignored.
//
// Returns the exit status: 0 on success, 1 after a failure, 2 on a usage error.
int glendry_main(const std::vector<std::string>& args,
                 const std::function<std::filesystem::path()>& root, std::ostream& out,
                 std::ostream& err);

}  // namespace qv
