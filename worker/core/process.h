// Child processes of the worker: the MCP server, and git, npm and node for the installer.
//
// Children are started with posix_spawn from an argument vector (never through a shell), each in a
// process group of its own so that ending the group also ends whatever the child started. Every
// descriptor the worker opens is close-on-exec, so no child inherits another child's pipes. Reads
// and runs to completion wait with poll against a deadline and can be cut short by a stop
// descriptor (a signal handler writes to a self-pipe: the feed's, the installer's). A write to a child that has gone is an ordinary OSError
// ("Broken pipe"), never a SIGPIPE death, and the process's signal dispositions are left exactly
// as the worker inherited them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/core/errors.h"

namespace qv {

using Deadline = std::chrono::steady_clock::time_point;

// What a child's standard stream is connected to.
enum class Stream {
  inherit,  // the worker's own stream
  pipe,     // a pipe to or from the worker
  discard,  // /dev/null
};

struct ProcessOptions {
  // argv[0] is the program: a name without "/" is looked up on the search path (PATH of
  // `environment` when given, else of the worker), as posix_spawnp and Python's subprocess do.
  std::vector<std::string> argv;
  // Working folder of the child; the worker's own when empty.
  std::optional<std::filesystem::path> cwd;
  // "NAME=value" entries; the worker's own environment, unchanged, when empty.
  std::optional<std::vector<std::string>> environment;
  Stream stdin_mode = Stream::pipe;
  Stream stdout_mode = Stream::pipe;
  Stream stderr_mode = Stream::inherit;
};

// The path posix_spawn is given for `program`: itself when it holds a "/", else the first
// executable regular file of that name on `search_path` (empty entries mean the current folder).
// OSError "[Errno 2] No such file or directory: 'program'" when there is none.
std::string find_program(const std::string& program, const std::string& search_path,
                         const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Reads lines from a non-blocking descriptor. A line ends at "\n", "\r" or "\r\n" (a "\r" at the
// end of the data read so far ends the line at once; a "\n" arriving next is then dropped).
class LineReader {
 public:
  enum class Status {
    line,     // `text` holds the next line without its terminator
    eof,      // the stream ended; every line has been handed out
    timeout,  // the deadline passed before a whole line arrived (data read so far is kept)
    stopped,  // the stop descriptor became readable first (data read so far is kept)
  };
  struct Result {
    Status status;
    std::string text;
  };

  LineReader() = default;
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line. Without a deadline, waits as long as it takes. A last line without a
  // terminator is handed out as a line when the stream ends. `stop_fd` (when >= 0) is only polled
  // for readability, never read.
  Result read_line(std::optional<Deadline> deadline = std::nullopt, int stop_fd = -1);

  // Reads everything that is available now without waiting; returns false once at end of stream.
  bool fill_available();
  // Takes every byte buffered so far (for collecting whole outputs).
  std::string take_buffer();
  bool at_eof() const noexcept { return eof_; }
  int fd() const noexcept { return fd_; }

 private:
  bool next_buffered_line(std::string& out);
  // Reads once; returns false at end of stream. The descriptor is non-blocking.
  bool read_some();

  int fd_ = -1;
  std::string buffer_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // buffer_ before this offset holds no line terminator after pos_
  bool skip_lf_ = false;
  bool eof_ = false;
};

class Process {
 public:
  // Starts the child. A program that cannot be found or started, or a working folder that does not
  // exist, is an OSError with the operating system's text.
  explicit Process(const ProcessOptions& options);
  // A child still running is killed with its group and reaped, so none outlives its owner
  // unnoticed. Call terminate_then_kill() for an orderly stop.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;

  pid_t pid() const noexcept { return pid_; }
  const std::vector<std::string>& args() const noexcept { return args_; }

  // Writes every byte of `data` to the child's standard input. A child that has closed its input
  // or ended gives OSError "[Errno 32] Broken pipe"; the SIGPIPE of that write is consumed.
  void write_all(std::string_view data);
  // As write_all, but gives up when `deadline` passes while the child does not take the bytes
  // (its input pipe stays full) and returns false then; true once every byte is written. The bytes
  // written so far stay written.
  bool write_all_until(std::string_view data, std::optional<Deadline> deadline);
  // Closes the child's standard input (the child sees end of file).
  void close_stdin() noexcept;

  // The next line of the child's standard output (or standard error when piped).
  LineReader::Result read_line(std::optional<Deadline> deadline = std::nullopt, int stop_fd = -1);
  LineReader::Result read_error_line(std::optional<Deadline> deadline = std::nullopt,
                                     int stop_fd = -1);
  LineReader& stdout_reader() noexcept { return out_; }
  LineReader& stderr_reader() noexcept { return err_; }

  // The exit status once the child has ended: its exit code, or minus the number of the signal
  // that ended it. `poll` never waits; `wait` waits without limit; `wait_for` up to `timeout`.
  std::optional<int> poll();
  int wait();
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  std::optional<int> returncode() const noexcept { return returncode_; }
  // True when the child has ended, without reaping it (so its group id stays valid for a kill).
  bool has_exited();

  // Sends `signal` to the child's whole process group while the child has not been reaped.
  void signal_group(int signal);
  // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL to the group and a wait
  // without limit. Nothing is sent to a child that has already ended. Returns the exit status.
  int terminate_then_kill(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL to the group while the child is still unreaped (so its group id cannot have been
  // reused), then reaps it: grandchildren die with the child.
  int kill_group();

 private:
  void reap_blocking();
  void close_all() noexcept;

  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  LineReader out_;
  LineReader err_;
  std::optional<int> returncode_;
};

// A child program ended with a non-zero status.
class CalledProcessError : public Error {
 public:
  CalledProcessError(const std::vector<std::string>& args, int returncode);
  int returncode() const noexcept { return returncode_; }

 private:
  int returncode_;
};

// A child program exceeded its time-out (it and its process group were killed).
class TimeoutExpired : public Error {
 public:
  TimeoutExpired(const std::vector<std::string>& args, std::chrono::milliseconds timeout);
};

// Work was cut short because its stop descriptor became readable (a signal handler asked the
// program to stop); a child that was running has been ended with its whole process group. Raised so
// that the callers' clean-up runs on the way out, as for any other failure.
class Stopped : public Error {
 public:
  explicit Stopped(const std::string& message) : Error("Stopped", message) {}
  explicit Stopped(const std::vector<std::string>& args);
};

// True when `stop_fd` (>= 0) is readable now: the stop it stands for has been asked for. Never
// waits and never reads from it, so every later test sees the same answer.
bool stop_requested(int stop_fd);

// How long a child asked to stop gets between SIGTERM to its group and SIGKILL to the group.
inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(5);

struct RunResult {
  int returncode = 0;
  bool timed_out = false;
  bool stopped = false;  // the stop descriptor ended the run (no child was started if it was set)
  std::string stdout_text;  // when standard output was piped
  std::string stderr_text;  // when standard error was piped
};

// Runs a program to completion: the child's standard input is closed at once when piped; piped
// outputs are collected until they end. When `timeout` passes first, the child's whole process
// group is killed and `timed_out` is set. When `stop_fd` (>= 0) becomes readable first, the group
// gets SIGTERM, and SIGKILL once the child has ended or kStopGrace has passed, and `stopped` is
// set; a stop asked for before the call starts no child at all.
RunResult run_process(const ProcessOptions& options,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      int stop_fd = -1);

// As run_process, but a time-out is TimeoutExpired, a stop Stopped and a non-zero status
// CalledProcessError. Returns the collected standard output.
std::string run_checked(const ProcessOptions& options,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                        int stop_fd = -1);

// Python's list repr of an argument vector, for messages: ['git', 'init', '--quiet'].
std::string format_args(const std::vector<std::string>& args);

}  // namespace qv
