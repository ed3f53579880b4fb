/*
 * Tests the JSON-backed Settings store: values come back with their types when a new Settings
 * reads the same file, registered defaults answer only until a value is stored, and integer reads
 * give 0 for anything that is not a whole number in range.
 */
#include "panel/platform/settings.h"

#include <gtest/gtest.h>

#include "panel/test_support.h"

namespace qv::panel {
namespace {

TEST(SettingsTest, TypesSurviveARestart) {
  testing::TempDir dir;
  const QString path = QString::fromStdString((dir.path() / "Quorvane.json").string());
  {
    Settings s(path);
    s.setValue("flag", true);
    s.setValue("count", 3);
    s.setValue("ratio", 2.0);
    s.setValue("theme", QString("light"));
    s.setValue("enabledLevelCategories", QVariantMap{{"a", true}, {"b", false}, {"c", 1}});
    s.setValue("NSWindow Frame QuorvanePanel", QString("10 20 384 572 0 0 1280 800 "));
    // sync writes the file before the scope ends, so the second Settings reads what was stored.
    s.sync();
  }
  Settings s(path);
  EXPECT_EQ(s.value("flag").typeId(), QMetaType::Bool);
  // After the JSON round trip a whole number may come back as int or long long, so either is
  // accepted.
  auto whole = [](const QVariant& v) {
    return v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int;
  };
  EXPECT_TRUE(whole(s.value("count")));
  EXPECT_EQ(s.integerValue("count"), 3);
  EXPECT_EQ(s.value("ratio").typeId(), QMetaType::Double);
  EXPECT_EQ(s.textValue("theme"), QString("light"));
  const QVariantMap map = s.value("enabledLevelCategories").toMap();
  EXPECT_EQ(map.value("a").typeId(), QMetaType::Bool);
  EXPECT_TRUE(whole(map.value("c")));
  EXPECT_EQ(s.textValue("NSWindow Frame QuorvanePanel"), QString("10 20 384 572 0 0 1280 800 "));
  const std::string text = testing::read_file(dir.path() / "Quorvane.json");
  // Checks the raw file, so a bool must be written as JSON true and not as a number or string.
  EXPECT_NE(text.find("\"flag\": true"), std::string::npos) << text;
}

TEST(SettingsTest, RegisteredDefaultsAnswerUntilAValueIsStored) {
  testing::TempDir dir;
  Settings s(QString::fromStdString((dir.path() / "d.json").string()));
  EXPECT_FALSE(s.boolValue("panelAlwaysOnTop"));
  s.registerDefaults({{"panelAlwaysOnTop", true}, {"startTradingViewWhenQuorvaneOpens", false}});
  EXPECT_TRUE(s.boolValue("panelAlwaysOnTop"));
  // Defaults answer reads but are not stored, so contains still reports false.
  EXPECT_FALSE(s.contains("panelAlwaysOnTop"));
  s.setValue("panelAlwaysOnTop", false);
  EXPECT_FALSE(s.boolValue("panelAlwaysOnTop"));
}

TEST(SettingsTest, IntegerReadsAreRangeChecked) {
  testing::TempDir dir;
  Settings s(QString::fromStdString((dir.path() / "d.json").string()));
  struct Case {
    QVariant stored;
    qint64 value;
  };
  // Only whole numbers read back as themselves (2.0 gives 2); an out-of-range 1e20, the fraction
  // 1.5, the string "7" and a bool all read as 0.
  for (const Case& c : std::vector<Case>{{QVariant(3), 3}, {QVariant(-2), -2}, {QVariant(2.0), 2},
                                         {QVariant(1e20), 0}, {QVariant(1.5), 0},
                                         {QVariant(QString("7")), 0}, {QVariant(true), 0}}) {
    // One key is overwritten each round, so every case reads the value it has just set.
    s.setValue("acknowledgedTradingRiskDisclosureVersion", c.stored);
    EXPECT_EQ(s.integerValue("acknowledgedTradingRiskDisclosureVersion"), c.value) << c.stored.toString().toStdString();
  }
}

}  // namespace
}  // namespace qv::panel
