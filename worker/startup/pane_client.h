// One chart pane bound for one worker run. Every chart read and drawing of the run is a page script
// sent through the MCP server's `ui_evaluate` and run inside the pane check, so it acts on the pane
// that was selected at binding and on nothing else.
//
// Values enter scripts only through the JSON writer: texts, records and lists as JSON literals,
// flags as true/false, times as floats in shortest round-trip form (60 as 60.0), counts as integers.
// Nothing is pasted into script text, so no value can change what a script does.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "worker/core/errors.h"
#include "worker/core/value.h"
#include "worker/core/chart_client.h"
#include "worker/core/stopping.h"

namespace qv {

class MCP;

// draw_shape failed after the chart had created the drawing, and the drawing could not be removed
// again (the pane no longer shows the symbol it was drawn on, or the removal failed). The message is
// exactly the failure the page reported (the pane check's own when the pane changed); entity_id()
// names the drawing that is still on the chart, so the caller can record it and a later run can
// remove it.
class UnremovedDrawingError : public RuntimeError {
 public:
  UnremovedDrawingError(const std::string& message, std::string entity_id)
      : RuntimeError(message), entity_id_(std::move(entity_id)) {}
  const std::string& entity_id() const noexcept { return entity_id_; }

 private:
  std::string entity_id_;
};

// The state-file paths and mode that a pane client copies from the client it was created with.
struct PaneContext {
  std::optional<std::filesystem::path> ownership_path;
  std::optional<std::filesystem::path> details_path;
  bool research_bridge = false;
};

class PaneClient : public ChartClient {
 public:
  // Binds the pane selected in the page that `client` evaluates in (through its "ui_evaluate"
  // tool). The client is borrowed and must outlive the pane client.
  explicit PaneClient(MCP& client);
  PaneClient(ChartClient& client, PaneContext context);
  PaneClient(PaneClient&&) noexcept = default;
  PaneClient& operator=(PaneClient&&) = delete;

  // Runs the tool `name` on the bound pane (the eighteen pane-bound tools). A page answer that is not
  // a record, or whose bar, shape or restyle list (or the state's symbol or resolution) has another
  // type, is a TypeError that names the tool and the key ("Page answer of data_get_ohlcv, key
  // 'bars': expected list, got str").
  Value call(std::string_view name, const Value& arguments) override;
  Value call(std::string_view name) { return call(name, Value::object()); }

  // Runs `body_source`, JavaScript that declares `async function body(api, widget, b,
  // checkSelected, args)`, inside the pane check with `args` and returns what the body returned.
  Value evaluate(std::string_view body_source, const Value& args = Value::object());
  // Deletes the binding from the page. Its failure propagates.
  void release();
  // release() for clean-up paths with an error already on its way: never throws; returns what
  // release() would have thrown (null when it succeeded).
  std::exception_ptr release_quietly() noexcept;
  // Waits until the main series has bars and is not loading and, where given, the pane shows
  // `timeframe` and `session`; returns {"chart_ready": true}. The pause between polls ends at once
  // with RequestStopped when the stop descriptor is readable.
  Value wait_ready(const std::optional<Value>& timeframe = std::nullopt,
                   const std::optional<Value>& session = std::nullopt);

  // The full text of the script evaluate() would send (for tests and diagnostics).
  std::string script_for(std::string_view body_source, const Value& args) const;

  const Value& info() const noexcept { return info_; }
  const std::string& key() const noexcept { return key_; }
  bool allow_inactive() const noexcept { return allow_inactive_; }
  // Set by callers that must keep working on a pane that is no longer visible or selected; read
  // anew for every script.
  void set_allow_inactive(bool allow) noexcept { allow_inactive_ = allow; }
  const std::optional<std::filesystem::path>& ownership_path() const noexcept {
    return context_.ownership_path;
  }
  const std::optional<std::filesystem::path>& details_path() const noexcept {
    return context_.details_path;
  }
  bool research_bridge() const noexcept { return context_.research_bridge; }

  // The descriptor that cuts the readiness wait short (-1: none). A pane client bound through an
  // MCP client starts with that client's.
  void set_stop_fd(int fd) noexcept { stop_fd_ = fd; }
  int stop_fd() const noexcept { return stop_fd_; }
  // The clock of the readiness wait (the system clock unless a test sets another; borrowed).
  void set_clock(Clock& clock) noexcept { clock_ = &clock; }

  // The readiness wait's bound and poll interval (15 s and 0.2 s; tests shorten them).
  void set_ready_timing(std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
    ready_timeout_ = timeout;
    ready_interval_ = interval;
  }

 private:
  Value run_script(const std::string& script);
  // wait_ready, naming `tool` when a poll's answer is not a record.
  Value wait_ready_for(std::string_view tool, const std::optional<Value>& timeframe = std::nullopt,
                       const std::optional<Value>& session = std::nullopt);
  // evaluate() with the body of page_scripts/<name>.js (and the helpers it names).
  Value run_tool(std::string_view name, const Value& args = Value::object());
  Value ensure_history(const Value& arguments);
  // run_tool("draw_shape"); a failure that left the new drawing on the chart becomes an
  // UnremovedDrawingError with the same message.
  Value draw_shape(const Value& args);

  ChartClient* client_;
  PaneContext context_;
  std::string key_;
  bool allow_inactive_ = false;
  Value info_;
  int stop_fd_ = -1;
  Clock* clock_ = &system_clock();
  std::chrono::milliseconds ready_timeout_ = std::chrono::seconds(15);
  std::chrono::milliseconds ready_interval_ = std::chrono::milliseconds(200);
};

}  // namespace qv
