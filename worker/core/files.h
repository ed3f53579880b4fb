// File-system helpers shared by every subsystem: whole-file reads with operating-system error
// texts, UTF-8 checked text reads, replacement of a file in one rename (a reader sees the old file
// or the new one, never a partial one), path checks and a self-removing temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "worker/core/errors.h"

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

// The temporary file used while replacing `target`: the target's name with its extension
// replaced by ".tmp" ("details.json" -> "details.tmp", "theme" -> "theme.tmp").
fs::path replacement_temp_path(const fs::path& target);

// Files these helpers create are the user's alone: mode 0600, whatever the process's umask.
inline constexpr unsigned kPrivateFileMode = 0600;
// Folders make_directories creates: mode 0700, whatever the umask.
inline constexpr unsigned kPrivateFolderMode = 0700;

// Replaces `target` with `data` in one step: writes `temporary` (created, or truncated when a
// regular file is there already; a symbolic link at that name is replaced, never written
// through), flushes it to disk, then renames it over `target`, which so gets mode 0600. On any
// failure the temporary file is removed and the previous target is left as it was. The target's
// folder must exist. Writers of one target must not run at the same time (they share the name).
void replace_file(const fs::path& target, std::string_view data, const fs::path& temporary);
// As above with the temporary file `replacement_temp_path(target)`.
void replace_file(const fs::path& target, std::string_view data);

// Write-once form: creates `temporary` exclusively (failing when the name exists, a link
// included), writes `data`, flushes to disk and renames it over `target`, which gets mode 0600.
// On failure the temporary file (when this call created it) is removed and the target is
// untouched.
void create_exclusive_then_rename(const fs::path& target, std::string_view data,
                                  const fs::path& temporary);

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

// Creates `path` and its missing parents, each new folder with mode 0700 whatever the umask (they
// hold the worker's state); existing folders are left as they are. A file in the way fails with
// the OSError naming `path`.
void make_directories(const fs::path& path);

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
