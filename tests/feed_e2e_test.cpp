// The panel feed (`corvalt level_inspector`) and the theme command (`corvalt level_theme`) as
// processes against the simulated desktop through the stand-in MCP server: the feed's first line,
// its repeat bound, a change within one poll, the desktop's tab going away and coming back, a server
// child that dies, SIGTERM in a poll and in either sleep; the theme command after a real Draw, a
// restyle that fails in the page, and a details entry that changes while the colours are applied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/process.h"
#include "worker/feed/level_theme.h"
#include "worker/runs/level_details.h"
#include "worker/startup/mcp_client.h"
#include "worker/testing/sim_desktop.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using testing::SimDesktop;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Desk {
 public:
  Desk() {
    const Value doc = parse_json(read_text(std::string(QUORVANE_SOURCE_DIR) +
                                           "/sim/desktop/scenarios/acme-midday.json"));
    desktop_.post("/sim/scenario", doc);
    desktop_.post("/sim/config", Value::object({{"load_ms", 10}}));
  }
  Environ environment() const { return desktop_.mcp_environment(state_.path()); }
  const fs::path& state() const { return state_.path(); }
  const SimDesktop& desktop() const { return desktop_; }

  ProcessOptions options(const std::string& command, const std::vector<std::string>& args,
                         const Environ& env) const {
    ProcessOptions options;
    options.argv = {CORVALT_PATH, command};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    options.environment = entries;
    options.stdin_mode = Stream::discard;
    options.stdout_mode = Stream::pipe;
    options.stderr_mode = Stream::pipe;
    return options;
  }
  RunResult run(const std::string& command, const std::vector<std::string>& args) const {
    return run_process(options(command, args, environment()), std::chrono::seconds(180));
  }
  Value pane() const {
    const Value state = desktop_.get("/sim/state");
    const Value tab = state.at("tabs").at(std::size_t{0});
    const Value panes = tab.at("page").at("panes");
    return panes.at(std::size_t{0});
  }
  std::string target() const {
    const Value state = desktop_.get("/sim/state");
    return std::string(state.at("tabs").at(std::size_t{0}).at("target_id").as_string());
  }
  // Drawing id -> properties of the drawings the worker made.
  std::map<std::string, Value> api_drawings() const {
    std::map<std::string, Value> out;
    const Value current = pane();
    const Value drawings = current.at("drawings");
    for (const Value& d : drawings.as_list())
      if (d.get("origin") == Value("api")) out[std::string(d.at("id").as_string())] = d.at("properties");
    return out;
  }

 private:
  SimDesktop desktop_;
  TemporaryDirectory state_;
};

// Process ids whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == pid) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// A running feed with its output read line by line.
class Feed {
 public:
  Feed(const Desk& desk, const Environ& env, std::vector<std::string> args = {"--watch"})
      : process_(desk.options("level_inspector", args, env)) {}
  ~Feed() {
    if (!process_.returncode()) process_.terminate_then_kill(std::chrono::seconds(2));
  }
  // The next line within `seconds`, or nullopt.
  std::optional<std::string> line(double seconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    auto r = process_.read_line(deadline);
    if (r.status != LineReader::Status::line) return std::nullopt;
    std::string text = r.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  Value document(double seconds) {
    auto text = line(seconds);
    if (!text) throw RuntimeError("no feed line");
    return parse_json(*text);
  }
  Process& process() { return process_; }
  std::vector<pid_t> servers() { return children_of(process_.pid()); }

  // SIGTERM now: the feed must end with status 0 within a second and leave no server behind.
  void expect_prompt_stop() {
    const std::vector<pid_t> children = servers();
    ::kill(process_.pid(), SIGTERM);
    const auto start = Clock::now();
    const std::optional<int> status = process_.wait_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(status.has_value()) << "still running after a second";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(since(start), 1.0);
    for (pid_t child : children) EXPECT_FALSE(alive(child)) << "server " << child << " left";
  }

 private:
  Process process_;
};

TEST(FeedProcess, StreamsRepeatsChangesAndRecovers) {
  Desk desk;
  Feed feed(desk, desk.environment());
  const Value first = feed.document(30);
  const auto t1 = Clock::now();
  EXPECT_EQ(first.at("connected"), Value(true));
  EXPECT_EQ(first.at("symbol"), Value("NASDAQ:ACME"));
  EXPECT_EQ(first.as_object().keys().back(), "target_id");
  EXPECT_EQ(first.at("target_id"), Value(desk.target()));
  EXPECT_EQ(first.at("scope"), Value("https://www.tradingview.com/chart/ACME1/|NASDAQ:ACME|pane:chart-0"));

  // Unchanged: written again on the first poll at least 3 s later, never before.
  const auto repeat = feed.line(6);
  ASSERT_TRUE(repeat);
  EXPECT_GE(since(t1), 2.95);
  EXPECT_LT(since(t1), 4.5);
  EXPECT_EQ(parse_json(*repeat), first);

  // A drawing of older versions appears: within one poll.
  desk.desktop().post("/sim/drawings", Value::object({{"shape", "horizontal_line"},
                                                      {"points", Value::list({Value::object({{"time", 1797345000.0}, {"price", 28.5}})})},
                                                      {"text", "[Quorvane] Prev high"}}));
  const auto changed_at = Clock::now();
  const Value changed = feed.document(3);
  EXPECT_LT(since(changed_at), 2.0);
  const Value levels = changed.at("levels");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels.at(std::size_t{0}).at("label"), Value("Prev high"));
  EXPECT_EQ(levels.at(std::size_t{0}).at("kind"), Value("legacy"));

  // The tab goes away: failure documents every 4 s; it comes back: connected again.
  desk.desktop().post("/sim/visible", Value::object({{"target_id", Value()}}));
  const Value lost = feed.document(3);
  EXPECT_EQ(lost.as_object().keys(), (std::vector<std::string>{"connected", "error", "levels"}));
  EXPECT_EQ(lost.at("connected"), Value(false));
  const auto lost_at = Clock::now();
  const Value again = feed.document(6);
  EXPECT_GE(since(lost_at), 3.9);
  EXPECT_EQ(again, lost);
  desk.desktop().post("/sim/visible", Value::object({{"target_id", desk.target()}}));
  Value back = feed.document(6);
  EXPECT_EQ(back.at("connected"), Value(true));

  // The server child dies between polls: a failure document, then a new server.
  const std::vector<pid_t> servers = feed.servers();
  ASSERT_EQ(servers.size(), 1u);
  ::kill(servers[0], SIGKILL);
  Value dead;
  for (int i = 0; i < 3; ++i) {
    dead = feed.document(5);
    if (dead.at("connected") == Value(false)) break;
  }
  EXPECT_EQ(dead.at("error"), Value("MCP server disconnected"));
  back = feed.document(6);
  EXPECT_EQ(back.at("connected"), Value(true));
  EXPECT_FALSE(feed.process().has_exited());

  // SIGTERM in the sleep after a connected poll.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  feed.expect_prompt_stop();
  EXPECT_FALSE(feed.line(0.2));
}

TEST(FeedProcess, SigtermDuringAPollAbandonsIt) {
  Desk desk;
  desk.desktop().post("/sim/faults", Value::object({{"kind", "hang"}, {"match", "visibleSnapshot"}, {"ms", Value()}}));
  Feed feed(desk, desk.environment());
  // Wait until the snapshot evaluation hangs in the page.
  for (int i = 0; i < 300; ++i) {
    const Value faults = desk.desktop().get("/sim/faults");
    if (faults.at("faults").at(std::size_t{0}).at("seen").as_int() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  feed.expect_prompt_stop();
  EXPECT_FALSE(feed.line(0.2)) << "no document for the abandoned poll";
  desk.desktop().control("DELETE", "/sim/faults");
}

TEST(FeedProcess, SigtermDuringTheDisconnectedSleep) {
  Desk desk;
  Environ env = desk.environment();
  env["TV_CDP_PORT"] = "1";  // nothing listens there
  Feed feed(desk, env);
  const Value failure = feed.document(30);
  EXPECT_EQ(failure.at("connected"), Value(false));
  EXPECT_THAT(std::string(failure.at("error").as_string()), HasSubstr("CDP connection failed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  feed.expect_prompt_stop();
}

TEST(FeedProcess, OneShotUsageAndBrokenStateFile) {
  Desk desk;
  // A details file that is not JSON: the failure document names it.
  const fs::path details = desk.state() / "level-details.json";
  std::ofstream(details) << "{broken";
  RunResult r = desk.run("level_inspector", {});
  EXPECT_EQ(r.returncode, 0);
  ASSERT_EQ(std::count(r.stdout_text.begin(), r.stdout_text.end(), '\n'), 1);
  const Value doc = parse_json(r.stdout_text);
  EXPECT_EQ(doc.at("connected"), Value(false));
  EXPECT_THAT(std::string(doc.at("error").as_string()), HasSubstr(details.string() + " is not valid JSON"));
  EXPECT_EQ(r.stderr_text, "");

  r = desk.run("level_inspector", {"--watch", "--once"});
  EXPECT_EQ(r.returncode, 2);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_THAT(r.stderr_text, HasSubstr("unrecognized arguments: --once"));
}

// Colour properties of a drawing that the details entry says its mark or line was given.
void expect_drawings_match_entry(const Desk& desk, const Value& entry) {
  const std::map<std::string, Value> drawings = desk.api_drawings();
  const Value levels = entry.at("levels");
  for (const Value& level : levels.as_list()) {
    const Value marks = level.get("marks");
    if (marks.is_list() && !marks.as_list().empty()) {
      for (const Value& mark : marks.as_list()) {
        const std::string id(mark.at("entity_id").as_string());
        ASSERT_TRUE(drawings.count(id)) << id;
        const Value overrides = parse_json(mark.at("overrides").as_string());
        for (const char* key : {"linecolor", "textcolor", "color", "backgroundColor", "textColor"}) {
          if (overrides.contains(key)) {
            EXPECT_EQ(drawings.at(id).get(key), overrides.at(key)) << id << " " << key;
          }
        }
      }
    } else {
      const std::string id(level.at("entity_id").as_string());
      ASSERT_TRUE(drawings.count(id)) << id;
      EXPECT_EQ(drawings.at(id).get("linecolor"), level.at("color")) << id;
    }
  }
}

class ThemeAfterDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult draw = desk_.run("quorvane", {"--theme", "dark"});
    ASSERT_EQ(draw.returncode, 0) << draw.stderr_text;
    const Value result = parse_json(draw.stdout_text);
    scope_ = std::string(result.at("scope").as_string());
    ASSERT_FALSE(desk_.api_drawings().empty());
  }
  Value entry() const { return read_details(desk_.state() / "level-details.json").get(scope_); }

  Desk desk_;
  std::string scope_;
};

TEST_F(ThemeAfterDraw, RecoloursEveryDrawingAndRewritesTheEntry) {
  const Value before = entry();
  const std::size_t drawings = desk_.api_drawings().size();
  RunResult r = desk_.run("level_theme", {"--theme", "light", "--scope", scope_});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  const Value result = parse_json(r.stdout_text);
  EXPECT_EQ(r.stdout_text, json_line(result) + "\n");
  EXPECT_EQ(result.at("scope"), Value(scope_));
  EXPECT_EQ(result.at("changed"), Value(static_cast<std::int64_t>(drawings)));
  EXPECT_EQ(result.at("drawing_theme"), Value("light"));
  const Value after = entry();
  EXPECT_EQ(after.at("drawing_theme"), Value("light"));
  EXPECT_NE(after, before);
  for (const Value& level : after.at("levels").as_list())
    EXPECT_EQ(level.at("drawing_theme"), Value("light"));
  expect_drawings_match_entry(desk_, after);

  // The feed reports the new theme.
  r = desk_.run("level_inspector", {});
  const Value feed = parse_json(r.stdout_text);
  EXPECT_EQ(feed.at("drawing_theme"), Value("light"));

  // Another pane's scope: refused before anything is read.
  r = desk_.run("level_theme", {"--theme", "dark", "--scope", scope_ + "x"});
  EXPECT_EQ(r.returncode, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("RuntimeError: Selected chart changed before applying the drawing theme\n"));
  EXPECT_EQ(entry(), after);
}

TEST_F(ThemeAfterDraw, RestyleFailureInThePageRestoresTheOldColours) {
  const Value before = entry();
  const auto colours = desk_.api_drawings();
  desk_.desktop().post("/sim/faults", Value::object({{"kind", "method_error"}, {"method", "setProperties"},
                                                     {"nth", 2}, {"message", "Chart is busy"}}));
  const RunResult r = desk_.run("level_theme", {"--theme", "light"});
  EXPECT_EQ(r.returncode, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("Chart is busy"));
  desk_.desktop().control("DELETE", "/sim/faults");
  EXPECT_EQ(desk_.api_drawings(), colours);
  EXPECT_EQ(entry(), before);
}

TEST_F(ThemeAfterDraw, EntryChangedMeanwhileRestoresAndKeepsTheOtherWrite) {
  const auto colours = desk_.api_drawings();
  Value changed = entry().deep_copy();
  changed.set("drawn_at", 1.5);  // as a Draw finishing meanwhile would leave it
  Environ env = desk_.environment();
  MCP client(fs::path(QUORVANE_SOURCE_DIR), &env);
  ThemeHooks hooks;
  hooks.before_commit = [&] {
    EXPECT_NE(desk_.api_drawings(), colours);  // the new colours are on the chart by now
    save_details(desk_.state() / "level-details.json", scope_, changed);
    // The tab is hidden too: the restore must still reach the pane.
    desk_.desktop().post("/sim/visible", Value::object({{"target_id", Value()}}));
  };
  try {
    apply_drawing_theme(client, "light", std::nullopt, hooks);
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Chart levels changed while applying the drawing theme");
  }
  client.close();
  EXPECT_EQ(desk_.api_drawings(), colours);
  EXPECT_EQ(entry(), changed);
}

}  // namespace
}  // namespace qv
