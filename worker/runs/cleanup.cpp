#include "worker/runs/cleanup.h"

#include <string>

#include "worker/core/errors.h"

namespace qv {

namespace {

// Whether `message` is the message of one of the errors in the chain from `error` on (also one
// that an earlier clean-up has added its note to).
bool said_before(const std::string& kind, const std::string& message, std::exception_ptr error) {
  for (int depth = 0; error && depth < 16; ++depth) {
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      const std::string said = e.message();
      if (e.kind() == kind && (said == message || said.starts_with(message + "; "))) return true;
      error = e.cause();
    } catch (const std::exception& e) {
      return kind == error_kind(e) && message == e.what();
    } catch (...) {
      return false;
    }
  }
  return false;
}

// `pending` thrown again with "; " and `left` after its message.
[[noreturn]] void rethrow_noted(std::exception_ptr pending, std::string_view left) {
  if (left.empty()) std::rethrow_exception(pending);
  try {
    std::rethrow_exception(pending);
  } catch (const Error& error) {
    const std::string message = error.message() + "; " + std::string(left);
    if (error.kind() == "RuntimeError") throw RuntimeError(message, error.cause());
    if (error.kind() == "ValueError") throw ValueError(message, error.cause());
    throw;
  } catch (const std::exception& error) {
    throw RuntimeError(std::string(error.what()) + "; " + std::string(left));
  }
}

}  // namespace

void rethrow_after(std::exception_ptr cleanup_error, std::exception_ptr pending,
                   std::string_view left) {
  if (!pending) std::rethrow_exception(cleanup_error);
  try {
    std::rethrow_exception(cleanup_error);
  } catch (const Error& error) {
    if (said_before(error.kind(), error.message(), pending)) rethrow_noted(pending, left);
    // The clean-up error's own cause, if any, is less useful than the run's error it replaces.
    if (error.kind() == "RuntimeError") throw RuntimeError(error.message(), pending);
    if (error.kind() == "ValueError") throw ValueError(error.message(), pending);
    throw Error(error.kind(), error.message(), pending);
  } catch (const std::exception& error) {
    if (said_before(error_kind(error), error.what(), pending)) rethrow_noted(pending, left);
    throw RuntimeError(error.what(), pending);
  }
}

}  // namespace qv
