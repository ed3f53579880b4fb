#include "worker/startup/mcp_client.h"

#include <cerrno>
#include <cstdio>

#include "worker/core/files.h"
#include "worker/core/numbers.h"
#include "worker/core/json.h"
#include "worker/startup/pane_client.h"

namespace qv {

namespace {

const char* const kDisconnected = "MCP server disconnected";

}  // namespace

MCP::MCP(const std::filesystem::path& root, const Environ* environ, MCPSettings settings)
    : settings_(settings), stop_fd_(settings.stop_fd) {
  const Environ own = environ ? Environ{} : process_environment();
  const Environ& env = environ ? *environ : own;

  const std::filesystem::path resolved_root = real_path(root);
  mcp_root_ = resolve_mcp_root(resolved_root, &env);
  research_bridge_ = qv::research_bridge(&env);

  server_options_.argv = {"node", (mcp_root_ / "src" / "server.js").string()};
  server_options_.cwd = mcp_root_;
  if (environ) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : *environ) entries.push_back(name + "=" + value);
    server_options_.environment = std::move(entries);
  }
  server_options_.stdin_mode = Stream::pipe;
  server_options_.stdout_mode = Stream::pipe;
  server_options_.stderr_mode = Stream::inherit;
  process_.emplace(server_options_);

  try {
    ownership_path_ = ownership_file_path(resolved_root, &env);
    details_path_ = details_file_path(resolved_root, &env);
    seq_ = 0;
    handshake();
  } catch (...) {
    // A server that never became usable is not left running behind the error.
    stop_server();
    throw;
  }
}

MCP::~MCP() { stop_server(); }

void MCP::handshake() {
  // The server has just been started: its start is part of the wait for this first reply, so the
  // whole handshake runs under the start limit.
  exchange("initialize",
           Value::object({{"protocolVersion", "2024-11-05"},
                          {"capabilities", Value::object()},
                          {"clientInfo", Value::object({{"name", "quorvane-worker"},
                                                        {"version", "1.0"}})}}),
           decode_reply_line, settings_.start_timeout);
  send_until(Value::object({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}),
             wait_for(settings_.start_timeout));
}

pid_t MCP::server_pid() const noexcept {
  return process_ && !process_->returncode() ? process_->pid() : -1;
}

void MCP::send(const Value& message) {
  ensure_server();
  send_until(message, wait_for(settings_.reply_timeout));
}

MCP::Wait MCP::wait_for(std::chrono::milliseconds limit) {
  return Wait{std::chrono::steady_clock::now() + limit, limit};
}

void MCP::ensure_server() {
  if (!process_ && lost_ != Loss::none) revive();
}

void MCP::send_until(const Value& message, const Wait& wait) {
  std::string line = json_line(message);
  line += '\n';
  if (!process_) throw RuntimeError(kDisconnected);
  bool written;
  try {
    written = process_->write_all_until(line, wait.deadline);
  } catch (const OSError& error) {
    if (error.error_number() == EPIPE) fail_ended();
    throw;
  }
  // A server that stops taking its input is as hung as one that stops answering.
  if (!written) fail_unanswered(wait.limit);
}

std::string MCP::loss_text(Loss loss) const {
  if (loss == Loss::ended) return kDisconnected;
  return "MCP server did not answer within " + seconds_text(unanswered_limit_) + " seconds";
}

void MCP::fail_unanswered(std::chrono::milliseconds limit) {
  stop_server();
  lost_ = Loss::unanswered;
  unanswered_limit_ = limit;
  throw RuntimeError(loss_text(lost_));
}

void MCP::fail_ended() {
  // The server is reaped now, so that the next message starts a fresh one.
  stop_server();
  lost_ = Loss::ended;
  throw RuntimeError(loss_text(lost_));
}

void MCP::revive() {
  // One fresh server per client: the clean-up after a lost server gets its chance, a chart page
  // that hangs again does not cost another full wait for every request that follows.
  const Loss loss = lost_;
  if (revived_) throw RuntimeError(loss_text(loss));
  revived_ = true;
  lost_ = Loss::none;
  try {
    process_.emplace(server_options_);
    handshake();
    if (followed_) call("tab_follow_visible", *followed_);
  } catch (const RequestStopped&) {
    // A server stopped halfway through its start is not used: the caller is on its way out.
    stop_server();
    lost_ = loss;
    throw;
  } catch (...) {
    const Loss again = lost_;
    stop_server();
    if (again == Loss::unanswered) {
      lost_ = again;
      throw;  // the fresh server's own timeout
    }
    lost_ = loss;
    // The request that needed the server fails for the reason the first server was lost, with
    // the fresh server's failure as its cause unless that is the same reason again.
    if (again == loss) throw RuntimeError(loss_text(loss));
    throw RuntimeError(loss_text(loss), std::current_exception());
  }
}

Value MCP::exchange(std::string_view method, const Value& params, const ReplyDecoder& decode,
                   std::chrono::milliseconds limit) {
  ensure_server();
  ++seq_;
  const Wait wait = wait_for(limit);
  send_until(Value::object({{"jsonrpc", "2.0"},
                            {"id", seq_},
                            {"method", std::string(method)},
                            {"params", params}}),
             wait);
  for (;;) {
    LineReader::Result line = process_->read_line(wait.deadline, stop_fd_);
    switch (line.status) {
      case LineReader::Status::line:
        break;
      case LineReader::Status::eof:
        fail_ended();
      case LineReader::Status::stopped:
        throw RequestStopped();
      case LineReader::Status::timeout:
        fail_unanswered(wait.limit);
    }
    if (std::optional<Value> answer = decode(line.text, seq_)) return std::move(*answer);
  }
}

Value MCP::request(std::string_view method, const Value& params) {
  return exchange(method, params, decode_reply_line, settings_.reply_timeout);
}

Value MCP::call(std::string_view name, const Value& arguments_in) {
  const Value arguments = arguments_in.is_null() ? Value::object() : arguments_in;
  Value payload = exchange(
      "tools/call", Value::object({{"name", std::string(name)}, {"arguments", arguments}}),
      [name](std::string_view line, std::int64_t id) { return decode_tool_reply(line, id, name); },
      settings_.reply_timeout);
  // A fresh server started after a hang follows the tab this one was told to follow.
  if (name == "tab_follow_visible") followed_ = arguments;
  return payload;
}

PaneClient MCP::bind_selected(const std::optional<std::string>& expected_target) {
  const Value answer = call("tab_follow_visible", Value::object());
  if (expected_target) {
    const Value target = answer.is_object() ? answer.get("target_id") : Value();
    if (target != Value(*expected_target))
      throw RuntimeError("The selected TradingView tab changed. Click Clear levels again.");
  }
  return PaneClient(*this);
}

void MCP::close() {
  lost_ = Loss::none;  // a closed client starts no server again
  if (!process_) return;
  process_->terminate_then_kill(settings_.close_grace);
  process_.reset();
}

std::exception_ptr MCP::close_quietly() noexcept {
  try {
    close();
    return nullptr;
  } catch (...) {
    stop_server();
    return std::current_exception();
  }
}

void MCP::stop_server() noexcept {
  if (!process_) return;
  try {
    process_->terminate_then_kill(settings_.close_grace);
  } catch (...) {
    // The Process destructor below still kills and reaps the group.
  }
  process_.reset();
}

}  // namespace qv
