// New York market time. All dates and clock times of the system are New York civil times; this
// module converts between epoch seconds and them on the system's zone database and does date
// arithmetic on civil dates (never by adding 86400 seconds, which breaks across DST changes).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct CivilDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  auto operator<=>(const CivilDate&) const = default;
};

struct CivilDateTime {
  CivilDate date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  double subsecond = 0.0;  // in [0, 1)
  auto operator<=>(const CivilDateTime&) const = default;
};

// Epoch seconds (with a sub-second part) to New York civil date and time. As Python's
// datetime.fromtimestamp, the sub-second part is rounded to the microsecond (half to even), which
// may carry into the next second. Non-finite input and moments outside the years 1..9999 raise
// ValueError.
CivilDateTime ny_datetime(double epoch_seconds);
CivilDate ny_date(double epoch_seconds);

// A New York wall time on `date` to epoch seconds, as Python's zoneinfo does with fold 0: an
// ambiguous time (the repeated hour in November) takes its first occurrence (daylight time); a time
// that does not exist (the skipped hour in March) is read with the offset in force before the change
// (02:30 on the March Sunday gives 03:30 daylight time). An impossible date or a field out of
// range raises ValueError with Python's datetime text ("hour must be in 0..23").
double ny_epoch(const CivilDate& date, int hour = 0, int minute = 0, int second = 0);

// Calendar arithmetic on civil dates. An impossible date raises ValueError ("day is out of range
// for month"); so does a result outside the years 1..9999.
CivilDate add_days(const CivilDate& date, int days);
int days_between(const CivilDate& from, const CivilDate& to);  // to - from, in days
int weekday(const CivilDate& date);                            // Monday 0 .. Sunday 6 (Python)
bool valid_date(const CivilDate& date);

// strftime-style text of a New York moment. Supported: %Y %m %d %H %M %S %I %p %a %A %b %B %y %j
// %e %Z (EST/EDT) %z (-0500) %%; other characters are copied ("%H:%M ET" -> "09:41 ET"). An
// unsupported directive raises ValueError. Example: format_ny(t, "%m/%d/%Y") -> "06/12/2025".
std::string format_ny(double epoch_seconds, std::string_view pattern);
// The same patterns for a civil date (time fields read as 00:00; %Z and %z print nothing, as for
// Python's date.strftime).
std::string format_date(const CivilDate& date, std::string_view pattern);

// "YYYY-MM-DD" <-> CivilDate; parse raises ValueError on malformed text ("Invalid isoformat
// string: '2025-1-01'") or impossible dates (Python's date.fromisoformat texts).
std::string iso_date(const CivilDate& date);
CivilDate parse_iso_date(std::string_view text);

// Epoch seconds of an ISO 8601 date and time with its offset from UTC, in the extended form:
// "YYYY-MM-DDTHH:MM[:SS[.fraction]]" followed by "Z" or "+HH:MM"/"-HH:MM"
// ("2026-12-15T15:30:00-05:00"). Nothing when the text is anything else: another form, an
// impossible date or time, or no offset (a time without one names no moment).
std::optional<double> parse_iso_moment(std::string_view text);

}  // namespace qv
