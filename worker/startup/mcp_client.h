// The worker's client of the TradingView MCP server: starts the server (`node src/server.js` in the
// MCP root) as a child process, completes the MCP handshake, sends tool calls as JSON-RPC 2.0 lines
// over the child's standard input and output, decodes the answers, binds the selected chart pane
// and stops the server again.
//
// Requests are strictly one at a time. The server's standard error is the worker's own, so its
// diagnostics and the worker's error report interleave in the order they are written.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "worker/core/errors.h"
#include "worker/core/process.h"
#include "worker/core/value.h"
#include "worker/core/chart_client.h"
#include "worker/core/stopping.h"
#include "worker/startup/mcp_reply.h"
#include "worker/startup/pane_client.h"
#include "worker/startup/runtime_config.h"

namespace qv {

struct MCPSettings {
  // How long a request waits for its reply before the server is stopped and the request fails: a
  // hung server must not hang the panel's action for ever.
  std::chrono::milliseconds reply_timeout = std::chrono::seconds(120);
  // How long a server's start and handshake may take, for the first server and for the fresh one
  // that replaces a lost server, before it is stopped and the start fails as unanswered: starting
  // node may take longer on a busy machine than a reply is worth waiting for.
  std::chrono::milliseconds start_timeout = std::chrono::seconds(120);
  // How long close() gives the server to end after the terminate signal before it is killed.
  std::chrono::milliseconds close_grace = std::chrono::seconds(5);
  // The stop descriptor from the start on, so that the handshake's wait is cut short too (see
  // set_stop_fd); -1 for none.
  int stop_fd = -1;
};

class MCP : public ChartClient {
 public:
  // Starts the server for runtime root `root` and completes the handshake within the start limit
  // (RuntimeError "MCP server did not answer within N seconds" naming it). `environ` (null: the
  // process environment) is both what the MCP root, state folder and search path are taken from and
  // what the server is given. A failure after the server was started stops it before the error
  // propagates.
  explicit MCP(const std::filesystem::path& root, const Environ* environ = nullptr,
               MCPSettings settings = {});
  // Stops a server that close() has not stopped, without throwing.
  ~MCP() override;
  MCP(const MCP&) = delete;
  MCP& operator=(const MCP&) = delete;

  // Writes one message as one line. A server that has gone: RuntimeError "MCP server disconnected";
  // one that does not take the line within the reply bound is stopped, as for a missing reply.
  //
  // A server that is lost, because the client stopped it for not answering or because it ended by
  // itself (its output ended, or its input is closed), is replaced once per client: the next
  // message starts a fresh server, completes the handshake and, when the old one had followed a
  // tab, has the new one follow the visible tab again, so the clean-up that follows (restoring the
  // pane, taking back a run's drawings, releasing the binding) still reaches the chart. The
  // request that lost the server fails with the loss's RuntimeError ("MCP server did not answer
  // within N seconds" or "MCP server disconnected"). When the fresh server cannot be started or is
  // lost too, this and every later message fail with the first loss's RuntimeError (the fresh
  // server's own timeout when it hung, naming the start limit when its start or handshake hung). A
  // server stopped by close() is not replaced.
  void send(const Value& message);
  // Sends one request with the next id and returns the `result` of the reply with that id.
  Value request(std::string_view method, const Value& params);
  // Runs one server tool and returns its decoded payload (the reply line is decoded in one pass).
  Value call(std::string_view name, const Value& arguments) override;
  Value call(std::string_view name) { return call(name, Value::object()); }
  // Has the server follow the visible tab and binds the selected pane of it. With an
  // `expected_target`, a tab whose target id differs fails before any pane is bound.
  PaneClient bind_selected(const std::optional<std::string>& expected_target = std::nullopt);
  // Stops the server: terminate, up to the grace period, then kill. Nothing is sent to a server
  // that has already ended; a second call does nothing.
  void close();
  // close() for clean-up paths with an error already on its way: never throws; returns what close()
  // would have thrown (null when it succeeded) so the caller can report it beside the first error.
  std::exception_ptr close_quietly() noexcept;

  // A descriptor whose readability cuts every wait for a reply short (RequestStopped); -1 for none.
  // A request cut short leaves the server running; the caller decides what happens next.
  void set_stop_fd(int fd) noexcept { stop_fd_ = fd; }
  int stop_fd() const noexcept { return stop_fd_; }

  const std::filesystem::path& mcp_root() const noexcept { return mcp_root_; }
  bool research_bridge() const noexcept { return research_bridge_; }
  const std::filesystem::path& ownership_path() const noexcept { return ownership_path_; }
  const std::filesystem::path& details_path() const noexcept { return details_path_; }
  std::int64_t seq() const noexcept { return seq_; }
  // The server's process id while it runs (for tests and diagnostics); -1 once stopped.
  pid_t server_pid() const noexcept;

 private:
  using ReplyDecoder = std::function<std::optional<Value>(std::string_view, std::int64_t)>;

  void handshake();
  void stop_server() noexcept;
  void ensure_server();
  void revive();
  // One wait for the server: its deadline and the limit it was set from, which a timeout names.
  struct Wait {
    Deadline deadline;
    std::chrono::milliseconds limit;
  };
  static Wait wait_for(std::chrono::milliseconds limit);
  void send_until(const Value& message, const Wait& wait);
  // Sends a request with the next id and reads lines until `decode` takes one as its reply, all
  // within `limit`.
  Value exchange(std::string_view method, const Value& params, const ReplyDecoder& decode,
                 std::chrono::milliseconds limit);
  // Why the server was lost while it is not replaced yet.
  enum class Loss { none, unanswered, ended };
  std::string loss_text(Loss loss) const;
  [[noreturn]] void fail_unanswered(std::chrono::milliseconds limit);
  [[noreturn]] void fail_ended();

  std::filesystem::path mcp_root_;
  bool research_bridge_ = true;
  ProcessOptions server_options_;
  std::optional<Process> process_;
  Loss lost_ = Loss::none;
  std::chrono::milliseconds unanswered_limit_{0};  // the limit that ran out, for Loss::unanswered
  bool revived_ = false;  // the one replacement has been used
  std::optional<Value> followed_;  // the arguments of the last "tab_follow_visible"
  std::filesystem::path ownership_path_;
  std::filesystem::path details_path_;
  std::int64_t seq_ = 0;
  MCPSettings settings_;
  int stop_fd_ = -1;
};

}  // namespace qv
