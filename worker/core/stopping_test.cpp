// Stop requests and the waits they cut short: a stop asked for before or during a wait ends it at
// once and stays visible to every later wait; a wait nothing stops lasts its full time; the signal
// self-pipe turns SIGINT/SIGTERM into a readable descriptor.
#include "worker/core/stopping.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(WaitForStop, EndsOnTheRequestOrAfterItsTime) {
  struct Case {
    const char* name;
    bool with_source;
    std::chrono::milliseconds request_after;  // negative: never; zero: before the wait
    std::chrono::milliseconds timeout;
    bool stopped;
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"nothing can stop it", false, -1ms, 60ms, false, 60ms, 5s},
      {"no request comes", true, -1ms, 60ms, false, 60ms, 5s},
      {"asked for before the wait", true, 0ms, 10s, true, 0ms, 1s},
      {"asked for during the wait", true, 150ms, 10s, true, 150ms, 5s},
      {"zero time, no request", true, -1ms, 0ms, false, 0ms, 1s},
      {"zero time, a request already made", true, 0ms, 0ms, true, 0ms, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopSource source;
    if (c.request_after == 0ms) source.request();
    std::thread requester;
    if (c.request_after > 0ms) {
      requester = std::thread([&] {
        std::this_thread::sleep_for(c.request_after);
        source.request();
      });
    }
    const auto start = Steady::now();
    EXPECT_EQ(wait_for_stop(c.with_source ? source.fd() : -1, c.timeout), c.stopped);
    const auto took = Steady::now() - start;
    if (requester.joinable()) requester.join();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST(WaitForStop, TheRequestStaysForEveryLaterWait) {
  StopSource source;
  source.request();
  source.request();  // a second request changes nothing
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_for_stop(source.fd(), 0ms));
}

TEST(SystemClock, SleepsOrStops) {
  Clock& clock = system_clock();
  const double before = clock.monotonic();
  clock.sleep(0.05, -1);
  EXPECT_GE(clock.monotonic() - before, 0.05);
  EXPECT_NEAR(clock.wall(), static_cast<double>(std::time(nullptr)), 2.0);

  StopSource source;
  clock.sleep(0.01, source.fd());  // not asked for: an ordinary pause
  clock.sleep(-1.0, source.fd());
  source.request();
  EXPECT_THROW(clock.sleep(30.0, source.fd()), RequestStopped);
  EXPECT_THROW(clock.sleep(0.0, source.fd()), RequestStopped);  // asked for already still counts
  try {
    clock.sleep(1.0, source.fd());
  } catch (const RequestStopped& stopped) {
    EXPECT_EQ(error_report_line(stopped), "RequestStopped: MCP request stopped");
  }
}

// The simulated desktop's clock setting: the wall clock starts at the given moment and runs on at
// the real rate; a bad value is refused and changes nothing; without the setting the wall clock is
// the system's again.
TEST(SystemClock, TheSimClockSettingStartsTheWallClockAtItsMoment) {
  Clock& clock = system_clock();
  const double moment = 1797366600.0;  // 2026-12-15T15:30:00-05:00
  apply_sim_clock_setting({{kSimClockSetting, "2026-12-15T15:30:00-05:00"}});
  const double first = clock.wall();
  clock.sleep(0.05, -1);
  const double second = clock.wall();
  EXPECT_GE(first, moment);
  EXPECT_LT(first, moment + 60);  // a generous ceiling for a loaded machine
  EXPECT_GE(second - first, 0.05);

  for (const char* bad : {"2026-12-15T15:30:00", "15:30", "", "2026-12-15T15:30:00-05:00 "}) {
    SCOPED_TRACE(bad);
    try {
      apply_sim_clock_setting({{kSimClockSetting, bad}});
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("QUORVANE_SIM_CLOCK (a setting for the simulated desktop) must be an "
                            "ISO 8601 date and time with its offset, such as "
                            "2026-12-15T15:30:00-05:00, not '") +
                    bad + "'");
    }
    EXPECT_GE(clock.wall(), second);
    EXPECT_LT(clock.wall(), moment + 60);
  }

  apply_sim_clock_setting({{"OTHER", "2026-12-15T15:30:00-05:00"}});
  EXPECT_NEAR(clock.wall(), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(StopSignals, TerminateMakesTheSelfPipeReadable) {
  const int fd = install_stop_signals();
  EXPECT_EQ(install_stop_signals(), fd);  // one self-pipe per process
  EXPECT_FALSE(wait_for_stop(fd, 0ms));
  EXPECT_EQ(stop_signal_received(), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(wait_for_stop(fd, 1s));
  EXPECT_EQ(stop_signal_received(), SIGTERM);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(stop_signal_received(), SIGTERM);  // the first signal is the one reported
}

}  // namespace
}  // namespace qv
