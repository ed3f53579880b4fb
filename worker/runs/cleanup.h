// Clean-ups that run on every exit of a run (the pane's restoration, the rollback of drawings,
// the release of the pane binding): when one fails while an error is already on its way, the
// clean-up's error replaces it, and the earlier error is kept as its cause, so the error report
// shows the earlier error first and ends with the clean-up's message.
//
// Each cause is said once: a clean-up that fails for a cause the report already holds (the MCP
// server that stopped answering or ended stops every later request too) adds no line of its own.
// The error already on its way goes on instead, its message followed by what the clean-up left
// changed ("...; the pane was not restored to its original timeframe and session"), so the last
// line names the first cause and what the user finds changed on the chart. Drawings of the run
// left on the chart are said whatever made the clean-up fail; a restoration that fails for a
// cause of its own says what it left in its own message ("Original pane symbol changed; timeframe
// was not restored").
#pragma once

#include <exception>
#include <string_view>

namespace qv {

// What a failed clean-up leaves changed, as added to the report.
inline constexpr std::string_view kPaneLeft =
    "the pane was not restored to its original timeframe and session";
inline constexpr std::string_view kDrawingsLeft = "drawings of this run were left on the chart";

// When what a failed clean-up left changed is said: only after a cause the report already holds
// (the clean-up's own error says it otherwise), or after whichever error is thrown.
enum class LeftNote { on_repeated_cause, always };

// Throws `cleanup_error`, chained to `pending` (when not null) as its cause. A worker error keeps
// its kind and message; any other exception is reported as a RuntimeError with its text. When
// `cleanup_error` repeats a cause of `pending`'s chain (same kind and message), `pending` is thrown
// again instead. With `pending`, "; " and `left` (when not empty: what the failed clean-up left
// changed) are added to the message of the error thrown, as `note` says (a worker error of another
// kind than RuntimeError or ValueError, such as a stop request, goes on as it is).
[[noreturn]] void rethrow_after(std::exception_ptr cleanup_error, std::exception_ptr pending,
                                std::string_view left = {},
                                LeftNote note = LeftNote::on_repeated_cause);

}  // namespace qv

#include <utility>

namespace qv {

// Runs `body`, then `cleanup` however `body` ended. The result of `body` is returned when both
// succeed; an error of `body` propagates after a successful clean-up; a failing clean-up replaces
// the outcome (chained to the error of `body`, when there was one; see rethrow_after for a cause
// that repeats, and `left`).
template <typename Body, typename Cleanup>
auto with_cleanup(Body&& body, Cleanup&& cleanup, std::string_view left = {})
    -> decltype(body()) {
  using Result = decltype(body());
  std::exception_ptr failure;
  Result result{};
  try {
    result = body();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    cleanup();
  } catch (...) {
    rethrow_after(std::current_exception(), failure, left);
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace qv
