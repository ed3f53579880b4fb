// Whole Draws and Clears of `corvalt quorvane` against the simulated desktop, through the real
// stand-in MCP server: every category alone and all together on each shipped scenario, every kind
// drawn by some shipped scenario, a dry run, a synthetic chart type, a symbol change midway, a
// second Draw that replaces the first and a Clear; a fault in each page evaluation of a Draw in
// turn; and SIGKILLs at random moments.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "worker/catalog/level_catalog.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/process.h"
#include "worker/core/testdata/test_support.h"
#include "worker/startup/page_scripts.h"
#include "worker/testing/sim_desktop.h"

namespace qv {
namespace {

using testing::iso_seconds;
using testing::kEventCeiling;
using testing::SimDesktop;
using testing::wall_now;

// The shipped scenarios: every scenario file of sim/desktop/scenarios by name, sorted (a folder's
// listing order is the file system's).
std::vector<std::string> shipped_scenarios() {
  std::vector<std::string> out;
  const fs::path folder = fs::path(QUORVANE_SOURCE_DIR) / "sim" / "desktop" / "scenarios";
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".json") out.push_back(entry.path().stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> all_kinds() {
  std::vector<std::string> out;
  for (std::string_view kind : LEVEL_TYPES) out.emplace_back(kind);
  return out;
}

// The arguments of a panel Draw of every kind.
std::vector<std::string> all_kinds_draw() {
  std::vector<std::string> args = {"--panel", "--level-types"};
  const std::vector<std::string> kinds = all_kinds();
  args.insert(args.end(), kinds.begin(), kinds.end());
  return args;
}

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const std::size_t at = trimmed.rfind('\n');
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

// The children of process `pid` now (from /proc; the field after the command's closing bracket
// is the state, then the parent's id).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_file(entry.path() / "stat");
    } catch (const Error&) {
      continue;  // ended meanwhile
    }
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// True when `pid` has ended (gone, or a zombie waiting for its new parent to reap it).
bool process_ended(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const Error&) {
    return true;
  }
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Waits for every one of `pids` to end (up to the event ceiling); the ones still running.
std::vector<pid_t> still_running(const std::vector<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + kEventCeiling;
  std::vector<pid_t> left = pids;
  while (true) {
    std::erase_if(left, process_ended);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One simulated desktop, a scenario loaded fresh for each case, and a state folder of its own.
class Desk {
 public:
  Desk() : desktop_() {}

  void load(const std::string& scenario) {
    const Value doc = parse_json(read_text(std::string(QUORVANE_SOURCE_DIR) +
                                           "/sim/desktop/scenarios/" + scenario + ".json"));
    quote_ = doc.at("symbols").as_object().begin()->second.at("quote");
    desktop_.post("/sim/scenario", doc);
    desktop_.post("/sim/config", Value::object({{"load_ms", 10}}));
    state_ = std::make_unique<TemporaryDirectory>();
  }

  // `corvalt <command> ARGS` with this desk's environment, its output streams as `output`; the
  // program `exe` in the environment `environ` when given.
  ProcessOptions command_options(const std::string& command, const std::vector<std::string>& args,
                                 Stream output, const fs::path& exe = CORVALT_PATH,
                                 const std::optional<Environ>& environ = std::nullopt) const {
    ProcessOptions options;
    options.argv = {exe.string(), command};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : environ ? *environ : environment())
      env.push_back(name + "=" + value);
    options.environment = env;
    options.stdin_mode = Stream::discard;
    options.stdout_mode = output;
    options.stderr_mode = output;
    return options;
  }

  ProcessOptions corvalt_options(const std::vector<std::string>& args, Stream output) const {
    return command_options("quorvane", args, output);
  }

  RunResult corvalt(std::vector<std::string> args) const { return run("quorvane", std::move(args)); }

  // `corvalt <command> ARGS` in this desk's environment, to its end.
  RunResult run(const std::string& command, std::vector<std::string> args) const {
    return run_process(command_options(command, args, Stream::pipe), std::chrono::seconds(180));
  }
  // `<exe> quorvane ARGS` in the environment `environ`, to its end.
  RunResult corvalt_at(const fs::path& exe, const Environ& environ,
                       std::vector<std::string> args) const {
    return run_process(command_options("quorvane", args, Stream::pipe, exe, environ),
                       std::chrono::seconds(180));
  }

  Environ environment() const { return desktop_.mcp_environment(state_->path()); }
  // The last price of the loaded scenario's quote.
  double last_price() const { return quote_.at("last_price").as_number(); }
  // A horizontal line the user drew on the active pane.
  void add_user_line(const std::string& id, double price) const {
    desktop_.post("/sim/drawings",
                  Value::object({{"shape", "horizontal_line"},
                                 {"points", Value::list({Value::object(
                                                {{"time", 1797345000}, {"price", price}})})},
                                 {"text", "mine"},
                                 {"id", id}}));
  }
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
  // The journal's entries from sequence number `since` on.
  Value journal_since(std::int64_t since) const {
    return desktop_.get("/sim/journal?since=" + std::to_string(since)).get("entries");
  }
  // Starts a Draw of every kind as a process of its own, to be killed.
  std::unique_ptr<Process> start_draw() const {
    std::vector<std::string> args = {"--panel", "--level-types"};
    for (const std::string& kind : all_kinds()) args.push_back(kind);
    return std::make_unique<Process>(corvalt_options(args, Stream::discard));
  }
  // Kills `worker` with SIGKILL, as the panel's process could be killed, and checks that the MCP
  // server it started goes too (it ends once its input closes). False when the worker had already
  // ended by itself, so the kill met nothing.
  bool kill_and_check_children(Process& worker) const {
    const std::vector<pid_t> children = children_of(worker.pid());
    ::kill(worker.pid(), SIGKILL);
    const bool killed = worker.wait() == -SIGKILL;
    const std::vector<pid_t> left = still_running(children);
    EXPECT_TRUE(left.empty()) << left.size() << " child process(es) of the killed worker still run";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    return killed;
  }
  // Every state document parses.
  void expect_state_files_parse() const {
    for (const fs::path& file : {owned_path(), state() / "level-details.json"}) {
      if (path_exists(file)) {
        EXPECT_NO_THROW(parse_json(read_text(file))) << file;
      }
    }
    if (!is_dir(state() / "level-snapshots")) return;
    for (const auto& entry : fs::directory_iterator(state() / "level-snapshots")) {
      if (entry.path().extension() == ".json") {
        EXPECT_NO_THROW(parse_json(read_text(entry.path()))) << entry.path();
      }
    }
  }

  const SimDesktop& desktop() const { return desktop_; }

 private:
  SimDesktop desktop_;
  std::unique_ptr<TemporaryDirectory> state_;
  Value quote_;
};

bool is_trendline(std::string_view kind) {
  return kind == "ascending_support" || kind == "descending_resistance";
}

// The kinds one drawn level stands for: its kind and the kinds of its label sources. Broken
// trendlines have no level kind of their own: a trendline of either direction drawn in its broken
// state is one.
std::set<std::string> kinds_of(const Value& level) {
  std::set<std::string> out = {std::string(level.at("kind").as_string())};
  if (const Value* sources = level.find("label_sources"))
    for (const Value& s : sources->as_list()) out.insert(std::string(s.at("kind").as_string()));
  if (is_trendline(level.at("kind").as_string()) && level.get("state") == Value("broken"))
    out.insert("broken_trendlines");
  return out;
}

// Drawn kinds of a result: the kinds of each of its levels.
std::set<std::string> drawn_kinds(const Value& result) {
  std::set<std::string> out;
  for (const Value& level : result.at("levels").as_list()) out.merge(kinds_of(level));
  return out;
}

// The ids of the drawings a drawn level made: its marks (an area's rectangle and line, a support
// hold's ovals and text, a trendline) or its one line.
std::vector<std::string> level_entity_ids(const Value& level) {
  std::vector<std::string> out;
  if (const Value* list = level.find("entity_ids"))
    for (const Value& id : list->as_list()) out.emplace_back(id.as_string());
  else
    out.emplace_back(level.at("entity_id").as_string());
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
  for (const Value& level : result.at("levels").as_list())
    for (std::string& id : level_entity_ids(level)) ids.insert(std::move(id));
  EXPECT_EQ(desk.api_drawings(), ids);
  EXPECT_EQ(desk.owned_ids(), ids);
  EXPECT_TRUE(path_exists(desk.state() / "level-details.json"));
}

INSTANTIATE_TEST_SUITE_P(Shipped, Scenario, ::testing::ValuesIn(shipped_scenarios()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// Every kind of the catalog is drawn by some shipped scenario at the scenario's own moment: a
// real Draw of every kind, counting only levels whose drawings are all on the chart afterwards.
// A failure names the kinds that no scenario drew.
TEST(DrawE2E, EveryKindIsDrawnBySomeShippedScenario) {
  const std::vector<std::string> scenarios = shipped_scenarios();
  ASSERT_FALSE(scenarios.empty());
  const std::vector<std::string> args = all_kinds_draw();
  std::map<std::string, std::vector<std::string>> drawn_by;  // kind -> scenarios that drew it
  Desk desk;
  for (const std::string& scenario : scenarios) {
    SCOPED_TRACE(scenario);
    desk.load(scenario);
    const RunResult run = desk.corvalt(args);
    ASSERT_EQ(run.returncode, 0) << last_line(run.stderr_text);
    const Value result = parse_json(run.stdout_text);
    const std::set<std::string> on_chart = desk.api_drawings();
    std::set<std::string> drawn;
    for (const Value& level : result.at("levels").as_list()) {
      bool on = true;
      for (const std::string& id : level_entity_ids(level)) on = on && on_chart.count(id) == 1;
      EXPECT_TRUE(on) << "a drawing of the " << level.at("kind").as_string() << " level at "
                      << json_line(level.at("price")) << " is not on the chart";
      if (on) drawn.merge(kinds_of(level));
    }
    std::string listed;
    for (const std::string& kind : drawn) {
      drawn_by[kind].push_back(scenario);
      listed += " " + kind;
    }
    std::printf("%s at %s drew %zu kinds:%s\n", scenario.c_str(),
                desk.desktop().moment().value_or("no moment").c_str(), drawn.size(),
                listed.c_str());
  }
  std::string missing;
  for (const std::string& kind : all_kinds())
    if (!drawn_by.count(kind)) missing += " " + kind;
  EXPECT_EQ(missing, "") << "no shipped scenario drew these kinds at its moment";
}

TEST(DrawE2E, SecondDrawReplacesTheFirstThenClearRemovesAll) {
  Desk desk;
  desk.load("acme-midday");
  desk.add_user_line("USER1", 100.0);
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

// The bundle's worker run without a state-folder setting, as from the command line: the
// owned-drawings file then lies in Resources/worker, which a fresh bundle does not have. The write
// makes that folder (private) as it makes the state folder, so the check before the chart changes
// lets both runs through; each completed run is queued and handed to the inbox.
TEST(DrawE2E, ABundleWithoutItsWorkerFolderDrawsAndClears) {
  Desk desk;
  desk.load("acme-midday");
  TemporaryDirectory tmp;
  const fs::path contents = tmp.path() / "Quorvane.app" / "Contents";
  const fs::path resources = contents / "Resources";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(resources);
  const fs::path exe = contents / "MacOS" / "corvalt";
  fs::copy_file(CORVALT_PATH, exe);
  const fs::path inbox = tmp.path() / "inbox";
  Environ env = desk.environment();
  env.erase("TARNWICK_STATE_DIR");
  env["PLEXMOOR_LEVEL_INBOX"] = inbox.string();
  const auto json_files = [](const fs::path& folder) {
    std::vector<Value> out;
    if (!is_dir(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".json") out.push_back(parse_json(read_text(entry.path())));
    return out;
  };
  const fs::path owned = resources / "worker" / ".quorvane-owned.json";
  const fs::path outbox = resources / ".local" / "panel" / "level-outbox";

  std::vector<std::string> args = {"--panel", "--theme", "dark", "--level-types"};
  const std::vector<std::string> kinds = all_kinds();
  args.insert(args.end(), kinds.begin(), kinds.end());
  const RunResult draw = desk.corvalt_at(exe, env, args);
  ASSERT_EQ(draw.returncode, 0) << draw.stderr_text;
  const std::set<std::string> drawn = desk.api_drawings();
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(testing_support::mode_of(resources / "worker"), "0700");
  std::set<std::string> recorded;
  const Value owned_document = parse_json(read_text(owned));
  for (auto& [key, ids] : owned_document.as_object())
    for (const Value& id : ids.as_list()) recorded.insert(std::string(id.as_string()));
  EXPECT_EQ(recorded, drawn);
  EXPECT_TRUE(json_files(outbox).empty()) << "the Draw stayed in the outbox";
  const std::vector<Value> after_draw = json_files(inbox);
  ASSERT_EQ(after_draw.size(), 1u);
  EXPECT_EQ(after_draw[0].at("kind"), Value("draw"));

  const RunResult clear = desk.corvalt_at(exe, env, {"--clear"});
  ASSERT_EQ(clear.returncode, 0) << clear.stderr_text;
  const Value cleared = parse_json(clear.stdout_text);
  EXPECT_EQ(cleared.at("removed").as_int(),
            static_cast<std::int64_t>(drawn.size()));
  EXPECT_TRUE(desk.api_drawings().empty());
  EXPECT_TRUE(json_files(outbox).empty()) << "the Clear stayed in the outbox";
  std::multiset<std::string> handed;
  for (const Value& document : json_files(inbox))
    handed.insert(std::string(document.at("kind").as_string()));
  EXPECT_EQ(handed, (std::multiset<std::string>{"clear", "draw"}));

  // A Clear alone in a bundle that has no state yet succeeds as well.
  fs::remove_all(resources / "worker");
  fs::remove_all(resources / ".local");
  const RunResult first_clear = desk.corvalt_at(exe, env, {"--clear"});
  EXPECT_EQ(first_clear.returncode, 0) << first_clear.stderr_text;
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

// The page calls of a clean replacing Draw, as the desktop's journal counted them.
struct DrawCalls {
  std::int64_t total = 0;
  // Readiness polls that came right after another poll: a Draw that finds the pane ready at a
  // wait's first poll (the machine less busy) makes none of them.
  std::int64_t repeated_polls = 0;
  // The page calls that every replacing Draw of the same pane makes: a fault placed at or before
  // this position must fire.
  std::int64_t made_by_every_draw() const { return total - repeated_polls; }
};

DrawCalls count_calls(const Value& entries) {
  const std::string_view poll = page_script("ready_state");
  DrawCalls calls;
  bool after_poll = false;
  for (const Value& entry : entries.as_list()) {
    const bool is_poll = entry.at("expression").as_string().find(poll) != std::string_view::npos;
    calls.repeated_polls += is_poll && after_poll;
    after_poll = is_poll;
    ++calls.total;
  }
  return calls;
}

// The scenario the sweeps and the crash trials run their Draw on. Its Draw of every kind at its
// moment makes every sort of drawing a Draw makes (prepare_replacing_draw checks it), so a fault or
// a kill meets each sort's drawing and removal calls.
const std::string kSweepScenario = "eddy-afternoon";

// Checks that a Draw's `result` made each sort of drawing and that each is on the pane in its
// shape: level lines, an area's rectangle, a support hold's marks (its ovals) and a trendline.
void expect_every_sort_of_drawing(const Desk& desk, const Value& result) {
  std::map<std::string, std::string> shape_of;  // the pane's drawings of the page API, by id
  const Value pane = desk.pane();
  for (const Value& d : pane.at("drawings").as_list())
    if (d.get("origin") == Value("api"))
      shape_of[std::string(d.at("id").as_string())] = std::string(d.at("name").as_string());
  // Each drawing the result names, as (the kind of its level, its shape on the pane).
  std::set<std::pair<std::string, std::string>> made;
  for (const Value& level : result.at("levels").as_list()) {
    const std::string kind(level.at("kind").as_string());
    for (const std::string& id : level_entity_ids(level)) {
      const auto found = shape_of.find(id);
      EXPECT_NE(found, shape_of.end()) << "the " << kind << " drawing " << id << " is not on the pane";
      if (found != shape_of.end()) made.emplace(kind, found->second);
    }
  }
  const auto made_shape = [&](const std::string& shape, const auto& of_kind) {
    return std::any_of(made.begin(), made.end(),
                       [&](const auto& m) { return m.second == shape && of_kind(m.first); });
  };
  const auto any_kind = [](const std::string&) { return true; };
  const struct {
    const char* sort;
    bool made;
  } sorts[] = {
      {"a level line", made_shape("horizontal_line", any_kind)},
      {"an area's rectangle", made_shape("rectangle", any_kind)},
      {"a support hold's marks",
       made_shape("ellipse", [](const std::string& k) { return k == "support_zone"; })},
      {"a trendline", made_shape("trend_line", [](const std::string& k) { return is_trendline(k); })},
  };
  for (const auto& sort : sorts)
    EXPECT_TRUE(sort.made) << "the clean replacing Draw on " << kSweepScenario
                           << " made no drawing of this sort: " << sort.sort;
}

// A clean replacing Draw as prepare_replacing_draw ran it: its page calls, their journal entries,
// when it was started and how long it took (epoch seconds, seconds).
struct CleanDraw {
  DrawCalls calls;
  Value entries = Value::list();
  double launched = 0;
  double seconds = 0;
};

// Loads the sweep scenario with the user's line USER1 (a whole dollar under the scenario's last
// price, as a trader might mark it) and draws twice with `args`, so the pane holds drawings that
// the next Draw replaces; checks that the replacing Draw made every sort of drawing, and returns
// it (no calls when a Draw failed, which the caller's bound then reports).
CleanDraw prepare_replacing_draw(Desk& desk, const std::vector<std::string>& args) {
  desk.load(kSweepScenario);
  desk.add_user_line("USER1", std::floor(0.97 * desk.last_price()));
  const RunResult first = desk.corvalt(args);
  EXPECT_EQ(first.returncode, 0) << first.stderr_text;
  const std::int64_t start = desk.journal_next();
  CleanDraw clean;
  clean.launched = wall_now();
  const RunResult replacing = desk.corvalt(args);
  clean.seconds = wall_now() - clean.launched;
  EXPECT_EQ(replacing.returncode, 0) << replacing.stderr_text;
  if (first.returncode != 0 || replacing.returncode != 0) return {};
  clean.entries = desk.journal_since(start);
  clean.calls = count_calls(clean.entries);
  expect_every_sort_of_drawing(desk, parse_json(replacing.stdout_text));
  return clean;
}

// A fault at evaluation `n` that never fired: only a position that a Draw with fewer readiness
// polls than the clean one can fall short of may go unreached. Before it, the fault injection
// failed.
void expect_may_go_unreached(std::int64_t n, const DrawCalls& calls) {
  EXPECT_GT(n, calls.made_by_every_draw())
      << "the fault at evaluation " << n << " never fired, yet every replacing Draw makes "
      << calls.made_by_every_draw() << " page calls (the clean one made " << calls.total << ", "
      << calls.repeated_polls << " of them repeated readiness polls)";
}

// After a failed trial that left another set of the system's drawings than the `before` it
// started from, a Draw puts a full set back: every trial then replaces what the clean Draw
// replaced, and makes the page calls it counted.
void restore_drawings_to_replace(const Desk& desk, const std::vector<std::string>& args,
                                 const std::set<std::string>& before) {
  if (desk.api_drawings() == before) return;
  const RunResult redraw = desk.corvalt(args);
  ASSERT_EQ(redraw.returncode, 0) << redraw.stderr_text;
}

// Waits until the desktop's one injected fault has fired, or the worker has ended first. A Draw
// polls the pane's readiness more or fewer times as the machine is busier or idler, so a fault
// near the end of the count may fall beyond the end of a shorter Draw: such a Draw must have
// succeeded, and the position is counted as unreached instead of tried.
enum class FaultWait { fired, unreached };
FaultWait wait_for_fault(Desk& desk, Process& worker, std::int64_t n, const DrawCalls& calls) {
  const auto deadline = std::chrono::steady_clock::now() + kEventCeiling;
  for (;;) {
    const Value faults = desk.desktop().get("/sim/faults");
    const Value listed = faults.get("faults");
    if (listed.at(std::size_t{0}).get("fired").truthy()) return FaultWait::fired;
    if (worker.has_exited()) {
      EXPECT_EQ(worker.wait(), 0) << "the Draw failed before its evaluation " << n;
      expect_may_go_unreached(n, calls);
      return FaultWait::unreached;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "evaluation " << n << " neither ran nor did the Draw end";
      return FaultWait::unreached;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A replacing Draw of every kind, with each page evaluation failing once in turn: the Draw fails
// with the page's error, or, when the failed call belongs to the pane's restoration after the
// drawing, restores again and succeeds; either way the pane is back on its timeframe and session
// and every drawing of the system on the page is in the owned-drawings file. Sharded so the sweep
// runs in parallel: shard k tries evaluations k + 1, k + 1 + kShards, ...
class FaultSweep : public ::testing::TestWithParam<int> {};
constexpr int kShards = 6;

TEST_P(FaultSweep, EachEvaluationFailingOnce) {
  Desk desk;
  std::vector<std::string> args = {"--panel", "--theme", "dark", "--level-types"};
  const std::vector<std::string> kinds = all_kinds();
  args.insert(args.end(), kinds.begin(), kinds.end());
  const DrawCalls calls = prepare_replacing_draw(desk, args).calls;
  ASSERT_GT(calls.total, 20);
  const Value original = desk.pane();

  int trials = 0, unreached = 0, retried = 0;
  for (std::int64_t n = 1 + GetParam(); n <= calls.total + 2; n += kShards) {
    SCOPED_TRACE("evaluation " + std::to_string(n));
    const std::set<std::string> before = desk.api_drawings();
    desk.desktop().post("/sim/faults", Value::object({{"kind", "page_error"},
                                                      {"nth", n},
                                                      {"count", 1},
                                                      {"message", "Injected fault"}}));
    const std::int64_t start = desk.journal_next();
    const RunResult run = desk.corvalt(args);
    const Value faults = desk.desktop().get("/sim/faults");
    const Value fault_list = faults.at("faults");
    const bool fired = fault_list.at(std::size_t{0}).get("fired").truthy();
    desk.desktop().control("DELETE", "/sim/faults");
    if (!fired) {
      // Past the end of this Draw: no failure.
      EXPECT_EQ(run.returncode, 0) << run.stderr_text;
      expect_may_go_unreached(n, calls);
      ++unreached;
      continue;
    }
    ++trials;
    if (run.returncode == 0) {
      // A failed call of the pane's restoration after the drawing: the restoration runs once more
      // and the finished Draw keeps its result.
      ++retried;
      EXPECT_GT(count_calls(desk.journal_since(start)).made_by_every_draw(),
                calls.made_by_every_draw())
          << "the Draw met its fault and succeeded, yet made no page call more than a clean one";
      EXPECT_EQ(desk.owned_ids(), desk.api_drawings());
    } else {
      EXPECT_EQ(run.returncode, 1) << run.stdout_text;
      EXPECT_EQ(run.stdout_text, "");
      const std::string line = last_line(run.stderr_text);
      EXPECT_EQ(line.rfind("RuntimeError: ", 0), 0u) << line;
      EXPECT_NE(line.find("Injected fault"), std::string::npos) << line;
    }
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
    if (run.returncode != 0) restore_drawings_to_replace(desk, args, before);
  }
  std::printf("fault sweep: %d failed evaluations (every %dth of %lld of a replacing Draw, shard "
              "%d; %d positions past the end of a shorter Draw); the restoration ran again after "
              "%d\n",
              trials, kShards, static_cast<long long>(calls.total), GetParam(), unreached, retried);
  EXPECT_GT(trials, 0) << "no injected fault fired";
}

INSTANTIATE_TEST_SUITE_P(Shards, FaultSweep, ::testing::Range(0, kShards));

// SIGKILL at random moments of a replacing Draw (QUORVANE_CRASH_TRIALS trials, 4 by default):
// every state file stays parseable, the killed worker's MCP server ends, and a following Clear
// leaves none of the system's drawings on the page. Three kills in four fall within the drawing and
// replacing phase (from the recognition's listing of the pane to the end of a clean Draw), where a
// kill can leave drawings behind; the rest anywhere in the Draw.
TEST(DrawCrash, KilledAtRandomMoments) {
  int trials = 4;
  if (const char* text = std::getenv("QUORVANE_CRASH_TRIALS")) trials = std::atoi(text);
  Desk desk;
  const std::vector<std::string> args = all_kinds_draw();
  // A clean replacing Draw: its length, and when its drawing phase begins (the pane's listing).
  const CleanDraw clean = prepare_replacing_draw(desk, args);
  ASSERT_GT(clean.calls.total, 20);
  const double full = clean.seconds;
  double drawing = -1;
  for (const Value& entry : clean.entries.as_list())
    if (drawing < 0 && entry.at("expression").as_string().find("getAllShapes") != std::string_view::npos)
      drawing = iso_seconds(entry.at("started_at").as_string()) - clean.launched;
  ASSERT_GT(drawing, 0.0);
  ASSERT_LT(drawing, full);

  std::mt19937 random(20261216);
  std::uniform_real_distribution<double> anywhere(0.0, full);
  std::uniform_real_distribution<double> while_drawing(drawing, full);
  std::bernoulli_distribution in_drawing_phase(0.75);
  int late = 0, met = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const bool drawing_phase = in_drawing_phase(random);
    const double at = drawing_phase ? while_drawing(random) : anywhere(random);
    late += drawing_phase;
    SCOPED_TRACE("trial " + std::to_string(trial) + " killed after " + std::to_string(at) + " s");
    std::unique_ptr<Process> worker = desk.start_draw();
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    // A Draw quicker than the clean one may have ended before its kill; that trial tests nothing.
    met += desk.kill_and_check_children(*worker);
    desk.expect_state_files_parse();

    const RunResult clear = desk.corvalt({"--clear"});
    ASSERT_EQ(clear.returncode, 0) << clear.stderr_text;
    EXPECT_EQ(desk.api_drawings(), std::set<std::string>{});
    // Draw again so the next trial has drawings to replace.
    const RunResult redraw = desk.corvalt(args);
    ASSERT_EQ(redraw.returncode, 0) << redraw.stderr_text;
  }
  std::printf("crash trials: %d, %d of them in the drawing and replacing phase (from %.2f s of "
              "%.2f s); %d kills met a running Draw\n", trials, late, drawing, full, met);
  if (trials > 0) {
    EXPECT_GT(met, 0) << "every Draw had ended by itself before its kill";
  }
}

// A kill while a page call is in flight, at every other evaluation of a replacing Draw: the page
// runs the call (it may create a drawing) but its answer never reaches the worker. After each, a
// Clear leaves none of the system's drawings, the user's drawing stays, and the killed worker's
// MCP server ends. Sharded like the fault sweep.
class DrawCrashInFlight : public ::testing::TestWithParam<int> {};
constexpr int kInFlightShards = 6;

TEST_P(DrawCrashInFlight, EveryOtherCallOfAReplacingDraw) {
  Desk desk;
  const std::vector<std::string> args = all_kinds_draw();
  const DrawCalls calls = prepare_replacing_draw(desk, args).calls;
  ASSERT_GT(calls.total, 20);

  int trials = 0, unreached = 0, unrecorded = 0, left_behind = 0;
  for (std::int64_t n = 1 + 2 * GetParam(); n <= calls.total; n += 2 * kInFlightShards) {
    SCOPED_TRACE("killed while evaluation " + std::to_string(n) + " was in flight");
    desk.desktop().post("/sim/faults", Value::object({{"kind", "hang"},
                                                      {"after_run", true},
                                                      {"nth", n},
                                                      {"count", 1}}));
    std::unique_ptr<Process> worker = desk.start_draw();
    if (wait_for_fault(desk, *worker, n, calls) == FaultWait::unreached) {
      desk.desktop().control("DELETE", "/sim/faults");
      ++unreached;
      continue;
    }
    desk.kill_and_check_children(*worker);
    desk.desktop().control("DELETE", "/sim/faults");
    ++trials;
    // A drawing the page made whose id the worker never wrote down: only the page's note knows it.
    const std::set<std::string> recorded = desk.owned_ids();
    bool unlisted = false;
    for (const std::string& id : desk.api_drawings()) unlisted = unlisted || !recorded.count(id);
    unrecorded += unlisted;
    desk.expect_state_files_parse();

    const RunResult clear = desk.corvalt({"--clear"});
    ASSERT_EQ(clear.returncode, 0) << clear.stderr_text;
    const std::set<std::string> left = desk.api_drawings();
    EXPECT_EQ(left, std::set<std::string>{});
    left_behind += !left.empty();
    const Value pane = desk.pane();
    bool user_kept = false;
    const Value drawings = pane.get("drawings");
    for (const Value& d : drawings.as_list())
      user_kept = user_kept || d.at("id") == Value("USER1");
    EXPECT_TRUE(user_kept);
    // Back to a pane with drawings to replace, on the timeframe the Draws start from.
    const RunResult redraw = desk.corvalt(args);
    ASSERT_EQ(redraw.returncode, 0) << redraw.stderr_text;
  }
  std::printf("in-flight kills: %d (every other of %lld evaluations of a replacing Draw, shard %d "
              "of %d; %d positions past the end of a shorter Draw); after %d of them a drawing was "
              "on the page that the owned-drawings file did not list; %d Clears left a drawing of "
              "the system\n",
              trials, static_cast<long long>(calls.total), GetParam(), kInFlightShards, unreached,
              unrecorded, left_behind);
  EXPECT_GT(trials, 0) << "no injected fault fired";
}

INSTANTIATE_TEST_SUITE_P(Shards, DrawCrashInFlight, ::testing::Range(0, kInFlightShards));

// The MCP server ending by itself while a page call is in flight (the page has run the call, its
// answer is lost with the server), at every third evaluation of a replacing Draw. Whatever clean-up
// the run still has (rollback, restoration, release) runs over one fresh server: the pane is back on
// its timeframe and session, no drawing of the system is on the page that the owned-drawings file
// does not list, the user's drawing stays, and a failed Draw's last error line names the server's
// end. Sharded like the fault sweep; each shard prints its counts.
class ServerEndsMidDraw : public ::testing::TestWithParam<int> {};
constexpr int kServerEndShards = 6;

TEST_P(ServerEndsMidDraw, EveryThirdCallOfAReplacingDraw) {
  Desk desk;
  const std::vector<std::string> args = all_kinds_draw();
  const DrawCalls calls = prepare_replacing_draw(desk, args).calls;
  ASSERT_GT(calls.total, 20);
  const Value original = desk.pane();  // a Draw leaves the pane as it found it

  int trials = 0, unreached = 0, restored = 0, succeeded = 0;
  for (std::int64_t n = 1 + 3 * GetParam(); n <= calls.total; n += 3 * kServerEndShards) {
    SCOPED_TRACE("server ended while evaluation " + std::to_string(n) + " was in flight");
    const std::set<std::string> before = desk.api_drawings();
    desk.desktop().post("/sim/faults", Value::object({{"kind", "hang"},
                                                      {"after_run", true},
                                                      {"nth", n},
                                                      {"count", 1}}));
    ProcessOptions options = desk.corvalt_options(args, Stream::discard);
    options.stderr_mode = Stream::pipe;
    Process worker(options);
    if (wait_for_fault(desk, worker, n, calls) == FaultWait::unreached) {
      desk.desktop().control("DELETE", "/sim/faults");
      ++unreached;
      continue;
    }
    // The worker's one child is its server.
    const std::vector<pid_t> servers = children_of(worker.pid());
    ASSERT_EQ(servers.size(), 1u);
    ::kill(servers[0], SIGKILL);
    std::string errors;
    const auto deadline = std::chrono::steady_clock::now() + kEventCeiling;
    for (;;) {
      const auto line = worker.read_error_line(deadline);
      if (line.status != LineReader::Status::line) break;
      errors += line.text + "\n";
    }
    const int status = worker.wait();
    desk.desktop().control("DELETE", "/sim/faults");
    ++trials;

    if (status == 0) {
      ++succeeded;  // the loss fell on a call the run could make again over the fresh server
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(last_line(errors), "RuntimeError: MCP server disconnected") << errors;
    }
    const Value pane = desk.pane();
    const bool back = pane.at("resolution") == original.at("resolution") &&
                      pane.at("session") == original.at("session");
    EXPECT_TRUE(back) << json_line(pane.at("resolution")) << " " << json_line(pane.at("session"));
    restored += back;
    const std::set<std::string> recorded = desk.owned_ids();
    for (const std::string& id : desk.api_drawings())
      EXPECT_EQ(recorded.count(id), 1u) << id << " is on the page but not in the owned file";
    bool user_kept = false;
    for (const Value& d : pane.at("drawings").as_list())
      user_kept = user_kept || d.at("id") == Value("USER1");
    EXPECT_TRUE(user_kept);
    desk.expect_state_files_parse();
    // The next trial starts from the chart as the user left it.
    desk.desktop().post("/sim/chart", Value::object({{"resolution", original.at("resolution")},
                                                     {"session", original.at("session")}}));
    if (status != 0) restore_drawings_to_replace(desk, args, before);
  }
  std::printf("server ended mid-call: %d trials (every third of %lld evaluations of a replacing "
              "Draw, shard %d of %d; %d positions past the end of a shorter Draw); pane restored "
              "after %d; the Draw still succeeded in %d\n",
              trials, static_cast<long long>(calls.total), GetParam(), kServerEndShards, unreached,
              restored, succeeded);
  EXPECT_GT(trials, 0) << "no injected fault fired";
}

INSTANTIATE_TEST_SUITE_P(Shards, ServerEndsMidDraw, ::testing::Range(0, kServerEndShards));

}  // namespace
}  // namespace qv
