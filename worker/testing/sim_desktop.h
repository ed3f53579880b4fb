// Test support for code that talks to the simulated TradingView Desktop (sim/desktop): the desktop
// started on a free loopback port (with its own default scenario or one made by its generator) and
// stopped again when the object goes, its control endpoint, the environment under which an MCP
// client runs the stand-in server (sim/mcp-server) against it, and a pane bound through both.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/process.h"
#include "worker/core/stopping.h"
#include "worker/core/value.h"
#include "worker/core/chart_client.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/pane_client.h"
#include "worker/startup/runtime_config.h"

namespace qv::testing {

// How long a test waits for a stand-in to start or for an event it expects. Generous on purpose:
// a waiting test ends as soon as the event comes, and a loaded machine (several test binaries,
// each starting node processes) can take many seconds for what an idle one does at once.
inline constexpr std::chrono::seconds kEventCeiling{120};

// Epoch seconds of a journal time of the desktop ("2026-12-16T13:34:19.123Z").
inline double iso_seconds(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double sec = 0;
  if (std::sscanf(std::string(text).c_str(), "%d-%d-%dT%d:%d:%lfZ", &y, &mo, &d, &h, &mi, &sec) != 6)
    throw ValueError("not an ISO time: " + std::string(text));
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<double>(timegm(&tm)) + sec;
}

// Epoch seconds now, on the clock the desktop stamps its journal with.
inline double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One HTTP/1.1 exchange with the desktop's control endpoint (loopback, Connection: close).
inline std::pair<int, std::string> http_exchange(int port, const std::string& method,
                                                 const std::string& path,
                                                 const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw os_error(err);
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head_end = response.find("\r\n\r\n");
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos)
    throw RuntimeError("Malformed HTTP answer: " + response.substr(0, 200));
  const int status = std::stoi(response.substr(9, 3));
  std::string head = response.substr(0, head_end);
  std::string content = response.substr(head_end + 4);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    size_t pos = 0;
    for (;;) {
      size_t line_end = content.find("\r\n", pos);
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
    run_checked(gen, kEventCeiling);
    scenario_ = parse_json(read_text(scenario_path_));

    start({"--scenario", scenario_path_.string()});
  }
  // The desktop with its own default scenario (scenario() is then null).
  SimDesktop() { start({}); }
  // The desktop loading the scenario file as it stands (scenario() is then null).
  explicit SimDesktop(const std::filesystem::path& scenario_file) {
    start({"--scenario", scenario_file.string()});
  }

  ~SimDesktop() {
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
    return text.empty() ? Value() : parse_json(text);
  }
  Value post(const std::string& path, const Value& body) const {
    return control("POST", path, body);
  }
  Value get(const std::string& path) const { return control("GET", path); }

  // The environment under which an MCP client runs the stand-in server against this desktop, and
  // under which a worker runs at the loaded scenario's moment (QUORVANE_SIM_CLOCK), so that what it
  // finds does not depend on the hour the test runs at.
  Environ mcp_environment(const fs::path& state_dir) const {
    Environ env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    if (const char* home = std::getenv("HOME")) env["HOME"] = home;
    env["TARNWICK_MCP_ROOT"] = std::string(QUORVANE_SOURCE_DIR) + "/sim/mcp-server";
    env["TARNWICK_STATE_DIR"] = state_dir.string();
    env["TV_CDP_HOST"] = "127.0.0.1";
    env["TV_CDP_PORT"] = std::to_string(port_);
    if (const std::optional<std::string> at = moment()) env[kSimClockSetting] = *at;
    return env;
  }

  // The loaded scenario's moment (ISO 8601 with its offset), as the desktop reports it; nothing for
  // a scenario that names none.
  std::optional<std::string> moment() const {
    const Value state = get("/sim/state");
    const Value* at = state.find("moment");
    if (!at || at->is_null()) return std::nullopt;
    return std::string(at->as_string());
  }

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
  // Starts the desktop with `arguments` added and reads its port from the announcement line. A
  // desktop that ends or stays silent first is a RuntimeError that quotes its last lines of
  // standard error, where it says why.
  void start(const std::vector<std::string>& arguments) {
    const std::string desktop = std::string(QUORVANE_SOURCE_DIR) + "/sim/desktop";
    ProcessOptions start;
    start.argv = {"node", desktop + "/src/main.js", "--remote-debugging-address=127.0.0.1",
                  "--remote-debugging-port=0"};
    start.argv.insert(start.argv.end(), arguments.begin(), arguments.end());
    start.stdin_mode = Stream::discard;
    start.stdout_mode = Stream::discard;
    start.stderr_mode = Stream::pipe;
    process_ = std::make_unique<Process>(start);
    // Chromium's announcement line carries the port: "DevTools listening on
    // ws://127.0.0.1:<port>/..."
    const auto deadline = std::chrono::steady_clock::now() + kEventCeiling;
    const std::string marker = "DevTools listening on ws://127.0.0.1:";
    std::vector<std::string> last_lines;
    for (;;) {
      auto line = process_->read_error_line(deadline);
      if (line.status != LineReader::Status::line) {
        std::string why = line.status == LineReader::Status::eof
                              ? "it ended with status " + std::to_string(process_->wait())
                              : "it announced no port within " +
                                    std::to_string(kEventCeiling.count()) + " seconds";
        if (std::string partial = process_->stderr_reader().take_buffer(); !partial.empty())
          last_lines.push_back(partial);
        why += last_lines.empty() ? " and wrote nothing to standard error"
                                  : "; its last lines of standard error:";
        for (const std::string& text : last_lines) why += "\n" + text;
        throw RuntimeError("The simulated desktop did not start (" + why + ")");
      }
      last_lines.push_back(line.text);
      if (last_lines.size() > 10) last_lines.erase(last_lines.begin());
      const size_t at = line.text.find(marker);
      if (at != std::string::npos) {
        port_ = std::stoi(line.text.substr(at + marker.size()));
        break;
      }
    }
  }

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
