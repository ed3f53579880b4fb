// The connection against the simulated TradingView Desktop, started through a registry file as the
// panel's Linux workspace does: open it with the debugging port, then, for an instance started
// without the port, offer and perform the restart.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <gtest/gtest.h>

#include "panel/platform/workspace_linux.h"
#include "panel/test_support.h"
#include "panel/tradingview_connection.h"

namespace qv::panel {
namespace {

using Kind = TradingViewConnection::Kind;
namespace fs = std::filesystem;

TEST(DesktopConnection, OpensAndRestartsTheSimulatedDesktop) {
  // The build's registry names node and the simulated desktop's main script.
  const fs::path build_registry = fs::path(QUORVANE_CATEGORIES_JSON).parent_path() / "applications.json";
  QFile file(QString::fromStdString(build_registry.string()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << build_registry;
  QJsonObject entry = QJsonDocument::fromJson(file.readAll()).object().value(kTradingViewBundleID).toObject();
  ASSERT_FALSE(entry.isEmpty());
  // A link of this test's own names the script, so instances other tests start do not count here.
  testing::TempDir dir;
  const fs::path script = dir.path() / "desktop-main.js";
  fs::create_symlink(entry.value("location").toString().toStdString(), script);
  entry["location"] = QString::fromStdString(script.string());
  entry["arguments"] = QJsonArray{QString::fromStdString(script.string())};
  const fs::path registry = dir.path() / "applications.json";
  testing::write_file(registry, QJsonDocument(QJsonObject{{kTradingViewBundleID, entry}}).toJson().toStdString());

  int port;
  {
    QTcpServer s;
    ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
    port = s.serverPort();
  }
  auto workspace = std::make_shared<LinuxWorkspace>(QString::fromStdString(registry.string()));
  TradingViewConnection connection({{"TV_CDP_PORT", std::to_string(port)}});
  connection.usePlatform(workspace, network_probe(), steady_clock());
  std::vector<std::string> errors;
  connection.onError = [&](const std::string& m) { errors.push_back(m); };
  struct Cleanup {
    std::shared_ptr<LinuxWorkspace> w;
    ~Cleanup() {
      for (const RunningApplication& app : w->running(kTradingViewBundleID)) w->terminate(app.pid);
      testing::wait_until([&] { return w->running(kTradingViewBundleID).empty(); }, 5000);
    }
  } cleanup{workspace};

  connection.start(false);
  ASSERT_TRUE(testing::wait_until([&] { return connection.state().kind == Kind::closed; }, 5000));
  connection.open();
  EXPECT_EQ(connection.state().kind, Kind::opening);
  ASSERT_TRUE(testing::wait_until([&] { return connection.state().kind == Kind::ready; }, 15000))
      << static_cast<int>(connection.state().kind);
  const std::vector<RunningApplication> first = workspace->running(kTradingViewBundleID);
  ASSERT_EQ(first.size(), 1u);

  // The user quits it and starts it again without the debugging port.
  ASSERT_TRUE(workspace->terminate(first[0].pid));
  ASSERT_TRUE(testing::wait_until([&] { return connection.state().kind == Kind::closed; }, 8000));
  ASSERT_FALSE(workspace->launch(QString::fromStdString(script.string()), {}));
  ASSERT_TRUE(testing::wait_until([&] { return connection.state().kind == Kind::waiting; }, 5000));
  ASSERT_TRUE(testing::wait_until([&] { return connection.state().kind == Kind::restart; }, 15000));
  const std::int32_t portless = connection.state().pid;
  connection.restart(portless);
  EXPECT_EQ(connection.state().kind, Kind::restarting);
  ASSERT_TRUE(testing::wait_until([&] { return connection.state().kind == Kind::ready; }, 20000))
      << static_cast<int>(connection.state().kind);
  const std::vector<RunningApplication> now = workspace->running(kTradingViewBundleID);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].pid, portless);
  EXPECT_TRUE(errors.empty());
  connection.stop();
}

}  // namespace
}  // namespace qv::panel
