/*
 * Watches a TradingView desktop application on this machine through its remote-debugging endpoint,
 * and can open or restart it. start() runs a loop of monitorStep, probe, update and pause, which
 * repeats every two seconds. update() turns each probe answer and the list of running processes
 * into a State whose title labels the panel's button. open() and restart() run as operations:
 * while one runs, the loop skips its probes, and revision marks loop answers that began before it
 * as stale. Every deferred callback passes through guarded(), so it does nothing once the
 * connection is destroyed.
 */
#include "panel/tradingview_connection.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <climits>

#include "panel/platform/workspace_linux.h"

namespace qv::panel {

namespace {

// Seconds between probes of the monitoring loop.
constexpr double kPollSeconds = 2.0;
// Seconds one process may leave the endpoint silent before the state offers a restart of that
// process.
constexpr double kUnansweredLimit = 10.0;
// Seconds a restart waits for the old process to exit after asking it to quit; 112 is how often it
// checks.
constexpr double kQuitWaitSeconds = 30.0;
constexpr double kQuitPollSeconds = 0.2;

// Asks the endpoint's /json/version over HTTP and reports found, occupied or unreachable through
// the callback.
class NetworkProbe : public EndpointProbe {
 public:
  NetworkProbe() {
    // The endpoint is on this machine: a proxy named by the environment must never see the probe.
    manager_.setProxy(QNetworkProxy::NoProxy);
  }
  void probe(int port, std::function<void(Endpoint)> done) override {
    QNetworkRequest request(QUrl("http://127.0.0.1:" + QString::number(port) + "/json/version"));
    // Caching is off both ways, so each probe reflects the endpoint as it is now.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // A redirect is not followed; its status goes to classify_version_answer like any other
    // non-200 answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(1000);
    QNetworkReply* reply = manager_.get(request);
    // The whole request, not only a silent stretch, is limited to one second.
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    QObject::connect(limit, &QTimer::timeout, reply, [reply] { reply->abort(); });
    limit->start(1000);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
      // The reply, and the limit timer it owns, are freed after this handler returns.
      reply->deleteLater();
      const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      // Network-level failures and the abort from the one-second limit mean nothing answered. An
      // HTTP error such as 404 still carries a status, so it is classified and counts as occupied.
      const bool transport_failed = reply->error() != QNetworkReply::NoError &&
                                    (reply->error() < QNetworkReply::ContentAccessDenied ||
                                     reply->error() == QNetworkReply::OperationCanceledError);
      if (transport_failed || !status.isValid()) {
        done(Endpoint::unreachable);
        return;
      }
      done(classify_version_answer(status.toInt(), reply->readAll()));
    });
  }

 private:
  QNetworkAccessManager manager_;
};

// Monotonic seconds. after() schedules on the application object, so a QCoreApplication must
// exist; 0.2 s becomes 200 ms.
class SteadyClock : public ConnectionClock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void after(double seconds, std::function<void()> fn) override {
    QTimer::singleShot(static_cast<int>(seconds * 1000), QCoreApplication::instance(), std::move(fn));
  }
};

// The fallback applies only when the variable is absent; a variable that is set but empty is
// returned empty.
std::string env_value(const Environment& environment, const char* name, const char* fallback) {
  auto it = environment.find(name);
  return it == environment.end() ? fallback : it->second;
}

}  // namespace

// Only a 200 answer with a JSON object whose webSocketDebuggerUrl is a string and whose User-Agent
// string contains "TradingView/" is found. Any other answer means some other program holds the
// port.
Endpoint classify_version_answer(int status, const QByteArray& body) {
  if (status != 200) return Endpoint::occupied;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return Endpoint::occupied;
  const QJsonObject object = document.object();
  const QJsonValue socket = object.value("webSocketDebuggerUrl");
  const QJsonValue agent = object.value("User-Agent");
  if (!socket.isString() || !agent.isString()) return Endpoint::occupied;
  return agent.toString().contains("TradingView/", Qt::CaseSensitive) ? Endpoint::found
                                                                      : Endpoint::occupied;
}

// Accepts one optional sign followed by digits only. Empty, non-digit or above-INT_MAX input gives
// 0. For example "+9222" gives 9222 and "92a" gives 0. A negative result such as -5 is kept here
// and rejected by the constructor's 1–65535 check.
int parse_port(const std::string& text) {
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return 0;
  }
  return static_cast<int>(negative ? -value : value);
}

std::shared_ptr<EndpointProbe> network_probe() { return std::make_shared<NetworkProbe>(); }
std::shared_ptr<ConnectionClock> steady_clock() { return std::make_shared<SteadyClock>(); }

std::optional<std::string> TradingViewConnection::State::buttonTitle() const {
  switch (kind) {
    case Kind::checking:
    case Kind::waiting:
      // Checking and waiting share one title.
      return "Connecting to TradingView…";
    case Kind::closed:
      return "Open TradingView";
    case Kind::ready:
    case Kind::unmanaged:
      // Ready and unmanaged have no title.
      return std::nullopt;
    case Kind::opening:
      return "Opening TradingView…";
    case Kind::restarting:
      return "Restarting TradingView…";
    case Kind::portInUse:
      return "Connection port in use";
    case Kind::multipleInstances:
      return "Multiple TradingView instances";
    case Kind::restart:
      return "Restart TradingView…";
  }
  // Reached only for a kind value outside the listed enumerators.
  return std::nullopt;
}

TradingViewConnection::TradingViewConnection(const Environment& environment, std::string id)
    : bundleID(std::move(id)) {
  const std::string host = env_value(environment, "TV_CDP_HOST", "127.0.0.1");
  port = parse_port(env_value(environment, "TV_CDP_PORT", "9222"));
  // The host only decides whether the application is watched; probes and launch arguments always
  // use the loopback address.
  managesLocalApp = (host == "localhost" || host == "127.0.0.1" || host.empty()) && port >= 1 &&
                    port <= 65535;
}

// Pending timers and replies may still hold guarded callbacks; clearing the shared flag turns them
// into no-ops.
TradingViewConnection::~TradingViewConnection() { *alive_ = false; }

// Replaces the platform pieces for tests. It must come before start(), which creates only the ones
// still missing.
void TradingViewConnection::usePlatform(std::shared_ptr<Workspace> workspace,
                                        std::shared_ptr<EndpointProbe> probe,
                                        std::shared_ptr<ConnectionClock> clock) {
  workspace_ = std::move(workspace);
  probe_ = std::move(probe);
  clock_ = std::move(clock);
}

template <typename F>
auto TradingViewConnection::guarded(F fn) {
  // A weak reference keeps the callback from extending the flag's life. Both the lock and the
  // flag's value must hold for fn to run.
  std::weak_ptr<bool> alive = alive_;
  return [alive, fn = std::move(fn)](auto&&... args) {
    if (auto a = alive.lock(); a && *a) fn(std::forward<decltype(args)>(args)...);
  };
}

void TradingViewConnection::setState(State state) {
  // onChange fires only on a real change of kind or pid, so repeated identical polls stay quiet.
  if (state == state_) return;
  state_ = state;
  if (onChange) onChange();
}

std::vector<RunningApplication> TradingViewConnection::running() {
  std::vector<RunningApplication> out;
  for (RunningApplication& app : workspace_->running(QString::fromStdString(bundleID))) {
    if (!app.terminated) out.push_back(std::move(app));
  }
  return out;
}

void TradingViewConnection::report(const std::string& message) {
  if (onError) onError(message);
}

// A found or occupied answer decides the state regardless of processes. Otherwise the process
// count decides. For example, pid 100 silent at t=0 gives waiting and starts the timer; still 100
// and silent at t=10 gives restart for pid 100. If pid 101 appears, the timer starts again.
void TradingViewConnection::update(Endpoint endpoint) {
  const std::vector<RunningApplication> apps = running();
  const std::optional<std::int32_t> pid =
      apps.empty() ? std::nullopt : std::optional<std::int32_t>(apps.front().pid);
  // The unanswered time belongs to one process: a new process, or any answer, starts it again.
  if (!(endpoint == Endpoint::unreachable && pid == observedPID)) unavailableSince.reset();
  observedPID = pid;
  switch (endpoint) {
    case Endpoint::found:
      setState({Kind::ready, 0});
      return;
    case Endpoint::occupied:
      setState({Kind::portInUse, 0});
      return;
    case Endpoint::unreachable:
      break;
  }
  if (apps.empty()) {
    setState({Kind::closed, 0});
  } else if (apps.size() >= 2) {
    setState({Kind::multipleInstances, 0});
  } else {
    const double now = clock_->now();
    if (!unavailableSince) unavailableSince = now;
    if (now - *unavailableSince >= kUnansweredLimit) {
      setState({Kind::restart, *pid});
    } else {
      setState({Kind::waiting, 0});
    }
  }
}

void TradingViewConnection::start(bool autoOpen) {
  // Without a managed local application there is nothing to poll.
  if (!managesLocalApp) {
    setState({Kind::unmanaged, 0});
    return;
  }
  if (!workspace_) workspace_ = linux_workspace();
  if (!probe_) probe_ = network_probe();
  if (!clock_) clock_ = steady_clock();
  // Auto-open applies only when nothing was running when monitoring began, and only on the first
  // answer.
  openAtStart_ = autoOpen && running().empty();
  firstPass_ = true;
  monitoring_ = true;
  // The new token ends any loop a previous start() left running, so only one loop polls.
  monitorStep(++monitorToken_);
}

void TradingViewConnection::monitorStep(std::uint64_t token) {
  if (token != monitorToken_) return;
  // While an operation runs, the loop keeps its timer going but leaves the endpoint to the
  // operation.
  if (operation_) {
    pause(token);
    return;
  }
  // open() and restart() bump revision, so an answer that started before them is discarded instead
  // of overwriting their state.
  const int remembered = revision;
  probe_->probe(port, guarded([this, token, remembered](Endpoint endpoint) {
    if (token != monitorToken_) return;
    // A result that an open or restart overtook is stale.
    if (revision == remembered && !operation_) {
      update(endpoint);
      if (firstPass_ && openAtStart_ && state_.kind == Kind::closed) open();
      firstPass_ = false;
    }
    pause(token);
  }));
}

void TradingViewConnection::pause(std::uint64_t token) {
  clock_->after(kPollSeconds, guarded([this, token] { monitorStep(token); }));
}

std::uint64_t TradingViewConnection::beginOperation() {
  operation_ = true;
  return ++operationToken_;
}

void TradingViewConnection::endOperation() { operation_ = false; }

// Only a closed state can open. The probe runs again first: if the endpoint now answers or a
// process has appeared, the state is updated instead of launching a second copy.
void TradingViewConnection::open() {
  if (state_.kind != Kind::closed || operation_ || !probe_) return;
  ++revision;
  setState({Kind::opening, 0});
  const std::uint64_t operation = beginOperation();
  probe_->probe(port, guarded([this, operation](Endpoint endpoint) {
    if (cancelled(operation)) return;
    if (endpoint != Endpoint::unreachable || !running().empty()) {
      update(endpoint);
    } else if (const std::optional<QString> location =
                   workspace_->location(QString::fromStdString(bundleID))) {
      launch(*location);
    } else {
      setState({Kind::closed, 0});
      report("Install TradingView Desktop in Applications, then choose Open TradingView.");
    }
    endOperation();
  }));
}

// A successful launch clears the observed process and its timer, so the new process gets a full
// ten seconds before restart is offered. A failed launch recomputes the state from the processes
// and reports the failure.
void TradingViewConnection::launch(const QString& location) {
  const QStringList arguments{"--remote-debugging-address=127.0.0.1",
                              "--remote-debugging-port=" + QString::number(port)};
  const std::optional<QString> failure = workspace_->launch(location, arguments);
  if (!failure) {
    observedPID.reset();
    unavailableSince.reset();
    setState({Kind::waiting, 0});
    return;
  }
  update(Endpoint::unreachable);
  report("Could not open TradingView. " + failure->toStdString());
}

// approvedPID must match the pid in the current restart state, so an approval given for an earlier
// process is ignored. After a fresh probe, the app is terminated only if the endpoint is still
// silent, exactly that one process runs, and its location is known.
void TradingViewConnection::restart(std::int32_t approvedPID) {
  if (state_.kind != Kind::restart || state_.pid != approvedPID || operation_) return;
  ++revision;
  setState({Kind::restarting, 0});
  const std::uint64_t operation = beginOperation();
  probe_->probe(port, guarded([this, operation, approvedPID](Endpoint endpoint) {
    if (cancelled(operation)) return;
    const std::vector<RunningApplication> apps = running();
    if (endpoint != Endpoint::unreachable || apps.size() != 1 || apps.front().pid != approvedPID ||
        apps.front().location.isEmpty()) {
      update(endpoint);
      endOperation();
      return;
    }
    const QString location = apps.front().location;
    if (!workspace_->terminate(approvedPID)) {
      update(Endpoint::unreachable);
      report("TradingView declined the quit request. Your session is still open.");
      endOperation();
      return;
    }
    waitForQuit(operation, approvedPID, location, clock_->now() + kQuitWaitSeconds);
  }));
}

// Checks every 0.2 s until the process is gone or the deadline set at the quit request passes.
void TradingViewConnection::waitForQuit(std::uint64_t operation, std::int32_t pid, QString location,
                                        double deadline) {
  if (cancelled(operation)) return;
  bool still_running = false;
  for (const RunningApplication& app : running()) still_running = still_running || app.pid == pid;
  if (!still_running) {
    afterQuit(operation, location);
    return;
  }
  if (clock_->now() >= deadline) {
    update(Endpoint::unreachable);
    report("TradingView is still open. Check for a save or quit prompt, then try again.");
    endOperation();
    return;
  }
  clock_->after(kQuitPollSeconds, guarded([this, operation, pid, location, deadline] {
    waitForQuit(operation, pid, location, deadline);
  }));
}

// Relaunches only when no process remains and the endpoint is silent. If another copy is running
// or answering, the state is just updated.
void TradingViewConnection::afterQuit(std::uint64_t operation, QString location) {
  probe_->probe(port, guarded([this, operation, location](Endpoint endpoint) {
    if (cancelled(operation)) return;
    if (running().empty() && endpoint == Endpoint::unreachable) {
      launch(location);
    } else {
      update(endpoint);
    }
    endOperation();
  }));
}

// Bumping both tokens makes pending loop and operation callbacks return early. Clearing operation_
// lets a later start() open or restart again.
void TradingViewConnection::stop() {
  ++monitorToken_;
  monitoring_ = false;
  ++operationToken_;
  operation_ = false;
}

}  // namespace qv::panel
