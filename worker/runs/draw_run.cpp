#include "worker/runs/draw_run.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/ny_time.h"
#include "worker/core/private_files.h"
#include "worker/references/premarket_levels.h"
#include "worker/references/session_levels.h"
#include "worker/runs/availability.h"
#include "worker/runs/cleanup.h"
#include "worker/runs/draw_kinds.h"
#include "worker/runs/draw_result.h"
#include "worker/runs/drawing_ownership.h"
#include "worker/runs/drawing_replacement.h"
#include "worker/runs/level_details.h"
#include "worker/runs/level_gathering.h"
#include "worker/runs/level_presentation.h"
#include "worker/runs/owned_drawings.h"

namespace qv {

namespace {

Value call(ChartClient& chart, std::string_view tool, Value arguments = Value::object()) {
  return chart.call(tool, arguments);
}

std::string text_of(const Value& value) {
  return value.is_string() ? std::string(value.as_string()) : json_line(value);
}

bool standard_chart_type(const Value& state) {
  const Value* type = state.find("chartType");
  if (!type || !type->is_number()) return false;
  const double code = type->as_number();
  return code == 0 || code == 1 || code == 9;
}

// Puts the pane back on the session and timeframe it had before the run.
void restore_pane(DrawPane& pane, const DrawWork& work) {
  ChartClient& chart = pane.chart();
  if (pane.has_allow_inactive()) pane.set_allow_inactive(true);
  const Value state = call(chart, "chart_get_state");
  if (state.at("symbol").as_string() != work.symbol)
    throw RuntimeError("Original pane symbol changed; timeframe was not restored");
  std::exception_ptr session_error;
  try {
    call(chart, "chart_set_session", Value::object({{"session", work.session.at("session")}}));
  } catch (...) {
    session_error = std::current_exception();
  }
  call(chart, "chart_set_timeframe", Value::object({{"timeframe", work.original_resolution}}));
  if (session_error) std::rethrow_exception(session_error);
  const Value after = call(chart, "chart_get_state");
  if (after.at("resolution").as_string() != work.original_resolution)
    throw RuntimeError("Original timeframe restoration failed");
  const Value snapshot = call(chart, "session_snapshot");
  if (snapshot.get("session") != work.session.get("session"))
    throw RuntimeError("Original session restoration failed");
}

// restore_pane, tried once more when it fails: one failed request (a transient page error, or the
// first request to a server started afresh after a hang) must not leave the user's chart on the
// run's timeframe and session. The second attempt's error is the one reported; an interruption is
// not retried.
void restore_pane_retrying(DrawPane& pane, const DrawWork& work) {
  try {
    restore_pane(pane, work);
    return;
  } catch (const RequestStopped&) {
    throw;
  } catch (...) {
  }
  restore_pane(pane, work);
}

// Reads the quote, the intraday readers and the daily bars (the pane is changed from here on).
void read_chart(DrawWork& work, DrawPane& pane, const DrawOptions& options,
                const DrawSettings& settings) {
  ChartClient& chart = pane.chart();
  const DrawFinders& finders = settings.finders;
  work.reference = read_reference(chart, 4.0, Value(), *settings.clock, settings.stop_fd);
  SessionLevels sessions = read_session_levels(chart, work.session, work.now, work.enabled);
  work.premarket = sessions.premarket;
  work.today_session = sessions.today_session;
  work.support = finders.read_support_holds(chart, work.session, work.now, work.enabled,
                                            work.reference);
  const Value trends = finders.read_five_minute_trends(chart, work.session, work.now,
                                                       work.enabled, work.reference);
  work.ascending = trends.at("ascending_support");
  work.descending = trends.at("descending_resistance");
  reason_broken_trendlines(work);
  call(chart, "chart_set_session", Value::object({{"session", work.session.at("session")}}));

  if (!any_enabled(work.enabled, draw_kinds::daily_types())) return;
  const bool us_equity = work.premarket_supported();
  const bool events = any_enabled(work.enabled, draw_kinds::EVENT_TYPES);
  if (us_equity) call(chart, "chart_set_session", Value::object({{"session", "regular"}}));
  call(chart, "chart_set_timeframe", Value::object({{"timeframe", "1D"}}));
  const Value state = call(chart, "chart_get_state");
  if (state.at("symbol").as_string() != work.symbol || state.at("resolution") != Value("D"))
    throw RuntimeError("Chart changed or daily timeframe not ready");
  if (events && us_equity)
    call(chart, "data_ensure_history",
         Value::object({{"start", work.now - 240.0 * 86400.0},
                        {"session_name", "event daily"},
                        {"max_requests", 8}}));
  const int count = events ? std::max(options.count, draw_kinds::LOOKBACK + 21) : options.count;
  const Value answer =
      call(chart, "data_get_ohlcv", Value::object({{"count", count}, {"summary", false}}));
  const Value bars = answer.at("bars");
  work.daily = confirmed(bars, work.now, us_equity);
  const CivilDate today = ny_date(work.now);
  work.current_day = Value();
  for (const Value& bar : bars.as_list())
    if (ny_date(bar.at("time").as_number()) == today) work.current_day = bar;
  work.reference = read_reference(chart, 1.0, work.reference, *settings.clock, settings.stop_fd);
}

}  // namespace

Value run_bound(DrawPane& pane, const DrawOptions& options, const KindSet& enabled,
                const DrawSettings& settings) {
  ChartClient& chart = pane.chart();
  DrawWork work;
  work.enabled = enabled;
  work.theme = options.theme;
  work.dry_run = options.dry_run;

  // Identification: reads only, so an error here needs no restoration.
  const Value state = call(chart, "chart_get_state");
  work.symbol = std::string(state.at("symbol").as_string());
  work.original_resolution = text_of(state.at("resolution"));
  const std::optional<fs::path>& ownership_path = pane.context().ownership_path;
  work.owned = read_owned(ownership_path);
  // The details file is rewritten only at the end, after the chart and the owned-drawings file
  // have changed and the run is archived: a file that could not be rewritten then must fail the
  // run now, while the chart and every file are as they were. (The run holds the state folder's
  // lock from before this read to its last write, so what is checked here is what it rewrites.)
  const std::optional<fs::path>& details_path = pane.context().details_path;
  if (!options.dry_run && details_path && !details_path->empty()) read_details(*details_path);
  if (!ownership_path) {
    work.scope = work.symbol;
  } else {
    const Value page = call(chart, "ui_evaluate",
                            Value::object({{"expression", "window.location.href"}}));
    work.chart_key = text_of(page.get("result")) + "|" + work.symbol;
    const Value info = pane.info();
    work.scope = info.is_object() ? work.chart_key + "|pane:" + text_of(info.at("pane_id"))
                                  : work.chart_key;
    work.owned_ids = owned_ids(work.owned, work.chart_key);
    const std::vector<std::string> scoped = owned_ids(work.owned, work.scope);
    work.owned_ids.insert(work.owned_ids.end(), scoped.begin(), scoped.end());
  }
  if (!standard_chart_type(state))
    throw RuntimeError("Use standard OHLC bars/candles, not synthetic chart types");
  work.session = call(chart, "session_snapshot");
  work.now = options.now ? *options.now : settings.clock->wall();

  return with_cleanup(
      [&] {
        read_chart(work, pane, options, settings);
        gather_levels(work, pane, settings.finders, options.max_levels, options.body_multiple);
        present_levels(work, pane, settings.finders);
        if (!work.dry_run) draw_and_replace(work, pane, settings.finders);
        return draw_result(work, pane.info());
      },
      [&] { restore_pane_retrying(pane, work); }, kPaneLeft);
}

namespace {

KindSet checked_request(const DrawOptions& options) {
  if (options.theme != "dark" && options.theme != "light")
    throw ValueError("Unknown drawing theme");
  return draw_kinds::selected_types(options.enabled_types);
}

Value run_selected(DrawPane& pane, const DrawOptions& options, const KindSet& enabled,
                   const DrawSettings& settings) {
  return with_cleanup(
      [&] {
        const PaneContext& context = pane.context();
        const bool keep = !options.dry_run && context.details_path &&
                          !context.details_path->empty();
        // A real run holds the state folder's lock from its read of the owned-drawings file to
        // its last state write, so no other writer interleaves with its rewrites.
        std::unique_ptr<StateLock> lock;
        if (!options.dry_run)
          if (const std::optional<fs::path> folder = state_folder(context)) {
            // A state folder or file the run would be refused to write fails it here, before any
            // page call and before the archive's index is prepared (a rebuild happens before the
            // lock, never while it is held). Only the user can change the way to a file that
            // passes, so the check holds for the whole run. The folder is made here when
            // missing, as the lock would make it.
            open_private_folder(*folder, /*create=*/true);
            check_state_writes(context, settings.capture);
            prepare_archive_recognition(context.details_path);
            lock = std::make_unique<StateLock>(*folder, settings.lock_wait);
          }
        Value result = run_bound(pane, options, enabled, settings);
        if (keep) {
          preserve_completed(context, result, "draw", settings.capture);
          save_details(*context.details_path, std::string(result.at("scope").as_string()),
                       result);
        }
        return result;
      },
      [&] {
        if (pane.can_release()) pane.release();
      });
}

}  // namespace

Value run(DrawPane& pane, const DrawOptions& options, const DrawSettings& settings) {
  const KindSet enabled = checked_request(options);
  return run_selected(pane, options, enabled, settings);
}

Value run(MCP& client, const DrawOptions& options, const DrawSettings& settings) {
  const KindSet enabled = checked_request(options);
  PaneClient bound = client.bind_selected();
  BoundPane pane(bound);
  return run_selected(pane, options, enabled, settings);
}

}  // namespace qv
