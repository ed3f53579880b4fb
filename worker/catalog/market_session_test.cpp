#include "worker/catalog/market_session.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(RegularCloseHour, EarlyClosesAndOrdinaryDays) {
  struct Case {
    CivilDate day;
    int hour;
  };
  const Case cases[] = {
      {{2024, 7, 3}, 13},    // Wednesday
      {{2021, 12, 24}, 13},  // Friday
      {{2021, 7, 3}, 16},    // Saturday
      {{2022, 12, 24}, 16},  // Saturday
      {{2023, 12, 24}, 16},  // Sunday
      {{2024, 11, 29}, 13},  // Friday after the fourth Thursday (28th)
      {{2018, 11, 23}, 13},  // Friday after the 22nd, the earliest fourth Thursday
      {{2024, 11, 22}, 16},  // Friday after the third Thursday (21st)
      {{2018, 11, 30}, 16},  // Friday after a fifth Thursday (29th)
      {{2024, 11, 28}, 16},  // Thanksgiving itself
      {{2024, 11, 21}, 16},  // a Thursday in November
      {{2024, 7, 4}, 16},   {{2024, 12, 25}, 16}, {{2024, 12, 31}, 16},
      {{2024, 7, 2}, 16},   {{2025, 6, 12}, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(regular_close_hour(c.day), c.hour) << iso_date(c.day);
  }
}

}  // namespace
}  // namespace qv
