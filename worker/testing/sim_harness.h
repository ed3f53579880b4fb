// Test harness for code that talks to the simulated TradingView Desktop (sim/desktop) through the
// stand-in MCP server (sim/mcp-server): starts the desktop on a free port, talks to its control
// endpoint, and gives the environment under which an MCP client runs the real stand-in server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/process.h"
#include "worker/startup/runtime_config.h"

namespace qv::testing_sim {

// One HTTP/1.1 exchange with the desktop's control endpoint (loopback, Connection: close).
inline std::pair<int, std::string> http_exchange(int port, const std::string& method,
                                                 const std::string& path,
                                                 const std::string& body) {
  // SOCK_CLOEXEC keeps this descriptor from being inherited by processes started while it is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is saved before close, because close may overwrite it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw os_error(err);
  }
  // Connection: close lets the read loop below run until the server closes, instead of relying on
  // the answer's length header.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a peer that closed early into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw os_error(errno);
    }
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A signal interrupting recv retries the call; 0 (server closed) or any other error ends the
    // read and keeps whatever arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head_end = response.find("\r\n\r\n");
  // Only an HTTP/1.1 status line with a complete header block is accepted; the error quotes at
  // most the first 200 bytes.
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos)
    throw RuntimeError("Malformed HTTP answer: " + response.substr(0, 200));
  // The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  const int status = std::stoi(response.substr(9, 3));
  std::string head = response.substr(0, head_end);
  std::string content = response.substr(head_end + 4);
  // Header names are case-insensitive, so only the head is lowercased before looking for chunked
  // encoding, and the body keeps its case.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    size_t pos = 0;
    for (;;) {
      size_t line_end = content.find("\r\n", pos);
      // Each chunk is a hex size line, its data and a CRLF, so "5\r\nhello\r\n0\r\n\r\n" gives
      // size 5, appends "hello", moves pos to 10, then stops at the zero-size chunk.
      size_t size = std::stoul(content.substr(pos, line_end - pos), nullptr, 16);
      if (size == 0) break;
      decoded += content.substr(line_end + 2, size);
      pos = line_end + 2 + size + 2;
    }
    content = decoded;
  }
  return {status, content};
}

class SimDesktop {
 public:
  // Starts the desktop with `scenario` (a file), or its default generated scenario.
  explicit SimDesktop(const std::optional<fs::path>& scenario = std::nullopt) {
    ProcessOptions options;
    options.argv = {"node", std::string(QUORVANE_SOURCE_DIR) + "/sim/desktop/src/main.js",
                    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"};
    // The scenario is passed as a single --scenario=path argument.
    if (scenario) options.argv.push_back("--scenario=" + scenario->string());
    options.stdin_mode = Stream::discard;
    options.stdout_mode = Stream::discard;
    // Standard error is piped because the port announcement arrives there; standard output is
    // discarded, so no unread pipe can fill.
    options.stderr_mode = Stream::pipe;
    process_.emplace(options);
    // One 20-second deadline covers the whole wait, however many lines come before the
    // announcement.
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With --remote-debugging-port=0 the desktop picks a free port and prints it after this
    // marker.
    const std::string marker = "DevTools listening on ws://127.0.0.1:";
    for (;;) {
      LineReader::Result line = process_->read_error_line(deadline);
      // End of output or a passed deadline before the marker fails, without quoting the lines read
      // so far.
      if (line.status != LineReader::Status::line)
        throw RuntimeError("The simulated desktop did not start");
      const size_t at = line.text.find(marker);
      if (at != std::string::npos) {
        port_ = std::stoi(line.text.substr(at + marker.size()));
        break;
      }
    }
  }
  ~SimDesktop() {
    // Ends the desktop process when the harness goes, passing a 5-second limit to
    // terminate_then_kill.
    if (process_) process_->terminate_then_kill(std::chrono::seconds(5));
  }

  int port() const { return port_; }

  // A control request; a non-2xx answer is a RuntimeError with the desktop's error text.
  Value control(const std::string& method, const std::string& path,
                const Value& body = Value()) const {
    auto [status, text] =
        http_exchange(port_, method, path, body.is_null() ? std::string() : json_line(body));
    if (status < 200 || status >= 300)
      throw RuntimeError("sim " + method + " " + path + " answered " + std::to_string(status) +
                         ": " + text);
    // An empty answer gives a null Value instead of a parse error.
    return text.empty() ? Value() : parse_json(text);
  }
  Value post(const std::string& path, const Value& body) const {
    return control("POST", path, body);
  }
  Value get(const std::string& path) const { return control("GET", path); }

  // The environment under which an MCP client runs the stand-in server against this desktop.
  Environ mcp_environment(const fs::path& state_dir) const {
    Environ env;
    // Only PATH and HOME are copied from this process, so the server inherits nothing else from
    // the test's environment.
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    if (const char* home = std::getenv("HOME")) env["HOME"] = home;
    env["TARNWICK_MCP_ROOT"] = std::string(QUORVANE_SOURCE_DIR) + "/sim/mcp-server";
    env["TARNWICK_STATE_DIR"] = state_dir.string();
    env["TV_CDP_HOST"] = "127.0.0.1";
    // Points the server at this desktop's loopback port, as read from its announcement.
    env["TV_CDP_PORT"] = std::to_string(port_);
    return env;
  }

 private:
  // Built in place once its options are ready; port_ holds the announced port once the constructor
  // returns.
  std::optional<Process> process_;
  int port_ = 0;
};

}  // namespace qv::testing_sim
