// The chart client of the worker's tests: records every tool call with its arguments and answers
// it from what the test set up, in this order: a failure set for the tool, the tool's queue of
// answers (values, or functions run at call time that may throw), a responder for every call, and
// finally an answer {"success": true}.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/core/chart_client.h"
#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/value.h"

namespace qv::testing {

class RecordingClient : public ChartClient {
 public:
  using Answer = std::function<Value()>;
  using Responder = std::function<Value(std::string_view name, const Value& arguments)>;

  // Queues `answer` for the next call of `tool`.
  void answer(const std::string& tool, Value answer) {
    answer_with(tool, [answer = std::move(answer)] { return answer; });
  }
  // Queues an answer {"bars": bars}.
  void answer_bars(const std::string& tool, Value bars) {
    answer(tool, Value::object({{"bars", std::move(bars)}}));
  }
  // Queues a function that gives (or throws) the answer of the next call of `tool`.
  void answer_with(const std::string& tool, Answer answer) {
    answers_[tool].push_back(std::move(answer));
  }
  // Keeps the last queued answer of each tool for every later call of it, as a chart that stays in
  // one state answers.
  void repeat_last_answer() { repeat_last_ = true; }
  // Makes every call of `tool` fail with RuntimeError `message`.
  void fail(const std::string& tool, const std::string& message) { failures_[tool] = message; }
  // Answers the calls that neither a failure nor a queue answers.
  void respond(Responder responder) { responder_ = std::move(responder); }

  Value call(std::string_view name, const Value& arguments) override {
    const std::string tool(name);
    calls_.push_back(tool + " " + json_line(arguments));
    arguments_.push_back(arguments);
    if (auto f = failures_.find(tool); f != failures_.end()) throw RuntimeError(f->second);
    if (auto q = answers_.find(tool); q != answers_.end() && !q->second.empty()) {
      Answer next = q->second.front();
      if (!repeat_last_ || q->second.size() > 1) q->second.pop_front();
      return next();
    }
    if (responder_) return responder_(name, arguments);
    return Value::object({{"success", true}});
  }

  // Every call so far as "<tool> <arguments as one JSON line>".
  const std::vector<std::string>& calls() const { return calls_; }
  // Every call's arguments as they were passed.
  const std::vector<Value>& arguments() const { return arguments_; }
  // Forgets the calls recorded so far (the answers set up stay).
  void clear_calls() {
    calls_.clear();
    arguments_.clear();
  }

 private:
  std::vector<std::string> calls_;
  std::vector<Value> arguments_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::map<std::string, std::string> failures_;
  Responder responder_;
  bool repeat_last_ = false;
};

}  // namespace qv::testing
