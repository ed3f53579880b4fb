/*
 * Recolours a chart pane's recorded level drawings for a dark or light drawing theme and stores
 * that theme in the pane's details entry. apply_bound reads the chart state, checks the requested
 * scope, loads the entry and the owned ids, and lists the live drawings. Before touching the chart
 * it builds new styles, mark overrides, explanations and restyle patches in a deep copy of the
 * entry. It then sends one draw_restyle, runs the before_commit hook and commits the copy through
 * commit_entry, sending the returned previous colours back if that fails. apply_drawing_theme
 * releases the pane on every path, and level_theme_main parses arguments, checks health and prints
 * the result as one JSON line.
 */
#include "worker/feed/level_theme.h"

#include <ostream>
#include <unordered_set>
#include <vector>

#include "worker/catalog/level_styles.h"
#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/private_files.h"
#include "worker/core/state_files.h"
#include "worker/explanations/level_explanations.h"
#include "worker/runs/level_details.h"
#include "worker/runs/owned_drawings.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/pane_client.h"
#include "worker/startup/runtime_config.h"

namespace qv {

namespace {

// Called first by both overloads, so an unknown theme fails before any pane is bound.
void check_theme(std::string_view theme) {
  if (theme != "dark" && theme != "light") throw ValueError("Unknown drawing theme");
}

std::string text_of(const Value& value) { return std::string(value.as_string()); }

// The colour properties of one mark's drawing for the level's new style.
Value mark_properties(const Value& mark, const Value& style) {
  // Lines and trendlines take the colour for line and text. Rectangles take it for border and
  // fill, plus text colour only when the mark has text. Ellipses keep a separate border colour
  // from the style, and any other shape, such as a text mark, gets color alone.
  const Value color = style.at("color");
  const Value shape = mark.at("shape");
  if (shape == Value("horizontal_line") || shape == Value("trend_line"))
    return Value::object({{"linecolor", color}, {"textcolor", color}});
  if (shape == Value("rectangle")) {
    Value properties = Value::object({{"color", color}, {"backgroundColor", color}});
    if (mark.get("text").truthy()) properties.set("textColor", color);
    return properties;
  }
  if (shape == Value("ellipse"))
    return Value::object({{"color", style.at("border_color")}, {"backgroundColor", color}});
  return Value::object({{"color", color}});
}

Value restyle_patch(const Value& entity_id, const Value& properties) {
  return Value::object({{"entity_id", entity_id}, {"properties", properties}});
}

// changed is the number of restyle patches sent, and 0 when the pane had no recorded levels.
Value theme_result(const std::string& scope, const Value& symbol, std::int64_t changed,
                   std::string_view theme) {
  return Value::object({{"scope", scope},
                        {"symbol", symbol},
                        {"changed", changed},
                        {"drawing_theme", std::string(theme)}});
}

// Stores `working` under `scope` if the file still holds `entry` there, comparing and writing from
// one read under the state folder's lock, so no other writer can slip in between.
void commit_entry(const fs::path& path, const std::string& scope, const Value& entry,
                  const Value& working) {
  // A missing file is an OSError with ENOENT. An entry that differs in any way from the one read
  // before the chart was changed aborts the commit, which sends apply_bound into its rollback.
  StateLock lock(folder_of(path));
  std::error_code ec;
  if (!fs::exists(path, ec))
    throw OSError("Cannot read " + path.string() + ": No such file or directory", ENOENT);
  Value details = read_details(path);
  const Value* current = details.find(scope);
  if (!current || *current != entry)
    throw RuntimeError("Chart levels changed while applying the drawing theme");
  details.set(scope, working);
  replace_state_file(path, json_document(details));
}

// An absent or empty scope accepts whatever pane is selected. Otherwise it must equal
// url|symbol|pane:<pane id> as built from the live chart.
Value apply_bound(PaneClient& pane, std::string_view theme, const std::optional<std::string>& scope,
                  const ThemeHooks& hooks) {
  const Value state = pane.call("chart_get_state");
  const Value& info = pane.info();
  const Value symbol = state.at("symbol");
  const std::string chart_key = text_of(info.at("url")) + "|" + text_of(symbol);
  const std::string current_scope = chart_key + "|pane:" + text_of(info.at("pane_id"));
  if (scope && !scope->empty() && *scope != current_scope)
    throw RuntimeError("Selected chart changed before applying the drawing theme");

  Value entry;
  const std::optional<fs::path>& details_path = pane.details_path();
  std::error_code ec;
  // No details path, an empty one or a missing file leaves entry null, and the result reports 0
  // changes without listing any drawings.
  if (details_path && !details_path->empty() && fs::exists(*details_path, ec)) {
    const Value details = read_details(*details_path);
    entry = details.get(current_scope);
  }
  const Value recorded = entry.is_object() ? entry.get("levels") : Value();
  if (!entry.truthy() || !recorded.truthy()) return theme_result(current_scope, symbol, 0, theme);

  // Owned ids come from both the pane's scope and the chart-wide key, so drawings recorded under
  // either are restyled.
  std::unordered_set<std::string> owned;
  {
    const Value document = read_owned(pane.ownership_path());
    for (const std::string& id : owned_ids(document, current_scope)) owned.insert(id);
    for (const std::string& id : owned_ids(document, chart_key)) owned.insert(id);
  }
  // Ids of the drawings on the chart now; shapes whose id is not a string are skipped.
  std::unordered_set<std::string> live;
  {
    const Value listing = pane.call("draw_list");
    const Value shapes = listing.at("shapes");
    for (const Value& shape : shapes.as_list()) {
      const Value id = shape.at("id");
      if (id.is_string()) live.insert(text_of(id));
    }
  }
  // A drawing is restyled only when it is both on the chart and owned.
  auto matched = [&](const Value& id) {
    return id.is_string() && live.count(text_of(id)) && owned.count(text_of(id));
  };

  // Everything is prepared in memory before the chart is touched, so a malformed entry changes
  // nothing.
  Value working = entry.deep_copy();
  const Value reference = entry.at("reference");
  const Value quote = reference.at("price");
  const Value context = entry.get("context");
  Value patches = Value::list();
  const Value levels = working.at("levels");
  // Levels are edited through the list taken from working, so entry keeps what was read for the
  // comparison in commit_entry.
  for (Value& level : levels.as_list()) {
    const Value style = drawing_style(level, quote.as_number(), std::nullopt, theme);
    const Value marks = level.get("marks");
    // A level with marks qualifies when any of its marks matches; a level without marks needs its
    // own entity_id to match. A level that does not qualify keeps its old style and explanation.
    const bool has_marks = marks.is_list() && !marks.as_list().empty();
    bool any = false;
    if (has_marks) {
      for (const Value& mark : marks.as_list())
        if (matched(mark.at("entity_id"))) any = true;
    } else {
      any = matched(level.at("entity_id"));
    }
    if (!any) continue;
    // The style's keys overwrite the level's, so the explanation below is built from the new
    // style.
    for (auto& [key, value] : style.as_object()) level.set(std::string_view(key), value);
    if (has_marks) {
      for (Value& mark : marks.as_list()) {
        const Value id = mark.at("entity_id");
        if (!matched(id)) continue;
        const Value properties = mark_properties(mark, style);
        // Overrides are stored as JSON text. For matched marks only, they are parsed, merged with
        // the new colours and written back as one line, and each matched mark gets its own patch.
        Value overrides = parse_json(mark.at("overrides").as_string());
        for (auto& [key, value] : properties.as_object()) overrides.set(std::string_view(key), value);
        mark.set("overrides", json_line(overrides));
        patches.push_back(restyle_patch(id, properties));
      }
    } else {
      // A level without marks is a single line, so its patch sets line and text colour.
      const Value color = style.at("color");
      patches.push_back(restyle_patch(level.at("entity_id"),
                                      Value::object({{"linecolor", color}, {"textcolor", color}})));
    }
    const Value sources = level.at("label_sources");
    level.set("explanation", explain_level(level, quote, sources, context));
  }

  // previous takes the answer's "previous" list when there is one; without it no rollback is
  // possible.
  Value previous = Value::list();
  // With nothing to restyle the chart is not called, and the theme is still committed.
  if (!patches.as_list().empty()) {
    const Value answer = pane.call("draw_restyle", Value::object({{"patches", patches}}));
    const Value undo = answer.is_object() ? answer.get("previous") : Value();
    if (undo.is_list()) previous = undo;
  }

  try {
    // The hook runs after the chart was changed and before the commit. A failure there, or a
    // changed details file, restores the old colours.
    if (hooks.before_commit) hooks.before_commit();
    working.set("drawing_theme", std::string(theme));
    // details_path is set here, because an entry with levels is read only when the path exists.
    commit_entry(*details_path, current_scope, entry, working);
  } catch (...) {
    if (!previous.as_list().empty()) {
      // The old colours return even when the tab is hidden or another pane is selected by now; a
      // failure of this request is the one that goes on.
      pane.set_allow_inactive(true);
      pane.call("draw_restyle", Value::object({{"patches", previous}}));
    }
    throw;
  }
  return theme_result(current_scope, symbol, static_cast<std::int64_t>(patches.as_list().size()),
                      theme);
}

std::string prog_of(const CommandContext& context) {
  return context.argv.empty() ? std::string("level_theme") : context.argv[0];
}

std::string theme_usage(const std::string& prog) {
  return "usage: " + prog + " [-h] --theme {dark,light} [--scope SCOPE]\n";
}

// Prints the usage and the error to err, then exits with status 2 through ExitRequest.
[[noreturn]] void usage_error(CommandContext& context, const std::string& message) {
  const std::string prog = prog_of(context);
  context.err << theme_usage(prog) << prog << ": error: " << message << "\n" << std::flush;
  throw ExitRequest(2);
}

struct ThemeOptions {
  std::string theme;
  std::optional<std::string> scope;
};

// Parses argv in the style of the usage line, with --theme required and --scope optional. Help
// prints and exits 0 at once, and a later value overrides an earlier one.
ThemeOptions parse_theme_options(CommandContext& context) {
  ThemeOptions options;
  bool have_theme = false;
  std::vector<std::string> unrecognized;
  const std::vector<std::string>& argv = context.argv;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "-h" || word == "--help") {
      context.out << theme_usage(prog_of(context))
                  << "\noptions:\n  -h, --help            show this help message and exit\n"
                     "  --theme {dark,light}\n  --scope SCOPE\n"
                  << std::flush;
      throw ExitRequest(0);
    }
    std::string name = word;
    std::optional<std::string> value;
    // Only words starting with "--" are split, at the first '='. "--theme=dark" gives the name
    // --theme and the value dark, while "--themex=1" is kept whole as unrecognized.
    if (const std::size_t eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    if (name != "--theme" && name != "--scope") {
      unrecognized.push_back(word);
      continue;
    }
    if (!value) {
      // A following word that starts with '-' and is longer than one character counts as an
      // option. So "--scope -x" is an error, while "--scope=-x" and "--scope -" take the value.
      if (i + 1 >= argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-'))
        usage_error(context, "argument " + name + ": expected one argument");
      value = argv[++i];
    }
    if (name == "--theme") {
      if (*value != "dark" && *value != "light")
        usage_error(context, "argument --theme: invalid choice: '" + *value +
                                 "' (choose from 'dark', 'light')");
      options.theme = *value;
      have_theme = true;
    } else {
      options.scope = *value;
    }
  }
  // A missing --theme is reported before unrecognized words, which are joined with blanks into one
  // message.
  if (!have_theme) usage_error(context, "the following arguments are required: --theme");
  if (!unrecognized.empty()) {
    std::string joined;
    for (const std::string& word : unrecognized) joined += (joined.empty() ? "" : " ") + word;
    usage_error(context, "unrecognized arguments: " + joined);
  }
  return options;
}

}  // namespace

// The pane is released on success, and released quietly on failure before the error goes on.
Value apply_drawing_theme(PaneClient& pane, std::string_view theme,
                          const std::optional<std::string>& scope, const ThemeHooks& hooks) {
  check_theme(theme);
  Value result;
  try {
    result = apply_bound(pane, theme, scope, hooks);
  } catch (...) {
    pane.release_quietly();
    throw;
  }
  pane.release();
  return result;
}

Value apply_drawing_theme(MCP& client, std::string_view theme,
                          const std::optional<std::string>& scope, const ThemeHooks& hooks) {
  check_theme(theme);
  // Binds the pane currently selected on the client.
  PaneClient pane = client.bind_selected();
  return apply_drawing_theme(pane, theme, scope, hooks);
}

void level_theme_main(CommandContext& context) {
  // Options are parsed before the client is made, so a usage error opens no connection.
  const ThemeOptions options = parse_theme_options(context);
  MCPSettings settings;
  settings.stop_fd = context.stop_fd;
  MCP client(runtime_root(), &context.env, settings);
  try {
    // The health check comes first. The client is closed on success, and closed quietly before any
    // error goes on.
    client.call("tv_health_check");
    const Value result = apply_drawing_theme(client, options.theme, options.scope);
    context.out << json_line(result) << "\n" << std::flush;
  } catch (...) {
    client.close_quietly();
    throw;
  }
  client.close();
}

}  // namespace qv
