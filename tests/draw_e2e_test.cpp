// Whole Draws and Clears of `corvalt quorvane` against the simulated desktop, through the real
// stand-in MCP server: every category alone and all together on each shipped scenario, a dry run,
// a synthetic chart type, a symbol change midway, a second Draw that replaces the first and a
// Clear; a fault in each page evaluation of a Draw in turn; and SIGKILLs at random moments.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "worker/catalog/level_catalog.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/process.h"
#include "worker/testing/sim_desktop.h"

namespace qv {
namespace {

using testing::SimDesktop;

const std::vector<std::string> kScenarios = {"acme-midday", "bolt-premarket", "cove-overnight"};

std::vector<std::string> all_kinds() {
  std::vector<std::string> out;
  for (std::string_view kind : LEVEL_TYPES) out.emplace_back(kind);
  return out;
}

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const std::size_t at = trimmed.rfind('\n');
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

// One simulated desktop, a scenario loaded fresh for each case, and a state folder of its own.
class Desk {
 public:
  Desk() : desktop_() {}

  void load(const std::string& scenario) {
    const Value doc = parse_json(read_text(std::string(QUORVANE_SOURCE_DIR) +
                                           "/sim/desktop/scenarios/" + scenario + ".json"));
    desktop_.post("/sim/scenario", doc);
    desktop_.post("/sim/config", Value::object({{"load_ms", 10}}));
    state_ = std::make_unique<TemporaryDirectory>();
  }

  RunResult corvalt(std::vector<std::string> args) const { return run("quorvane", std::move(args)); }

  // `corvalt <command> <args>` in this desk's environment.
  RunResult run(const std::string& command, std::vector<std::string> args) const {
    ProcessOptions options;
    options.argv = {CORVALT_PATH, command};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : environment()) env.push_back(name + "=" + value);
    options.environment = env;
    options.stdin_mode = Stream::discard;
    options.stdout_mode = Stream::pipe;
    options.stderr_mode = Stream::pipe;
    return run_process(options, std::chrono::seconds(180));
  }

  Environ environment() const { return desktop_.mcp_environment(state_->path()); }
  const fs::path& state() const { return state_->path(); }
  fs::path owned_path() const { return state() / ".quorvane-owned.json"; }

  Value pane() const {
    const Value state = desktop_.get("/sim/state");
    const Value tab = state.at("tabs").at(std::size_t{0});
    const Value panes = tab.at("page").at("panes");
    return panes.at(std::size_t{0});
  }
  // Ids of the drawings the worker made (through the page API) that are on the pane now.
  std::set<std::string> api_drawings() const {
    std::set<std::string> out;
    const Value current = pane();
    const Value drawings = current.at("drawings");
    for (const Value& d : drawings.as_list())
      if (d.get("origin") == Value("api")) out.insert(std::string(d.at("id").as_string()));
    return out;
  }
  // The same in the pane's order (creation order).
  std::vector<std::string> api_drawing_list() const {
    std::vector<std::string> out;
    const Value current = pane();
    const Value drawings = current.at("drawings");
    for (const Value& d : drawings.as_list())
      if (d.get("origin") == Value("api")) out.push_back(std::string(d.at("id").as_string()));
    return out;
  }
  // Every id the owned-drawings file lists (empty when there is no file).
  std::set<std::string> owned_ids() const {
    std::set<std::string> out;
    if (!path_exists(owned_path())) return out;
    const Value owned = parse_json(read_text(owned_path()));
    for (auto& [key, ids] : owned.as_object())
      for (const Value& id : ids.as_list()) out.insert(std::string(id.as_string()));
    return out;
  }
  std::int64_t journal_next() const {
    const Value journal = desktop_.get("/sim/journal?since=0");
    return journal.at("next_seq").as_int();
  }

  const SimDesktop& desktop() const { return desktop_; }

 private:
  SimDesktop desktop_;
  std::unique_ptr<TemporaryDirectory> state_;
};

// Drawn kinds of a result: each level's kind and the kinds of its label sources.
std::set<std::string> drawn_kinds(const Value& result) {
  std::set<std::string> out;
  for (const Value& level : result.at("levels").as_list()) {
    out.insert(std::string(level.at("kind").as_string()));
    if (const Value* sources = level.find("label_sources"))
      for (const Value& s : sources->as_list()) out.insert(std::string(s.at("kind").as_string()));
  }
  return out;
}

// Every enabled kind either has a drawn level or a reason in the panel form's availability. Broken
// trendlines are part of the two trendline categories: with a direction enabled they have no
// reason of their own.
void expect_every_kind_accounted(const Value& result, const std::vector<std::string>& kinds) {
  const std::set<std::string> drawn = drawn_kinds(result);
  const Value availability = result.at("availability");
  for (const std::string& kind : kinds) {
    if (kind == "broken_trendlines" && kinds.size() > 1) continue;
    const bool has_reason = availability.contains(kind) &&
                            !availability.at(kind).as_string().empty();
    EXPECT_TRUE(drawn.count(kind) || has_reason) << kind << " has neither a level nor a reason";
  }
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, EveryCategoryAloneAndAllTogether) {
  Desk desk;
  desk.load(GetParam());
  const Value before = desk.pane();
  std::vector<std::vector<std::string>> selections;
  for (const std::string& kind : all_kinds()) selections.push_back({kind});
  for (const std::vector<std::string>& kinds : selections) {
    SCOPED_TRACE(kinds[0]);
    std::vector<std::string> args = {"--dry-run", "--panel", "--level-types"};
    args.insert(args.end(), kinds.begin(), kinds.end());
    const RunResult run = desk.corvalt(args);
    ASSERT_EQ(run.returncode, 0) << run.stderr_text;
    const Value result = parse_json(run.stdout_text);
    EXPECT_EQ(result.at("dry_run"), Value(true));
    expect_every_kind_accounted(result, kinds);
    const Value after = desk.pane();
    EXPECT_EQ(after.at("resolution"), before.at("resolution"));
    EXPECT_EQ(after.at("session"), before.at("session"));
  }
  EXPECT_TRUE(desk.api_drawings().empty()) << "a dry run drew";

  // All together, drawn.
  std::vector<std::string> args = {"--panel", "--theme", "dark", "--level-types"};
  const std::vector<std::string> kinds = all_kinds();
  args.insert(args.end(), kinds.begin(), kinds.end());
  const RunResult run = desk.corvalt(args);
  ASSERT_EQ(run.returncode, 0) << run.stderr_text;
  const Value result = parse_json(run.stdout_text);
  expect_every_kind_accounted(result, kinds);
  std::set<std::string> ids;
  for (const Value& level : result.at("levels").as_list()) {
    if (const Value* list = level.find("entity_ids"))
      for (const Value& id : list->as_list()) ids.insert(std::string(id.as_string()));
    else
      ids.insert(std::string(level.at("entity_id").as_string()));
  }
  EXPECT_EQ(desk.api_drawings(), ids);
  EXPECT_EQ(desk.owned_ids(), ids);
  EXPECT_TRUE(path_exists(desk.state() / "level-details.json"));
}

INSTANTIATE_TEST_SUITE_P(Shipped, Scenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST(DrawE2E, SecondDrawReplacesTheFirstThenClearRemovesAll) {
  Desk desk;
  desk.load("acme-midday");
  desk.desktop().post("/sim/drawings", Value::object({{"shape", "horizontal_line"},
                                                      {"points", Value::list({Value::object(
                                                                     {{"time", 1797345000},
                                                                      {"price", 100.0}})})},
                                                      {"text", "mine"},
                                                      {"id", "USER1"}}));
  std::vector<std::string> args = {"--panel", "--theme", "dark", "--level-types"};
  const std::vector<std::string> kinds = all_kinds();
  args.insert(args.end(), kinds.begin(), kinds.end());

  const RunResult first = desk.corvalt(args);
  ASSERT_EQ(first.returncode, 0) << first.stderr_text;
  const std::set<std::string> first_ids = desk.api_drawings();
  ASSERT_FALSE(first_ids.empty());
  EXPECT_EQ(desk.owned_ids(), first_ids);

  const RunResult second = desk.corvalt(args);
  ASSERT_EQ(second.returncode, 0) << second.stderr_text;
  const std::set<std::string> second_ids = desk.api_drawings();
  EXPECT_EQ(second_ids.size(), first_ids.size());
  for (const std::string& id : first_ids) EXPECT_EQ(second_ids.count(id), 0u) << id << " stayed";
  EXPECT_EQ(desk.owned_ids(), second_ids);

  const RunResult clear = desk.corvalt({"--clear"});
  ASSERT_EQ(clear.returncode, 0) << clear.stderr_text;
  const Value cleared = parse_json(clear.stdout_text);
  EXPECT_EQ(cleared.at("removed").as_int(), static_cast<std::int64_t>(second_ids.size()));
  EXPECT_TRUE(desk.api_drawings().empty());
  // The user's drawing is untouched by all three.
  bool user_kept = false;
  const Value pane = desk.pane();
  const Value drawings = pane.at("drawings");
  for (const Value& d : drawings.as_list())
    user_kept = user_kept || d.at("id") == Value("USER1");
  EXPECT_TRUE(user_kept);
}

// Page texts the user wrote may be anything a JavaScript string holds: a lone UTF-16 surrogate (a
// cut through a pair), a NUL, ten megabytes. Draw, the feed and Clear all read the user's drawings
// along with the system's; none of them may fail on such a text, nor rewrite or remove the drawing.
TEST(DrawE2E, UserDrawingsWithOddTextsNeitherBreakNorChange) {
  Desk desk;
  desk.load("acme-midday");
  const std::string lone_surrogate = "x\xED\xA0\x80y";  // "x\ud800y" as the reader keeps it
  const std::string with_nul("a\0b", 3);
  const std::string huge(10 * 1024 * 1024, 'w');
  const struct {
    const char* id;
    const std::string& text;
  } users[] = {{"USER_SURROGATE", lone_surrogate}, {"USER_NUL", with_nul}, {"USER_HUGE", huge}};
  double price = 100.0;
  for (const auto& user : users) {
    desk.desktop().post("/sim/drawings",
                        Value::object({{"shape", "horizontal_line"},
                                       {"points", Value::list({Value::object({{"time", 1797345000}, {"price", price}})})},
                                       {"text", user.text},
                                       {"id", user.id}}));
    price += 1.0;
  }
  const auto expect_users_unchanged = [&](const char* after) {
    SCOPED_TRACE(after);
    std::map<std::string, std::string> texts;
    const Value pane = desk.pane();
    const Value drawings = pane.at("drawings");
    for (const Value& d : drawings.as_list()) {
      if (d.get("origin") == Value("api")) continue;
      const Value properties = d.at("properties");
      const Value text = properties.get("text");
      texts[std::string(d.at("id").as_string())] = text.is_string() ? std::string(text.as_string()) : "<not a text>";
    }
    ASSERT_EQ(texts.size(), std::size(users));
    for (const auto& user : users) {
      ASSERT_EQ(texts.count(user.id), 1u) << user.id << " is gone";
      EXPECT_TRUE(texts[user.id] == user.text) << user.id << " changed";
    }
  };
  expect_users_unchanged("before");

  const RunResult draw = desk.corvalt({"--panel", "--theme", "dark", "--level-types", "support", "previous_high"});
  ASSERT_EQ(draw.returncode, 0) << last_line(draw.stderr_text);
  EXPECT_FALSE(desk.api_drawings().empty());
  expect_users_unchanged("Draw");

  const RunResult feed = desk.run("level_inspector", {});
  ASSERT_EQ(feed.returncode, 0) << last_line(feed.stderr_text);
  const Value line = parse_json(feed.stdout_text);
  EXPECT_EQ(line.get("connected"), Value(true)) << feed.stdout_text.substr(0, 400);
  expect_users_unchanged("feed");

  const RunResult clear = desk.corvalt({"--clear"});
  ASSERT_EQ(clear.returncode, 0) << last_line(clear.stderr_text);
  EXPECT_TRUE(desk.api_drawings().empty());
  expect_users_unchanged("Clear");
}

TEST(DrawE2E, SyntheticChartTypeIsRefused) {
  Desk desk;
  desk.load("acme-midday");
  desk.desktop().post("/sim/chart", Value::object({{"chart_type", 3}}));
  const RunResult run = desk.corvalt({"--level-types", "support"});
  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(last_line(run.stderr_text),
            "RuntimeError: Use standard OHLC bars/candles, not synthetic chart types");
}

TEST(DrawE2E, SymbolChangedMidwayIsNotRestored) {
  Desk desk;
  desk.load("acme-midday");
  const Value doc = parse_json(read_text(std::string(QUORVANE_SOURCE_DIR) +
                                         "/sim/desktop/scenarios/acme-midday.json"));
  const Value acme = doc.at("symbols").at("NASDAQ:ACME");
  desk.desktop().post("/sim/chart",
                      Value::object({{"symbols", Value::object({{"NASDAQ:ZETA", acme}})}}));
  // The user switches the symbol when the Draw puts the pane on daily bars.
  desk.desktop().post("/sim/faults", Value::object({{"kind", "change_on_call"},
                                                    {"method", "setResolution"},
                                                    {"nth", 1},
                                                    {"change", Value::object({{"symbol",
                                                                               "NASDAQ:ZETA"}})}}));
  const RunResult run = desk.corvalt({"--level-types", "support", "previous_high"});
  EXPECT_EQ(run.returncode, 1);
  // The pane client refuses every call on a pane whose symbol changed, so the restoration's first
  // read fails with the pane's own error and nothing is set on the pane.
  const std::string line = last_line(run.stderr_text);
  EXPECT_EQ(line.rfind("RuntimeError: ", 0), 0u) << line;
  EXPECT_NE(line.find("Original pane symbol changed"), std::string::npos) << line;
  const Value pane = desk.pane();
  EXPECT_EQ(pane.at("resolution"), Value("D"));
  EXPECT_TRUE(desk.api_drawings().empty());
}

// The Draw of every kind, with each page evaluation failing once in turn. Sharded so the sweep
// runs in parallel; QUORVANE_FAULT_SHARDS / the shard index pick every n-th evaluation.
class FaultSweep : public ::testing::TestWithParam<int> {};
constexpr int kShards = 6;

TEST_P(FaultSweep, EachEvaluationFailingOnce) {
  Desk desk;
  desk.load("acme-midday");
  std::vector<std::string> args = {"--panel", "--theme", "dark", "--level-types"};
  const std::vector<std::string> kinds = all_kinds();
  args.insert(args.end(), kinds.begin(), kinds.end());
  // A clean Draw first: how many evaluations one Draw makes (a replacing Draw, as each trial is).
  const std::int64_t start = desk.journal_next();
  const RunResult clean = desk.corvalt(args);
  ASSERT_EQ(clean.returncode, 0) << clean.stderr_text;
  const std::int64_t evaluations = desk.journal_next() - start;
  ASSERT_GT(evaluations, 20);
  const Value original = desk.pane();

  for (std::int64_t n = 1 + GetParam(); n <= evaluations + 2; n += kShards) {
    SCOPED_TRACE("evaluation " + std::to_string(n));
    desk.desktop().post("/sim/faults", Value::object({{"kind", "page_error"},
                                                      {"nth", n},
                                                      {"count", 1},
                                                      {"message", "Injected fault"}}));
    const RunResult run = desk.corvalt(args);
    const Value faults = desk.desktop().get("/sim/faults");
    const Value fault_list = faults.at("faults");
    const bool fired = fault_list.at(std::size_t{0}).get("fired").truthy();
    desk.desktop().control("DELETE", "/sim/faults");
    if (!fired) {
      // Past the end of this Draw (a replacing Draw may make fewer evaluations): no failure.
      EXPECT_EQ(run.returncode, 0) << run.stderr_text;
      continue;
    }
    EXPECT_EQ(run.returncode, 1) << run.stdout_text;
    EXPECT_EQ(run.stdout_text, "");
    const std::string line = last_line(run.stderr_text);
    EXPECT_EQ(line.rfind("RuntimeError: ", 0), 0u) << line;
    EXPECT_NE(line.find("Injected fault"), std::string::npos) << line;
    const Value pane = desk.pane();
    EXPECT_EQ(pane.at("resolution"), original.at("resolution"));
    EXPECT_EQ(pane.at("session"), original.at("session"));
    std::set<std::string> owned;
    ASSERT_NO_THROW(owned = desk.owned_ids());
    for (const std::string& id : desk.api_drawings())
      EXPECT_EQ(owned.count(id), 1u) << id << " is on the page but not in the owned file";
    // Start every trial from the chart as the user left it.
    desk.desktop().post("/sim/chart", Value::object({{"resolution", original.at("resolution")},
                                                     {"session", original.at("session")}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, FaultSweep, ::testing::Range(0, kShards));

// SIGKILL at random moments of a Draw (QUORVANE_CRASH_TRIALS trials, 4 by default): every state
// file stays parseable and a following Clear leaves none of the system's drawings on the page.
//
// One window cannot be closed by the worker: a drawing the page created whose id had not reached
// the worker when it was killed is recorded nowhere. Such a drawing can only be the last one made
// before the kill; the test accepts it (and removes it, so that trials stay independent) and
// reports how many trials hit that window.
TEST(DrawCrash, KilledAtRandomMoments) {
  int trials = 4;
  if (const char* text = std::getenv("QUORVANE_CRASH_TRIALS")) trials = std::atoi(text);
  Desk desk;
  desk.load("acme-midday");
  std::vector<std::string> args = {CORVALT_PATH, "quorvane", "--panel", "--level-types"};
  const std::vector<std::string> kinds = all_kinds();
  args.insert(args.end(), kinds.begin(), kinds.end());

  const auto started = std::chrono::steady_clock::now();
  const RunResult clean = desk.corvalt(std::vector<std::string>(args.begin() + 2, args.end()));
  ASSERT_EQ(clean.returncode, 0) << clean.stderr_text;
  const double full = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::mt19937 random(20261216);
  std::uniform_real_distribution<double> moment(0.0, full);
  int in_flight = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const double at = moment(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + " killed after " + std::to_string(at) + " s");
    ProcessOptions options;
    options.argv = args;
    std::vector<std::string> env;
    for (const auto& [name, value] : desk.environment()) env.push_back(name + "=" + value);
    options.environment = env;
    options.stdin_mode = Stream::discard;
    options.stdout_mode = Stream::discard;
    options.stderr_mode = Stream::discard;
    Process worker(options);
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    ::kill(worker.pid(), SIGKILL);
    worker.wait();
    // The stand-in server ends once its input closes; give the page a moment to finish a call in
    // flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::string> after_kill = desk.api_drawing_list();

    // Every state document parses.
    for (const fs::path& file : {desk.owned_path(), desk.state() / "level-details.json"}) {
      if (path_exists(file)) {
        EXPECT_NO_THROW(parse_json(read_text(file))) << file;
      }
    }
    if (is_dir(desk.state() / "level-snapshots")) {
      for (const auto& entry : fs::directory_iterator(desk.state() / "level-snapshots")) {
        if (entry.path().extension() == ".json") {
          EXPECT_NO_THROW(parse_json(read_text(entry.path()))) << entry.path();
        }
      }
    }

    const RunResult clear = desk.corvalt({"--clear"});
    ASSERT_EQ(clear.returncode, 0) << clear.stderr_text;
    const std::set<std::string> left = desk.api_drawings();
    if (!left.empty()) {
      // Only the drawing whose creation was in flight may remain.
      ASSERT_FALSE(after_kill.empty());
      EXPECT_EQ(left, std::set<std::string>{after_kill.back()});
      EXPECT_EQ(desk.owned_ids().count(after_kill.back()), 0u);
      ++in_flight;
      for (const std::string& id : left)
        desk.desktop().post("/sim/drawings/remove", Value::object({{"id", id}}));
    }
    // Draw again so the next trial has drawings to replace.
    const RunResult redraw = desk.corvalt(std::vector<std::string>(args.begin() + 2, args.end()));
    ASSERT_EQ(redraw.returncode, 0) << redraw.stderr_text;
  }
  std::printf("crash trials: %d, a drawing in flight at the kill left behind: %d\n", trials,
              in_flight);
}

}  // namespace
}  // namespace qv
