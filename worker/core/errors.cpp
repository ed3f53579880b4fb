#include "worker/core/errors.h"

#include <new>
#include <vector>

#include "worker/core/utf8.h"

namespace qv {

std::string error_kind(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Error*>(&error)) return e->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  return "RuntimeError";
}

std::string error_report_line(const std::exception& error) {
  const std::string kind = error_kind(error);
  // A message may quote outside bytes (a server's reply, a file name); the line is read as UTF-8.
  const std::string message = to_valid_utf8(error.what());
  return message.empty() ? kind : kind + ": " + message;
}

std::string error_report(const std::exception& error) {
  // Causes first, outermost error last, so the report's last line is always the error itself.
  std::vector<std::string> lines{error_report_line(error)};
  const auto* current = dynamic_cast<const Error*>(&error);
  std::exception_ptr cause = current ? current->cause() : nullptr;
  for (int depth = 0; cause && depth < 16; ++depth) {
    try {
      std::rethrow_exception(cause);
    } catch (const Error& e) {
      lines.push_back(error_report_line(e));
      cause = e.cause();
    } catch (const std::exception& e) {
      lines.push_back(error_report_line(e));
      cause = nullptr;
    } catch (...) {
      cause = nullptr;
    }
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it != lines.rbegin())
      out += "\nThe above exception was the direct cause of the following exception:\n\n";
    out += *it;
  }
  out += '\n';
  return out;
}

}  // namespace qv
