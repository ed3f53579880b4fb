// Helpers shared by the worker's tests (header-only; never linked into the programs).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/value.h"

namespace qv::testing_support {

// The last line of the error report that `call` raises ("Kind: message"), or "<no failure>".
template <class F>
std::string failure_of(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error_report_line(error);
  }
  return "<no failure>";
}

// True once `pid` no longer runs (gone, or a zombie waiting for a parent that is not us); waits up
// to about `attempts` × 10 ms for that.
inline bool process_gone(pid_t pid, int attempts = 500) {
  using namespace std::chrono_literals;
  for (int i = 0; i < attempts; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The permission bits of `path` (not following a link) in octal ("0700"), or "missing".
inline std::string mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Sets the process's umask for a scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : before_(::umask(mask)) {}
  ~UmaskScope() { ::umask(before_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t before_;
};

// A JSON fixture file, parsed (a missing file fails with the reader's own error).
inline Value read_json_file(const std::string& path) { return parse_json(read_text(path)); }

}  // namespace qv::testing_support
