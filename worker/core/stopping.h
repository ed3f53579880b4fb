// Stopping: the one place that knows how a worker program is asked to stop and how long it may
// wait for anything.
//
// A stop request is a readable descriptor. SIGINT and SIGTERM reach the program through a
// self-pipe (the handler only writes one byte), tests use a StopSource of their own, and every wait
// polls that descriptor next to its deadline, so a stop ends it at once instead of after the wait's
// full bound. Time comes from a Clock, so waits and deadlines can be driven by a fake in tests.
#pragma once

#include <chrono>

#include "worker/core/command.h"
#include "worker/core/errors.h"

namespace qv {

// A wait or a request cut short by the stop descriptor. The chart and the MCP server are left as
// they are; the caller's clean-up runs on the way out and the caller decides what happens next.
class RequestStopped : public Error {
 public:
  RequestStopped() : Error("RequestStopped", "MCP request stopped") {}
};

// Routes SIGINT and SIGTERM to a self-pipe, once per process, and returns the pipe's read end,
// which stays readable from the first signal on (the same descriptor on every call). A signal whose
// inherited disposition is not the default one (a shell starts background jobs with the interrupt
// ignored) is left alone. OSError when the pipe or a handler cannot be set up.
int install_stop_signals();

// The first stop signal received since install_stop_signals() (SIGINT or SIGTERM), 0 for none.
int stop_signal_received() noexcept;

// A stop request of one's own: a pipe whose read end becomes readable once request() was called.
// For tests, and for code that stops work it started itself.
class StopSource {
 public:
  StopSource();
  ~StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // The descriptor to hand to waits.
  int fd() const noexcept { return read_fd_; }
  // Makes fd() readable for good. Safe to call more than once and from another thread.
  void request() noexcept;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Waits up to `timeout` for `stop_fd` (< 0: nothing can stop the wait) to become readable. Returns
// true when the stop was asked for (before or during the wait), false once the time has passed.
// Never reads from the descriptor, so every later wait sees the same stop.
bool wait_for_stop(int stop_fd, std::chrono::nanoseconds timeout);

// Where waits read the time and how they pause. Monotonic seconds measure deadlines; wall seconds
// are epoch seconds for the chart's times.
class Clock {
 public:
  virtual ~Clock();
  virtual double monotonic() = 0;
  virtual double wall() = 0;
  // Pauses for `seconds` (nothing when <= 0, but a stop asked for already still counts); throws
  // RequestStopped when `stop_fd` (>= 0) is or becomes readable first.
  virtual void sleep(double seconds, int stop_fd) = 0;
};

// The steady clock, the system's wall clock and a pause that polls the stop descriptor. This is the
// worker's one reader of the wall clock for market time ("now" of the finders, the labels' dates, a
// run's time stamps); comparisons with file times read the system's clock directly, since file
// times come from it.
Clock& system_clock();

// The environment variable that starts system_clock().wall() at a moment of one's choosing, for
// runs against the simulated desktop: its scenarios are moments (a session day at 15:30, say), and
// what a Draw finds depends on the hour. From that moment the clock runs on at the real rate, so
// waits and time-outs behave as without it. Not a user setting: the panel never sets it itself,
// it only passes its own environment on.
inline constexpr const char* kSimClockSetting = "QUORVANE_SIM_CLOCK";

// Applies kSimClockSetting from `env` to system_clock() for the rest of the process: its wall clock
// reads the given moment now and runs on from there; without the setting it reads the system's
// wall clock. A value that is not an ISO 8601 date and time with its offset (parse_iso_moment) is
// refused with ValueError "QUORVANE_SIM_CLOCK (a setting for the simulated desktop) must be an ISO
// 8601 date and time with its offset, such as 2026-12-15T15:30:00-05:00, not '<value>'", and the
// clock is left as it was.
void apply_sim_clock_setting(const Environ& env);

}  // namespace qv
