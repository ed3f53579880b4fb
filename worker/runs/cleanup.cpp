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

// `error` thrown again with "; " and `left` after its message.
[[noreturn]] void rethrow_noted(std::exception_ptr error, std::string_view left) {
  if (left.empty()) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    const std::string message = e.message() + "; " + std::string(left);
    if (e.kind() == "RuntimeError") throw RuntimeError(message, e.cause());
    if (e.kind() == "ValueError") throw ValueError(message, e.cause());
    throw;
  } catch (const std::exception& e) {
    throw RuntimeError(std::string(e.what()) + "; " + std::string(left));
  }
}

// `cleanup_error` as the error that replaces `pending`, chained to it.
std::exception_ptr replacing(std::exception_ptr cleanup_error, std::exception_ptr pending) {
  try {
    std::rethrow_exception(cleanup_error);
  } catch (const Error& error) {
    // The clean-up error's own cause, if any, is less useful than the run's error it replaces.
    if (error.kind() == "RuntimeError")
      return std::make_exception_ptr(RuntimeError(error.message(), pending));
    if (error.kind() == "ValueError")
      return std::make_exception_ptr(ValueError(error.message(), pending));
    return std::make_exception_ptr(Error(error.kind(), error.message(), pending));
  } catch (const std::exception& error) {
    return std::make_exception_ptr(RuntimeError(error.what(), pending));
  }
}

}  // namespace

void rethrow_after(std::exception_ptr cleanup_error, std::exception_ptr pending,
                   std::string_view left, LeftNote note) {
  if (!pending) std::rethrow_exception(cleanup_error);
  bool repeated = false;
  try {
    std::rethrow_exception(cleanup_error);
  } catch (const Error& error) {
    repeated = said_before(error.kind(), error.message(), pending);
  } catch (const std::exception& error) {
    repeated = said_before(error_kind(error), error.what(), pending);
  } catch (...) {
  }
  if (repeated) rethrow_noted(pending, left);
  rethrow_noted(replacing(cleanup_error, pending),
                note == LeftNote::always ? left : std::string_view());
}

}  // namespace qv
