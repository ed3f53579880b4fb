#include "worker/runs/clear_run.h"

#include <set>
#include <vector>

#include "worker/analysis/level_types.h"
#include "worker/core/errors.h"
#include "worker/core/private_files.h"
#include "worker/runs/cleanup.h"
#include "worker/runs/drawing_ownership.h"
#include "worker/runs/level_details.h"
#include "worker/runs/owned_drawings.h"

namespace qv {

namespace {

const char* const kUnconfirmed =
    "Clearing unowned drawings requires a confirmed TradingView tab and pane.";
const char* const kNotPaneBound = "Clearing unowned drawings requires a pane-bound client.";
const char* const kPaneChanged = "The selected chart pane changed. Click Clear levels again.";

// The pane a Clear works on: how to call it, its state files, its pane information (null when it
// has none) and, when it is a binding, the binding to release.
struct ClearPane {
  ChartClient& chart;
  PaneContext context;
  Value info;
  PaneClient* binding = nullptr;
};

void check_confirmation(const ClearOptions& options) {
  const auto blank = [](const std::optional<std::string>& text) { return !text || text->empty(); };
  if (options.include_unowned && (blank(options.expected_scope) || blank(options.expected_target)))
    throw ValueError(kUnconfirmed);
}

// Steps after binding: read the state, decide, remove, keep the files in step, archive.
Value clear_bound(ClearPane& pane, const ClearOptions& options) {
  const Value state = pane.chart.call("chart_get_state", Value::object());
  const Value symbol_value = state.at("symbol");
  const std::string symbol = value_text(symbol_value);

  // The owned-drawings and details files are read, changed and written under the state folder's
  // lock, so a second worker waits instead of overwriting these entries.
  std::optional<StateLock> lock;
  if (const auto folder = state_folder(pane.context)) {
    // A state folder or file the Clear would be refused to write fails it here, before the chart
    // changes and before the archive's index is prepared (a rebuild happens before the lock,
    // never while it is held). Only the user can change the way to a file that passes, so the
    // check holds for the whole Clear. The folder is made here when missing, as the lock would
    // make it.
    open_private_folder(*folder, /*create=*/true);
    check_state_writes(pane.context, options.capture);
    if (!options.include_unowned) prepare_archive_recognition(pane.context.details_path);
    lock.emplace(*folder, options.lock_wait);
  }
  Value owned = read_owned(pane.context.ownership_path);
  // The details file is rewritten after the removals: one that could not be rewritten then fails
  // the Clear now, before the chart or the owned-drawings file changes.
  if (pane.context.details_path) read_details(*pane.context.details_path);

  std::string chart_key = symbol;
  std::string scope = symbol;
  if (pane.context.ownership_path) {
    const Value page =
        pane.chart.call("ui_evaluate", Value::object({{"expression", "window.location.href"}}));
    chart_key = value_text(page.at("result")) + "|" + symbol;
    scope = chart_key;
    if (pane.info.is_object()) scope += "|pane:" + value_text(pane.info.at("pane_id"));
  }
  if (options.include_unowned && scope != *options.expected_scope)
    throw RuntimeError(kPaneChanged);

  std::set<std::string> recorded;
  for (const std::string& key : {scope, chart_key})
    for (std::string& id : owned_ids(owned, key)) recorded.insert(std::move(id));

  std::vector<std::string> ids;
  if (options.include_unowned) {
    const Value listing = pane.chart.call("draw_list", Value::object());
    for (const Value& shape : listing.at("shapes").as_list())
      ids.push_back(value_text(shape.at("id")));
  } else {
    ids = managed_drawing_ids(pane.chart, pane.context.details_path, symbol,
                              std::vector<std::string>(recorded.begin(), recorded.end()),
                              PREFIX);
  }

  std::int64_t removed = 0;
  for (const std::string& id : ids) {
    const Value reply = pane.chart.call("draw_remove_one", Value::object({{"entity_id", id}}));
    if (const Value* flag = reply.find("removed"); flag && flag->is_bool() && !flag->as_bool())
      throw RuntimeError("Could not remove level " + id);
    ++removed;
    forget_removed(owned, scope, chart_key, id);
    // Written at once, so a later failure leaves a file that no longer lists what is gone.
    if (pane.context.ownership_path && recorded.count(id))
      write_owned(*pane.context.ownership_path, owned);
  }
  if (pane.context.details_path) save_details(*pane.context.details_path, scope, std::nullopt);
  lock.reset();

  Value result = Value::object({{"symbol", symbol_value},
                                {"scope", scope},
                                {"pane", pane.info.is_object() ? pane.info : Value()},
                                {"removed", removed},
                                {"levels", Value::list()}});
  preserve_completed(pane.context, result, "clear", options.capture);
  return result;
}

// Runs the Clear and then releases the binding however it ended. A failing release replaces the
// outcome; an error already in flight is kept as its cause, so the report shows both (a release
// failing for the cause already in flight adds nothing: cleanup.h).
Value clear_guarded(ClearPane& pane, const ClearOptions& options) {
  Value result;
  try {
    result = clear_bound(pane, options);
  } catch (...) {
    if (pane.binding) {
      const std::exception_ptr pending = std::current_exception();
      if (std::exception_ptr failed = pane.binding->release_quietly())
        rethrow_after(failed, pending);
    }
    throw;
  }
  if (pane.binding) pane.binding->release();
  return result;
}

PaneContext context_of(const PaneClient& pane) {
  return PaneContext{pane.ownership_path(), pane.details_path(), pane.research_bridge()};
}

}  // namespace

Value clear_levels(MCP& client, const ClearOptions& options) {
  check_confirmation(options);
  PaneClient bound = options.include_unowned ? client.bind_selected(options.expected_target)
                                             : client.bind_selected();
  ClearPane pane{bound, context_of(bound), bound.info(), &bound};
  return clear_guarded(pane, options);
}

Value clear_levels(PaneClient& bound, const ClearOptions& options) {
  check_confirmation(options);
  if (options.include_unowned) throw ValueError(kNotPaneBound);
  ClearPane pane{bound, context_of(bound), bound.info(), &bound};
  return clear_guarded(pane, options);
}

Value clear_levels(ChartClient& client, const PaneContext& context, const ClearOptions& options) {
  check_confirmation(options);
  if (options.include_unowned) throw ValueError(kNotPaneBound);
  ClearPane pane{client, context, Value(), nullptr};
  return clear_guarded(pane, options);
}

}  // namespace qv
