/*
 * Turns SIGINT and SIGTERM into a readable pipe end and lets every wait poll that descriptor next
 * to its deadline. The signal handler records the first signal and writes one byte to a
 * process-wide pipe, and StopSource does the same with a pipe of its own. wait_for_stop polls but
 * never reads, so once a byte is in, every later wait returns true at once. SystemClock pauses
 * through wait_for_stop and throws RequestStopped, and its wall time adds an offset that
 * apply_sim_clock_setting sets.
 */
#include "worker/core/stopping.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "worker/core/files.h"
#include "worker/core/ny_time.h"

namespace qv {
namespace {

// Assigned by install_stop_signals before any handler is installed, so the handler always finds a
// valid write end.
int stop_write_fd = -1;
// What system_clock().wall() adds to the system's wall clock (kSimClockSetting).
std::atomic<double> wall_offset{0.0};
volatile sig_atomic_t first_stop_signal = 0;

extern "C" void on_stop_signal(int signal) {
  // write() may change errno, and the interrupted code may be in the middle of reading it.
  const int saved = errno;
  // Later signals still write a byte but keep the first one recorded.
  if (first_stop_signal == 0) first_stop_signal = signal;
  const char byte = 1;
  if (::write(stop_write_fd, &byte, 1) < 0) {
    // The pipe is full of earlier signals' bytes: it is readable already.
  }
  errno = saved;
}

double system_seconds() {
  using namespace std::chrono;
  return duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void make_pipe(int fds[2]) {
  // Non-blocking so the handler's write fails instead of hanging when the pipe is full.
  // Close-on-exec keeps child programs from inheriting the descriptors.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error(errno);
}

class SystemClock final : public Clock {
 public:
  double monotonic() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  double wall() override { return system_seconds() + wall_offset.load(std::memory_order_relaxed); }
  void sleep(double seconds, int stop_fd) override {
    using namespace std::chrono;
    // Not a positive number: no pause. Beyond a day is as good as for ever here, and keeps the
    // conversion in range.
    const double bounded = seconds > 0 ? std::min(seconds, 86400.0) : 0.0;
    // For example, 1.5 s becomes 1500000000 ns and -3 becomes 0. A zero pause still polls once, so
    // a stop asked for already still throws.
    const auto pause = duration_cast<nanoseconds>(duration<double>(bounded));
    if (wait_for_stop(stop_fd, pause)) throw RequestStopped();
  }
};

}  // namespace

int install_stop_signals() {
  static std::mutex mutex;
  static int read_fd = -1;
  std::lock_guard<std::mutex> lock(mutex);
  // Repeat calls return the first pipe's read end without creating another pipe.
  if (read_fd >= 0) return read_fd;
  int fds[2];
  make_pipe(fds);
  stop_write_fd = fds[1];
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) throw os_error(errno);
    // Handlers installed with SA_SIGINFO, ignored signals and other handlers are all left in
    // place.
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Slow system calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) throw os_error(errno);
  }
  // Set only after both signals are handled, so a call that throws leaves the next call to try
  // again.
  read_fd = fds[0];
  return read_fd;
}

int stop_signal_received() noexcept { return first_stop_signal; }

StopSource::StopSource() {
  int fds[2];
  make_pipe(fds);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

StopSource::~StopSource() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopSource::request() noexcept {
  const char byte = 1;
  if (::write(write_fd_, &byte, 1) < 0) {
    // Full: readable already.
  }
}

bool wait_for_stop(int stop_fd, std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  // A negative timeout counts as zero.
  const auto deadline = steady_clock::now() + std::max(timeout, nanoseconds(0));
  for (;;) {
    const auto left = deadline - steady_clock::now();
    if (stop_fd < 0) {
      if (left <= nanoseconds(0)) return false;
      // Nothing can stop this wait: sleep, but in a loop so a signal cannot shorten it.
      timespec ts{static_cast<time_t>(duration_cast<seconds>(left).count()),
                  static_cast<long>((left % seconds(1)).count())};
      ::nanosleep(&ts, nullptr);
      continue;
    }
    // Rounded up, so a wait never wakes a fraction of a millisecond early and spins.
    const auto ms = left <= nanoseconds(0) ? milliseconds(0) : ceil<milliseconds>(left);
    pollfd fd{stop_fd, POLLIN, 0};
    // Capped at 2^30 ms so the int stays in range; a longer wait loops until the deadline.
    const int rc = ::poll(&fd, 1, static_cast<int>(std::min<milliseconds::rep>(ms.count(), 1 << 30)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    // A hang-up or error on the descriptor also counts as a stop.
    if (rc > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR))) return true;
    if (steady_clock::now() >= deadline) return false;
  }
}

Clock::~Clock() = default;

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void apply_sim_clock_setting(const Environ& env) {
  const auto setting = env.find(kSimClockSetting);
  if (setting == env.end()) {
    wall_offset.store(0.0, std::memory_order_relaxed);
    return;
  }
  const std::optional<double> moment = parse_iso_moment(setting->second);
  if (!moment)
    throw ValueError(std::string(kSimClockSetting) +
                     " (a setting for the simulated desktop) must be an ISO 8601 date and time "
                     "with its offset, such as 2026-12-15T15:30:00-05:00, not '" +
                     setting->second + "'");
  // For example, a moment of 1000 with the system at 400 gives an offset of 600, so the clock
  // reads 1000 now and runs on at the real rate.
  wall_offset.store(*moment - system_seconds(), std::memory_order_relaxed);
}

}  // namespace qv
