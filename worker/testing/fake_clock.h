// A clock for tests that only moves when it is told to or when a wait sleeps on it, and records
// every pause. A stop descriptor that is readable still ends a pause with RequestStopped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "worker/core/stopping.h"

namespace qv::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(double monotonic_now = 1000.0, double wall_now = 1700000000.0)
      : now(monotonic_now), wall_now(wall_now) {}

  double monotonic() override { return now; }
  double wall() override { return wall_now; }
  void sleep(double seconds, int stop_fd) override {
    if (wait_for_stop(stop_fd, std::chrono::nanoseconds(0))) throw RequestStopped();
    sleeps.push_back(seconds);
    advance(seconds);
  }
  void advance(double seconds) {
    now += seconds;
    wall_now += seconds;
  }

  double now;
  double wall_now;
  std::vector<double> sleeps;
};

// The worker's wall clock started at `moment` (ISO 8601 with its offset) for one test, as the
// simulated desktop's clock setting starts it in a worker process; the system's clock again when
// the object goes. For code that reads "now" from system_clock() when it is given none.
class SimClockAt {
 public:
  explicit SimClockAt(const std::string& moment) {
    apply_sim_clock_setting({{kSimClockSetting, moment}});
  }
  ~SimClockAt() { apply_sim_clock_setting({}); }
  SimClockAt(const SimClockAt&) = delete;
  SimClockAt& operator=(const SimClockAt&) = delete;
};

}  // namespace qv::testing
