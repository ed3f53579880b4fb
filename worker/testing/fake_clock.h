// A clock for tests that only moves when it is told to or when a wait sleeps on it, and records
// every pause. A stop descriptor that is readable still ends a pause with RequestStopped.
#pragma once

#include <chrono>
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

}  // namespace qv::testing
