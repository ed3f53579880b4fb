#include "worker/runs/cleanup.h"

#include "worker/core/errors.h"

namespace qv {

void rethrow_after(std::exception_ptr cleanup_error, std::exception_ptr pending) {
  if (!pending) std::rethrow_exception(cleanup_error);
  try {
    std::rethrow_exception(cleanup_error);
  } catch (const Error& error) {
    // The clean-up error's own cause, if any, is less useful than the run's error it replaces.
    if (error.kind() == "RuntimeError") throw RuntimeError(error.message(), pending);
    if (error.kind() == "ValueError") throw ValueError(error.message(), pending);
    throw Error(error.kind(), error.message(), pending);
  } catch (const std::exception& error) {
    throw RuntimeError(error.what(), pending);
  }
}

}  // namespace qv
