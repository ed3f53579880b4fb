// The worker command `quorvane`: Draw, Clear and the category catalog. Parses its options, prints
// the catalog without touching TradingView, or starts the MCP server, runs a Clear or a Draw,
// prints the result document (a Draw's in its panel form with --panel) and stops the server
// however the action ended.
//
// Exit: returning means success (a document was printed); usage errors and --help end through
// ExitRequest (2 and 0) after writing the usage to the error or output stream; other errors
// propagate to the entry, which reports them with status 1.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "worker/core/command.h"

namespace qv {

struct QuorvaneOptions {
  bool catalog = false;
  bool dry_run = false;
  bool clear = false;
  bool clear_unowned = false;
  std::optional<std::string> expected_clear_scope;
  std::optional<std::string> expected_clear_target;
  bool panel = false;
  int bars = 300;
  int max_levels = 5;
  double body_multiple = 2.0;
  std::optional<std::vector<std::string>> level_types;
  std::optional<std::string> theme;
};

// The usage summary and the help text (hidden options left out), for program name `prog`.
std::string quorvane_usage(const std::string& prog);
std::string quorvane_help(const std::string& prog);

// Parses the options (argv[0] is the command word, shown as the program name). A usage error
// writes the usage and "<prog>: error: <message>" to `ctx.err` and throws ExitRequest(2); -h or
// --help writes the help to `ctx.out` and throws ExitRequest(0).
QuorvaneOptions parse_quorvane_options(CommandContext& ctx);

// The command's main.
void quorvane_main(CommandContext& ctx);

}  // namespace qv
