/*
 * Implements the command line. parse_quorvane_options walks argv in the style of argparse. It
 * throws ExitRequest(2) after printing usage and an error, or ExitRequest(0) after printing help,
 * and quorvane_main acts on the options. A catalog request prints the catalog without starting the
 * client. Otherwise the theme is resolved, an MCP client is started, and clear_levels or run is
 * called. A draw result can be reshaped for the panel. The result is printed as one JSON document;
 * on any failure the client is closed quietly before the error propagates.
 */
#include "worker/runs/quorvane_command.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ostream>

#include "worker/catalog/level_catalog.h"
#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/numbers.h"
#include "worker/explanations/panel_details.h"
#include "worker/runs/clear_run.h"
#include "worker/runs/draw_run.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/runtime_config.h"
#include "worker/startup/theme_settings.h"

namespace qv {

namespace {

constexpr std::string_view kLevelTypesHelp =
    "Draw only these types; default: new-panel selections. Clear ignores this selection.";

// Falls back to quorvane when argv is empty, so usage lines still have a program name.
std::string prog_of(const CommandContext& ctx) {
  return ctx.argv.empty() ? std::string("quorvane") : ctx.argv[0];
}

// Prints the usage block, then "prog: error: message", to the error stream and ends by exception,
// so it never returns.
[[noreturn]] void usage_error(CommandContext& ctx, const std::string& message) {
  const std::string prog = prog_of(ctx);
  ctx.err << quorvane_usage(prog) << prog << ": error: " << message << "\n" << std::flush;
  throw ExitRequest(2);
}

// A word that stands for an option rather than a value: it starts with "-" and is not a
// negative number.
bool looks_like_option(const std::string& word) {
  // "-5" runs digits to the end and is a value. "-.5" is a dot followed only by digits and is a
  // value. "-5." has nothing after the dot and counts as an option. So does "-x".
  if (word.size() < 2 || word[0] != '-') return false;
  // argparse's negative-number forms: "-5", "-.5", "-2.5".
  std::size_t i = 1;
  while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i;
  if (i == word.size()) return false;
  if (word[i] != '.' || i + 1 == word.size()) return true;
  for (++i; i < word.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(word[i]))) return true;
  return false;
}

// Python's int() on a decimal text: surrounding blanks, an optional sign, digits with single
// underscores between them.
std::optional<long long> parse_int(std::string_view text) {
  // Blanks are the space and the control characters tab through carriage return.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // An empty body or an underscore at either end fails: "_5", "5_" and "-" are rejected, "1_000"
  // gives 1000, and "1__0" fails in the loop.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  long long value = 0;
  char previous = 0;
  for (char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      if (value > 1'000'000'000'000LL) return std::nullopt;  // far outside every accepted range
      value = value * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  return negative ? -value : value;
}

bool is_level_kind(std::string_view word) {
  return std::find(LEVEL_TYPES.begin(), LEVEL_TYPES.end(), word) != LEVEL_TYPES.end();
}

// Every catalog kind that is not off by default, in LEVEL_TYPES order; used when --level-types is
// absent.
std::vector<std::string> default_selection() {
  std::vector<std::string> out;
  for (std::string_view kind : LEVEL_TYPES)
    if (!is_default_off(kind)) out.emplace_back(kind);
  return out;
}

}  // namespace

std::string quorvane_usage(const std::string& prog) {
  // Continuation lines start under the first option: for prog quorvane that is 7 + 8 + 1 = 16
  // spaces.
  const std::string indent(std::string("usage: ").size() + prog.size() + 1, ' ');
  return "usage: " + prog + " [-h] [--catalog | --dry-run | --clear] [--bars 2..500]\n" + indent +
         "[--max-levels MAX_LEVELS] [--body-multiple BODY_MULTIPLE]\n" + indent +
         "[--level-types LEVEL_TYPES [LEVEL_TYPES ...]] [--theme {dark,light}]\n";
}

std::string quorvane_help(const std::string& prog) {
  std::string out = quorvane_usage(prog);
  // The help text lists the public options only; --clear-unowned, --panel and the expected-clear
  // options are parsed but not shown.
  out +=
      "\noptions:\n"
      "  -h, --help            show this help message and exit\n"
      "  --catalog             Print category help without connecting to TradingView\n"
      "  --dry-run\n"
      "  --clear               Clear this tool’s levels from the selected pane\n"
      "  --bars 2..500\n"
      "  --max-levels MAX_LEVELS\n"
      "  --body-multiple BODY_MULTIPLE\n"
      "                        Long body versus median of previous 20 nonzero bodies (default 2)\n"
      "  --level-types LEVEL_TYPES [LEVEL_TYPES ...]\n"
      "                        ";
  out += kLevelTypesHelp;
  out +=
      "\n"
      "  --theme {dark,light}  Drawing colors; defaults to the panel’s saved theme\n";
  return out;
}

QuorvaneOptions parse_quorvane_options(CommandContext& ctx) {
  QuorvaneOptions options;
  std::vector<std::string> unrecognized;
  std::string exclusive;  // the member of --catalog/--dry-run/--clear given first
  const std::vector<std::string>& argv = ctx.argv;
  bool only_positional = false;

  // Plain words, a lone "-", words after "--" and negative numbers are collected as unrecognized.
  // They are reported together at the end rather than one at a time.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (only_positional || word.size() < 2 || word[0] != '-' ||
        (word[1] != '-' && !looks_like_option(word))) {
      unrecognized.push_back(word);
      continue;
    }
    if (word == "--") {
      only_positional = true;
      continue;
    }
    // Help exits at once, even when earlier unrecognized words were collected; a usage error
    // raised earlier has already ended the run.
    if (word == "-h" || word == "--help") {
      ctx.out << quorvane_help(prog_of(ctx)) << std::flush;
      throw ExitRequest(0);
    }
    // Other short forms such as "-x" are collected as unrecognized.
    if (word[1] != '-') {
      unrecognized.push_back(word);
      continue;
    }
    // The word splits at its first "=": "--theme=dark" gives name --theme and value dark, and a
    // value may itself contain "=".
    const std::size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    std::optional<std::string> inline_value;
    if (equals != std::string::npos) inline_value = word.substr(equals + 1);

    // A flag with an inline value fails, e.g. "--dry-run=1".
    const auto flag = [&](bool& target) {
      if (inline_value)
        usage_error(ctx, "argument " + name + ": ignored explicit argument " +
                             py_repr_str(*inline_value));
      target = true;
    };
    // Takes the inline value or the next word. An option-like next word is not consumed, so
    // "--bars --clear" fails while "--bars -5" reads -5.
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argv.size() || looks_like_option(argv[i + 1]))
        usage_error(ctx, "argument " + name + ": expected one argument");
      return argv[++i];
    };
    // "--bars 600" fails with "invalid choice: 600 (choose from 2..500)"; "--bars 2_0" parses as
    // 20.
    const auto whole = [&](long long low, long long high, const std::string& shown) {
      const std::string text = value();
      const std::optional<long long> parsed = parse_int(text);
      if (!parsed)
        usage_error(ctx, "argument " + name + ": invalid int value: " + py_repr_str(text));
      if (*parsed < low || *parsed > high)
        usage_error(ctx, "argument " + name + ": invalid choice: " + format_int(*parsed) +
                             " (choose from " + shown + ")");
      return static_cast<int>(*parsed);
    };
    // Only one of --catalog, --dry-run and --clear may appear, though repeating the same one is
    // allowed.
    const auto group = [&] {
      if (!exclusive.empty() && exclusive != name)
        usage_error(ctx, "argument " + name + ": not allowed with argument " + exclusive);
      exclusive = name;
    };

    if (name == "--catalog") {
      group();
      flag(options.catalog);
    } else if (name == "--dry-run") {
      group();
      flag(options.dry_run);
    } else if (name == "--clear") {
      group();
      flag(options.clear);
    } else if (name == "--clear-unowned") {
      flag(options.clear_unowned);
    } else if (name == "--panel") {
      flag(options.panel);
    } else if (name == "--expected-clear-scope") {
      options.expected_clear_scope = value();
    } else if (name == "--expected-clear-target") {
      options.expected_clear_target = value();
    } else if (name == "--bars") {
      options.bars = whole(2, 500, "2..500");
    } else if (name == "--max-levels") {
      options.max_levels = whole(5, 30, "5..30");
    } else if (name == "--body-multiple") {
      const std::string text = value();
      const std::optional<double> parsed = parse_py_float(text);
      if (!parsed)
        usage_error(ctx, "argument " + name + ": invalid float value: " + py_repr_str(text));
      options.body_multiple = *parsed;
    } else if (name == "--level-types") {
      // Values run up to the next option-like word or "--"; with an inline value only that one is
      // taken. Every value must be a catalog level kind, and a later --level-types replaces an
      // earlier one.
      std::vector<std::string> kinds;
      if (inline_value) kinds.push_back(*inline_value);
      while (!inline_value && i + 1 < argv.size() && !looks_like_option(argv[i + 1]) &&
             !(argv[i + 1] == "--"))
        kinds.push_back(argv[++i]);
      if (kinds.empty()) usage_error(ctx, "argument " + name + ": expected at least one argument");
      for (const std::string& kind : kinds)
        if (!is_level_kind(kind))
          usage_error(ctx, "argument " + name + ": invalid choice: " + py_repr_str(kind) +
                               " (choose from the level kinds of --catalog)");
      options.level_types = kinds;
    } else if (name == "--theme") {
      const std::string text = value();
      if (text != "dark" && text != "light")
        usage_error(ctx, "argument " + name + ": invalid choice: " + py_repr_str(text) +
                             " (choose from 'dark', 'light')");
      options.theme = text;
    } else {
      unrecognized.push_back(word);
    }
  }
  // Unrecognized words are joined with single spaces into one error after every option has been
  // parsed.
  if (!unrecognized.empty()) {
    std::string joined;
    for (const std::string& word : unrecognized) joined += (joined.empty() ? "" : " ") + word;
    usage_error(ctx, "unrecognized arguments: " + joined);
  }
  return options;
}

void quorvane_main(CommandContext& ctx) {
  const QuorvaneOptions options = parse_quorvane_options(ctx);
  const auto blank = [](const std::optional<std::string>& text) { return !text || text->empty(); };
  // --clear-unowned needs --clear and both expected-clear values present and nonempty.
  if (options.clear_unowned &&
      (!options.clear || blank(options.expected_clear_scope) ||
       blank(options.expected_clear_target)))
    usage_error(ctx,
                "Clearing unowned drawings requires --clear and a confirmed TradingView tab and "
                "pane.");
  // The catalog is printed before the body-multiple check and before any runtime root, theme or
  // client is touched.
  if (options.catalog) {
    ctx.out << to_json(catalog_document(), {JsonLayout::OneLine, false, false}) << "\n"
            << std::flush;
    return;
  }
  // The parser accepts any float text, so NaN, infinities and values at or below 1 are rejected
  // here.
  if (!std::isfinite(options.body_multiple) || options.body_multiple <= 1)
    usage_error(ctx, "--body-multiple must be finite and greater than 1");

  const fs::path root = runtime_root();
  // An explicit --theme wins over the theme saved under the runtime root.
  const std::string theme = options.theme ? *options.theme : read_theme(root, &ctx.env);

  MCP client(root, &ctx.env);
  client.set_stop_fd(ctx.stop_fd);
  Value result;
  try {
    // The clear path uses none of the level types, theme or dry-run setting.
    if (options.clear) {
      ClearOptions clear;
      clear.include_unowned = options.clear_unowned;
      clear.expected_scope = options.expected_clear_scope;
      clear.expected_target = options.expected_clear_target;
      clear.capture.environ = &ctx.env;
      result = clear_levels(client, clear);
    } else {
      DrawOptions draw;
      draw.count = options.bars;
      draw.max_levels = options.max_levels;
      draw.dry_run = options.dry_run;
      draw.body_multiple = options.body_multiple;
      draw.enabled_types = options.level_types ? *options.level_types : default_selection();
      draw.theme = theme;
      DrawSettings settings;
      settings.capture.environ = &ctx.env;
      settings.stop_fd = ctx.stop_fd;
      result = run(client, draw, settings);
      // The panel form keeps the result's key order. Availability becomes omission_reasons of the
      // whole result, each level is replaced by panel_level, and other keys are copied.
      if (options.panel) {
        Value panel = Value::object();
        for (auto& [key, value] : result.as_object()) {
          const std::string_view name(key);
          if (name == "availability") {
            panel.set(name, omission_reasons(result));
          } else if (name == "levels") {
            Value levels = Value::list();
            for (const Value& level : value.as_list()) levels.push_back(panel_level(level));
            panel.set(name, levels);
          } else {
            panel.set(name, value);
          }
        }
        result = panel;
      }
    }
    // Printing happens inside the try, so a failed print also closes the client quietly.
    ctx.out << json_document(result) << "\n" << std::flush;
  } catch (...) {
    // The action's error is what the caller must see; a failing stop of the server adds nothing.
    client.close_quietly();
    throw;
  }
  // The normal close runs only after success, and its own failure propagates.
  client.close();
}

}  // namespace qv
