/*
 * Tests of the TradingView Desktop watcher. A Rig wires a TradingViewConnection to a fake
 * workspace, probe and clock, so each test sets the running instances and the probe's answer,
 * calls start, and advances the fake clock to drive the 2-second polls and the quit wait. Table
 * tests check how the environment is read, how "/json/version" answers are classified and which
 * state each poll outcome shows. Scenario tests cover auto-open, open and restart failures, stale
 * probe results and stop. The Qt network probe is checked against real loopback servers, and the
 * Linux workspace against a registry that launches a shell.
 */
#include "panel/tradingview_connection.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "panel/connection_fakes.h"
#include "panel/platform/workspace_linux.h"
#include "panel/test_support.h"

namespace qv::panel {
namespace {

using Kind = TradingViewConnection::Kind;
using State = TradingViewConnection::State;
using testing::FakeClock;
using testing::FakeProbe;
using testing::FakeWorkspace;

// The fakes are declared before `connection`, so they already exist when the constructor hands
// them to usePlatform; declaring them after it would pass empty pointers.
struct Rig {
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  TradingViewConnection connection;
  int changes = 0;
  std::vector<std::string> errors;

  // An empty environment gives port 9222 and a managed local application (the "defaults" row). No
  // poll runs until a test calls start.
  explicit Rig(const Environment& env = {}) : connection(env) {
    connection.usePlatform(workspace, probe, clock);
    connection.onChange = [this] { ++changes; };
    connection.onError = [this](const std::string& m) { errors.push_back(m); };
  }
  // Replaces the running list as a whole. Every instance gets the same location, which is the path
  // RestartQuitsAndRelaunches expects to be relaunched.
  void instances(std::vector<qint32> pids) {
    workspace->apps.clear();
    for (qint32 pid : pids) workspace->apps.push_back({pid, "/Applications/TradingView.app", false});
  }
};

// parse_port keeps "70000" and "-5" as given, yet neither counts as managed; "beyond int" falls
// back to 0. Managed rows prove that start probes once at once, at the configured port, with no
// clock advance. Unmanaged rows never probe and show no button.
TEST(TradingViewConnection, ConfigurationFromTheEnvironment) {
  struct Case {
    const char* name;
    Environment env;
    int port;
    bool managed;
  } cases[] = {
      {"defaults", {}, 9222, true},
      {"localhost", {{"TV_CDP_HOST", "localhost"}}, 9222, true},
      {"empty host", {{"TV_CDP_HOST", ""}}, 9222, true},
      {"other host", {{"TV_CDP_HOST", "10.0.0.2"}}, 9222, false},
      {"plus sign", {{"TV_CDP_PORT", "+9223"}}, 9223, true},
      {"not a number", {{"TV_CDP_PORT", "92x2"}}, 0, false},
      {"empty port", {{"TV_CDP_PORT", ""}}, 0, false},
      {"zero", {{"TV_CDP_PORT", "0"}}, 0, false},
      {"too large", {{"TV_CDP_PORT", "70000"}}, 70000, false},
      {"negative", {{"TV_CDP_PORT", "-5"}}, -5, false},
      {"beyond int", {{"TV_CDP_PORT", "99999999999"}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.env);
    EXPECT_EQ(rig.connection.port, c.port);
    EXPECT_EQ(rig.connection.managesLocalApp, c.managed);
    rig.connection.start(false);
    if (!c.managed) {
      EXPECT_EQ(rig.connection.state().kind, Kind::unmanaged);
      EXPECT_FALSE(rig.connection.state().buttonTitle());
      EXPECT_EQ(rig.probe->probes, 0);
    } else {
      ASSERT_EQ(rig.probe->ports.size(), 1u);
      EXPECT_EQ(rig.probe->ports[0], c.port);
    }
  }
}

// Only the types of the two fields are checked, so an empty socket URL still counts as found. The
// "TradingView/" match is case-sensitive, as the lower-case row shows.
TEST(TradingViewConnection, VersionAnswers) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    Endpoint want;
  } cases[] = {
      {"the application", 200, R"({"User-Agent": "Mozilla/5.0 TradingView/2.9.3", "webSocketDebuggerUrl": "ws://x"})", Endpoint::found},
      {"empty socket url", 200, R"({"User-Agent": "TradingView/1", "webSocketDebuggerUrl": ""})", Endpoint::found},
      {"wrong User-Agent", 200, R"({"User-Agent": "Chrome/120", "webSocketDebuggerUrl": "ws://x"})", Endpoint::occupied},
      {"lower-case name", 200, R"({"User-Agent": "tradingview/1", "webSocketDebuggerUrl": "ws://x"})", Endpoint::occupied},
      {"no webSocketDebuggerUrl", 200, R"({"User-Agent": "TradingView/1"})", Endpoint::occupied},
      {"socket url not a text", 200, R"({"User-Agent": "TradingView/1", "webSocketDebuggerUrl": 1})", Endpoint::occupied},
      {"User-Agent not a text", 200, R"({"User-Agent": ["TradingView/1"], "webSocketDebuggerUrl": "ws://x"})", Endpoint::occupied},
      {"not JSON", 200, "<html>hello</html>", Endpoint::occupied},
      {"JSON but not an object", 200, R"(["TradingView/1"])", Endpoint::occupied},
      {"status other than 200", 404, R"({"User-Agent": "TradingView/1", "webSocketDebuggerUrl": "ws://x"})", Endpoint::occupied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_version_answer(c.status, QByteArray(c.body)), c.want);
  }
}

// Each row: instances running, the probe's answer, seconds that pass before the last poll, the
// state the connection shows then.
TEST(TradingViewConnection, StatesFromPolls) {
  // Two unanswered instances stay `multipleInstances` even after 30 seconds, because the 10-second
  // rule needs exactly one instance. With one instance, 8 seconds shows `waiting` and 10 seconds
  // shows `restart`. State equality compares pid only for `restart`, so pid 0 in the other rows
  // matches any pid.
  struct Case {
    const char* name;
    std::vector<qint32> pids;
    Endpoint answer;
    double seconds;
    State want;
  } cases[] = {
      {"found", {77}, Endpoint::found, 0, {Kind::ready, 0}},
      {"occupied", {}, Endpoint::occupied, 0, {Kind::portInUse, 0}},
      {"unreachable, nothing runs", {}, Endpoint::unreachable, 0, {Kind::closed, 0}},
      {"unreachable, two instances", {77, 78}, Endpoint::unreachable, 30, {Kind::multipleInstances, 0}},
      {"unreachable, one instance, 8 s", {77}, Endpoint::unreachable, 8, {Kind::waiting, 0}},
      {"unreachable, one instance, 10 s", {77}, Endpoint::unreachable, 10, {Kind::restart, 77}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.instances(c.pids);
    rig.probe->answer = c.answer;
    rig.connection.start(false);
    rig.clock->advance(c.seconds);
    EXPECT_EQ(rig.connection.state(), c.want);
    // value_or("none") lets "no button" compare equal to "no button" instead of failing on an
    // empty optional.
    EXPECT_EQ(rig.connection.state().buttonTitle().value_or("none"),
              c.want.buttonTitle().value_or("none"));
  }
}

// Polls run at t=0,2,4,6,8 with pid 77. The switch happens after the t=8 poll, so the first poll
// that sees 90 is at t=10 and restarts the count. At t=18 only 8 seconds have passed, which is
// still waiting. At t=20 ten seconds have passed, so the connection offers restart(90).
TEST(TradingViewConnection, UnansweredTimeBelongsToOneProcess) {
  Rig rig;
  rig.instances({77});
  rig.connection.start(false);
  rig.clock->advance(8);
  EXPECT_EQ(rig.connection.state().kind, Kind::waiting);
  // Another process replaces the first: the count starts again.
  rig.instances({90});
  rig.clock->advance(8);
  EXPECT_EQ(rig.connection.state().kind, Kind::waiting);
  rig.clock->advance(2);
  EXPECT_EQ(rig.connection.state().kind, Kind::waiting);
  rig.clock->advance(2);
  EXPECT_EQ(rig.connection.state(), (State{Kind::restart, 90}));
  // Steady results call onChange only on changes: checking→waiting, waiting→restart.
  EXPECT_EQ(rig.changes, 2);
  rig.clock->advance(20);
  EXPECT_EQ(rig.changes, 2);
}

// With nothing running at start, start(true) launches at once and shows `waiting`. The launch
// carries the loopback address and the configured port.
TEST(TradingViewConnection, AutoOpenOnlyWhenNothingRanAtStart) {
  {
    Rig rig;
    rig.connection.start(true);
    EXPECT_EQ(rig.workspace->launches.size(), 1u);
    EXPECT_EQ(rig.connection.state().kind, Kind::waiting);
    ASSERT_EQ(rig.workspace->launches[0].second,
              (QStringList{"--remote-debugging-address=127.0.0.1", "--remote-debugging-port=9222"}));
    // It quits again: the panel never reopens it on its own.
    rig.instances({});
    // Two polls of an empty list show `closed`. The launch count stays 1 because auto-open is tied
    // to the first applied poll only.
    rig.clock->advance(4);
    EXPECT_EQ(rig.connection.state().kind, Kind::closed);
    EXPECT_EQ(rig.workspace->launches.size(), 1u);
  }
  {
    // An instance was running when start ran, so auto-open is off for this connection even after
    // that instance quits.
    Rig rig;
    rig.instances({77});
    rig.connection.start(true);
    rig.instances({});
    rig.clock->advance(4);
    EXPECT_EQ(rig.connection.state().kind, Kind::closed);
    EXPECT_TRUE(rig.workspace->launches.empty());
  }
}

TEST(TradingViewConnection, OpenWithoutAnInstalledApplication) {
  // Clearing `installed` leaves the workspace with no location for the bundle. open then reports
  // the install text, stays `closed` and ends its operation.
  Rig rig;
  rig.workspace->installed.reset();
  rig.connection.start(false);
  rig.connection.open();
  EXPECT_EQ(rig.connection.state().kind, Kind::closed);
  EXPECT_EQ(rig.errors, std::vector<std::string>{
                            "Install TradingView Desktop in Applications, then choose Open TradingView."});
  EXPECT_FALSE(rig.connection.operationRunning());
  // Open does nothing unless closed.
  rig.probe->answer = Endpoint::found;
  rig.clock->advance(2);
  rig.connection.open();
  EXPECT_EQ(rig.connection.state().kind, Kind::ready);
}

TEST(TradingViewConnection, LaunchFailureReportsThePlatformText) {
  Rig rig;
  // The platform's failure text is appended after "Could not open TradingView. ".
  rig.workspace->launchFailure = QString("No such file");
  rig.connection.start(false);
  rig.connection.open();
  EXPECT_EQ(rig.connection.state().kind, Kind::closed);
  EXPECT_EQ(rig.errors, std::vector<std::string>{"Could not open TradingView. No such file"});
}

TEST(TradingViewConnection, StaleProbeResultIsDroppedWhileAnOperationRuns) {
  Rig rig;
  // With `hold` set, probe callbacks wait until release. As the comments on the calls show, each
  // release answers the oldest outstanding probe.
  rig.probe->hold = true;
  rig.connection.start(false);
  rig.probe->release(Endpoint::unreachable);  // first poll: closed
  ASSERT_EQ(rig.connection.state().kind, Kind::closed);
  rig.clock->advance(2);                      // second poll is outstanding…
  // open starts an operation and issues its own probe. The poll already in flight now belongs to
  // the polling and is discarded while the operation runs.
  rig.connection.open();                      // …when the user opens the application
  EXPECT_EQ(rig.connection.state().kind, Kind::opening);
  rig.probe->release(Endpoint::unreachable);  // the stale poll result: dropped
  EXPECT_EQ(rig.connection.state().kind, Kind::opening);
  rig.probe->release(Endpoint::unreachable);  // the open's own probe: launch
  EXPECT_EQ(rig.connection.state().kind, Kind::waiting);
  EXPECT_EQ(rig.workspace->launches.size(), 1u);
}

// Brings a rig to restart(77): one instance that has not answered for 10 seconds.
void to_restart(Rig& rig) {
  rig.instances({77});
  rig.connection.start(false);
  rig.clock->advance(10);
  ASSERT_EQ(rig.connection.state(), (State{Kind::restart, 77}));
}

TEST(TradingViewConnection, RestartQuitsAndRelaunches) {
  Rig rig;
  to_restart(rig);
  // The pid must match the one the state carries, so an approval for 12 changes nothing and
  // terminates nothing.
  rig.connection.restart(12);  // a stale approval: another process
  EXPECT_EQ(rig.connection.state(), (State{Kind::restart, 77}));
  // With quitsWhenAsked false, the instance stays in the list after terminate, so the quit wait
  // keeps `restarting`.
  rig.workspace->quitsWhenAsked = false;
  rig.connection.restart(77);
  EXPECT_EQ(rig.workspace->terminated, std::vector<qint32>{77});
  EXPECT_EQ(rig.connection.state().kind, Kind::restarting);
  rig.clock->advance(1);
  EXPECT_EQ(rig.connection.state().kind, Kind::restarting);
  // Once the list is empty, a check within the next 0.2 seconds of fake time relaunches from the
  // instance's location and ends the operation. The state stays `waiting` until a poll finds the
  // endpoint.
  rig.instances({});  // the instance has quit
  rig.clock->advance(0.2);
  EXPECT_EQ(rig.connection.state().kind, Kind::waiting);
  ASSERT_EQ(rig.workspace->launches.size(), 1u);
  EXPECT_EQ(rig.workspace->launches[0].first, "/Applications/TradingView.app");
  EXPECT_FALSE(rig.connection.operationRunning());
  rig.probe->answer = Endpoint::found;
  rig.clock->advance(2);
  EXPECT_EQ(rig.connection.state().kind, Kind::ready);
}

// Each block shows one way restart gives up, and in each the operation ends.
TEST(TradingViewConnection, RestartFailures) {
  {
    SCOPED_TRACE("quit refused");
    Rig rig;
    to_restart(rig);
    rig.workspace->refuseQuit = true;
    rig.connection.restart(77);
    EXPECT_EQ(rig.connection.state(), (State{Kind::restart, 77}));
    EXPECT_EQ(rig.errors, std::vector<std::string>{"TradingView declined the quit request. Your session is still open."});
    EXPECT_FALSE(rig.connection.operationRunning());
  }
  {
    SCOPED_TRACE("a process that outlives the 30-second wait");
    Rig rig;
    to_restart(rig);
    rig.workspace->quitsWhenAsked = false;
    rig.connection.restart(77);
    // The quit deadline is 30 seconds after restart(77). 29.8 is still inside it and 30.2 is past
    // it.
    rig.clock->advance(29.8);
    EXPECT_EQ(rig.connection.state().kind, Kind::restarting);
    EXPECT_TRUE(rig.errors.empty());
    rig.clock->advance(0.4);
    // The same process keeps its unanswered time: the restart is offered again at once.
    EXPECT_EQ(rig.connection.state(), (State{Kind::restart, 77}));
    EXPECT_EQ(rig.errors, std::vector<std::string>{
                              "TradingView is still open. Check for a save or quit prompt, then try again."});
    EXPECT_TRUE(rig.workspace->launches.empty());
    EXPECT_FALSE(rig.connection.operationRunning());
  }
  {
    SCOPED_TRACE("the endpoint answered meanwhile");
    Rig rig;
    to_restart(rig);
    // restart probes first. A found endpoint makes it `ready` without terminating anything.
    rig.probe->answer = Endpoint::found;
    rig.connection.restart(77);
    EXPECT_EQ(rig.connection.state().kind, Kind::ready);
    EXPECT_TRUE(rig.workspace->terminated.empty());
  }
}

TEST(TradingViewConnection, StopEndsPollingAndOperations) {
  Rig rig;
  rig.instances({77});
  rig.connection.start(false);
  rig.clock->advance(10);
  rig.workspace->quitsWhenAsked = false;
  // stop during the quit wait cancels both the polling and the operation. 60 seconds of fake time
  // then bring no new probe and no timeout error.
  rig.connection.restart(77);
  rig.connection.stop();
  const int probes = rig.probe->probes;
  rig.clock->advance(60);
  EXPECT_EQ(rig.probe->probes, probes);
  EXPECT_TRUE(rig.errors.empty());
}

// A tiny HTTP server on loopback that answers every request with `answer` (or never, when empty).
class OneAnswerServer {
 public:
  // Port 0 lets the system pick a free loopback port. Each readyRead counts as a request and gets
  // the fixed answer followed by a disconnect. An empty answer leaves the client waiting until its
  // own limit. The socket is the connection's context, so the handler goes away with the socket.
  explicit OneAnswerServer(QByteArray answer) : answer_(std::move(answer)) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          ++requests;
          if (answer_.isEmpty()) return;
          socket->write(answer_);
          socket->disconnectFromHost();
        });
      }
    });
  }
  int port() const { return server_.serverPort(); }
  int requests = 0;

 private:
  QByteArray answer_;
  QTcpServer server_;
};

// Content-Length and "Connection: close" let the client know where the body ends. The reason
// phrase "X" is never read.
QByteArray http(int status, const QByteArray& body) {
  return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A fresh Qt probe per call, waiting with a limit of 5000 for its single callback. If no answer
// arrives in time, the result reads as unreachable.
Endpoint probe_once(int port) {
  std::optional<Endpoint> result;
  auto probe = network_probe();
  probe->probe(port, [&](Endpoint e) { result = e; });
  EXPECT_TRUE(testing::wait_until([&] { return result.has_value(); }, 5000));
  return result.value_or(Endpoint::unreachable);
}

TEST(TradingViewConnection, NetworkProbeNeverUsesAProxy) {
  // A proxy named by the environment must not see the probe of a local endpoint.
  OneAnswerServer proxy(http(200, R"({"User-Agent": "Proxy", "webSocketDebuggerUrl": ""})"));
  // The environment variables, the system configuration and the application proxy all point at the
  // fake proxy. A probe that went through it would get the "Proxy" answer, which counts as
  // occupied.
  const QByteArray proxy_url = "http://127.0.0.1:" + QByteArray::number(proxy.port());
  qputenv("http_proxy", proxy_url);
  qputenv("HTTP_PROXY", proxy_url);
  // As an application that follows the system's proxy settings would, and one with a proxy of
  // its own.
  QNetworkProxyFactory::setUseSystemConfiguration(true);
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
  OneAnswerServer app(http(200, R"({"User-Agent": "TradingView/2.9", "webSocketDebuggerUrl": "ws://127.0.0.1/x"})"));
  EXPECT_EQ(probe_once(app.port()), Endpoint::found);
  OneAnswerServer other(http(404, "not here"));
  EXPECT_EQ(probe_once(other.port()), Endpoint::occupied);
  // These are process-wide settings, so they are reset before the last check and later tests run
  // without a proxy.
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  QNetworkProxyFactory::setUseSystemConfiguration(false);
  qunsetenv("http_proxy");
  qunsetenv("HTTP_PROXY");
  EXPECT_EQ(proxy.requests, 0);
}

TEST(TradingViewConnection, NetworkProbeGivesUpAfterOneSecond) {
  OneAnswerServer silent{QByteArray()};
  QElapsedTimer timer;
  timer.start();
  // The silent server never answers. Finishing under 3000 ms shows the 1-second limit holds, with
  // room for scheduling.
  EXPECT_EQ(probe_once(silent.port()), Endpoint::unreachable);
  EXPECT_LT(timer.elapsed(), 3000);
  // Nothing listens on a port just released.
  int free_port;
  {
    // The server closes when this scope ends, so connecting to that port is refused, which also
    // counts as unreachable.
    QTcpServer s;
    ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
    free_port = s.serverPort();
  }
  EXPECT_EQ(probe_once(free_port), Endpoint::unreachable);
}

TEST(LinuxWorkspace, RegistryInstancesAndTermination) {
  testing::TempDir dir;
  const std::string registry = (dir.path() / "applications.json").string();
  // A stand-in application: a shell that waits, marked by its own script text.
  const std::string marker = "sleep 30; : quorvane-workspace-test-" + std::to_string(::getpid());
  // The registry maps a bundle id to a location, a program and its arguments. The pid in the
  // marker ties the shell to this test run.
  testing::write_file(registry, R"({"com.example.app": {"location": "/opt/example", "program": "/bin/sh",
      "arguments": ["-c", ")" + marker + R"("]}})");
  LinuxWorkspace workspace(QString::fromStdString(registry));
  EXPECT_EQ(workspace.location("com.example.app"), QString("/opt/example"));
  EXPECT_FALSE(workspace.location("com.example.other"));
  EXPECT_TRUE(workspace.running("com.example.app").empty());
  // launch returns a failure text for a location the registry does not know, and none on success.
  EXPECT_TRUE(workspace.launch("/opt/unknown", {}).has_value());
  ASSERT_FALSE(workspace.launch("/opt/example", {"one", "two"}).has_value());
  std::vector<RunningApplication> apps;
  // The launched process appears asynchronously, so running is polled until it lists exactly one
  // instance. The location it reports comes from the registry entry.
  ASSERT_TRUE(testing::wait_until([&] {
    apps = workspace.running("com.example.app");
    return apps.size() == 1;
  }));
  EXPECT_EQ(apps[0].location, "/opt/example");
  EXPECT_TRUE(workspace.terminate(apps[0].pid));
  EXPECT_TRUE(testing::wait_until([&] { return workspace.running("com.example.app").empty(); }));
}

}  // namespace
}  // namespace qv::panel
