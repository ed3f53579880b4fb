#include "worker/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "worker/core/files.h"
#include "worker/core/numbers.h"

extern char** environ;

namespace qv {

namespace {

// Milliseconds left until `deadline` for poll: -1 without a deadline, never negative otherwise.
int poll_timeout(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

int status_to_returncode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw os_error(errno);
}

// The file actions and attributes of one spawn, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    if (int rc = posix_spawn_file_actions_init(&actions)) throw os_error(rc);
    if (int rc = posix_spawnattr_init(&attr)) {
      posix_spawn_file_actions_destroy(&actions);
      throw os_error(rc);
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Both ends of a pipe, closed unless released.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno);
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int release(int end) {
    int fd = fds[end];
    fds[end] = -1;
    return fd;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

}  // namespace

std::string format_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += py_repr_str(args[i]);
  }
  out += "]";
  return out;
}

std::string find_program(const std::string& program, const std::string& search_path,
                         const std::optional<std::filesystem::path>& cwd) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) throw os_error(ENOENT, program);
  int first_error = ENOENT;
  size_t start = 0;
  for (;;) {
    size_t end = search_path.find(':', start);
    std::string dir = search_path.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    // The child changes folder before exec, so a relative entry is relative to its folder.
    std::filesystem::path probe = candidate;
    if (cwd && probe.is_relative()) probe = *cwd / probe;
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(probe.c_str(), X_OK) == 0) return candidate;
      first_error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw os_error(first_error, program);
}

// ---- LineReader ----------------------------------------------------------------------------

namespace {

// The offset of the first "\r" or "\n" in data[0, size), or npos.
size_t line_end(const char* data, size_t size) {
  const void* lf = std::memchr(data, '\n', size);
  const size_t limit = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : size;
  const void* cr = std::memchr(data, '\r', limit);
  if (cr) return static_cast<size_t>(static_cast<const char*>(cr) - data);
  return lf ? limit : std::string::npos;
}

}  // namespace

bool LineReader::next_buffered_line(std::string& out) {
  if (skip_lf_ && pos_ < buffer_.size()) {
    if (buffer_[pos_] == '\n') ++pos_;
    skip_lf_ = false;
  }
  // Only bytes that arrived since the last search can hold the terminator: a long line is
  // scanned once in all, not once per read.
  const size_t from = std::max(pos_, scanned_);
  size_t end = line_end(buffer_.data() + from, buffer_.size() - from);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    return false;
  }
  end += from;
  if (pos_ == 0 && end + 1 == buffer_.size() && buffer_[end] == '\n') {
    // A line that is all the buffer holds (a long reply, typically) changes hands without a copy.
    out = std::move(buffer_);
    out.resize(end);
    buffer_ = std::string();
    scanned_ = 0;
    return true;
  }
  out.assign(buffer_, pos_, end - pos_);
  pos_ = end + 1;
  scanned_ = pos_;
  if (buffer_[end] == '\r') {
    if (pos_ < buffer_.size()) {
      if (buffer_[pos_] == '\n') ++pos_;
    } else {
      skip_lf_ = true;  // the "\n" of a "\r\n" may still be on its way
    }
  }
  if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
    scanned_ = 0;
  }
  return true;
}

bool LineReader::read_some() {
  constexpr size_t kChunk = 65536;
  for (;;) {
    // Read straight into the buffer's spare room (grown geometrically), not through a copy.
    const size_t used = buffer_.size();
    if (buffer_.capacity() < used + kChunk)
      buffer_.reserve(std::max(2 * buffer_.capacity(), used + kChunk));
    buffer_.resize(used + kChunk);
    ssize_t n = ::read(fd_, buffer_.data() + used, kChunk);
    buffer_.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) return true;
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    throw os_error(errno);
  }
}

bool LineReader::fill_available() {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    size_t before = buffer_.size();
    if (!read_some()) return false;
    if (buffer_.size() == before) return true;  // nothing more right now
  }
}

std::string LineReader::take_buffer() {
  std::string out = buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  scanned_ = 0;
  return out;
}

LineReader::Result LineReader::read_line(std::optional<Deadline> deadline, int stop_fd) {
  if (fd_ < 0) return {Status::eof, {}};
  std::string line;
  for (;;) {
    if (next_buffered_line(line)) return {Status::line, std::move(line)};
    if (eof_) {
      skip_lf_ = false;
      if (pos_ < buffer_.size()) {
        if (pos_ == 0)
          line = std::move(buffer_);
        else
          line.assign(buffer_, pos_, std::string::npos);
        buffer_ = std::string();
        pos_ = 0;
        scanned_ = 0;
        return {Status::line, std::move(line)};
      }
      return {Status::eof, {}};
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    nfds_t count = stop_fd >= 0 ? 2 : 1;
    int rc = ::poll(fds, count, poll_timeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;  // a signal handler may have written to the stop pipe
      throw os_error(errno);
    }
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      return {Status::stopped, {}};
    if (rc == 0) return {Status::timeout, {}};
    if (fds[0].revents & POLLNVAL) throw os_error(EBADF);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_some();
  }
}

// ---- Process -------------------------------------------------------------------------------

Process::Process(const ProcessOptions& options) : args_(options.argv) {
  if (args_.empty()) throw ValueError("An empty argument vector cannot be started.");
  if (options.cwd && !is_dir(*options.cwd)) {
    int err = path_exists(*options.cwd) ? ENOTDIR : ENOENT;
    throw os_error(err, options.cwd->string());
  }

  std::string search_path;
  if (options.environment) {
    search_path = env_lookup(*options.environment, "PATH").value_or("/bin:/usr/bin");
  } else {
    const char* p = std::getenv("PATH");
    search_path = p ? p : "/bin:/usr/bin";
  }
  const std::string program = find_program(args_[0], search_path, options.cwd);

  SpawnSetup setup;
  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  auto connect = [&](Stream mode, int target, std::optional<Pipe>& pipe, bool child_reads) {
    int rc = 0;
    if (mode == Stream::pipe) {
      pipe.emplace();
      rc = posix_spawn_file_actions_adddup2(&setup.actions, pipe->fds[child_reads ? 0 : 1], target);
    } else if (mode == Stream::discard) {
      rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                            child_reads ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc) throw os_error(rc);
  };
  connect(options.stdin_mode, STDIN_FILENO, in_pipe, true);
  connect(options.stdout_mode, STDOUT_FILENO, out_pipe, false);
  connect(options.stderr_mode, STDERR_FILENO, err_pipe, false);
  if (options.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str()))
      throw os_error(rc);
  }

  // Own process group, so that ending the group ends the child's own children too. The child
  // starts with no blocked signals, whatever this thread blocks, so it can be terminated.
  sigset_t empty;
  sigemptyset(&empty);
  if (int rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK))
    throw os_error(rc);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty);

  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    for (auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env))
    throw os_error(rc, args_[0]);
  pid_ = pid;

  // Keep the worker's ends; the child's ends close with the Pipe objects.
  try {
    if (in_pipe) {
      stdin_fd_ = in_pipe->release(1);
      set_nonblocking(stdin_fd_);  // the worker's end only; writes wait with poll
    }
    if (out_pipe) {
      out_ = LineReader(out_pipe->release(0));
      set_nonblocking(out_.fd());
    }
    if (err_pipe) {
      err_ = LineReader(err_pipe->release(0));
      set_nonblocking(err_.fd());
    }
  } catch (...) {
    kill_group();
    close_all();
    throw;
  }
}

Process::Process(Process&& other) noexcept
    : args_(std::move(other.args_)),
      pid_(other.pid_),
      stdin_fd_(other.stdin_fd_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      returncode_(other.returncode_) {
  other.pid_ = -1;
  other.stdin_fd_ = -1;
  other.out_ = LineReader();
  other.err_ = LineReader();
}

Process::~Process() {
  try {
    if (pid_ > 0 && !returncode_) kill_group();
  } catch (...) {
    // Never throw from clean-up.
  }
  close_all();
}

void Process::close_all() noexcept {
  close_stdin();
  if (out_.fd() >= 0) ::close(out_.fd());
  if (err_.fd() >= 0) ::close(err_.fd());
  out_ = LineReader();
  err_ = LineReader();
}

void Process::close_stdin() noexcept {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void Process::write_all(std::string_view data) { write_all_until(data, std::nullopt); }

bool Process::write_all_until(std::string_view data, std::optional<Deadline> deadline) {
  if (stdin_fd_ < 0) throw os_error(EPIPE);
  // A write into a pipe whose reader has gone raises SIGPIPE in the writing thread. Block it in
  // this thread only, and take back the signal this write caused, so the worker's dispositions stay
  // as inherited and the failure arrives as EPIPE. A SIGPIPE already pending is left alone.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  int error = 0;
  bool timed_out = false;
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      break;
    }
    pollfd out{stdin_fd_, POLLOUT, 0};
    int rc = ::poll(&out, 1, poll_timeout(deadline));
    if (rc < 0 && errno != EINTR) {
      error = errno;
      break;
    }
    if (rc == 0) {
      timed_out = true;
      break;
    }
  }
  if (error == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (error) throw os_error(error);
  return !timed_out;
}

LineReader::Result Process::read_line(std::optional<Deadline> deadline, int stop_fd) {
  return out_.read_line(deadline, stop_fd);
}

LineReader::Result Process::read_error_line(std::optional<Deadline> deadline, int stop_fd) {
  return err_.read_line(deadline, stop_fd);
}

bool Process::has_exited() {
  if (returncode_) return true;
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid != 0;
    if (errno == EINTR) continue;
    throw os_error(errno);
  }
}

void Process::reap_blocking() {
  if (returncode_) return;
  int status = 0;
  for (;;) {
    pid_t rc = ::waitpid(pid_, &status, 0);
    if (rc == pid_) break;
    if (rc < 0 && errno == EINTR) continue;
    throw os_error(errno);
  }
  returncode_ = status_to_returncode(status);
}

std::optional<int> Process::poll() {
  if (returncode_) return returncode_;
  int status = 0;
  for (;;) {
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == 0) return std::nullopt;
    if (rc == pid_) break;
    if (errno == EINTR) continue;
    throw os_error(errno);
  }
  returncode_ = status_to_returncode(status);
  return returncode_;
}

int Process::wait() {
  reap_blocking();
  return *returncode_;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    if (auto rc = poll()) return rc;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }
}

void Process::signal_group(int signal) {
  if (returncode_ || pid_ <= 0) return;
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) throw os_error(errno);
}

int Process::terminate_then_kill(std::chrono::milliseconds grace) {
  if (auto rc = poll()) return *rc;
  // Ask the whole group to end and give the child the grace to do so, then kill whatever of the
  // group is left (a grandchild that ignored the request) while the child is still unreaped, so
  // its group id cannot have been reused.
  signal_group(SIGTERM);
  const Deadline grace_end = std::chrono::steady_clock::now() + grace;
  auto pause = std::chrono::milliseconds(1);
  while (!has_exited() && std::chrono::steady_clock::now() < grace_end) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return kill_group();
}

int Process::kill_group() {
  if (returncode_) return *returncode_;
  // The child is not reaped yet (a zombie at worst), so its pid still names its group.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) throw os_error(errno);
  reap_blocking();
  return *returncode_;
}

// ---- Errors and run helpers ----------------------------------------------------------------

namespace {

std::string called_process_message(const std::vector<std::string>& args, int returncode) {
  std::string out = "Command '" + format_args(args) + "' ";
  if (returncode < 0) {
    const char* name = sigabbrev_np(-returncode);
    out += "died with signal " + (name ? std::string("SIG") + name : std::to_string(-returncode)) +
           ".";
  } else {
    out += "returned non-zero exit status " + std::to_string(returncode) + ".";
  }
  return out;
}

}  // namespace

CalledProcessError::CalledProcessError(const std::vector<std::string>& args, int returncode)
    : Error("CalledProcessError", called_process_message(args, returncode)),
      returncode_(returncode) {}

TimeoutExpired::TimeoutExpired(const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout)
    : Error("TimeoutExpired",
            "Command '" + format_args(args) + "' timed out after " + seconds_text(timeout) +
                " seconds") {}

Stopped::Stopped(const std::vector<std::string>& args)
    : Error("Stopped", "Command '" + format_args(args) + "' was stopped.") {}

bool stop_requested(int stop_fd) {
  if (stop_fd < 0) return false;
  pollfd fd{stop_fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&fd, 1, 0);
    if (rc >= 0) return rc > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR));
    if (errno != EINTR) throw os_error(errno);
  }
}

RunResult run_process(const ProcessOptions& options,
                      std::optional<std::chrono::milliseconds> timeout, int stop_fd) {
  RunResult result;
  if (stop_requested(stop_fd)) {
    result.stopped = true;
    return result;
  }
  std::optional<Deadline> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  Process child(options);
  child.close_stdin();

  auto expired = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  // Collect piped outputs until both end: a grandchild that keeps them open keeps the run going,
  // and the time-out or a stop then ends the whole group.
  for (;;) {
    LineReader* readers[2] = {&child.stdout_reader(), &child.stderr_reader()};
    pollfd fds[3];
    LineReader* polled[2];
    nfds_t count = 0;
    for (LineReader* r : readers)
      if (r->fd() >= 0 && !r->at_eof()) {
        fds[count] = {r->fd(), POLLIN, 0};
        polled[count++] = r;
      }
    if (count == 0) break;
    const nfds_t outputs = count;
    if (stop_fd >= 0) fds[count++] = {stop_fd, POLLIN, 0};
    int rc = ::poll(fds, count, poll_timeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;  // a signal handler may have written to the stop pipe
      throw os_error(errno);
    }
    if (count > outputs && (fds[outputs].revents & (POLLIN | POLLHUP | POLLERR))) {
      result.stopped = true;
      break;
    }
    if (rc == 0 && expired()) {
      result.timed_out = true;
      break;
    }
    for (nfds_t i = 0; i < outputs; ++i)
      if (fds[i].revents) polled[i]->fill_available();
  }

  auto nap = std::chrono::milliseconds(1);
  while (!result.timed_out && !result.stopped && !child.has_exited()) {
    if (expired()) {
      result.timed_out = true;
    } else if (stop_requested(stop_fd)) {
      result.stopped = true;
    } else if (stop_fd >= 0) {
      // Wait for the nap or the stop, whichever comes first.
      pollfd fd{stop_fd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(nap.count()));
    } else {
      std::this_thread::sleep_for(nap);
    }
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }

  if (result.stopped) {
    result.returncode = child.terminate_then_kill(kStopGrace);
  } else {
    // Kill the group while the child is unreaped (on a time-out; after a normal end this only
    // reaps).
    result.returncode = result.timed_out ? child.kill_group() : child.wait();
  }
  result.stdout_text = child.stdout_reader().take_buffer();
  result.stderr_text = child.stderr_reader().take_buffer();
  return result;
}

std::string run_checked(const ProcessOptions& options,
                        std::optional<std::chrono::milliseconds> timeout, int stop_fd) {
  RunResult result = run_process(options, timeout, stop_fd);
  if (result.stopped) throw Stopped(options.argv);
  if (result.timed_out) throw TimeoutExpired(options.argv, *timeout);
  if (result.returncode != 0) throw CalledProcessError(options.argv, result.returncode);
  return std::move(result.stdout_text);
}

}  // namespace qv
