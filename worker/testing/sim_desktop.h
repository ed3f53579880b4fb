// Test support: the simulated TradingView Desktop of sim/desktop, started on a free loopback port
// with a scenario made by its generator, and stopped again when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/process.h"
#include "worker/core/value.h"
#include "worker/core/chart_client.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/pane_client.h"
#include "worker/startup/runtime_config.h"

namespace qv::testing {

class SimDesktop {
 public:
  // `options` are generator options as "name=value" texts (seed=7 end_date=2024-03-11 ...).
  explicit SimDesktop(const std::vector<std::string>& options)
      : scenario_path_(folder_.path() / "scenario.json") {
    const std::string desktop = std::string(QUORVANE_SOURCE_DIR) + "/sim/desktop";
    std::vector<std::string> generate = {"node", desktop + "/src/generate.js",
                                         scenario_path_.string()};
    generate.insert(generate.end(), options.begin(), options.end());
    ProcessOptions gen;
    gen.argv = generate;
    gen.stdin_mode = Stream::discard;
    gen.stdout_mode = Stream::discard;
    run_checked(gen, std::chrono::seconds(60));
    scenario_ = parse_json(read_text(scenario_path_));

    ProcessOptions start;
    start.argv = {"node",
                  desktop + "/src/main.js",
                  "--remote-debugging-address=127.0.0.1",
                  "--remote-debugging-port=0",
                  "--scenario",
                  scenario_path_.string()};
    start.stdin_mode = Stream::discard;
    start.stdout_mode = Stream::discard;
    start.stderr_mode = Stream::pipe;
    process_ = std::make_unique<Process>(start);
    // Chromium's announcement line carries the port: "DevTools listening on
    // ws://127.0.0.1:<port>/..."
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto line = process_->read_error_line(deadline);
      if (line.status != LineReader::Status::line)
        throw RuntimeError("simulated desktop did not start");
      const std::string marker = "DevTools listening on ws://127.0.0.1:";
      if (line.text.rfind(marker, 0) == 0) {
        port_ = std::stoi(line.text.substr(marker.size()));
        break;
      }
    }
  }

  ~SimDesktop() {
    if (process_) process_->terminate_then_kill(std::chrono::seconds(5));
  }

  int port() const { return port_; }
  // The generated scenario as loaded by the desktop.
  const Value& scenario() const { return scenario_; }
  // The bars of the scenario's first symbol for a resolution and session ("5", "extended"). A
  // session the scenario leaves out is cut by the desktop from the wider one ("regular" from
  // "extended", "extended" from "24h"); its bars are then those of the wider session, and callers
  // keep to the session's hours by their own time window.
  const Value& bars(const std::string& resolution, const std::string& session) const {
    const Object& symbols = scenario_.at("symbols").as_object();
    const Value& by_session = symbols.begin()->second.at("bars").at(resolution);
    if (!by_session.is_object()) return by_session;
    for (const std::string& s : {session, std::string("extended"), std::string("24h")}) {
      if (s == "extended" && session == "24h") continue;
      if (const Value* found = by_session.find(s)) return *found;
    }
    throw KeyError("'" + session + "'");
  }

 private:
  TemporaryDirectory folder_;
  std::filesystem::path scenario_path_;
  Value scenario_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The extreme of scenario bars ([time, open, high, low, close, volume] arrays, nulls skipped) whose
// time t satisfies start <= t < end: the first bar with the greatest high (`high`) or the least
// low, as {price, time}. Bars with a volume of 0 are skipped when `traded_only`.
inline std::pair<Value, Value> scenario_extreme(const Value& bars, double start, double end,
                                                bool high, bool traded_only = false) {
  std::pair<Value, Value> best;
  for (const Value& b : bars.as_list()) {
    if (b.is_null()) continue;
    const double t = b.at(0u).as_number();
    if (t < start || t >= end) continue;
    if (traded_only && !b.at(5u).is_null() && !(b.at(5u).as_number() > 0)) continue;
    const Value& v = b.at(high ? 2u : 3u);
    if (best.first.is_null() ||
        (high ? v.as_number() > best.first.as_number() : v.as_number() < best.first.as_number()))
      best = {v, b.at(0u)};
  }
  return best;
}

// The worker's own road to the simulated chart: the stand-in MCP server started by the real MCP
// client, the selected pane bound by the real pane client. Every pane call is also recorded as
// "<tool> <arguments as one JSON line>", as the recording fake does.
class SimPane : public ChartClient {
 public:
  explicit SimPane(const SimDesktop& desktop) : env_(process_environment()) {
    env_["TARNWICK_MCP_ROOT"] = std::string(QUORVANE_SOURCE_DIR) + "/sim/mcp-server";
    env_["TARNWICK_STATE_DIR"] = state_.path().string();
    env_["TV_CDP_HOST"] = "127.0.0.1";
    env_["TV_CDP_PORT"] = std::to_string(desktop.port());
    mcp_ = std::make_unique<MCP>(std::filesystem::path(QUORVANE_SOURCE_DIR), &env_);
    pane_ = std::make_unique<PaneClient>(mcp_->bind_selected());
  }
  ~SimPane() override {
    if (pane_) pane_->release_quietly();
    if (mcp_) mcp_->close_quietly();
  }

  Value call(std::string_view name, const Value& arguments) override {
    calls_.push_back(std::string(name) + " " + json_line(arguments));
    return pane_->call(name, arguments);
  }
  // A call that is not recorded, for looking at the pane after a reader ran.
  Value peek(std::string_view name) { return pane_->call(name, Value::object()); }

  const std::vector<std::string>& calls() const { return calls_; }

 private:
  TemporaryDirectory state_;
  Environ env_;
  std::unique_ptr<MCP> mcp_;
  std::unique_ptr<PaneClient> pane_;
  std::vector<std::string> calls_;
};

}  // namespace qv::testing
