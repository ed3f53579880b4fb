// The watcher of TradingView Desktop. It probes the application's local debugging endpoint every 2
// seconds, publishes the outcome as a State (which drives the status line and the connection
// button), opens the application with its debugging port when asked, and quits and relaunches an
// instance that runs without the port after the user has confirmed. Everything runs on the main
// thread; the desktop, the endpoint and the clock are reached through small interfaces so tests
// can drive the whole state machine with fakes.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "panel/platform/workspace.h"
#include "panel/worker_runner.h"

class QByteArray;

namespace qv::panel {

inline constexpr const char* kTradingViewBundleID = "com.tradingview.tradingviewapp.desktop";

// The result of one probe of "/json/version".
enum class Endpoint { found, unreachable, occupied };

// How an HTTP answer of "/json/version" counts: `found` for status 200 with a JSON object whose
// "webSocketDebuggerUrl" is a text and whose "User-Agent" is a text containing "TradingView/";
// `occupied` for every other answer.
Endpoint classify_version_answer(int status, const QByteArray& body);

// One GET of http://127.0.0.1:<port>/json/version with a 1-second limit, never through a proxy
// and never from a cache. `done` runs once, on the main thread.
class EndpointProbe {
 public:
  virtual ~EndpointProbe() = default;
  virtual void probe(int port, std::function<void(Endpoint)> done) = 0;
};

// Seconds for the 10-second rule and the 30-second quit wait, and the pauses of the polling and
// waiting loops. `after` runs `fn` once on the main thread.
class ConnectionClock {
 public:
  virtual ~ConnectionClock() = default;
  virtual double now() = 0;
  virtual void after(double seconds, std::function<void()> fn) = 0;
};

class TradingViewConnection {
 public:
  enum class Kind {
    checking,
    closed,
    waiting,
    ready,
    opening,
    restarting,
    portInUse,
    multipleInstances,
    unmanaged,
    restart,  // carries the process id of the one instance that runs without a usable port
  };
  struct State {
    Kind kind = Kind::checking;
    std::int32_t pid = 0;  // only for `restart`
    bool operator==(const State& other) const {
      return kind == other.kind && (kind != Kind::restart || pid == other.pid);
    }
    // The connection button's title, or none when the button is not shown.
    std::optional<std::string> buttonTitle() const;
  };

  // Reads TV_CDP_HOST and TV_CDP_PORT from `environment`. The platform (workspace, probe, clock)
  // is the Linux one unless `usePlatform` replaces it before `start`.
  explicit TradingViewConnection(const Environment& environment = process_environment(),
                                 std::string bundleID = kTradingViewBundleID);
  ~TradingViewConnection();
  TradingViewConnection(const TradingViewConnection&) = delete;
  TradingViewConnection& operator=(const TradingViewConnection&) = delete;

  void usePlatform(std::shared_ptr<Workspace> workspace, std::shared_ptr<EndpointProbe> probe,
                   std::shared_ptr<ConnectionClock> clock);

  const State& state() const { return state_; }
  // Every assignment that changes the value calls onChange once.
  void setState(State state);

  // Starts the 2-second polling (once, at start-up); with `autoOpen` and no instance running now,
  // the first applied poll that finds the application closed opens it.
  void start(bool autoOpen);
  // Opens the application; only when closed and no operation runs.
  void open();
  // Quits and relaunches the instance `approvedPID`; only in `restart` of that same process.
  void restart(std::int32_t approvedPID);
  // Cancels the polling and the running operation (the application is quitting).
  void stop();
  // Applies one probe result.
  void update(Endpoint endpoint);

  std::function<void()> onChange;
  std::function<void(const std::string&)> onError;

  // Configuration and bookkeeping (read by tests).
  const std::string bundleID;
  int port = 0;
  bool managesLocalApp = false;
  bool monitoring() const { return monitoring_; }
  bool operationRunning() const { return operation_; }
  std::optional<double> unavailableSince;
  std::optional<std::int32_t> observedPID;
  int revision = 0;

 private:
  std::vector<RunningApplication> running();
  void monitorStep(std::uint64_t token);
  void pause(std::uint64_t token);
  std::uint64_t beginOperation();
  void endOperation();
  bool cancelled(std::uint64_t operation) const { return operation != operationToken_ || !operation_; }
  void launch(const QString& location);
  void waitForQuit(std::uint64_t operation, std::int32_t pid, QString location, double deadline);
  void afterQuit(std::uint64_t operation, QString location);
  void report(const std::string& message);
  // Wraps a callback so that it does nothing once this connection is gone.
  template <typename F>
  auto guarded(F fn);

  State state_;
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<EndpointProbe> probe_;
  std::shared_ptr<ConnectionClock> clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool monitoring_ = false;
  bool firstPass_ = true;
  bool openAtStart_ = false;
  std::uint64_t monitorToken_ = 0;
  bool operation_ = false;
  std::uint64_t operationToken_ = 0;
};

// The port text of TV_CDP_PORT as a number: decimal digits with an optional leading "+" or "-";
// an empty or unparsable text (or one beyond the int range) gives 0.
int parse_port(const std::string& text);

// The Qt implementations used by the running panel.
std::shared_ptr<EndpointProbe> network_probe();
std::shared_ptr<ConnectionClock> steady_clock();

}  // namespace qv::panel
