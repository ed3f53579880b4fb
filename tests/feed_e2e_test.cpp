// The panel feed (`corvalt level_inspector`) and the theme command (`corvalt level_theme`) as
// processes against the simulated desktop through the stand-in MCP server: the feed's first line,
// its repeat bound, a change within one poll, the desktop's tab going away and coming back, a server
// child that dies, SIGTERM in a poll and in either sleep; the theme command after a real Draw, a
// restyle that fails in the page, and a details entry that changes while the colours are applied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/process.h"
#include "worker/core/stopping.h"
#include "worker/feed/level_inspector.h"
#include "worker/feed/level_theme.h"
#include "worker/runs/level_details.h"
#include "worker/startup/mcp_client.h"
#include "worker/testing/sim_desktop.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using testing::iso_seconds;
using testing::kEventCeiling;
using testing::SimDesktop;
using testing::wall_now;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The steady-clock moment of the epoch time `wall` (as the desktop's journal stamps it).
Clock::time_point steady_at(double wall) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(wall - wall_now()));
}

// What a line's arrival time may lag behind its writing: the test's reader thread wakes when the
// feed writes, but a loaded machine may let it run a little later. Lower bounds on the time
// between two lines allow for it.
constexpr double kWakeSlack = 0.1;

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
  // The feed's polls: its snapshot evaluations in the desktop's journal, oldest first.
  std::vector<Value> snapshot_entries() const {
    std::vector<Value> out;
    const Value journal = desktop_.get("/sim/journal?since=0");
    for (const Value& entry : journal.at("entries").as_list())
      if (entry.at("expression").as_string().find("return visibleSnapshot();") != std::string_view::npos)
        out.push_back(entry);
    return out;
  }
  // The feed's polls that began strictly between the epoch times `from` and `to`.
  int snapshot_polls(double from, double to) const {
    int polls = 0;
    for (const Value& entry : snapshot_entries()) {
      const double started = iso_seconds(entry.at("started_at").as_string());
      polls += started > from && started < to;
    }
    return polls;
  }
  // When the desktop answered the feed's newest poll (epoch seconds), or nothing while that poll
  // still runs. The feed's sleep after the poll begins later.
  std::optional<double> last_poll_answered() const {
    const std::vector<Value> polls = snapshot_entries();
    if (polls.empty() || polls.back().get("duration_ms").is_null()) return std::nullopt;
    return iso_seconds(polls.back().at("started_at").as_string()) +
           polls.back().at("duration_ms").as_number() / 1000.0;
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

// True when `pid` has ended (gone, or a zombie waiting for its new parent to reap it).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A loopback port where the desktop's debugging endpoint would be, which hangs up on every
// connection at once: the stand-in server then cannot reach a desktop. It notes when it took the
// last connection, before hanging up, so the note precedes the failure the hang-up causes.
class HangingUpEndpoint {
 public:
  HangingUpEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw os_error(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      const int error = errno;
      ::close(fd_);
      throw os_error(error);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HangingUpEndpoint() {
    stop_.request();
    thread_.join();
    ::close(fd_);
  }
  HangingUpEndpoint(const HangingUpEndpoint&) = delete;
  HangingUpEndpoint& operator=(const HangingUpEndpoint&) = delete;

  int port() const { return port_; }
  // When the newest connection came (nothing before the first).
  std::optional<Clock::time_point> last_connection() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard lock(mutex_);
        last_ = Clock::now();
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  StopSource stop_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::thread thread_;  // last: it starts serving once everything it uses is built
};

// One line of the feed and when it arrived (monotonic, and epoch seconds for the journal).
struct FeedLine {
  std::string text;
  Clock::time_point at;
  double wall = 0;
  Value document() const { return parse_json(text); }
};

// A running feed. A thread of its own reads the output and stamps each line as it arrives, so the
// times between lines are the feed's, also while the test is busy with the desktop.
class Feed {
 public:
  Feed(const Desk& desk, const Environ& env, std::vector<std::string> args = {"--watch"})
      : process_(desk.options("level_inspector", args, env)), reader_([this] { read_lines(); }) {}
  ~Feed() {
    stop_reading_.request();
    reader_.join();
    if (!process_.returncode()) process_.terminate_then_kill(std::chrono::seconds(2));
  }

  // The next line; `what` names it in the failure when none comes within the ceiling.
  FeedLine next(const std::string& what) { return next_unlike(std::nullopt, what); }
  // The next line that differs from `text`: repeats of an unchanged document, which the feed
  // writes every 3 seconds, may come before the document that follows a change.
  FeedLine next_unlike(const std::optional<std::string>& text, const std::string& what) {
    const auto deadline = Clock::now() + kEventCeiling;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!arrived_.wait_until(lock, deadline, [&] { return !lines_.empty() || ended_; }) ||
          lines_.empty())
        throw RuntimeError("no feed line (" + what + ") within " +
                           std::to_string(kEventCeiling.count()) + " s" +
                           (ended_ ? "; the feed's output ended" : ""));
      FeedLine line = std::move(lines_.front());
      lines_.pop_front();
      if (!text || line.text != *text) return line;
    }
  }
  // The lines written after the ones taken, to the end of the output (the feed has ended).
  std::vector<std::string> rest() {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kEventCeiling, [&] { return ended_; });
    std::vector<std::string> out;
    for (const FeedLine& line : lines_) out.push_back(line.text);
    return out;
  }
  Process& process() { return process_; }
  std::vector<pid_t> servers() { return children_of(process_.pid()); }

  // SIGTERM now: the feed must end with status 0 by `by` and leave no server behind. A feed still
  // running at `by` is given the ceiling to end, so that the failure says how late it was.
  void expect_stop_by(Clock::time_point by) {
    const std::vector<pid_t> children = servers();
    ::kill(process_.pid(), SIGTERM);
    const auto sent = Clock::now();
    std::optional<int> status = process_.wait_for(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(by - sent, Clock::duration::zero())));
    if (!status) {
      status = process_.wait_for(kEventCeiling);
      if (status)
        ADD_FAILURE() << "ended " << seconds_between(by, Clock::now())
                      << " s past its bound after SIGTERM";
    }
    ASSERT_TRUE(status.has_value())
        << "still running " << kEventCeiling.count() << " s past its bound after SIGTERM";
    EXPECT_EQ(*status, 0);
    const auto deadline = Clock::now() + kEventCeiling;
    for (pid_t child : children) {
      while (!ended(child) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(ended(child)) << "server " << child << " left";
    }
  }

 private:
  void read_lines() {
    for (;;) {
      LineReader::Result r = process_.read_line(std::nullopt, stop_reading_.fd());
      const Clock::time_point at = Clock::now();
      const double wall = wall_now();
      std::lock_guard lock(mutex_);
      if (r.status != LineReader::Status::line) {
        ended_ = true;
        arrived_.notify_all();
        return;
      }
      lines_.push_back(FeedLine{std::move(r.text), at, wall});
      arrived_.notify_all();
    }
  }

  Process process_;
  StopSource stop_reading_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<FeedLine> lines_;
  bool ended_ = false;
  std::thread reader_;  // last: it starts reading once everything it uses is built
};

TEST(FeedProcess, StreamsRepeatsChangesAndRecovers) {
  Desk desk;
  Feed feed(desk, desk.environment());
  const FeedLine first_line = feed.next("the first document");
  const Value first = first_line.document();
  EXPECT_EQ(first.at("connected"), Value(true));
  EXPECT_EQ(first.at("symbol"), Value("NASDAQ:ACME"));
  EXPECT_EQ(first.as_object().keys().back(), "target_id");
  EXPECT_EQ(first.at("target_id"), Value(desk.target()));
  EXPECT_EQ(first.at("scope"), Value("https://www.tradingview.com/chart/ACME1/|NASDAQ:ACME|pane:chart-0"));

  // Unchanged: written again on the first poll at least 3 s later, never before. Polls follow
  // each other 0.8 s apart at least, so at most three pass silently before the one that writes.
  const FeedLine repeat = feed.next("the unchanged document written again");
  EXPECT_GE(seconds_between(first_line.at, repeat.at), 3.0 - kWakeSlack);
  EXPECT_EQ(repeat.text, first_line.text);
  EXPECT_LE(desk.snapshot_polls(first_line.wall, repeat.wall), 4);

  // A drawing of older versions appears: the first poll that begins after it writes it.
  desk.desktop().post("/sim/drawings", Value::object({{"shape", "horizontal_line"},
                                                      {"points", Value::list({Value::object({{"time", 1797345000.0}, {"price", 28.5}})})},
                                                      {"text", "[Quorvane] Prev high"}}));
  const double drawn_at = wall_now();
  const FeedLine changed_line = feed.next_unlike(first_line.text, "the document with the new drawing");
  EXPECT_LE(desk.snapshot_polls(drawn_at, changed_line.wall), 1);
  const Value changed = changed_line.document();
  const Value levels = changed.at("levels");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels.at(std::size_t{0}).at("label"), Value("Prev high"));
  EXPECT_EQ(levels.at(std::size_t{0}).at("kind"), Value("legacy"));

  // The tab goes away: failure documents every 4 s; it comes back: connected again.
  desk.desktop().post("/sim/visible", Value::object({{"target_id", Value()}}));
  const FeedLine lost_line = feed.next_unlike(changed_line.text, "the failure document of the hidden tab");
  const Value lost = lost_line.document();
  EXPECT_EQ(lost.as_object().keys(), (std::vector<std::string>{"connected", "error", "levels"}));
  EXPECT_EQ(lost.at("connected"), Value(false));
  const FeedLine again = feed.next("the failure document written again");
  EXPECT_GE(seconds_between(lost_line.at, again.at), 4.0 - kWakeSlack);
  EXPECT_EQ(again.text, lost_line.text);
  desk.desktop().post("/sim/visible", Value::object({{"target_id", desk.target()}}));
  const FeedLine back_line = feed.next_unlike(lost_line.text, "a connected document once the tab is back");
  const Value back_again = back_line.document();
  EXPECT_EQ(back_again.at("connected"), Value(true));

  // The server child dies between polls: a failure document, then a new server.
  const std::vector<pid_t> servers = feed.servers();
  ASSERT_EQ(servers.size(), 1u);
  ::kill(servers[0], SIGKILL);
  const Value dead = feed.next_unlike(back_line.text, "the failure document of the dead server").document();
  EXPECT_EQ(dead.at("connected"), Value(false));
  EXPECT_EQ(dead.at("error"), Value("MCP server disconnected"));
  const FeedLine restarted_line = feed.next("a connected document from a new server");
  const Value restarted = restarted_line.document();
  EXPECT_EQ(restarted.at("connected"), Value(true));
  EXPECT_FALSE(feed.process().has_exited());

  // SIGTERM: the feed ends cleanly (how promptly is SigtermDuringTheConnectedSleep's to tell).
  feed.expect_stop_by(Clock::now() + kEventCeiling);
  if (HasFatalFailure()) return;
  EXPECT_EQ(feed.rest(), std::vector<std::string>{});
}

// SIGTERM in the sleep after a connected poll: the feed must end long before that sleep could have,
// which a stop that waited the sleep out never does. The feed's 0.8-second sleep is lengthened to
// 30 s here, so that the two differ by seconds, not by the hundredths a busy machine can add to a
// right stop. The sleep begins after the desktop answered the poll; the signal goes only while at
// least 20 s of it remain, and the feed must have ended while 10 s still remain: a right stop (it
// takes hundredths) has 10 s, and a stop that waited the sleep out misses the bound by 10 s. A test
// that comes later takes the next poll's document.
TEST(FeedProcess, SigtermDuringTheConnectedSleep) {
  constexpr int kSleep = 30;
  constexpr int kLeftAtTheSignal = 20;
  constexpr int kLeftAtTheBound = 10;
  Desk desk;
  Environ env = desk.environment();
  env[kTestConnectedSleepSetting] = std::to_string(kSleep);
  Feed feed(desk, env);
  const FeedLine first = feed.next("the first document");
  const Value document = first.document();
  ASSERT_EQ(document.at("connected"), Value(true));
  std::optional<double> answered;
  for (const auto deadline = Clock::now() + kEventCeiling;;) {
    answered = desk.last_poll_answered();
    if (answered && wall_now() < *answered + kSleep - kLeftAtTheSignal) break;
    ASSERT_LT(Clock::now(), deadline) << "never early in a sleep after a poll";
    EXPECT_EQ(feed.next("the connected document of the next poll").text, first.text);
  }
  feed.expect_stop_by(steady_at(*answered + kSleep - kLeftAtTheBound));
  if (HasFatalFailure()) return;
  EXPECT_EQ(feed.rest(), std::vector<std::string>{});
}

TEST(FeedProcess, SigtermDuringAPollAbandonsIt) {
  Desk desk;
  desk.desktop().post("/sim/faults", Value::object({{"kind", "hang"}, {"match", "visibleSnapshot"}, {"ms", Value()}}));
  Feed feed(desk, desk.environment());
  // Wait until the snapshot evaluation hangs in the page.
  bool hung = false;
  for (const auto deadline = Clock::now() + kEventCeiling; !hung && Clock::now() < deadline;) {
    const Value faults = desk.desktop().get("/sim/faults");
    hung = faults.at("faults").at(std::size_t{0}).at("fired").as_int() > 0;
    if (!hung) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(hung) << "the feed's first poll never reached the page";
  // The hung reply would keep the poll waiting for the client's 120-second reply bound.
  feed.expect_stop_by(Clock::now() + std::chrono::seconds(30));
  if (HasFatalFailure()) return;
  EXPECT_EQ(feed.rest(), std::vector<std::string>{}) << "no document for the abandoned poll";
  desk.desktop().control("DELETE", "/sim/faults");
}

TEST(FeedProcess, SigtermDuringTheDisconnectedSleep) {
  Desk desk;
  HangingUpEndpoint endpoint;
  Environ env = desk.environment();
  env["TV_CDP_PORT"] = std::to_string(endpoint.port());
  Feed feed(desk, env);
  // Each poll fails at its one connection, writes the failure document and sleeps 4 s. The stop
  // must end the feed before the sleep after that connection could have ended, which a stop that
  // waited the sleep out never does. The signal goes only while the connection is less than 2 s
  // old, so the stop has 2 s at least; a test that comes later takes the next poll's document.
  std::optional<Clock::time_point> failed;
  for (const auto deadline = Clock::now() + kEventCeiling;;) {
    const Value failure = feed.next("the failure document").document();
    EXPECT_EQ(failure.at("connected"), Value(false));
    EXPECT_THAT(std::string(failure.at("error").as_string()), HasSubstr("CDP connection failed"));
    failed = endpoint.last_connection();
    ASSERT_TRUE(failed.has_value()) << "a failure document before the server's connection";
    if (Clock::now() < *failed + std::chrono::seconds(2)) break;
    ASSERT_LT(Clock::now(), deadline) << "never early in a sleep after a failed poll";
  }
  feed.expect_stop_by(*failed + std::chrono::seconds(4));
  if (HasFatalFailure()) return;
  EXPECT_EQ(feed.rest(), std::vector<std::string>{});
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
