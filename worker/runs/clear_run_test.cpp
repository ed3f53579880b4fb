/*
 * Tests clear_levels in two settings: a FakePane-based client with an explicit PaneContext over a
 * temporary state folder, and a simulated desktop reached through the MCP client and a pane
 * binding. The first group checks which drawings go, when the owned-drawings file is rewritten,
 * that the details entry is deleted and the Clear archived, and that each refusal comes before any
 * removal call reaches the chart. The second group checks scope and pane information, release of
 * the binding, injected faults on removal and release, and how a failing release is chained to an
 * error already in flight. SimClear shares one desktop across its suite and loads a fresh scenario
 * before each test, so no test relies on another's drawings.
 */
#include "worker/runs/clear_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/hashing.h"
#include "worker/core/json.h"
#include "worker/core/state_files.h"
#include "worker/core/testdata/test_support.h"
#include "worker/runs/archive_index.h"
#include "worker/runs/level_details.h"
#include "worker/runs/owned_drawings.h"
#include "worker/runs/runs_test_support.h"
#include "worker/testing/sim_desktop.h"

namespace qv {
namespace {

using testing::FakePane;
using testing::archive_file;
using testing::draw_snapshot;
using testing::line_level;
using testing::snapshot_text;
using testing_support::failure_of;
using Ids = std::vector<std::string>;

// Title prefix that marks a drawing as the system's own; a line titled with it is removed even
// when no file records its id, as p1 shows in the first test.
const std::string kPrefix = "[Quorvane] ";

// The error_code overloads make a missing or unreadable folder yield an empty or partial list
// instead of throwing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// Gives 0 when stat fails. The tests rely on each write_owned giving the file a new inode, so a
// changed inode between two removals shows that a rewrite happened in between.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---- on a client without pane information (the scope is the chart key) ----------------------

// A pane that can run something just before each removal.
struct WatchedPane : FakePane {
  // Called with the entity id of each draw_remove_one before FakePane handles it; left empty, no
  // hook runs.
  std::function<void(const std::string&)> before_removal;
  Value call(std::string_view name, const Value& arguments) override {
    if (name == "draw_remove_one" && before_removal)
      before_removal(std::string(arguments.at("entity_id").as_string()));
    return FakePane::call(name, arguments);
  }
};

// The state folder is a temporary directory that the state-folder environment variable names; key
// is the pane's url, "|" and the symbol, the chart key clear_bound builds when there is an
// ownership path and no pane information, so it carries no "|pane:" suffix.
class ClearWithoutPaneInfo : public ::testing::Test {
 protected:
  TemporaryDirectory dir;
  fs::path owned_path = dir.path() / ".quorvane-owned.json";
  fs::path details = dir.path() / "level-details.json";
  Environ env{{"TARNWICK_STATE_DIR", dir.path().string()}};
  WatchedPane pane;
  std::string key = pane.url + "|ACME";

  ClearOptions options() {
    ClearOptions o;
    // The fixed clock makes completed_at checkable (1710000000.5 in the first test); the volumes
    // root names a folder that is never made.
    o.capture = CaptureSettings{&env, dir.path() / "no-volumes", [] { return 1710000000.5; }};
    // A short wait keeps the lock-held case fast.
    o.lock_wait = std::chrono::milliseconds(200);
    return o;
  }
  Value clear(const ClearOptions& o) {
    return clear_levels(pane, PaneContext{owned_path, details, false}, o);
  }
  void seed_owned(const Value& owned) { write_owned(owned_path, owned); }
};

// Five lines: e1 and e2 are recorded under key, p1 carries the prefix, a1 matches its archived
// snapshot entry in title and price, and u1's archived entry is at 100.25 while the chart has
// 100.0, so u1 stays.
TEST_F(ClearWithoutPaneInfo, RemovesOwnDrawingsAndRewritesOnlyForRecordedOnes) {
  pane.line("e1", "Prior high", 101.0);
  pane.line("u1", "my own line", 100.0);
  pane.line("p1", kPrefix + "Prior low", 99.0);
  pane.line("a1", "Gap top", 103.5);
  pane.line("e2", "Prior close", 100.5);
  archive_file(details, "draw.json",
               snapshot_text(draw_snapshot(
                   "ACME", Value::list({line_level("a1", "Gap top", 103.5),
                                        line_level("u1", "my own line", 100.25)}))));
  // The recorded order e2, gone, e1 does not set the removal order; that follows the chart's
  // listing, e1, p1, a1, e2, as the seen checks show.
  seed_owned(Value::object({{"other", Value::list({"e1"})}, {key, Value::list({"e2", "gone", "e1"})}}));
  save_details(details, "other scope", Value::object({{"symbol", "BOLT"}}));
  save_details(details, key, Value::object({{"symbol", "ACME"}}));

  // The file is rewritten at once after each recorded id, and not for the others.
  std::vector<std::pair<std::string, ino_t>> seen;
  // Records the file's inode before each removal, so entry k shows whether a write happened after
  // removal k-1.
  pane.before_removal = [&](const std::string& id) { seen.emplace_back(id, inode_of(owned_path)); };
  const ino_t initial = inode_of(owned_path);
  const Value result = clear(options());

  EXPECT_EQ(pane.ids(), Ids{"u1"});
  ASSERT_EQ(seen.size(), 4u);
  // Trace: e1 sees the initial inode; e1 is recorded, so p1 sees a new one; p1 and a1 are
  // unrecorded and cause no write; e2 is recorded, so the final inode differs again.
  EXPECT_EQ(seen[0], std::make_pair(std::string("e1"), initial));
  EXPECT_EQ(seen[1].first, "p1");
  EXPECT_NE(seen[1].second, initial);          // written after e1
  EXPECT_EQ(seen[2].second, seen[1].second);   // not after p1
  EXPECT_EQ(seen[3].second, seen[2].second);   // not after a1
  EXPECT_NE(inode_of(owned_path), seen[3].second);  // written after e2
  // e1 and e2 leave key's list; "gone" was never removed and stays; "other" keeps its e1, since
  // forget_removed is only given scope and chart_key.
  EXPECT_EQ(read_file(owned_path),
            json_document(Value::object({{"other", Value::list({"e1"})}, {key, Value::list({"gone"})}})));

  // The first five keys come from clear_bound; research_capture and completed_at are added by
  // preserve_completed because a details path is given.
  EXPECT_EQ(result.as_object().keys(), (Ids{"symbol", "scope", "pane", "removed", "levels",
                                            "research_capture", "completed_at"}));
  EXPECT_EQ(result.at("symbol"), Value("ACME"));
  EXPECT_EQ(result.at("scope"), Value(key));
  EXPECT_TRUE(result.at("pane").is_null());
  // Four removals: e1, p1, a1 and e2.
  EXPECT_EQ(result.at("removed"), Value(4));
  EXPECT_EQ(result.at("levels"), Value::list());
  EXPECT_EQ(result.at("completed_at"), Value(1710000000.5));
  // The details entry of the scope is gone; the Clear is archived (and not queued: installed mode).
  EXPECT_EQ(json_line(read_details(details)),
            json_line(Value::object({{"other scope", Value::object({{"symbol", "BOLT"}})}})));
  // The archived Clear is named by the capture id under level-snapshots in the state folder.
  const std::string snapshot =
      read_file(dir.path() / "level-snapshots" /
                (std::string(result.at("research_capture").at("id").as_string()) + ".json"));
  EXPECT_NE(snapshot.find("\"kind\":\"clear\""), std::string::npos);
  EXPECT_FALSE(path_present(dir.path() / "level-outbox"));
}

// Only a user's line and no owned-drawings file: nothing matches, yet the details entry is still
// deleted, leaving an empty object, and one snapshot is archived.
TEST_F(ClearWithoutPaneInfo, NothingToRemoveStillDeletesTheEntryAndArchives) {
  pane.line("u1", "mine", 1.0);
  save_details(details, key, Value::object({{"symbol", "ACME"}}));
  const Value result = clear(options());
  EXPECT_EQ(result.at("removed"), Value(0));
  EXPECT_EQ(result.at("levels"), Value::list());
  EXPECT_EQ(read_file(details), "{}");
  EXPECT_EQ(names_in(dir.path() / "level-snapshots").size(), 1u);
  // A missing owned-drawings file is not created.
  EXPECT_FALSE(path_present(owned_path));
}

// With the third removal's reply saying removed false, e1 and e2 are gone before the failure; the
// file was rewritten after each, so it lists e3 and e4, while the details rewrite and the archive
// come only after the loop and never happen.
TEST_F(ClearWithoutPaneInfo, RefusedRemovalMidwayKeepsWhatWasDone) {
  for (const char* id : {"e1", "e2", "e3", "e4"}) pane.line(id, "L", 1.0);
  seed_owned(Value::object({{key, Value::list({"e1", "e2", "e3", "e4"})}}));
  save_details(details, key, Value::object({{"symbol", "ACME"}}));
  const std::string details_before = read_file(details);
  pane.refuse_removal = 3;
  EXPECT_EQ(failure_of([&] { clear(options()); }), "RuntimeError: Could not remove level e3");
  EXPECT_EQ(pane.ids(), (Ids{"e3", "e4"}));
  EXPECT_EQ(read_file(owned_path), json_document(Value::object({{key, Value::list({"e3", "e4"})}})));
  EXPECT_EQ(read_file(details), details_before);
  EXPECT_FALSE(path_present(dir.path() / "level-snapshots"));
}

// The first three cases fail check_confirmation; the fourth passes it but meets the ChartClient
// overload, which refuses include_unowned. Both checks come before any chart call, so calls()
// stays empty.
TEST_F(ClearWithoutPaneInfo, RefusedBeforeTouchingTheChart) {
  pane.line("e1", "L", 1.0);
  seed_owned(Value::object({{key, Value::list({"e1"})}}));
  struct Case {
    const char* name;
    std::optional<std::string> scope, target;
    std::string failure;
  };
  const std::string unconfirmed =
      "ValueError: Clearing unowned drawings requires a confirmed TradingView tab and pane.";
  const Case cases[] = {
      {"no scope", std::nullopt, "T", unconfirmed},
      {"empty target", key, "", unconfirmed},
      {"no target", key, std::nullopt, unconfirmed},
      {"confirmed, but no binding",
       key, "T", "ValueError: Clearing unowned drawings requires a pane-bound client."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOptions o = options();
    o.include_unowned = true;
    o.expected_scope = c.scope;
    o.expected_target = c.target;
    EXPECT_EQ(failure_of([&] { clear(o); }), c.failure);
    EXPECT_TRUE(pane.calls().empty());
  }
  // Without include_unowned the expectations are ignored.
  ClearOptions o = options();
  o.expected_scope = "something else";
  o.expected_target = "";
  const Value result = clear(o);
  EXPECT_EQ(result.at("removed"), Value(1));
}

// Text where read_owned wants a list fails the Clear before draw_list or any removal: the file
// keeps its bytes and the prefixed e1 stays.
TEST_F(ClearWithoutPaneInfo, UnusableOwnedFileOrLockEndsTheClearWithNothingRemoved) {
  pane.line("e1", kPrefix + "L", 1.0);
  replace_file(owned_path, "{\"k\": \"e1\"}", dir.path() / "seed.tmp");
  EXPECT_EQ(failure_of([&] { clear(options()); }),
            "ValueError: " + owned_path.string() +
                " must hold a list of drawing ids under \"k\", not a text");
  EXPECT_EQ(read_file(owned_path), "{\"k\": \"e1\"}");
  EXPECT_EQ(pane.ids(), Ids{"e1"});

  // With the file gone, an exclusive flock held through another descriptor on the lock file keeps
  // StateLock from being taken within lock_wait.
  fs::remove(owned_path);
  // Another worker holds the state folder's lock for longer than this Clear waits.
  const int other = ::open((dir.path() / ".quorvane.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_EQ(failure_of([&] { clear(options()); }),
            "RuntimeError: Another worker kept the state folder " + dir.path().string() +
                " locked for 1 seconds");
  EXPECT_EQ(pane.ids(), Ids{"e1"});
  ::close(other);
  // Once that descriptor is closed the lock is free, and the same Clear removes the prefixed e1.
  const Value result = clear(options());
  EXPECT_EQ(result.at("removed"), Value(1));
}

// The archive's index is built before the Clear takes the state folder's lock (a lookup under a
// lock its caller holds never builds one), and the Clear finds the archived drawing through it.
TEST_F(ClearWithoutPaneInfo, BuildsTheArchiveIndexBeforeItsLock) {
  pane.line("a1", "Gap top", 103.5);
  archive_file(details, "draw.json",
               snapshot_text(draw_snapshot(
                   "ACME", Value::list({line_level("a1", "Gap top", 103.5)}))));
  // Without include_unowned, clear_bound calls prepare_archive_recognition before it locks; the
  // index's state file proves the build, and a1 goes through its archived entry alone.
  clear(options());
  EXPECT_EQ(pane.ids(), Ids{});
  EXPECT_TRUE(path_exists(dir.path() / std::string(kArchiveIndexFolder) / "state.json"));
}

// A details file the Clear could not rewrite at its end fails the Clear before anything is
// removed: the chart, the owned-drawings file, the details file and the archive stay as they were.
TEST_F(ClearWithoutPaneInfo, BadDetailsFileEndsTheClearBeforeTheChartChanges) {
  // Each bad form gets its own state folder and pane, so no case sees another's files.
  for (const testing::BadDetailsForm& form : testing::bad_details_forms()) {
    SCOPED_TRACE(form.name);
    TemporaryDirectory state;
    const fs::path owned = state.path() / ".quorvane-owned.json";
    const fs::path bad = state.path() / "level-details.json";
    WatchedPane chart;
    chart.line("e1", "Prior high", 101.0);
    chart.line("p1", kPrefix + "Prior low", 99.0);
    write_owned(owned, Value::object({{chart.url + "|ACME", Value::list({"e1"})}}));
    archive_file(bad, "draw.json", snapshot_text(draw_snapshot("ACME", Value::list())));
    form.write(bad);
    // A run brings the archive's index up to date before it takes the state folder's lock (the
    // index holds nothing the archive does not); one that is up to date stays as it is.
    prepare_archive_index(state.path());
    ASSERT_TRUE(path_exists(state.path() / std::string(kArchiveIndexFolder) / "state.json"));
    // Taken after the index is up to date, so the comparison after the failure shows the Clear
    // wrote nothing anywhere in the folder.
    const auto before = testing::folder_contents(state.path());
    ClearOptions o = options();
    o.capture.environ = &env;
    // The bad details file fails read_details after the owned file is read and before any drawing
    // is touched; the loop below checks that no call began with draw_remove_one.
    EXPECT_THROW(clear_levels(chart, PaneContext{owned, bad, false}, o), Error);
    EXPECT_EQ(chart.ids(), (Ids{"e1", "p1"}));
    for (const std::string& call : chart.calls())
      EXPECT_NE(call.rfind("draw_remove_one", 0), 0u) << call;
    EXPECT_EQ(testing::folder_contents(state.path()), before);
  }
}

// A state file that is a link another local user could redirect fails the Clear before anything
// is removed: the chart, the owned-drawings file, the details file and the archive stay as they
// were (the file the link leads to with its content, owner and mode), and no lock or temporary
// file is made where the link leads.
void expect_clear_refused_before_the_chart_changes(bool root_forms) {
  // Each form comes with the name of the state file it replaces; root_forms selects the forms that
  // need another user's ownership.
  testing::for_each_redirectable_link(root_forms, [](const testing::RedirectableLink& form,
                                                     const char* name) {
    TemporaryDirectory folder;
    const fs::path state = folder.path();
    const fs::path owned = state / ".quorvane-owned.json";
    const fs::path details = state / "level-details.json";
    WatchedPane chart;
    chart.line("e1", "Prior high", 101.0);
    chart.line("p1", kPrefix + "Prior low", 99.0);
    write_owned(owned, Value::object({{chart.url + "|ACME", Value::list({"e1"})}}));
    save_details(details, chart.url + "|ACME", Value::object({{"symbol", "ACME"}}));
    archive_file(details, "draw.json", snapshot_text(draw_snapshot("ACME", Value::list())));
    // The link replaces one name after the real files are written, so the rest of the state folder
    // is complete when the Clear starts.
    form.make(state, state / name);
    const auto contents = testing::folder_contents(state);
    // Owners and modes are compared as well, so the refusal must leave the file behind the link
    // unchanged in owner and mode too.
    const auto modes = testing::owners_and_modes(state);
    const Environ env{{"TARNWICK_STATE_DIR", state.string()}};
    ClearOptions o;
    o.capture = CaptureSettings{&env, state / "no-volumes", [] { return 1710000000.5; }};
    // The expected text is built by redirect_refusal for the same form and path.
    EXPECT_EQ(failure_of([&] { clear_levels(chart, PaneContext{owned, details, false}, o); }),
              testing::redirect_refusal(form, state, state / name));
    EXPECT_EQ(chart.ids(), (Ids{"e1", "p1"}));
    for (const std::string& call : chart.calls())
      EXPECT_NE(call.rfind("draw_remove_one", 0), 0u) << call;
    EXPECT_EQ(testing::folder_contents(state), contents);
    EXPECT_EQ(testing::owners_and_modes(state), modes);
    // No lock file may be left behind by the refused Clear.
    EXPECT_TRUE(testing::stray_lock_files(state).empty());
  });
}

TEST(ClearRun, ALinkOthersCouldRedirectFailsBeforeTheChartChanges) {
  expect_clear_refused_before_the_chart_changes(false);
}

TEST(ClearRun, ALinkThroughAnotherUsersPartFailsBeforeTheChartChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file or link to another user";
  expect_clear_refused_before_the_chart_changes(true);
}

// A state folder name that another user's link took first fails the Clear before the chart
// changes, and nothing is made or written where the link leads.
TEST(ClearRun, AStateFolderNameAnotherUserPlacedFailsBeforeTheChartChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  const testing::PlacedStateFolder placed;
  WatchedPane chart;
  chart.line("p1", kPrefix + "Prior low", 99.0);
  // Snapshot of everything the placed folder holds, compared after the refusal to show nothing was
  // made or written.
  const std::vector<std::string> before = placed.everything();
  const Environ env{{"TARNWICK_STATE_DIR", placed.state.string()}};
  ClearOptions o;
  o.capture = CaptureSettings{&env, placed.dir.path() / "no-volumes", [] { return 1710000000.5; }};
  EXPECT_EQ(failure_of([&] {
              clear_levels(chart,
                           PaneContext{placed.state / ".quorvane-owned.json",
                                       placed.state / "level-details.json", false},
                           o);
            }),
            placed.refusal());
  EXPECT_EQ(chart.ids(), (Ids{"p1"}));
  for (const std::string& call : chart.calls())
    EXPECT_NE(call.rfind("draw_remove_one", 0), 0u) << call;
  EXPECT_EQ(placed.everything(), before);
  EXPECT_TRUE(fs::is_empty(placed.mine));
}

// ---- on the simulated desktop, through the MCP client, the stand-in server and the pane client

const char* const kUrl = "https://www.tradingview.com/chart/ACME1/";
// Target id of the scenario's only tab; the tab case below gives another id and fails the binding
// instead.
const char* const kTarget = "TAB1";
constexpr double kDay = 1797345000;  // 2026-12-15 09:30 New York

// Thirty daily bars 86400 s apart, the last at kDay; the price cycles by 0.1 with i % 5, so bar 0
// has open 27.0, high 27.5, low 26.5, close 27.25 and volume 1000.
Value daily_bars() {
  Value out = Value::list();
  for (int i = 0; i < 30; ++i) {
    const double p = 27.0 + (i % 5) * 0.1;
    out.push_back(Value::list({kDay - (29 - i) * 86400.0, p, p + 0.5, p - 0.5, p + 0.25, 1000}));
  }
  return out;
}

// One visible tab with two panes on NASDAQ:ACME daily and active_pane 0, so bind_selected binds
// chart-0 and the scope ends in "|pane:chart-0".
Value scenario() {
  const auto symbol = [](const std::string& name, const std::string& full) {
    return Value::object(
        {{"symbol_info", Value::object({{"name", name},
                                        {"type", "stock"},
                                        {"timezone", "America/New_York"},
                                        {"minmov", 1},
                                        {"pricescale", 100}})},
         {"quote", Value::object({{"original_name", full},
                                  {"current_session", "market"},
                                  {"last_price", 27.5},
                                  {"lp_time", kDay + 8000},
                                  {"minmov", 1},
                                  {"pricescale", 100}})},
         {"bars", Value::object({{"D", daily_bars()}})}});
  };
  const auto pane = [](const std::string& id) {
    return Value::object({{"id", id}, {"symbol", "NASDAQ:ACME"}, {"resolution", "D"},
                          {"session", "regular"}});
  };
  return Value::object(
      {{"name", "clear"},
       {"config", Value::object({{"load_ms", 20}})},
       {"symbols", Value::object({{"NASDAQ:ACME", symbol("ACME", "NASDAQ:ACME")},
                                  {"NYSE:BOLT", symbol("BOLT", "NYSE:BOLT")}})},
       {"tabs", Value::list({Value::object({{"target_id", kTarget},
                                            {"url", kUrl},
                                            {"visible", true},
                                            {"active_pane", 0},
                                            {"panes", Value::list({pane("chart-0"),
                                                                   pane("chart-1")})}})})}});
}

class SimClear : public ::testing::Test {
 protected:
  // One desktop serves the whole suite; SetUp posts the scenario again and gives each test a new
  // state folder and MCP client.
  static void SetUpTestSuite() { desktop_ = new testing::SimDesktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    desktop_->post("/sim/scenario", scenario());
    env_ = desktop_->mcp_environment(state_.path());
    mcp_.emplace(state_.path(), &env_);
  }

  ClearOptions options() {
    ClearOptions o;
    // No clock is given, so tests take research_capture and completed_at from the result rather
    // than fixing them.
    o.capture = CaptureSettings{&env_, state_.path() / "no-volumes"};
    return o;
  }
  // Draws a horizontal line on the selected pane through the worker's own tool.
  std::string draw(double price, const std::string& text) {
    // Binds and releases the selected pane around one draw_shape call and returns the entity id
    // the reply carries.
    PaneClient pane = mcp_->bind_selected();
    const Value answer = pane.call(
        "draw_shape", Value::object({{"shape", "horizontal_line"},
                                     {"point", Value::object({{"time", kDay}, {"price", price}})},
                                     {"text", text},
                                     {"overrides", "{}"}}));
    pane.release();
    return std::string(answer.at("entity_id").as_string());
  }
  // A drawing the user made on a pane.
  std::string user_drawing(double price, const std::string& text, int pane = 0) {
    // Posted to the desktop itself, not through the worker's tools, so the drawing is the user's.
    const Value made = desktop_->post(
        "/sim/drawings",
        Value::object({{"pane", pane},
                       {"shape", "horizontal_line"},
                       {"points", Value::list({Value::object({{"time", kDay}, {"price", price}})})},
                       {"text", text}}));
    return std::string(made.at("id").as_string());
  }
  // Reads the drawings of the given pane of tab 0 from the desktop's state.
  Ids drawing_ids(int pane = 0) {
    Ids out;
    const Value state = desktop_->get("/sim/state");
    const Value drawings =
        state.at("tabs").as_list()[0].at("page").at("panes").as_list()[pane].at("drawings");
    for (const Value& d : drawings.as_list()) out.emplace_back(std::string(d.at("id").as_string()));
    return out;
  }
  // Expression of the latest journal entry; a "releasePane" there shows the binding was released
  // after the Clear's calls.
  std::string last_script() {
    const Value journal = desktop_->get("/sim/journal");
    const Value entries = journal.at("entries");
    return std::string(entries.as_list().back().at("expression").as_string());
  }

  fs::path owned_path() { return state_.path() / ".quorvane-owned.json"; }
  fs::path details_path() { return state_.path() / "level-details.json"; }
  // Mirrors clear_bound: the page's href, "|" and the symbol, then "|pane:" and the pane id for a
  // bound pane.
  const std::string chart_key = std::string(kUrl) + "|NASDAQ:ACME";
  const std::string scope = chart_key + "|pane:chart-0";

  static testing::SimDesktop* desktop_;
  TemporaryDirectory state_;
  Environ env_;
  std::optional<MCP> mcp_;
};

testing::SimDesktop* SimClear::desktop_ = nullptr;

TEST_F(SimClear, RemovesExactlyTheSystemsDrawings) {
  // Removed: recorded (under scope), old_key (under chart_key), prefixed (by title) and archived
  // (title and price match its snapshot entry).
  const std::string recorded = draw(27.5, "Prior high");
  const std::string old_key = draw(27.0, "Prior low");
  const std::string prefixed = draw(26.5, kPrefix + "Prior close");
  const std::string archived = draw(28.0, "Gap top");
  const std::string user = user_drawing(27.25, "my own line");
  // Its archived entry says 28.0 while the line is at 26.0, so it stays; other_pane has the prefix
  // but lies on pane 1, which this Clear never lists.
  const std::string user_prefixed_lookalike = user_drawing(26.0, "Gap top");  // other price
  const std::string other_pane = user_drawing(27.5, kPrefix + "other pane", 1);
  // The ids of another pane under the chart key stay there.
  write_owned(owned_path(), Value::object({{"elsewhere", Value::list({"z"})},
                                           {scope, Value::list({recorded, "stale"})},
                                           {chart_key, Value::list({old_key, "other-pane-id"})}}));
  archive_file(details_path(), "draw.json",
               snapshot_text(draw_snapshot(
                   "NASDAQ:ACME", Value::list({line_level(archived, "Gap top", 28.0),
                                               line_level(user_prefixed_lookalike, "Gap top", 28.0)}))));
  save_details(details_path(), scope, Value::object({{"symbol", "NASDAQ:ACME"}}));
  save_details(details_path(), chart_key + "|pane:chart-1", Value::object({{"symbol", "NASDAQ:ACME"}}));

  const Value result = clear_levels(*mcp_, options());

  EXPECT_EQ(drawing_ids(0), (Ids{user, user_prefixed_lookalike}));
  EXPECT_EQ(drawing_ids(1), Ids{other_pane});
  const Value pane_info = Value::object(
      {{"pane_id", "chart-0"}, {"pane_index", 0}, {"url", kUrl}, {"symbol", "NASDAQ:ACME"}});
  Value expected = Value::object({{"symbol", "NASDAQ:ACME"},
                                  {"scope", scope},
                                  {"pane", pane_info},
                                  {"removed", 4},
                                  {"levels", Value::list()},
                                  {"research_capture", result.at("research_capture")},
                                  {"completed_at", result.at("completed_at")}});
  EXPECT_EQ(json_document(result), json_document(expected));
  // recorded and old_key leave their lists; "stale" and "other-pane-id" were never removed and
  // stay, as does "elsewhere".
  EXPECT_EQ(read_file(owned_path()),
            "{\n  \"elsewhere\": [\n    \"z\"\n  ],\n  \"" + scope + "\": [\n    \"stale\"\n  ],\n  \"" +
                chart_key + "\": [\n    \"other-pane-id\"\n  ]\n}");
  // Only pane chart-1's details entry survives, since save_details is called with this Clear's
  // scope alone.
  EXPECT_EQ(read_file(details_path()),
            "{\n  \"" + chart_key + "|pane:chart-1\": {\n    \"symbol\": \"NASDAQ:ACME\"\n  }\n}");
  // The archived Clear, whose bytes the capture's digest names.
  const fs::path snapshot = state_.path() / "level-snapshots" /
                            (std::string(result.at("research_capture").at("id").as_string()) + ".json");
  // The capture's digest names the archived file's bytes.
  EXPECT_EQ(result.at("research_capture").at("sha256"), Value(sha256_file_hex(snapshot)));
  EXPECT_NE(last_script().find("releasePane"), std::string::npos);
}

TEST_F(SimClear, UnownedClearChecksTargetAndScope) {
  const std::string mine = draw(27.5, "Prior high");
  const std::string user = user_drawing(27.25, "my own line");
  write_owned(owned_path(), Value::object({{scope, Value::list({mine})}}));
  const std::string owned_before = read_file(owned_path());
  struct Case {
    const char* name;
    std::string scope, target, failure;
  };
  // Both cases fail before anything is removed or written: a wrong scope fails in clear_bound
  // after reading, a wrong tab fails the binding.
  const Case cases[] = {
      {"another pane selected since", chart_key + "|pane:chart-1", kTarget,
       "RuntimeError: The selected chart pane changed. Click Clear levels again."},
      {"another tab", scope, "TAB9",
       "RuntimeError: The selected TradingView tab changed. Click Clear levels again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOptions o = options();
    o.include_unowned = true;
    o.expected_scope = c.scope;
    o.expected_target = c.target;
    EXPECT_EQ(failure_of([&] { clear_levels(*mcp_, o); }), c.failure);
    EXPECT_EQ(drawing_ids(), (Ids{mine, user}));
    EXPECT_FALSE(path_present(details_path()));
  }
  ClearOptions o = options();
  o.include_unowned = true;
  o.expected_scope = scope;
  o.expected_target = kTarget;
  const Value result = clear_levels(*mcp_, o);
  // With include_unowned the ids come from draw_list, so the user's line goes too: 2 removals.
  EXPECT_EQ(result.at("removed"), Value(2));
  EXPECT_TRUE(drawing_ids().empty());
  // Every drawing went, the user's too; the recorded list loses the removed id.
  EXPECT_EQ(read_file(owned_path()), "{\n  \"" + scope + "\": []\n}");
  EXPECT_NE(owned_before, read_file(owned_path()));
}

// Forwards to the bound pane and lets the user act just before a removal.
struct UserMeanwhile : ChartClient {
  PaneClient& pane;
  std::function<void(int)> before_removal;
  int removals = 0;
  // before_removal gets the 1-based count of removals so far.
  UserMeanwhile(PaneClient& p, std::function<void(int)> f) : pane(p), before_removal(std::move(f)) {}
  Value call(std::string_view name, const Value& arguments) override {
    if (name == "draw_remove_one") before_removal(++removals);
    return pane.call(name, arguments);
  }
};

TEST_F(SimClear, DrawingTheUserRemovedMeanwhileCountsAsRemoved) {
  const std::string first = draw(27.5, "A");
  const std::string second = draw(27.0, "B");
  PaneClient bound = mcp_->bind_selected();
  // Without pane information the scope is the chart key.
  write_owned(owned_path(), Value::object({{chart_key, Value::list({first, second})}}));
  UserMeanwhile client(bound, [&](int n) {
    // Before the first removal the user removes the second drawing; its later removal reply does
    // not carry removed false, so it still counts and removed is 2.
    if (n == 1) desktop_->post("/sim/drawings/remove", Value::object({{"pane", 0}, {"id", second}}));
  });
  const Value result = clear_levels(
      client, PaneContext{bound.ownership_path(), bound.details_path(), false}, options());
  // The ChartClient overload releases nothing, so the test releases the binding itself.
  bound.release();
  EXPECT_EQ(result.at("removed"), Value(2));
  EXPECT_TRUE(drawing_ids().empty());
  EXPECT_EQ(read_file(owned_path()), "{\n  \"" + chart_key + "\": []\n}");
}

TEST_F(SimClear, RemovalFailingMidwayLeavesTheFileListingWhatIsLeft) {
  const std::string a = draw(27.5, "A");
  const std::string b = draw(27.0, "B");
  const std::string c = draw(26.5, "C");
  write_owned(owned_path(), Value::object({{scope, Value::list({a, b, c})}}));
  save_details(details_path(), scope, Value::object({{"symbol", "NASDAQ:ACME"}}));
  const std::string details_before = read_file(details_path());
  // The second removeEntity fails: a is gone, b and c stay, the owned file was rewritten after a,
  // and the details file and archive are never written.
  desktop_->post("/sim/faults", Value::object({{"kind", "method_error"},
                                               {"method", "removeEntity"},
                                               {"nth", 2},
                                               {"message", "Chart refused the removal"}}));
  // clear_guarded still releases the binding on the error path, as the last script shows.
  EXPECT_EQ(failure_of([&] { clear_levels(*mcp_, options()); }).rfind("RuntimeError: ", 0), 0u);
  desktop_->control("DELETE", "/sim/faults");
  EXPECT_EQ(drawing_ids(), (Ids{b, c}));
  EXPECT_EQ(read_file(owned_path()), json_document(Value::object({{scope, Value::list({b, c})}})));
  EXPECT_EQ(read_file(details_path()), details_before);
  EXPECT_FALSE(path_present(state_.path() / "level-snapshots"));
  // The binding was released all the same.
  EXPECT_NE(last_script().find("releasePane"), std::string::npos);
}

TEST_F(SimClear, FailingReleaseReplacesTheOutcomeAndKeepsTheErrorInFlight) {
  const std::string a = draw(27.5, "A");
  const std::string b = draw(27.0, "B");
  write_owned(owned_path(), Value::object({{scope, Value::list({a, b})}}));
  desktop_->post("/sim/faults", Value::object({{"kind", "page_error"},
                                               {"match", "releasePane"},
                                               {"count", 0},
                                               {"message", "Release refused"}}));
  // After a finished Clear: the release's error is the outcome.
  const std::string released = failure_of([&] { clear_levels(*mcp_, options()); });
  EXPECT_NE(released.find("Release refused"), std::string::npos) << released;
  EXPECT_TRUE(drawing_ids().empty());

  // With an error in flight: the report shows it first and the release's error last.
  desktop_->control("DELETE", "/sim/faults");
  const std::string c = draw(26.5, "C");
  write_owned(owned_path(), Value::object({{scope, Value::list({c})}}));
  desktop_->post("/sim/faults", Value::object({{"kind", "method_error"},
                                               {"method", "removeEntity"},
                                               {"message", "Chart refused the removal"}}));
  // Here the removal fails first; release_quietly returns the release's error, and rethrow_after
  // throws it with the removal error as its cause, since the two messages differ.
  desktop_->post("/sim/faults", Value::object({{"kind", "page_error"},
                                               {"match", "releasePane"},
                                               {"count", 0},
                                               {"message", "Release refused"}}));
  try {
    clear_levels(*mcp_, options());
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& error) {
    // error_report walks the cause chain, so the removal's text comes before the release's.
    const std::string report = error_report(error);
    const std::size_t removal = report.find("Chart refused the removal");
    const std::size_t release = report.rfind("Release refused");
    EXPECT_NE(removal, std::string::npos) << report;
    EXPECT_NE(release, std::string::npos) << report;
    EXPECT_LT(removal, release) << report;
    // what() holds only the release's message; no note is added, since clear_guarded passes no
    // `left`.
    EXPECT_EQ(std::string(error.what()).find("Chart refused"), std::string::npos);
  }
  desktop_->control("DELETE", "/sim/faults");
  // c's removal failed, so it stays on the chart.
  EXPECT_EQ(drawing_ids(), Ids{c});
}

}  // namespace
}  // namespace qv
