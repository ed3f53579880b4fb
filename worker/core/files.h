// File-system helpers shared by every subsystem: whole-file reads with operating-system error
// texts, UTF-8 checked text reads, path checks and a self-removing temporary folder. Writing (the
// replacement of a file in one rename, folders and files private to the user, the way rule for
// state files) is private_files.h, included here for the many callers that read and write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "worker/core/errors.h"
#include "worker/core/private_files.h"

namespace qv {

namespace fs = std::filesystem;

// An OSError for errno `err`, worded the way the worker reports operating-system failures:
// "[Errno 2] No such file or directory: 'path'" (the file name part only when one is given).
OSError os_error(int err, const std::string& filename = {});
// The same for a std::filesystem failure.
OSError os_error(const std::error_code& code, const std::string& filename = {});

// The whole file as bytes. A folder fails with "Is a directory", a missing file with "No such
// file or directory"; every failure is an OSError naming the path.
std::string read_file(const fs::path& path);

// The whole file as UTF-8 text: as read_file, then UnicodeDecodeError when the bytes are not
// valid UTF-8 (overlong forms and surrogates included).
std::string read_text(const fs::path& path);

// Existence checks that follow symbolic links (a dangling link does not exist).
bool path_exists(const fs::path& path) noexcept;
bool is_file(const fs::path& path) noexcept;
bool is_dir(const fs::path& path) noexcept;
// True when anything is at `path`, a dangling symbolic link included.
bool path_present(const fs::path& path) noexcept;

// `path` made absolute against the current folder, lexically normalised, links untouched.
fs::path absolute_path(const fs::path& path);
// `path` made absolute with every symbolic link resolved; parts that do not exist are kept as
// written (like Python's os.path.realpath in its non-strict form).
fs::path real_path(const fs::path& path);

// A new, uniquely named folder (mkdtemp) that is removed with all its contents when the object is
// destroyed. `prefix` begins the folder's name.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const fs::path& parent = fs::temp_directory_path(),
                              std::string_view prefix = "qv-");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;

  const fs::path& path() const noexcept { return path_; }
  // Removes the folder now; errors propagate (the destructor ignores them).
  void remove();

 private:
  fs::path path_;
};

}  // namespace qv
