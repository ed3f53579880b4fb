// Test support of the Draw stages: a small stateful chart pane that answers the pane-bound tools a
// Draw uses from its own state (symbol, resolution, session, drawings), records every call as
// "<tool> <arguments as one JSON line>", and can fail any one call or change the chart when a
// chosen call arrives.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/ny_time.h"
#include "worker/runs/draw_finders.h"
#include "worker/runs/draw_pane.h"

namespace qv::testing {

inline double ny_time(int y, int m, int d, int hour, int minute = 0) {
  return ny_epoch(CivilDate{y, m, d}, hour, minute);
}

// Daily bars of `count` weekdays ending the New York session day before `last`, a gentle zigzag
// around `base` so that the finders have something to find.
inline Value daily_bars(CivilDate last, int count, double base = 100.0) {
  std::vector<Value> bars;
  CivilDate day = last;
  while (static_cast<int>(bars.size()) < count) {
    if (weekday(day) < 5) {
      const int i = static_cast<int>(bars.size());
      const double mid = base + ((i % 7) - 3) * 0.8 + ((i % 3) - 1) * 0.3;
      bars.push_back(Value::object({{"time", static_cast<long long>(ny_epoch(day, 9, 30))},
                                    {"open", mid - 0.2},
                                    {"high", mid + 1.1},
                                    {"low", mid - 1.3},
                                    {"close", mid + 0.25},
                                    {"volume", 1000000 + 1000 * i}}));
    }
    day = add_days(day, -1);
  }
  return Value(List(bars.rbegin(), bars.rend()));
}

class StatefulPane : public DrawPane {
 public:
  struct Chart : ChartClient {
    StatefulPane* owner = nullptr;
    Value call(std::string_view name, const Value& arguments) override {
      return owner->answer(std::string(name), arguments);
    }
  };

  StatefulPane() { chart_.owner = this; }

  // Chart state.
  std::string symbol = "NASDAQ:ACME";
  std::string resolution = "5";
  std::string session = "extended";
  int chart_type = 1;
  bool premarket_supported = true;
  std::string url = "https://www.tradingview.com/chart/ACME1/";
  Value quote = Value::object({{"last_price", 100.0}, {"lp_time", 0}});
  Value bars = Value::list();
  std::vector<std::string> drawings;  // ids on the pane
  int next_id = 1;

  // Attributes.
  PaneContext state_files;
  Value pane_info;  // null: no pane information
  bool allow_inactive = false;
  bool released = false;

  // Faults: the call with this number (1-based) fails once with `fail_message`.
  int fail_call = 0;
  // Every call from this number on fails with `fail_message` (a server that is gone for good).
  int fail_from = 0;
  std::string fail_message = "Injected page failure";
  // Called before the call with the given number runs (the user changes the chart).
  std::map<int, std::function<void()>> before_call;
  // Removals of these ids answer {"removed": false} and leave the drawing.
  std::vector<std::string> stuck;

  std::vector<std::string> calls;
  // Ids whose page notes the Draw forgot, in order.
  std::vector<std::string> forgotten;
  // Drawings the page noted as made by a worker (every new drawing, until it is removed or its
  // note forgotten); draw_noted answers those still on the pane.
  std::vector<std::string> noted;
  // When set, the call with this number (a draw_shape) makes its drawing and notes it, but its
  // answer is lost: the call fails with `fail_message`.
  int lose_answer_call = 0;

  ChartClient& chart() override { return chart_; }
  const PaneContext& context() const override { return state_files; }
  Value info() const override { return pane_info; }
  bool has_allow_inactive() const override { return true; }
  void set_allow_inactive(bool allow) override { allow_inactive = allow; }
  bool can_release() const override { return true; }
  void release() override { released = true; }

  // Calls whose tool is `tool`.
  std::vector<std::string> calls_of(const std::string& tool) const {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.rfind(tool + " ", 0) == 0) out.push_back(c);
    return out;
  }

 private:
  Value answer(const std::string& name, const Value& args) {
    calls.push_back(name + " " + json_line(args));
    const int number = static_cast<int>(calls.size());
    if (auto hook = before_call.find(number); hook != before_call.end()) hook->second();
    if (number == fail_call || (fail_from && number >= fail_from))
      throw RuntimeError(fail_message);
    if (name == "chart_get_state")
      return Value::object(
          {{"symbol", symbol}, {"resolution", resolution}, {"chartType", chart_type}});
    if (name == "ui_evaluate") return Value::object({{"success", true}, {"result", url}});
    if (name == "session_snapshot")
      return Value::object({{"session", session},
                            {"overnight_supported", false},
                            {"premarket_supported", premarket_supported}});
    if (name == "chart_set_session") {
      session = std::string(args.at("session").as_string());
      return Value::object({{"success", true}});
    }
    if (name == "chart_set_timeframe") {
      const std::string tf(args.at("timeframe").as_string());
      resolution = tf == "1D" ? "D" : tf;
      return Value::object({{"success", true}});
    }
    if (name == "quote_snapshot") return quote;
    if (name == "data_get_ohlcv") return Value::object({{"bars", bars}});
    if (name == "data_ensure_history") return Value::object({{"success", true}});
    if (name == "data_get_session_history" || name == "data_get_intraday")
      return Value::object({{"bars", Value::list()}});
    if (name == "draw_shape") {
      const std::string id = "N" + std::to_string(next_id++);
      drawings.push_back(id);
      noted.push_back(id);
      if (number == lose_answer_call) throw RuntimeError(fail_message);
      return Value::object({{"entity_id", id}});
    }
    if (name == "draw_remove_one") {
      const std::string id(args.at("entity_id").as_string());
      if (std::find(stuck.begin(), stuck.end(), id) != stuck.end())
        return Value::object({{"removed", false}});
      drawings.erase(std::remove(drawings.begin(), drawings.end(), id), drawings.end());
      noted.erase(std::remove(noted.begin(), noted.end(), id), noted.end());
      return Value::object({{"removed", true}});
    }
    if (name == "draw_noted") {
      Value ids = Value::list();
      for (const std::string& id : noted)
        if (std::find(drawings.begin(), drawings.end(), id) != drawings.end()) ids.push_back(id);
      return Value::object({{"ids", ids}});
    }
    if (name == "draw_forget_notes") {
      for (const Value& id : args.at("entity_ids").as_list()) {
        forgotten.emplace_back(id.as_string());
        noted.erase(std::remove(noted.begin(), noted.end(), std::string(id.as_string())),
                    noted.end());
      }
      return Value::object({{"forgotten", args.at("entity_ids").size()}});
    }
    throw RuntimeError("StatefulPane has no tool " + name);
  }

  Chart chart_;
};

// Finders with canned intraday readers (nothing found) and recognition by recorded id only; the
// rest are the real ones.
inline DrawFinders quiet_finders(std::vector<std::string> recognised = {}) {
  DrawFinders f = default_draw_finders();
  const auto disabled = [] {
    return Value::object({{"status", "disabled"}, {"levels", Value::list()}});
  };
  f.read_support_holds = [=](ChartClient&, const Value&, double, const KindSet&, const Value&) {
    return disabled();
  };
  f.read_five_minute_trends = [=](ChartClient&, const Value&, double, const KindSet&,
                                  const Value&) {
    return Value::object({{"ascending_support", disabled()}, {"descending_resistance", disabled()}});
  };
  f.managed_drawing_ids = [recognised](ChartClient&, const std::optional<std::filesystem::path>&,
                                       std::string_view, const std::vector<std::string>&,
                                       std::string_view) { return recognised; };
  return f;
}

// The number (1-based) of the `nth` call of `tool` among `calls` (each "<tool> <arguments>"), or 0
// when there is none: where a fault is set to strike in a later run of the same fixture.
inline int nth_call(const std::vector<std::string>& calls, const std::string& tool, int nth) {
  int seen = 0;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].rfind(tool + " ", 0) == 0 && ++seen == nth) return static_cast<int>(i) + 1;
  return 0;
}

}  // namespace qv::testing
