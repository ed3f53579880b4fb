// The regular-session calendar: the whole New York hour at which a day's regular session closes.
#pragma once

#include "worker/core/ny_time.h"

namespace qv {

// 13 on the early-close days (a weekday July 3 or December 24, and the Friday after the fourth
// Thursday of November), else 16. The rules name no year and know no full-day closures; they do not
// decide whether `day` is a trading day at all. `day` is the session's New York date.
int regular_close_hour(const CivilDate& day);

}  // namespace qv
