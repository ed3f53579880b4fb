/*
 * Tests status_view as tables. Each text case copies chart_shown, applies one lambda and checks
 * both text and colour. Later tests cover the button and Draw/Clear visibility while busy, the
 * link's plural and every condition that hides it, the Draw title against its baseline, and the
 * button titles and equality of connection states.
 */
#include "panel/status_rules.h"

#include <gtest/gtest.h>

namespace qv::panel {
namespace {

using Kind = TradingViewConnection::Kind;

// Connected, ready, with a scope and {"a","b"} checked. With no draw description and levelsEmpty
// true this yields "Choose levels, then Draw.", as the last case expects.
StatusInputs chart_shown() {
  StatusInputs in;
  in.connection = {Kind::ready, 0};
  in.connected = true;
  in.hasScope = true;
  in.selected = {"a", "b"};
  return in;
}

TEST(StatusRulesTest, StatusText) {
  struct Case {
    const char* name;
    std::function<void(StatusInputs&)> set;
    std::string text;
    bool red;
  };
  const std::vector<Case> cases = {
      {"restart offered, even over a failure",
       [](StatusInputs& in) {
         // Restart has a button title, so its sentence wins over "boom" and red stays false.
         in.connection = {Kind::restart, 42};
         in.actionError = "boom";
       },
       "TradingView is open without a usable local connection.", false},
      {"checking shows the button title", [](StatusInputs& in) { in.connection = {Kind::checking, 0}; },
       "Connecting to TradingView…", false},
      {"closed", [](StatusInputs& in) { in.connection = {Kind::closed, 0}; }, "TradingView is closed.", false},
      {"port in use", [](StatusInputs& in) { in.connection = {Kind::portInUse, 0}; },
       "Another service is using the configured connection port.", false},
      {"multiple instances", [](StatusInputs& in) { in.connection = {Kind::multipleInstances, 0}; },
       "Choose one TradingView instance to connect to.", false},
      {"opening", [](StatusInputs& in) { in.connection = {Kind::opening, 0}; }, "Opening TradingView…", false},
      {"failure in red", [](StatusInputs& in) { in.actionError = "Chart changed"; }, "Chart changed", true},
      {"ready without a chart", [](StatusInputs& in) { in.connected = false; },
       "Open a chart in TradingView to load its levels.", false},
      {"unmanaged, no chart ever",
       [](StatusInputs& in) {
         // Unmanaged has no button title, so the view falls to the disconnected branch, where
         // hasScope false gives the waiting text.
         in.connection = {Kind::unmanaged, 0};
         in.connected = false;
         in.hasScope = false;
       },
       "Waiting for TradingView…", false},
      {"unmanaged after a chart",
       [](StatusInputs& in) {
         // hasScope stays true from chart_shown, so the same state reads as a reconnect prompt.
         in.connection = {Kind::unmanaged, 0};
         in.connected = false;
       },
       "Reconnect TradingView to update this chart.", false},
      {"clear message", [](StatusInputs& in) { in.lastClearMessage = "3 drawings cleared on AAPL."; },
       "3 drawings cleared on AAPL.", false},
      {"nothing checked", [](StatusInputs& in) { in.selected.clear(); }, "Choose at least one level to Draw.", false},
      {"draw description",
       [](StatusInputs& in) {
         in.lastDrawDescription = "5 levels drawn on AAPL · 09:42 ET";
         // {"b","a"} equals the selected {"a","b"} as a set, so nothing changed and the
         // description shows.
         in.drawnTypes = std::set<std::string>{"b", "a"};
       },
       "5 levels drawn on AAPL · 09:42 ET", false},
      {"selection changed",
       [](StatusInputs& in) {
         in.lastDrawDescription = "d";
         // {"a"} differs from {"a","b"}, so "Selections changed" replaces the description "d".
         in.drawnTypes = std::set<std::string>{"a"};
       },
       "Selections changed", false},
      {"legacy baseline",
       [](StatusInputs& in) {
         in.lastDrawDescription = "d";
         // With drawnTypes absent, the legacy selections become the baseline and are compared the
         // same way.
         in.legacySelectionsAtLoad = std::set<std::string>{"a"};
       },
       "Selections changed", false},
      {"no baseline never changes",
       [](StatusInputs& in) { in.lastDrawDescription = "d"; }, "d", false},
      {"levels without a draw", [](StatusInputs& in) { in.levelsEmpty = false; },
       "Draw to refresh the levels on this chart.", false},
      {"nothing yet", [](StatusInputs&) {}, "Choose levels, then Draw.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline each time keeps one case's change from leaking into the next.
    StatusInputs in = chart_shown();
    c.set(in);
    const StatusView view = status_view(in);
    // Not busy, so text must be set. ASSERT stops before dereferencing an empty optional.
    ASSERT_TRUE(view.text.has_value());
    EXPECT_EQ(*view.text, c.text);
    EXPECT_EQ(view.red, c.red);
  }
}

TEST(StatusRulesTest, ControlsAndLink) {
  StatusInputs in = chart_shown();
  // A restart title shows an enabled button and hides Draw and Clear in its place.
  in.connection = {Kind::restart, 7};
  StatusView view = status_view(in);
  EXPECT_TRUE(view.connectionShown);
  EXPECT_TRUE(view.connectionEnabled);
  EXPECT_FALSE(view.drawClearShown);
  EXPECT_EQ(view.connectionTitle, "Restart TradingView…");

  // Same inputs, now busy: the button hides, Draw and Clear come back, and text stays unset.
  in.busy = true;  // a run hides the button and leaves the text alone
  view = status_view(in);
  EXPECT_FALSE(view.connectionShown);
  EXPECT_TRUE(view.drawClearShown);
  EXPECT_FALSE(view.text.has_value());

  in = chart_shown();
  // Waiting has a button title, so the button shows, but it is not one of the two clickable kinds.
  in.connection = {Kind::waiting, 0};
  view = status_view(in);
  EXPECT_TRUE(view.connectionShown);
  EXPECT_FALSE(view.connectionEnabled);

  in = chart_shown();
  in.skipped = 1;
  view = status_view(in);
  EXPECT_TRUE(view.linkShown);
  EXPECT_EQ(view.linkTitle, "1 category skipped");
  in.skipped = 2;
  EXPECT_EQ(status_view(in).linkTitle, "2 categories skipped");
  // Each lambda breaks one condition of the link on a copy of the linked state. Closed hides it by
  // giving the connection a button title.
  for (auto hide : std::vector<std::function<void(StatusInputs&)>>{
           [](StatusInputs& s) { s.actionError = "x"; }, [](StatusInputs& s) { s.miniMode = true; },
           [](StatusInputs& s) { s.connected = false; }, [](StatusInputs& s) { s.busy = true; },
           [](StatusInputs& s) { s.connection = {Kind::closed, 0}; }}) {
    StatusInputs s = in;
    hide(s);
    EXPECT_FALSE(status_view(s).linkShown);
  }
}

TEST(StatusRulesTest, DrawTitle) {
  StatusInputs in = chart_shown();
  in.lastDrawDescription = "d";
  in.drawnTypes = std::set<std::string>{"b", "a"};
  // Same set in another order, so the title stays "Draw levels".
  EXPECT_EQ(status_view(in).drawTitle, "Draw levels");
  in.drawnTypes = std::set<std::string>{"a"};
  // Baseline {"a"} against {"a","b"} means changed, and connected gives "Apply changes".
  EXPECT_EQ(status_view(in).drawTitle, "Apply changes");
  in.connected = false;
  // Still changed, but the new title needs a connection too.
  EXPECT_EQ(status_view(in).drawTitle, "Draw levels");
}

TEST(StatusRulesTest, ButtonTitles) {
  // Ready and unmanaged have no button title, which is what lets the status fall through to the
  // chart texts.
  EXPECT_FALSE((TradingViewConnection::State{Kind::ready, 0}.buttonTitle()));
  EXPECT_FALSE((TradingViewConnection::State{Kind::unmanaged, 0}.buttonTitle()));
  EXPECT_EQ((TradingViewConnection::State{Kind::restarting, 0}.buttonTitle()), "Restarting TradingView…");
  // States compare equal only when both fields match, as the second check shows with 1 against 2.
  EXPECT_EQ((TradingViewConnection::State{Kind::restart, 1}), (TradingViewConnection::State{Kind::restart, 1}));
  EXPECT_NE((TradingViewConnection::State{Kind::restart, 1}), (TradingViewConnection::State{Kind::restart, 2}));
}

}  // namespace
}  // namespace qv::panel
