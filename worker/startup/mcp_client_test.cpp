// Wire-level tests of the MCP client against a scripted server (testdata/fake_mcp) that answers
// each received line with a planned byte sequence and logs what it received.
#include "worker/startup/mcp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::process_gone;

std::string reply(std::int64_t id, const Value& result) {
  return json_line(Value::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}})) + "\n";
}

Value tool_result(const Value& payload, bool is_error = false) {
  Value result = Value::object(
      {{"content", Value::list({Value::object({{"type", "text"}, {"text", json_line(payload)}})})}});
  if (is_error) result.set("isError", true);
  return result;
}

Value step(const std::string& raw) { return Value::object({{"raw", raw}}); }

const std::string kHandshake = reply(1, Value::object({{"protocolVersion", "2024-11-05"}}));

// The reply limit of the tests that meet a hang: every hang costs one such wait. The fake server
// answers a line as soon as it reads it; its node start falls under the start limit, which these
// tests leave at its generous default unless the start itself is what hangs.
constexpr std::chrono::milliseconds kHangLimit = 1s;
const char* const kHangText = "MCP server did not answer within 1 seconds";
// The start limit of a test that waits one out: room for node's start on a busy machine.
constexpr std::chrono::milliseconds kStartLimit = 10s;
// A server slow to start answers its handshake this late, well past the reply limit.
constexpr int kSlowStartMs = 2000;
// The handshake's answer, sent only after a slow start.
Value slow_handshake() {
  return Value::object({{"reply", Value::object()}, {"delay_ms", kSlowStartMs}});
}

class FakeServerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    make_directories(root_);
    env_["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env_["TARNWICK_MCP_ROOT"] = std::string(QUORVANE_TEST_DIR) + "/testdata/fake_mcp";
    env_["QV_FAKE_PLAN"] = (dir_.path() / "plan.json").string();
    env_["QV_FAKE_LOG"] = (dir_.path() / "received.log").string();
    env_["QV_FAKE_PID"] = (dir_.path() / "server.pid").string();
  }

  // Plans the answers to the handshake (line 0), the notification (line 1, no answer) and then
  // one answer per further line.
  void plan(std::vector<Value> after_handshake, Value extra = Value::object()) {
    Value steps = Value::list({step(kHandshake), Value()});
    for (auto& s : after_handshake) steps.push_back(s);
    extra.set("steps", steps);
    raw_plan(extra);
  }
  void raw_plan(const Value& plan) {
    replace_file(dir_.path() / "plan.json", json_line(plan));
    fs::remove(dir_.path() / "plan.json.starts");
  }
  int server_starts() { return std::stoi(read_file(dir_.path() / "plan.json.starts")); }

  std::vector<std::string> received() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_.path() / "received.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  pid_t server_pid() { return std::stoi(read_file(dir_.path() / "server.pid")); }

  MCP start(MCPSettings settings = {}) { return MCP(root_, &env_, settings); }

  TemporaryDirectory dir_;
  fs::path root_;
  Environ env_;
};

TEST_F(FakeServerTest, HandshakeAndToolCallOnTheWire) {
  plan({step(reply(2, tool_result(Value::object({{"success", true}, {"result", 42}}))))});
  MCP mcp = start();
  EXPECT_EQ(mcp.seq(), 1);
  // Every character outside ASCII is escaped; arguments keep their order.
  const Value answer = mcp.call(
      "ui_evaluate", Value::object({{"expression", "caf\xc3\xa9 \xe2\x80\xa8 \"q\" \\ \n"},
                                    {"a", 1}}));
  EXPECT_EQ(answer, Value::object({{"success", true}, {"result", 42}}));
  EXPECT_EQ(mcp.seq(), 2);
  mcp.close();
  EXPECT_THAT(
      received(),
      testing::ElementsAre(
          "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": "
          "{\"protocolVersion\": \"2024-11-05\", \"capabilities\": {}, \"clientInfo\": {\"name\": "
          "\"quorvane-worker\", \"version\": \"1.0\"}}}",
          "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}",
          "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"tools/call\", \"params\": {\"name\": "
          "\"ui_evaluate\", \"arguments\": {\"expression\": \"caf\\u00e9 \\u2028 \\\"q\\\" \\\\ "
          "\\n\", \"a\": 1}}}"));
}

TEST_F(FakeServerTest, ReadingReplies) {
  const std::string good = reply(2, tool_result(Value::object({{"ok", true}})));
  const std::string good_body = good.substr(0, good.size() - 1);
  const Value ok = Value::object({{"ok", true}});
  struct Case {
    std::string name;
    std::string raw;  // what the server writes after the tool call
    Value expected = {};  // the payload, when the call succeeds
    std::string error_kind = {};
    std::string error_text = {};  // a part of the message
  } cases[] = {
      {"stale id and notification skipped, CRLF",
       "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/message\"}\r\n" +
           reply(1, Value::object()).substr(0, reply(1, Value::object()).size() - 1) + "\r\n" +
           good_body + "\r\n",
       ok},
      {"lone CR ends lines",
       "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {}}\r" + good_body + "\r", ok},
      {"string id is another id", "{\"jsonrpc\": \"2.0\", \"id\": \"2\", \"result\": {}}\n" + good,
       ok},
      {"image item before the text item",
       reply(2, Value::object({{"content",
                                Value::list({Value::object({{"type", "image"}, {"data", "AA=="}}),
                                             Value::object({{"type", "text"},
                                                            {"text", "{\"ok\": true}"}})})}})),
       ok},
      {"success true is returned", reply(2, tool_result(Value::object({{"success", true}}))),
       Value::object({{"success", true}})},
      {"success 0 is not false", reply(2, tool_result(Value::object({{"success", 0}}))),
       Value::object({{"success", 0}})},
      {"success null is not false", reply(2, tool_result(Value::object({{"success", nullptr}}))),
       Value::object({{"success", nullptr}})},
      {"a list payload is returned", reply(2, tool_result(Value::list({1, 2}))),
       Value::list({1, 2})},
      {"success false fails",
       reply(2, tool_result(Value::object(
                    {{"success", false},
                     {"error", "CDP connection failed: cannot reach TradingView Desktop"}}))),
       {}, "RuntimeError",
       "{\"success\": false, \"error\": \"CDP connection failed: cannot reach TradingView Desktop\"}"},
      {"isError fails", reply(2, tool_result(Value::object({{"note", "x"}}), true)), {},
       "RuntimeError", "{\"note\": \"x\"}"},
      {"error text that is not JSON fails as JSON",
       reply(2, Value::object(
                    {{"content", Value::list({Value::object({{"type", "text"}, {"text", "boom"}})})},
                     {"isError", true}})),
       {}, "JSONDecodeError", ""},
      {"error reply with a text",
       "{\"jsonrpc\": \"2.0\", \"id\": 2, \"error\": \"Tool not found\"}\n", {}, "RuntimeError",
       "Tool not found"},
      {"error reply with a record",
       "{\"jsonrpc\": \"2.0\", \"id\": 2, \"error\": {\"code\": -32601, \"message\": \"Méthode\"}}\n",
       {}, "RuntimeError", "{\"code\": -32601, \"message\": \"Méthode\"}"},
      {"error reply with null still fails",
       "{\"jsonrpc\": \"2.0\", \"id\": 2, \"error\": null, \"result\": {}}\n", {}, "RuntimeError",
       "null"},
      {"pretty-printed reply fails on its first line",
       "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 2,\n  \"result\": {}\n}\n", {}, "JSONDecodeError", ""},
      {"empty line fails", "\n" + good, {}, "JSONDecodeError", ""},
      {"result without content", reply(2, Value::object()), {}, "RuntimeError", "content"},
      {"content without text item",
       reply(2, Value::object({{"content", Value::list({Value::object({{"type", "image"}})})}})),
       {}, "RuntimeError", "text"},
      {"end of stream", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n", {}, "RuntimeError",
       "MCP server disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value last = step(c.raw);
    if (c.name == "end of stream") last.set("exit", 0);
    plan({last});
    MCP mcp = start();
    if (c.error_kind.empty()) {
      EXPECT_EQ(mcp.call("tv_health_check"), c.expected);
    } else {
      try {
        mcp.call("tv_health_check");
        ADD_FAILURE() << "expected " << c.error_kind;
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), c.error_kind) << e.what();
        EXPECT_THAT(e.what(), HasSubstr(c.error_text));
      }
    }
    mcp.close();
  }
}

TEST_F(FakeServerTest, ServerEndingDuringHandshake) {
  raw_plan(Value::object({{"on_start", Value::object({{"raw", "{\"jsonrpc\": \"2.0\", \"method\": "
                                                              "\"x\"}\n"},
                                                     {"exit", 0}})}}));
  try {
    start();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "MCP server disconnected");
  }
}

TEST_F(FakeServerTest, FailedHandshakeStopsTheServer) {
  raw_plan(Value::object(
      {{"stay", true},
       {"steps", Value::list({step("{\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": {\"code\": "
                                   "-32602, \"message\": \"Unsupported protocol version\"}}\n")})}}));
  EXPECT_THROW(start(), RuntimeError);
  EXPECT_TRUE(process_gone(server_pid()));
}

TEST_F(FakeServerTest, WritingToAGoneServerIsDisconnection) {
  raw_plan(Value::object({{"steps", Value::list({step(kHandshake), Value::object({{"exit", 0}})})}}));
  // The default SIGPIPE disposition would end this test program if the write raised it.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  MCP mcp = start();
  ASSERT_TRUE(process_gone(server_pid()));
  try {
    mcp.call("tv_health_check");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "MCP server disconnected");
  }
  mcp.close();
  // A closed client stays disconnected.
  EXPECT_THROW(mcp.call("tv_health_check"), RuntimeError);
}

TEST_F(FakeServerTest, CloseKillsAServerThatIgnoresTerminate) {
  plan({}, Value::object({{"ignore_term", true}}));
  MCP mcp = start();
  const pid_t pid = server_pid();
  auto begin = std::chrono::steady_clock::now();
  mcp.close();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(process_gone(pid));
  begin = std::chrono::steady_clock::now();
  mcp.close();  // already closed: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

// A plan step that answers a request with `result` under the id it was sent with.
Value answer(const Value& result) { return Value::object({{"reply", result}}); }

const Value kFollowed =
    tool_result(Value::object({{"success", true}, {"target_id", "T1"}}));

TEST_F(FakeServerTest, ServerStoppedForNotAnsweringIsReplacedOnce) {
  // The first server follows the tab, then leaves a call unanswered; the fresh one starts slowly,
  // past the reply limit but within the start limit, and answers.
  Value fresh = Value::object(
      {{"steps", Value::list({slow_handshake(), Value(), answer(kFollowed),
                              answer(tool_result(Value::object({{"n", 2}})))})}});
  Value first = Value::object({{"steps", Value::list({step(kHandshake), Value(),
                                                      step(reply(2, kFollowed)), Value()})},
                               {"restarts", Value::list({fresh})}});
  raw_plan(first);
  MCPSettings settings;
  settings.reply_timeout = kHangLimit;
  MCP mcp = start(settings);
  mcp.call("tab_follow_visible");
  const pid_t hung = server_pid();
  try {
    mcp.call("tv_health_check");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), kHangText);
  }
  EXPECT_TRUE(process_gone(hung));
  EXPECT_EQ(mcp.server_pid(), -1);

  // The next call starts a fresh server, which follows the tab again before the call is sent.
  EXPECT_EQ(mcp.call("ui_evaluate", Value::object({{"expression", "1"}})),
            Value::object({{"n", 2}}));
  EXPECT_EQ(server_starts(), 2);
  EXPECT_GT(mcp.server_pid(), 0);
  const std::vector<std::string> lines = received();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_THAT(lines[4], HasSubstr("\"id\": 4, \"method\": \"initialize\""));
  EXPECT_EQ(lines[5], "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}");
  EXPECT_THAT(lines[6], HasSubstr("\"id\": 5, \"method\": \"tools/call\", \"params\": {\"name\": "
                                  "\"tab_follow_visible\", \"arguments\": {}}"));
  EXPECT_THAT(lines[7], HasSubstr("\"id\": 6, \"method\": \"tools/call\", \"params\": {\"name\": "
                                  "\"ui_evaluate\""));
  mcp.close();
  EXPECT_TRUE(process_gone(server_pid()));
}

TEST_F(FakeServerTest, AServerThatHangsAgainIsNotReplacedTwice) {
  MCPSettings default_start;
  default_start.reply_timeout = kHangLimit;
  MCPSettings waited_start = default_start;
  waited_start.start_timeout = kStartLimit;
  struct Case {
    const char* name;
    Value fresh;  // the plan of the replacement
    MCPSettings settings;
    std::string text;  // what the call that needed the replacement and every later call say
  } cases[] = {
      // The replacement's own timeout, which names the start limit it ran out of.
      {"the replacement hangs in the handshake", Value::object({{"steps", Value::list()}}),
       waited_start, "MCP server did not answer within 10 seconds"},
      {"the replacement ends at once", Value::object({{"on_start", Value::object({{"exit", 0}})}}),
       default_start, kHangText},
      {"the replacement hangs on the call",
       Value::object({{"steps", Value::list({answer(Value::object()), Value()})}}), default_start,
       kHangText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_plan(Value::object({{"steps", Value::list({step(kHandshake), Value(), Value()})},
                            {"restarts", Value::list({c.fresh})}}));
    MCP mcp = start(c.settings);
    try {
      mcp.call("tv_health_check");
      ADD_FAILURE() << "the first server answered";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), kHangText);
    }
    try {
      mcp.call("tv_health_check");
      ADD_FAILURE() << "the replacement answered";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    EXPECT_EQ(server_starts(), 2);
    EXPECT_TRUE(process_gone(server_pid()));
    // Every later call fails at once, naming the timeout; no third server is started.
    const auto begin = std::chrono::steady_clock::now();
    try {
      mcp.call("tv_health_check");
      ADD_FAILURE() << "a later call answered";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kHangLimit);
    EXPECT_EQ(server_starts(), 2);
    EXPECT_EQ(mcp.close_quietly(), nullptr);
  }
}

// A server that ends by itself (its output ends while a reply is awaited, or its input is found
// closed) is lost like a hung one: the request fails with "MCP server disconnected" and the next one
// runs over one fresh server, which follows the tab again; a fresh server that ends too is not
// replaced, and every later request fails with the same text, said once.
TEST_F(FakeServerTest, ServerEndingByItselfIsReplacedOnce) {
  const Value fresh_answers = Value::object(
      {{"steps", Value::list({answer(Value::object()), Value(), answer(kFollowed),
                              answer(tool_result(Value::object({{"n", 2}})))})}});
  const Value fresh_unfollowed = Value::object(
      {{"steps", Value::list({answer(Value::object()), Value(),
                              answer(tool_result(Value::object({{"n", 2}})))})}});
  const Value fresh_ends = Value::object({{"on_start", Value::object({{"exit", 0}})}});
  struct Case {
    const char* name;
    Value first_steps;  // after the handshake and the notification
    Value fresh;
    bool replaced;
  } cases[] = {
      {"output ends while a reply is awaited",
       Value::list({step(reply(2, kFollowed)), Value::object({{"exit", 0}})}), fresh_answers, true},
      {"gone before the request is written",
       Value::list({Value::object({{"exit", 0}})}), fresh_unfollowed, true},
      {"the replacement ends too",
       Value::list({step(reply(2, kFollowed)), Value::object({{"exit", 0}})}), fresh_ends, false},
  };
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value steps = Value::list({step(kHandshake)});
    // The notification line: the second case's server ends on it.
    const List& first = c.first_steps.as_list();
    const bool ends_on_notification = first.size() == 1;
    if (!ends_on_notification) steps.push_back(Value());
    for (const Value& s : first) steps.push_back(s);
    raw_plan(Value::object({{"steps", steps}, {"restarts", Value::list({c.fresh})}}));
    fs::remove(dir_.path() / "received.log");
    MCP mcp = start();
    if (!ends_on_notification) mcp.call("tab_follow_visible");
    const pid_t first_pid = server_pid();
    ASSERT_TRUE(!ends_on_notification || process_gone(first_pid));
    try {
      mcp.call("tv_health_check");
      ADD_FAILURE() << "the call answered";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "MCP server disconnected");
    }
    EXPECT_EQ(mcp.server_pid(), -1);
    EXPECT_TRUE(process_gone(first_pid));
    if (c.replaced) {
      EXPECT_EQ(mcp.call("ui_evaluate", Value::object({{"expression", "1"}})),
                Value::object({{"n", 2}}));
      EXPECT_GT(mcp.server_pid(), 0);
      // The fresh server was told to follow the tab only where the first one had been: what it
      // received starts at the last "initialize" of the log, whatever the first one logged.
      const std::vector<std::string> lines = received();
      const auto has = [](const std::string& text) {
        return [text](const std::string& line) { return line.find(text) != std::string::npos; };
      };
      const auto fresh =
          std::find_if(lines.rbegin(), lines.rend(), has("\"method\": \"initialize\""));
      ASSERT_NE(fresh, lines.rend());
      EXPECT_EQ(std::any_of(fresh.base(), lines.end(), has("tab_follow_visible")),
                !ends_on_notification);
    } else {
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          mcp.call("tv_health_check");
          ADD_FAILURE() << "the replacement answered";
        } catch (const RuntimeError& e) {
          EXPECT_STREQ(e.what(), "MCP server disconnected");
          EXPECT_EQ(error_report(e), "RuntimeError: MCP server disconnected\n");
        }
      }
    }
    EXPECT_EQ(server_starts(), 2);
    EXPECT_EQ(mcp.close_quietly(), nullptr);
    EXPECT_TRUE(process_gone(server_pid()));
  }
}

TEST_F(FakeServerTest, ClosedClientStartsNoServerAgain) {
  plan({Value()});
  MCPSettings settings;
  settings.reply_timeout = kHangLimit;
  MCP mcp = start(settings);
  EXPECT_THROW(mcp.call("tv_health_check"), RuntimeError);
  EXPECT_EQ(mcp.close_quietly(), nullptr);
  EXPECT_NO_THROW(mcp.close());
  try {
    mcp.call("tv_health_check");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "MCP server disconnected");
  }
  EXPECT_EQ(server_starts(), 1);
}

TEST_F(FakeServerTest, ServerThatStopsReadingIsStoppedToo) {
  // After the handshake the server reads no more: a large call fills the pipe and cannot finish.
  raw_plan(Value::object({{"stay", true},
                          {"steps", Value::list({step(kHandshake), Value::object({{"deaf", true}})})}}));
  MCPSettings settings;
  settings.reply_timeout = kHangLimit;
  MCP mcp = start(settings);
  const pid_t pid = server_pid();
  try {
    mcp.call("ui_evaluate", Value::object({{"expression", std::string(4 << 20, 'x')}}));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), kHangText);
  }
  EXPECT_TRUE(process_gone(pid));
}

// The server's start and handshake have a limit of their own: a server slow to start is not cut
// off by a short reply limit, and one that never finishes its handshake fails by the start limit.
TEST_F(FakeServerTest, StartAndHandshakeHaveALimitOfTheirOwn) {
  MCPSettings settings;
  settings.reply_timeout = kHangLimit;
  raw_plan(Value::object(
      {{"steps", Value::list({slow_handshake(), Value(),
                              answer(tool_result(Value::object({{"n", 1}})))})}}));
  {
    MCP mcp = start(settings);
    EXPECT_EQ(mcp.call("tv_health_check"), Value::object({{"n", 1}}));
    mcp.close();
  }

  raw_plan(Value::object({{"steps", Value::list()}}));
  settings.start_timeout = 3s;
  try {
    start(settings);
    FAIL() << "the handshake completed";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "MCP server did not answer within 3 seconds");
  }
}

TEST_F(FakeServerTest, StopDescriptorCutsTheWaitShort) {
  plan({Value(), step(reply(3, tool_result(Value::object({{"n", 3}}))))});
  MCP mcp = start();
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  mcp.set_stop_fd(stop[0]);
  std::thread signal_handler([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(write(stop[1], "s", 1), 1);
  });
  EXPECT_THROW(mcp.call("tv_health_check"), RequestStopped);
  signal_handler.join();
  EXPECT_GT(mcp.server_pid(), 0);
  // Without the stop descriptor the client goes on; the next request has the next id.
  mcp.set_stop_fd(-1);
  EXPECT_EQ(mcp.call("tv_health_check"), Value::object({{"n", 3}}));
  close(stop[0]);
  close(stop[1]);
  mcp.close();
}

TEST_F(FakeServerTest, BindSelectedComparesTheExpectedTarget) {
  const Value pane = Value::object(
      {{"pane_id", "chart-0"}, {"pane_index", 0}, {"url", "https://x/"}, {"symbol", "NASDAQ:ACME"}});
  const std::string follow = reply(2, tool_result(Value::object(
                                          {{"success", true}, {"target_id", "T1"}})));
  const std::string follow_without = reply(2, tool_result(Value::object({{"success", true}})));
  const std::string bound = reply(3, tool_result(Value::object({{"success", true}, {"result", pane}})));
  struct Case {
    std::string follow;
    std::optional<std::string> expected;
    bool binds;
  } cases[] = {
      {follow, "T1", true},
      {follow, "T2", false},
      {follow_without, "T1", false},
      {follow_without, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.value_or("(none)"));
    plan({step(c.follow), step(bound)});
    fs::remove(dir_.path() / "received.log");
    MCP mcp = start();
    if (c.binds) {
      PaneClient client = mcp.bind_selected(c.expected);
      EXPECT_EQ(client.info(), pane);
      EXPECT_THAT(client.key(), testing::MatchesRegex("__quorvane_[0-9a-f]{32}"));
      EXPECT_EQ(received().size(), 4u);
    } else {
      try {
        mcp.bind_selected(c.expected);
        ADD_FAILURE();
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "The selected TradingView tab changed. Click Clear levels again.");
      }
      EXPECT_EQ(received().size(), 3u);  // no binding script was sent
    }
    mcp.close();
  }
}

TEST_F(FakeServerTest, StatePaths) {
  plan({});
  {
    MCP mcp = start();
    const fs::path root = real_path(root_);
    EXPECT_TRUE(mcp.research_bridge());
    EXPECT_EQ(mcp.details_path(), root / ".local" / "panel" / "level-details.json");
    EXPECT_EQ(mcp.ownership_path(), root / "worker" / ".quorvane-owned.json");
    EXPECT_EQ(mcp.mcp_root(), real_path(env_["TARNWICK_MCP_ROOT"]));
    mcp.close();
  }
  const fs::path state = dir_.path() / "state";
  env_["TARNWICK_STATE_DIR"] = state.string();
  MCP mcp = start();
  EXPECT_FALSE(mcp.research_bridge());
  EXPECT_EQ(mcp.details_path(), state / "level-details.json");
  EXPECT_EQ(mcp.ownership_path(), state / ".quorvane-owned.json");
  EXPECT_FALSE(path_present(state));  // the client creates nothing
  // The pane client copies the three.
  mcp.close();
}

TEST_F(FakeServerTest, MissingNodeIsAnOperatingSystemError) {
  plan({});
  env_["PATH"] = (dir_.path() / "empty").string();
  EXPECT_THROW(start(), OSError);
}

}  // namespace
}  // namespace qv
