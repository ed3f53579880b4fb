#include "worker/runs/draw_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/runs/archive_index.h"
#include "worker/runs/clear_run.h"
#include "worker/runs/draw_test_support.h"
#include "worker/runs/owned_drawings.h"
#include "worker/runs/runs_test_support.h"
#include "worker/core/testdata/test_support.h"
#include "worker/testing/sim_desktop.h"

namespace qv {
namespace {

using testing::StatefulPane;

const double kNow = testing::ny_time(2026, 12, 15, 11, 45);
const std::string kScope = "https://www.tradingview.com/chart/ACME1/|NASDAQ:ACME|pane:chart-0";

// A pane with a month of daily bars, a quote and one earlier drawing of the system ("OLD1")
// recorded in the owned-drawings file under the pane's scope.
struct Fixture {
  TemporaryDirectory folder;
  StatefulPane pane;
  DrawOptions options;
  DrawSettings settings;

  Fixture() {
    pane.bars = testing::daily_bars(CivilDate{2026, 12, 15}, 30);
    pane.quote = Value::object({{"last_price", 100.0}, {"lp_time", kNow - 5}});
    pane.pane_info = Value::object({{"pane_id", "chart-0"},
                                    {"pane_index", 0},
                                    {"url", pane.url},
                                    {"symbol", pane.symbol}});
    pane.state_files.ownership_path = folder.path() / ".quorvane-owned.json";
    pane.state_files.details_path = folder.path() / "level-details.json";
    pane.drawings = {"OLD1", "USER1"};
    write_owned(*pane.state_files.ownership_path,
                Value::object({{kScope, Value::list({"OLD1"})}}));
    options.now = kNow;
    options.enabled_types = std::vector<std::string>{"previous_high", "previous_low"};
    settings.finders = testing::quiet_finders({"OLD1"});
    settings.capture.environ = &environ_;
  }

  Value owned() const { return parse_json(read_text(*pane.state_files.ownership_path)); }
  std::vector<std::string> tools() const {
    std::vector<std::string> out;
    for (const std::string& c : pane.calls) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }

  Environ environ_{{"TARNWICK_STATE_DIR", "set"}};
};

TEST(DrawRun, PageOperationsInOrder) {
  Fixture f;
  const Value result = run(f.pane, f.options, f.settings);
  ASSERT_EQ(result.at("levels").size(), 2u);
  const std::vector<std::string> expected = {
      // identification
      "chart_get_state", "ui_evaluate", "session_snapshot",
      // quote, readers, back to the original session
      "quote_snapshot", "chart_set_session",
      // daily bars
      "chart_set_session", "chart_set_timeframe", "chart_get_state", "data_get_ohlcv",
      "quote_snapshot",
      // presentation reads the drawing timeframe
      "chart_get_state",
      // two lines, each after a chart check before the level and before the drawing
      "chart_get_state", "chart_get_state", "draw_shape", "chart_get_state", "chart_get_state",
      "draw_shape",
      // the earlier drawing goes only after the new ones exist; once the file records the new
      // ones, the page forgets its notes of them
      "draw_remove_one", "draw_forget_notes",
      // restoration
      "chart_get_state", "chart_set_session", "chart_set_timeframe", "chart_get_state",
      "session_snapshot"};
  EXPECT_EQ(f.tools(), expected);
  EXPECT_EQ(f.pane.calls[5], "chart_set_session {\"session\": \"regular\"}");
  EXPECT_EQ(f.pane.calls[6], "chart_set_timeframe {\"timeframe\": \"1D\"}");
  EXPECT_EQ(f.pane.calls[8], "data_get_ohlcv {\"count\": 300, \"summary\": false}");
  EXPECT_EQ(f.pane.calls[17], "draw_remove_one {\"entity_id\": \"OLD1\"}");
  EXPECT_EQ(f.pane.calls[18], "draw_forget_notes {\"entity_ids\": [\"N1\", \"N2\"]}");
  EXPECT_EQ(f.pane.calls[20], "chart_set_session {\"session\": \"extended\"}");
  EXPECT_EQ(f.pane.calls[21], "chart_set_timeframe {\"timeframe\": \"5\"}");
  EXPECT_EQ(f.pane.resolution, "5");
  EXPECT_EQ(f.pane.session, "extended");
  EXPECT_TRUE(f.pane.released);
  EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"USER1", "N1", "N2"}));
  EXPECT_EQ(json_line(f.owned()), json_line(Value::object({{kScope, Value::list({"N1", "N2"})}})));
  // The result document: its keys in order, the drawn ids, the archive identity last.
  std::vector<std::string> keys;
  for (auto& [key, value] : result.as_object()) keys.emplace_back(std::string_view(key));
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "symbol", "scope", "pane", "levels", "dry_run", "drawing_theme", "reference",
                      "premarket", "today_session", "context", "failed_rallies", "support_zones",
                      "ascending_support", "descending_resistance", "historical_events",
                      "availability", "drawn_at", "enabled_types", "overhead_count",
                      "research_capture", "completed_at"}));
  EXPECT_EQ(result.at("scope"), Value(kScope));
  EXPECT_EQ(result.at("levels")[0].at("entity_id"), Value("N1"));
  EXPECT_EQ(json_line(result.at("enabled_types")), "[\"previous_high\", \"previous_low\"]");
  EXPECT_EQ(json_line(result.at("failed_rallies")), "{\"status\": \"disabled\", \"levels\": []}");
}

TEST(DrawRun, DryRunDrawsAndStoresNothingButIsRestored) {
  Fixture f;
  f.options.dry_run = true;
  const std::string before = read_text(*f.pane.state_files.ownership_path);
  const Value result = run(f.pane, f.options, f.settings);
  EXPECT_TRUE(f.pane.calls_of("draw_shape").empty());
  EXPECT_TRUE(f.pane.calls_of("draw_remove_one").empty());
  EXPECT_EQ(read_text(*f.pane.state_files.ownership_path), before);
  EXPECT_FALSE(path_exists(*f.pane.state_files.details_path));
  EXPECT_FALSE(result.contains("research_capture"));
  EXPECT_FALSE(result.at("levels")[0].contains("entity_id"));
  EXPECT_EQ(result.at("dry_run"), Value(true));
  EXPECT_EQ(f.pane.resolution, "5");
  EXPECT_TRUE(f.pane.released);
}

// How many chart calls a run of the fixture makes when nothing fails.
std::size_t calls_of_a_clean_run() {
  Fixture f;
  run(f.pane, f.options, f.settings);
  return f.pane.calls.size();
}

// Failing each chart call of the guarded region once: the error ends the run, the pane is back on
// its timeframe and session, and no drawing of the run is left that the owned-drawings file does
// not list.
TEST(DrawRun, EveryFailureInTheRunIsFollowedByTheRestoration) {
  const std::size_t total = calls_of_a_clean_run();
  const std::size_t restoration = 5;
  for (std::size_t k = 4; k <= total - restoration; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    Fixture f;
    f.pane.fail_call = static_cast<int>(k);
    try {
      run(f.pane, f.options, f.settings);
      ADD_FAILURE() << "the run succeeded";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.message(), "Injected page failure");
    }
    const std::string failed = f.pane.calls[k - 1];
    SCOPED_TRACE(failed);
    EXPECT_EQ(f.pane.resolution, "5");
    EXPECT_EQ(f.pane.session, "extended");
    EXPECT_TRUE(f.pane.released);
    const Value owned = f.owned();
    for (const std::string& id : f.pane.drawings) {
      if (id == "USER1" || id == "OLD1") continue;
      bool listed = false;
      for (const Value& v : owned.at(kScope).as_list()) listed = listed || v.as_string() == id;
      EXPECT_TRUE(listed) << id << " is on the pane but not recorded";
    }
    // The details file is written only by a finished run.
    EXPECT_FALSE(path_exists(*f.pane.state_files.details_path));
  }
}

// One failed request of the restoration does not leave the pane on the run's daily bars: the
// restoration runs once more, and the finished run keeps its result.
TEST(DrawRun, RestorationFailingOnceIsTriedAgain) {
  const std::size_t total = calls_of_a_clean_run();
  const std::size_t restoration = 5;
  for (std::size_t k = total - restoration + 1; k <= total; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    Fixture f;
    f.pane.fail_call = static_cast<int>(k);
    const Value result = run(f.pane, f.options, f.settings);
    EXPECT_EQ(result.at("levels").size(), 2u);
    EXPECT_EQ(f.pane.resolution, "5");
    EXPECT_EQ(f.pane.session, "extended");
    EXPECT_GT(f.pane.calls.size(), total);  // a second restoration followed
    EXPECT_TRUE(f.pane.released);
  }
  // Failing in both attempts, the restoration's error is reported after the run's.
  Fixture f;
  const int first_read = static_cast<int>(total - restoration + 1);
  f.pane.fail_call = first_read;
  f.pane.before_call[first_read + 1] = [&] { f.pane.fail_call = first_read + 1; };
  try {
    run(f.pane, f.options, f.settings);
    FAIL() << "the run succeeded";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), "Injected page failure");
  }
  EXPECT_EQ(f.pane.resolution, "D");
  EXPECT_TRUE(f.pane.released);
}

TEST(DrawRun, SymbolChangedMidwayRestoresNothingAndSaysSo) {
  Fixture f;
  // The user switches the symbol just before the daily check.
  f.pane.before_call[8] = [&] { f.pane.symbol = "NYSE:BOLT"; };
  // The restoration's own error, which says itself what was left.
  const std::string restoration = "Original pane symbol changed; timeframe was not restored";
  try {
    run(f.pane, f.options, f.settings);
    FAIL() << "the run succeeded";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), restoration);
    const std::string report = error_report(error);
    EXPECT_NE(report.find("RuntimeError: Chart changed or daily timeframe not ready\n"),
              std::string::npos);
    EXPECT_TRUE(report.ends_with("RuntimeError: " + restoration + "\n"));
  }
  // Nothing was set after the failed check: the pane stays on the daily timeframe.
  EXPECT_EQ(f.tools().back(), "chart_get_state");
  EXPECT_EQ(f.pane.resolution, "D");
  EXPECT_TRUE(f.pane.allow_inactive);
  EXPECT_TRUE(f.pane.released);
}

TEST(DrawRun, FailuresBeforeThePaneChangesNeedNoRestoration) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    const char* message;
    std::size_t calls;
  };
  const Case cases[] = {
      {"synthetic chart type", [](Fixture& f) { f.pane.chart_type = 2; },
       "Use standard OHLC bars/candles, not synthetic chart types", 2},
      {"unknown theme", [](Fixture& f) { f.options.theme = "Dark"; }, "Unknown drawing theme", 0},
      {"unknown kind among valid ones",
       [](Fixture& f) {
         f.options.enabled_types = std::vector<std::string>{"support", "nonsense"};
       },
       "Select at least one valid level type", 0},
      {"empty selection",
       [](Fixture& f) { f.options.enabled_types = std::vector<std::string>{}; },
       "Select at least one valid level type", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    try {
      run(f.pane, f.options, f.settings);
      ADD_FAILURE() << "the run succeeded";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_EQ(f.pane.calls.size(), c.calls);
    EXPECT_TRUE(f.pane.calls_of("chart_set_session").empty());
    EXPECT_TRUE(f.pane.calls_of("chart_set_timeframe").empty());
  }
}

TEST(DrawRun, DailyTimeframeNotReady) {
  Fixture f;
  f.pane.before_call[8] = [&] { f.pane.resolution = "1D"; };
  try {
    run(f.pane, f.options, f.settings);
    FAIL() << "the run succeeded";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), "Chart changed or daily timeframe not ready");
  }
  EXPECT_EQ(f.pane.resolution, "5");
}

TEST(DrawRun, WithoutOwnershipPathTheScopeIsTheSymbol) {
  Fixture f;
  f.pane.state_files = {};
  f.options.dry_run = true;
  const Value result = run(f.pane, f.options, f.settings);
  EXPECT_EQ(result.at("scope"), Value("NASDAQ:ACME"));
  EXPECT_TRUE(f.pane.calls_of("ui_evaluate").empty());
}

TEST(DrawRun, EventKindsRequestTheLongerHistory) {
  Fixture f;
  f.options.count = 50;
  f.options.dry_run = true;
  f.options.enabled_types = std::vector<std::string>{"event_high"};
  f.settings.finders.event_levels = [](const Value&, const Value&, const Value&, double, double,
                                       const KindSet&, const NearFn&, const TickFn&,
                                       const Value&) { return Value::list(); };
  run(f.pane, f.options, f.settings);
  const auto reads = f.pane.calls_of("data_get_ohlcv");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0], "data_get_ohlcv {\"count\": 141, \"summary\": false}");
  const auto history = f.pane.calls_of("data_ensure_history");
  ASSERT_FALSE(history.empty());
  EXPECT_NE(history[0].find("\"session_name\": \"event daily\", \"max_requests\": 8"),
            std::string::npos);
}

// The number (1-based) of the n-th call of `tool` in a clean run of the fixture.
int call_number(const std::string& tool, int nth) {
  Fixture probe;
  run(probe.pane, probe.options, probe.settings);
  return testing::nth_call(probe.pane.calls, tool, nth);
}

const char* const kLost = "MCP server did not answer within 4 seconds";

// A drawing call whose answer is lost (the chart made the drawing, the server went before its id
// came back): the rollback takes it back too, from the page's notes, so no drawing of the run is
// left that the owned-drawings file does not list. The earlier drawing stays.
TEST(DrawRun, ADrawingWhoseAnswerWasLostIsTakenBackToo) {
  for (int nth : {1, 2}) {
    SCOPED_TRACE("answer of drawing " + std::to_string(nth) + " lost");
    Fixture f;
    f.pane.lose_answer_call = call_number("draw_shape", nth);
    f.pane.fail_message = kLost;
    try {
      run(f.pane, f.options, f.settings);
      ADD_FAILURE() << "the run succeeded";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error_report(error), std::string("RuntimeError: ") + kLost + "\n");
    }
    EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"OLD1", "USER1"}));
    EXPECT_EQ(f.pane.resolution, "5");
    EXPECT_EQ(f.pane.session, "extended");
    EXPECT_TRUE(f.pane.released);
  }
}

// When the clean-ups fail for the cause already on its way (the server is gone for good), the
// report says that cause once, and what the clean-ups left changed on the chart.
TEST(DrawRun, ACauseRepeatedByTheCleanUpsIsSaidOnceWithWhatWasLeft) {
  struct Case {
    const char* name;
    std::string tool;  // the server is lost at the n-th call of this tool and stays lost
    int nth;
    std::string report;
  };
  const std::string cause = std::string("RuntimeError: ") + kLost;
  const Case cases[] = {
      {"reading the daily bars", "data_get_ohlcv", 1,
       cause + "; the pane was not restored to its original timeframe and session\n"},
      {"the second drawing", "draw_shape", 2,
       cause + "; drawings of this run were left on the chart; the pane was not restored to its "
               "original timeframe and session\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pane.fail_from = call_number(c.tool, c.nth);
    f.pane.fail_message = kLost;
    try {
      run(f.pane, f.options, f.settings);
      ADD_FAILURE() << "the run succeeded";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error_report(error), c.report);
    }
  }
}

// A details file the run could not rewrite at its end fails the Draw before the pane changes: no
// session, timeframe or drawing call, and the owned-drawings file, the details file and the archive
// are as they were. A dry run, which writes no state file, does not mind it.
TEST(DrawRun, BadDetailsFileFailsBeforeThePaneChanges) {
  for (const testing::BadDetailsForm& form : testing::bad_details_forms()) {
    SCOPED_TRACE(form.name);
    Fixture f;
    testing::archive_file(*f.pane.state_files.details_path, "earlier.json", "{}");
    form.write(*f.pane.state_files.details_path);
    // A run brings the archive's index up to date before it takes the state folder's lock (the
    // index holds nothing the archive does not); one that is up to date stays as it is.
    prepare_archive_index(f.folder.path());
    ASSERT_TRUE(path_exists(f.folder.path() / std::string(kArchiveIndexFolder) / "state.json"));
    const auto before = testing::folder_contents(f.folder.path());
    EXPECT_THROW(run(f.pane, f.options, f.settings), Error);
    for (const char* tool : {"chart_set_session", "chart_set_timeframe", "draw_shape",
                                    "draw_remove_one"})
      EXPECT_TRUE(f.pane.calls_of(tool).empty()) << tool;
    EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"OLD1", "USER1"}));
    EXPECT_EQ(testing::folder_contents(f.folder.path()), before);
    EXPECT_TRUE(f.pane.released);

    Fixture dry;
    form.write(*dry.pane.state_files.details_path);
    dry.options.dry_run = true;
    EXPECT_NO_THROW(run(dry.pane, dry.options, dry.settings));
  }
}

// A state file that is a link another local user could redirect fails the Draw before the pane
// changes: no session, timeframe or drawing call, every file where it was with its content, owner
// and mode (the one the link leads to included), and no lock or temporary file made where the
// link leads.
void expect_draw_refused_before_the_pane_changes(bool root_forms) {
  testing::for_each_redirectable_link(root_forms, [](const testing::RedirectableLink& form,
                                                     const char* name) {
    Fixture f;
    testing::archive_file(*f.pane.state_files.details_path, "earlier.json", "{}");
    const fs::path state = f.folder.path();
    const fs::path file = state / name;
    form.make(state, file);
    const auto contents = testing::folder_contents(state);
    const auto modes = testing::owners_and_modes(state);
    EXPECT_EQ(testing_support::failure_of([&] { run(f.pane, f.options, f.settings); }),
              testing::redirect_refusal(form, state, file));
    for (const char* tool : {"chart_set_session", "chart_set_timeframe", "draw_shape",
                             "draw_remove_one", "draw_forget_notes"})
      EXPECT_TRUE(f.pane.calls_of(tool).empty()) << tool;
    EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"OLD1", "USER1"}));
    EXPECT_EQ(testing::folder_contents(state), contents);
    EXPECT_EQ(testing::owners_and_modes(state), modes);
    EXPECT_TRUE(testing::stray_lock_files(state).empty());
    EXPECT_TRUE(f.pane.released);
  });
}

TEST(DrawRun, ALinkOthersCouldRedirectFailsBeforeThePaneChanges) {
  expect_draw_refused_before_the_pane_changes(false);
}

TEST(DrawRun, ALinkThroughAnotherUsersPartFailsBeforeThePaneChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file or link to another user";
  expect_draw_refused_before_the_pane_changes(true);
}

// While another user holds a lock file in a folder like /tmp that a state file's link leads into,
// a Draw neither waits for it (the run has the full 30-second wait) nor makes a lock of its own
// there: it fails at once with the link's refusal.
TEST(DrawRun, ALockHeldWhereALinkLeadsIsNeverWaitedFor) {
  const testing::RedirectableLink& form = testing::redirectable_links().back();
  ASSERT_EQ(std::string(form.name),
            "a link to a file of the user's directly in a folder everyone can write");
  Fixture f;
  const fs::path state = f.folder.path();
  const fs::path file = state / "level-details.json";
  form.make(state, file);
  const fs::path open = state / "open";
  const int theirs = ::open((open / ".quorvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(theirs, 0);
  ASSERT_EQ(::flock(theirs, LOCK_EX), 0);
  const int their_folder = ::open(open.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(their_folder, 0);
  ASSERT_EQ(::flock(their_folder, LOCK_EX), 0);
  ASSERT_EQ(f.settings.lock_wait, kStateLockWait);
  EXPECT_EQ(testing_support::failure_of([&] { run(f.pane, f.options, f.settings); }),
            testing::redirect_refusal(form, state, file));
  EXPECT_TRUE(f.pane.calls_of("draw_shape").empty());
  EXPECT_EQ(testing::stray_lock_files(state), std::vector<std::string>{(open / ".quorvane.lock").string()});
  std::vector<std::string> there;  // nothing made where the link leads, no temporary file either
  for (const auto& entry : fs::directory_iterator(open)) there.push_back(entry.path().filename());
  std::sort(there.begin(), there.end());
  EXPECT_EQ(there, (std::vector<std::string>{".quorvane.lock", "level-details.json"}));
  ::close(theirs);
  ::close(their_folder);
}

// A state folder that others can write (left so by an old worker under umask 000) fails the Draw
// before anything is read from the chart, saying how to mend it, and is left as it is.
TEST(DrawRun, AStateFolderOthersCanWriteFailsTheDrawAtOnce) {
  Fixture f;
  const fs::path state = f.folder.path();
  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  const auto contents = testing::folder_contents(state);
  EXPECT_EQ(testing_support::failure_of([&] { run(f.pane, f.options, f.settings); }),
            "OSError: Cannot use the folder " + state.string() +
                ": other users can write it (chmod go-w '" + state.string() + "' mends that)");
  EXPECT_TRUE(f.pane.calls.empty());
  EXPECT_EQ(testing::folder_contents(state), contents);
  EXPECT_FALSE(path_present(state / ".quorvane.lock"));
  ::chmod(state.c_str(), 0700);
}

// A state folder name that another user's link took first (TARNWICK_STATE_DIR=/tmp/x made by
// them before the user's first run) fails the Draw before anything is read from the chart, and
// nothing is made or written where the link leads.
TEST(DrawRun, AStateFolderNameAnotherUserPlacedFailsTheDrawAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  Fixture f;
  const testing::PlacedStateFolder placed;
  f.pane.state_files.ownership_path = placed.state / ".quorvane-owned.json";
  f.pane.state_files.details_path = placed.state / "level-details.json";
  const std::vector<std::string> before = placed.everything();
  EXPECT_EQ(testing_support::failure_of([&] { run(f.pane, f.options, f.settings); }),
            placed.refusal());
  EXPECT_TRUE(f.pane.calls.empty());
  EXPECT_EQ(f.pane.drawings, (std::vector<std::string>{"OLD1", "USER1"}));
  EXPECT_EQ(placed.everything(), before);
  EXPECT_TRUE(fs::is_empty(placed.mine));
}

// The archive's index is built before the Draw takes the state folder's lock: a lookup under a
// lock its caller holds never builds one (it would keep every other worker waiting), so without
// this every Draw would read the whole archive instead.
TEST(DrawRun, BuildsTheArchiveIndexBeforeItsLock) {
  Fixture f;
  testing::archive_file(*f.pane.state_files.details_path, "earlier.json", "{}");
  run(f.pane, f.options, f.settings);
  EXPECT_TRUE(path_exists(f.folder.path() / std::string(kArchiveIndexFolder) / "state.json"));
}

// ---- on the simulated desktop, through the MCP client, the stand-in server and the pane client

// The drawings the worker made (through the page API) on the first pane of the first tab.
std::set<std::string> api_drawings(const testing::SimDesktop& desktop) {
  std::set<std::string> out;
  const Value state = desktop.get("/sim/state");
  const Value pane = state.at("tabs").at(std::size_t{0}).at("page").at("panes").at(std::size_t{0});
  for (const Value& d : pane.at("drawings").as_list())
    if (d.get("origin") == Value("api")) out.insert(std::string(d.at("id").as_string()));
  return out;
}

Value first_pane(const testing::SimDesktop& desktop) {
  const Value state = desktop.get("/sim/state");
  return state.at("tabs").at(std::size_t{0}).at("page").at("panes").at(std::size_t{0});
}

// The reply limit of the runs that meet a hang: each hang costs one such wait. Every other page
// call of such a run must answer within it too (a call takes milliseconds, a hundred or more on a
// loaded machine); the servers' starts and handshakes, the fresh server's after a hang included,
// fall under the start limit, left at its generous default. Runs without a hang keep the defaults.
constexpr std::chrono::seconds kHangTimeout{2};
const char* const kHangMessage = "MCP server did not answer within 2 seconds";

// One run's set-up on the simulated desktop: the acme-midday scenario loaded afresh, a state folder
// of its own, the Draw's options at 11:45 on the scenario's day, and the hang runs' reply limit.
struct SimDrawSetup {
  SimDrawSetup(testing::SimDesktop& desktop, std::vector<std::string> kinds)
      : env(desktop.mcp_environment(state.path())) {
    desktop.post("/sim/scenario",
                 parse_json(read_text(std::string(QUORVANE_SOURCE_DIR) +
                                      "/sim/desktop/scenarios/acme-midday.json")));
    desktop.post("/sim/config", Value::object({{"load_ms", 10}}));
    mcp_settings.reply_timeout = kHangTimeout;
    options.now = testing::ny_time(2026, 12, 15, 11, 45);
    options.enabled_types = std::move(kinds);
    settings.capture.environ = &env;
  }
  SimDrawSetup(const SimDrawSetup&) = delete;
  SimDrawSetup& operator=(const SimDrawSetup&) = delete;

  // A Draw with the default reply limit: the earlier drawings that a hung run then replaces.
  void draw_once() {
    MCP mcp(state.path(), &env);
    run(mcp, options, settings);
    mcp.close();
  }
  // A Draw with the hang runs' reply limit that must fail: its error report.
  std::string failing_draw() {
    MCP mcp(state.path(), &env, mcp_settings);
    std::string report;
    try {
      run(mcp, options, settings);
      ADD_FAILURE() << "the run succeeded";
    } catch (const std::exception& error) {
      report = error_report(error);
    }
    mcp.close();
    return report;
  }

  TemporaryDirectory state;
  Environ env;
  MCPSettings mcp_settings;
  DrawOptions options;
  DrawSettings settings;
};

const std::vector<std::string> kReferenceKinds = {"previous_high", "previous_low",
                                                  "previous_close", "previous_open",
                                                  "round_number", "day_high", "day_low"};


// A page call of a replacing Draw that the chart never answers: the client stops its server after
// the reply bound, and the clean-up runs over a fresh one, so the pane is back on its timeframe and
// session, this run's drawings are gone, the earlier Draw's drawings stay, the binding is released,
// and the report's last line names the timeout.
TEST(DrawRunSim, HungPageCallIsCleanedUpOverAFreshServer) {
  testing::SimDesktop desktop;
  struct Case {
    const char* name;
    const char* match;  // a text of the hung script
    int nth;
  };
  const Case cases[] = {
      {"reading the daily bars", "No selected-chart daily bars", 1},
      {"the first drawing", "createShape", 1},
      {"the third drawing", "createShape", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDrawSetup setup(desktop, kReferenceKinds);
    const Value original = first_pane(desktop);
    setup.draw_once();
    const std::set<std::string> earlier = api_drawings(desktop);
    ASSERT_GE(earlier.size(), 3u);

    desktop.post("/sim/faults", Value::object({{"kind", "hang"},
                                               {"match", c.match},
                                               {"nth", c.nth},
                                               {"count", 1}}));
    const Value journal_start = desktop.get("/sim/journal?since=0");
    const std::int64_t journal_from = journal_start.at("next_seq").as_int();
    const std::string report = setup.failing_draw();
    EXPECT_TRUE(report.ends_with(std::string("RuntimeError: ") + kHangMessage + "\n")) << report;
    const Value faults = desktop.get("/sim/faults");
    EXPECT_TRUE(faults.at("faults").at(std::size_t{0}).get("fired").truthy());
    desktop.control("DELETE", "/sim/faults");

    const Value pane = first_pane(desktop);
    EXPECT_EQ(json_line(pane.at("resolution")), json_line(original.at("resolution")));
    EXPECT_EQ(json_line(pane.at("session")), json_line(original.at("session")));
    EXPECT_EQ(api_drawings(desktop), earlier);
    const Value journal =
        desktop.get("/sim/journal?since=" + std::to_string(journal_from));
    const List& entries = journal.at("entries").as_list();
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().at("expression").as_string().find("releasePane"),
              std::string_view::npos);
  }
}

// A replacing Draw whose third drawing call the page runs but whose answer never comes: after the
// timeout, the clean-up over a fresh server takes back every drawing of the run, the one only the
// page's note knew included, so no drawing of the system is left that the owned-drawings file does
// not list; after a page reload (the notes gone), a Clear leaves none of the system's drawings.
TEST(DrawRunSim, DrawingWhoseAnswerWasLostAtAHangIsTakenBack) {
  testing::SimDesktop desktop;
  SimDrawSetup setup(desktop, kReferenceKinds);
  const Value original = first_pane(desktop);
  setup.draw_once();
  const std::set<std::string> earlier = api_drawings(desktop);
  ASSERT_GE(earlier.size(), 3u);

  desktop.post("/sim/faults", Value::object({{"kind", "hang"},
                                             {"after_run", true},
                                             {"match", "createShape"},
                                             {"nth", 3},
                                             {"count", 1}}));
  EXPECT_EQ(setup.failing_draw(), std::string("RuntimeError: ") + kHangMessage + "\n");
  const Value faults = desktop.get("/sim/faults");
  EXPECT_TRUE(faults.at("faults").at(std::size_t{0}).get("fired").truthy());
  desktop.control("DELETE", "/sim/faults");

  std::set<std::string> recorded;
  const Value owned = parse_json(read_text(setup.state.path() / ".quorvane-owned.json"));
  for (auto& [key, ids] : owned.as_object())
    for (const Value& id : ids.as_list()) recorded.insert(std::string(id.as_string()));
  for (const std::string& id : api_drawings(desktop))
    EXPECT_EQ(recorded.count(id), 1u) << id << " is on the page but not in the owned file";
  EXPECT_EQ(api_drawings(desktop), earlier);
  const Value pane = first_pane(desktop);
  EXPECT_EQ(json_line(pane.at("resolution")), json_line(original.at("resolution")));
  EXPECT_EQ(json_line(pane.at("session")), json_line(original.at("session")));

  desktop.post("/sim/tab/reload", Value::object());
  {
    MCP mcp(setup.state.path(), &setup.env);
    ClearOptions clear;
    clear.capture.environ = &setup.env;
    clear_levels(mcp, clear);
    mcp.close();
  }
  EXPECT_EQ(api_drawings(desktop), std::set<std::string>{});
}

// The server hangs at the third drawing, and the fresh server hangs on the rollback's first
// removal: the report says the timeout once, with what was left changed, and the pane is indeed
// left on the drawing timeframe.
TEST(DrawRunSim, CleanUpHangingAgainSaysTheTimeoutOnce) {
  testing::SimDesktop desktop;
  SimDrawSetup setup(desktop, {"previous_high", "previous_low", "previous_close", "round_number"});
  const Value original = first_pane(desktop);
  desktop.post("/sim/faults", Value::object({{"kind", "hang"},
                                             {"match", "createShape"},
                                             {"nth", 3},
                                             {"count", 1}}));
  desktop.post("/sim/faults", Value::object({{"kind", "hang"},
                                             {"match", "removeEntity(args.entity_id)"},
                                             {"count", 0}}));
  EXPECT_EQ(setup.failing_draw(),
            std::string("RuntimeError: ") + kHangMessage +
                "; drawings of this run were left on the chart; the pane was not restored to its "
                "original timeframe and session\n");
  desktop.control("DELETE", "/sim/faults");
  const Value pane = first_pane(desktop);
  EXPECT_NE(json_line(pane.at("resolution")), json_line(original.at("resolution")));
}

}  // namespace
}  // namespace qv
