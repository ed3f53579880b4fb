// A chart client for tests: records every tool call with its arguments and answers from queues set
// up per tool (an empty record when nothing is queued), or fails a chosen tool as the pane would.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/value.h"
#include "worker/core/chart_client.h"

namespace qv::testing {

class RecordingClient : public ChartClient {
 public:
  // Queues `answer` for the next call of `tool`.
  void answer(const std::string& tool, Value answer) {
    answers_[tool].push_back(std::move(answer));
  }
  // Queues an answer {"bars": bars}.
  void answer_bars(const std::string& tool, Value bars) {
    answer(tool, Value::object({{"bars", std::move(bars)}}));
  }
  // Makes every call of `tool` fail with RuntimeError `message`.
  void fail(const std::string& tool, const std::string& message) { failures_[tool] = message; }

  Value call(std::string_view name, const Value& arguments) override {
    const std::string tool(name);
    calls_.push_back(tool + " " + json_line(arguments));
    if (auto f = failures_.find(tool); f != failures_.end()) throw RuntimeError(f->second);
    auto& queue = answers_[tool];
    if (queue.empty()) return Value::object({{"success", true}});
    Value out = queue.front();
    queue.pop_front();
    return out;
  }

  // Every call so far as "<tool> <arguments as one JSON line>".
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<Value>> answers_;
  std::map<std::string, std::string> failures_;
};

}  // namespace qv::testing
