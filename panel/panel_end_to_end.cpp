// The panel end to end: the real corvalt, the stand-in MCP server and the simulated desktop. Draw
// fills the level list and draws on the simulated chart; Clear removes the drawings and empties the
// list. Runs under Xvfb and saves the panel after the Draw as a PNG file in the build folder.
#include <QDir>
#include <QLabel>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "panel/feed_observer.h"
#include "panel/level_panel.h"
#include "panel/platform/settings.h"
#include "panel/test_support.h"
#include "worker/testing/sim_desktop.h"

namespace qv::panel {
namespace {

using testing::TempDir;
using testing::wait_until;

// Drawings on the panes of the visible tab of the simulated desktop.
size_t drawings_on_page(const qv::testing::SimDesktop& sim) {
  const Value state = sim.get("/sim/state");
  size_t count = 0;
  const Value& tabs = state.at("tabs");
  for (const Value& tab : tabs.as_list()) {
    if (!tab.at("visible").truthy()) continue;
    const Value& panes = tab.at("page").at("panes");
    for (const Value& pane : panes.as_list()) {
      if (const Value* drawings = pane.find("drawings")) count += drawings->as_list().size();
    }
  }
  return count;
}

TEST(PanelEndToEnd, DrawFillsTheListAndClearEmptiesIt) {
  qv::testing::SimDesktop sim;
  TempDir dir;
  Settings settings(QString::fromStdString((dir.path() / "defaults.json").string()));
  settings.setValue("acknowledgedTradingRiskDisclosureVersion", 1);
  // The prior session's references: levels every chart of the default scenario has.
  QVariantMap chosen;
  for (const CategoryGroup& group : testing::worker_catalog().groups) {
    for (const Category& category : group.levels) chosen.insert(QString::fromStdString(category.kind), false);
  }
  for (const char* kind : {"previous_high", "previous_low", "previous_close"}) chosen.insert(kind, true);
  settings.setValue("enabledLevelCategories", chosen);
  LevelPanel panel(settings);
  panel.environment["TV_CDP_HOST"] = "127.0.0.1";
  panel.environment["TV_CDP_PORT"] = std::to_string(sim.port());
  // The scenario's moment (11:45 New York time) as the worker's clock: the panel passes its
  // environment on to every worker it starts.
  const std::optional<std::string> moment = sim.moment();
  ASSERT_TRUE(moment.has_value());
  ASSERT_EQ(moment->substr(11, 5), "11:45");
  panel.environment["QUORVANE_SIM_CLOCK"] = *moment;
  Config config;
  config.root = QUORVANE_SOURCE_DIR;
  config.executable = CORVALT_PATH;
  config.nodeDirectory = NODE_DIRECTORY;
  config.mcpRoot = std::string(QUORVANE_SOURCE_DIR) + "/sim/mcp-server";
  config.state = (dir.path() / "state").string();
  std::filesystem::create_directories(*config.state);
  ASSERT_TRUE(panel.applicationDidFinishLaunching([config] { return config; },
                                                  [] { return testing::worker_catalog(); }));
  const size_t before = drawings_on_page(sim);

  panel.drawLevels();
  ASSERT_TRUE(panel.busy);
  ASSERT_TRUE(wait_until([&] { return !panel.busy; }, 120000));
  ASSERT_FALSE(panel.actionError) << *panel.actionError;
  EXPECT_FALSE(panel.levels.empty());
  ASSERT_TRUE(panel.lastDrawDescription.has_value());
  // Drawn at the scenario's moment (a generous quarter of an hour for a loaded machine), not at the
  // hour the test runs.
  EXPECT_TRUE(std::regex_search(*panel.lastDrawDescription, std::regex("11:(4[5-9]|5[0-9]) ET")))
      << *panel.lastDrawDescription;
  EXPECT_GT(drawings_on_page(sim), before);
  testing::pump(200);
  QDir().mkpath(QUORVANE_SCREENSHOT_DIR);
  EXPECT_TRUE(panel.panel->grab().save(QString(QUORVANE_SCREENSHOT_DIR) + "/panel-after-draw-sim.png"));

  panel.clearLevels();
  ASSERT_TRUE(wait_until([&] { return !panel.busy; }, 120000));
  ASSERT_FALSE(panel.actionError) << *panel.actionError;
  EXPECT_TRUE(panel.levels.empty());
  ASSERT_TRUE(panel.lastClearMessage.has_value());
  EXPECT_NE(panel.lastClearMessage->find("cleared on"), std::string::npos) << *panel.lastClearMessage;
  EXPECT_EQ(drawings_on_page(sim), before);
  panel.applicationWillTerminate();
}

}  // namespace
}  // namespace qv::panel
