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

std::string value_text(const Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  return to_json(value, {JsonLayout::OneLine, /*ensure_ascii=*/false, /*allow_nan=*/true});
}

MCP::MCP(const std::filesystem::path& root, const Environ* environ, MCPSettings settings)
    : settings_(settings) {
  const Environ own = environ ? Environ{} : process_environment();
  const Environ& env = environ ? *environ : own;

  const std::filesystem::path resolved_root = real_path(root);
  mcp_root_ = resolve_mcp_root(resolved_root, &env);
  research_bridge_ = qv::research_bridge(&env);

  ProcessOptions options;
  options.argv = {"node", (mcp_root_ / "src" / "server.js").string()};
  options.cwd = mcp_root_;
  if (environ) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : *environ) entries.push_back(name + "=" + value);
    options.environment = std::move(entries);
  }
  options.stdin_mode = Stream::pipe;
  options.stdout_mode = Stream::pipe;
  options.stderr_mode = Stream::inherit;
  process_.emplace(options);

  try {
    ownership_path_ = ownership_file_path(resolved_root, &env);
    details_path_ = details_file_path(resolved_root, &env);
    seq_ = 0;
    request("initialize",
            Value::object({{"protocolVersion", "2024-11-05"},
                           {"capabilities", Value::object()},
                           {"clientInfo", Value::object({{"name", "quorvane-worker"},
                                                         {"version", "1.0"}})}}));
    send(Value::object({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  } catch (...) {
    // A server that never became usable is not left running behind the error.
    stop_server();
    throw;
  }
}

MCP::~MCP() { stop_server(); }

pid_t MCP::server_pid() const noexcept {
  return process_ && !process_->returncode() ? process_->pid() : -1;
}

void MCP::send(const Value& message) {
  send_until(message, std::chrono::steady_clock::now() + settings_.reply_timeout);
}

void MCP::send_until(const Value& message, Deadline deadline) {
  std::string line = json_line(message);
  line += '\n';
  if (!process_) throw RuntimeError(kDisconnected);
  bool written;
  try {
    written = process_->write_all_until(line, deadline);
  } catch (const OSError& error) {
    if (error.error_number() == EPIPE) throw RuntimeError(kDisconnected);
    throw;
  }
  // A server that stops taking its input is as hung as one that stops answering.
  if (!written) fail_unanswered();
}

void MCP::fail_unanswered() {
  stop_server();
  throw RuntimeError("MCP server did not answer within " + seconds_text(settings_.reply_timeout) +
                     " seconds");
}

Value MCP::request(std::string_view method, const Value& params) {
  ++seq_;
  const Deadline deadline = std::chrono::steady_clock::now() + settings_.reply_timeout;
  send_until(Value::object({{"jsonrpc", "2.0"},
                            {"id", seq_},
                            {"method", std::string(method)},
                            {"params", params}}),
             deadline);
  const Value expected_id(seq_);
  for (;;) {
    LineReader::Result line = process_->read_line(deadline, stop_fd_);
    switch (line.status) {
      case LineReader::Status::line:
        break;
      case LineReader::Status::eof:
        throw RuntimeError(kDisconnected);
      case LineReader::Status::stopped:
        throw RequestStopped();
      case LineReader::Status::timeout:
        fail_unanswered();
    }
    // A line that is not JSON fails the request: nothing is skipped for being malformed.
    const Value message = parse_json(line.text);
    const Value* id = message.is_object() ? message.find("id") : nullptr;
    if (!id || *id != expected_id) continue;  // notifications, stale replies, anything else
    if (const Value* error = message.find("error")) throw RuntimeError(value_text(*error));
    if (const Value* result = message.find("result")) return *result;
    throw RuntimeError("MCP reply " + std::to_string(seq_) + " has neither result nor error");
  }
}

Value MCP::call(std::string_view name, const Value& arguments) {
  const Value result = request(
      "tools/call", Value::object({{"name", std::string(name)},
                                   {"arguments", arguments.is_null() ? Value::object() : arguments}}));
  const Value* content = result.is_object() ? result.find("content") : nullptr;
  if (!content || !content->is_list())
    throw RuntimeError("MCP tool " + std::string(name) + " answered without content");
  const Value* text = nullptr;
  for (const Value& item : content->as_list()) {
    const Value* type = item.is_object() ? item.find("type") : nullptr;
    if (!type) throw RuntimeError("MCP tool " + std::string(name) + " answered an item without type");
    if (*type == Value("text")) {
      text = &item.at("text");
      break;
    }
  }
  if (!text) throw RuntimeError("MCP tool " + std::string(name) + " answered without text");
  // Decoded before the error test: an error result whose text is not JSON fails as malformed JSON.
  Value payload = parse_json(text->as_string());
  const bool flagged = result.get("isError").truthy();
  const Value* success = payload.is_object() ? payload.find("success") : nullptr;
  if (flagged || (success && *success == Value(false))) throw RuntimeError(value_text(payload));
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
