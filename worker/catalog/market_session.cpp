#include "worker/catalog/market_session.h"

namespace qv {

int regular_close_hour(const CivilDate& day) {
  const int wd = weekday(day);
  if (wd <= 4 && ((day.month == 7 && day.day == 3) || (day.month == 12 && day.day == 24)))
    return 13;
  // The day after Thanksgiving: the Thursday before it is the 22nd to 28th, the fourth Thursday.
  if (day.month == 11 && wd == 4) {
    const int before = add_days(day, -1).day;
    if (before >= 22 && before <= 28) return 13;
  }
  return 16;
}

}  // namespace qv
