// Clean-ups that run on every exit of a run (the pane's restoration, the rollback of drawings,
// the release of the pane binding): when one fails while an error is already on its way, the
// clean-up's error replaces it, and the earlier error is kept as its cause, so the error report
// shows the earlier error first and ends with the clean-up's message.
#pragma once

#include <exception>

namespace qv {

// Throws `cleanup_error`, chained to `pending` (when not null) as its cause. A worker error keeps
// its kind and message; any other exception is reported as a RuntimeError with its text.
[[noreturn]] void rethrow_after(std::exception_ptr cleanup_error, std::exception_ptr pending);

}  // namespace qv

#include <utility>

namespace qv {

// Runs `body`, then `cleanup` however `body` ended. The result of `body` is returned when both
// succeed; an error of `body` propagates after a successful clean-up; a failing clean-up replaces
// the outcome (chained to the error of `body`, when there was one).
template <typename Body, typename Cleanup>
auto with_cleanup(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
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
    rethrow_after(std::current_exception(), failure);
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace qv
