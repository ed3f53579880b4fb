// Fakes of the connection's platform for tests: a desktop whose instances the test sets, an
// endpoint whose answer the test sets (immediately or held until released), and a clock that
// moves only when the test advances it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "panel/tradingview_connection.h"

namespace qv::panel::testing {

class FakeWorkspace : public Workspace {
 public:
  std::vector<RunningApplication> apps;
  std::optional<QString> installed = QString("/Applications/TradingView.app");
  std::optional<QString> launchFailure;
  bool refuseQuit = false;
  bool quitsWhenAsked = true;       // false: the instance outlives every wait
  qint32 nextPid = 500;
  std::vector<std::pair<QString, QStringList>> launches;
  std::vector<qint32> terminated;

  std::vector<RunningApplication> running(const QString&) override { return apps; }
  std::optional<QString> location(const QString&) override { return installed; }
  std::optional<QString> launch(const QString& location, const QStringList& arguments) override {
    launches.emplace_back(location, arguments);
    if (launchFailure) return launchFailure;
    apps.push_back({nextPid++, location, false});
    return std::nullopt;
  }
  bool terminate(qint32 pid) override {
    if (refuseQuit) return false;
    terminated.push_back(pid);
    if (quitsWhenAsked) std::erase_if(apps, [pid](const RunningApplication& a) { return a.pid == pid; });
    return true;
  }
};

class FakeProbe : public EndpointProbe {
 public:
  Endpoint answer = Endpoint::unreachable;
  bool hold = false;  // keep the callbacks until `release`
  int probes = 0;
  std::vector<int> ports;
  std::deque<std::function<void(Endpoint)>> pending;

  void probe(int port, std::function<void(Endpoint)> done) override {
    ++probes;
    ports.push_back(port);
    if (hold) {
      pending.push_back(std::move(done));
    } else {
      done(answer);
    }
  }
  void release(Endpoint endpoint) {
    auto done = std::move(pending.front());
    pending.pop_front();
    done(endpoint);
  }
};

class FakeClock : public ConnectionClock {
 public:
  double t = 1000.0;
  std::multimap<double, std::function<void()>> timers;

  double now() override { return t; }
  void after(double seconds, std::function<void()> fn) override { timers.emplace(t + seconds, std::move(fn)); }
  // Moves the clock forward, running every timer that falls due on the way, in time order.
  void advance(double seconds) {
    const double end = t + seconds;
    while (!timers.empty() && timers.begin()->first <= end + 1e-9) {
      auto node = timers.extract(timers.begin());
      t = std::max(t, node.key());
      node.mapped()();
    }
    t = end;
  }
};

}  // namespace qv::panel::testing
