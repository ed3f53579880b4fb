/*
 * Converts between epoch seconds and New York civil times through the date/tz library, and does
 * calendar arithmetic, strftime-style formatting and ISO parsing on civil dates. An epoch first
 * goes through split_epoch, which rounds to the microsecond as Python does. ny_moment then looks
 * up the zone offset and builds a Moment, and format_moment prints that Moment. format_date builds
 * a Moment with no zone, so the zone directives print nothing. ny_epoch goes the other way, from a
 * wall time through the zone's local_info. The only shared state is the cached zone pointer, and
 * most functions that take a CivilDate run check_date first, raising ValueError with Python's
 * texts.
 */
#include "worker/core/ny_time.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "worker/core/errors.h"
#include "worker/core/numbers.h"

namespace qv {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The lookup runs once through a function-local static. If locate_zone throws, the static stays
// uninitialised, so the next call tries the lookup again.
const date::time_zone& new_york() {
  // Looked up once: locate_zone searches the zone list and the zone loads its transitions lazily.
  static const date::time_zone* zone = [] {
    try {
      return date::locate_zone("America/New_York");
    } catch (const std::exception& e) {
      throw OSError(std::string("cannot load the time zone America/New_York: ") + e.what());
    }
  }();
  return *zone;
}

// Seconds of 0001-01-01 and 9999-12-31 23:59:59 UTC: the range of Python's datetime.
constexpr double kFirstSecond = -62135596800.0;
constexpr double kLastSecond = 253402300799.0;

// A time split into floored whole seconds and a fraction. After split_epoch, micros is always in
// 0..999999, even for negative epochs.
struct Instant {
  std::int64_t seconds;
  int micros;
};

// Splits epoch seconds as Python's datetime.fromtimestamp does: the fraction is rounded to the
// microsecond, half to even, carrying into the whole seconds.
Instant split_epoch(double epoch_seconds) {
  // NaN and infinity are rejected before modf, with Python's messages, because neither can become
  // whole seconds.
  if (std::isnan(epoch_seconds)) throw ValueError("Invalid value NaN (not a number)");
  if (std::isinf(epoch_seconds)) throw ValueError("cannot convert float infinity to integer");
  double whole;
  // modf keeps the sign on both parts. For -0.25, whole is -0 and fraction is -0.25.
  double fraction = std::modf(epoch_seconds, &whole);
  // Under the default rounding mode nearbyint rounds halves to even. For -0.25 this gives -250000,
  // which the branch below turns into 750000 with whole -1, so the time reads 18:59:59.75.
  fraction = std::nearbyint(fraction * 1e6);
  // Rounding can reach a full second, for example 0.9999996 becomes 1000000. That value carries
  // into the next whole second.
  if (fraction >= 1e6) {
    fraction -= 1e6;
    whole += 1;
  } else if (fraction < 0) {
    fraction += 1e6;
    whole -= 1;
  }
  // The range check runs after the carry, so a carried second is counted against the limits.
  if (whole < kFirstSecond || whole > kLastSecond) throw ValueError("year is out of range");
  return {static_cast<std::int64_t>(whole), static_cast<int>(fraction)};
}

// The checks run year, then month, then day, so each bad field gets its own Python message. For
// example, {2025, 2, 29} passes the first two and fails valid_date.
void check_date(const CivilDate& d) {
  if (d.year < 1 || d.year > 9999)
    throw ValueError("year " + std::to_string(d.year) + " is out of range");
  if (d.month < 1 || d.month > 12) throw ValueError("month must be in 1..12");
  if (!valid_date(d)) throw ValueError("day is out of range for month");
}

// Does no validation. Callers run check_date first or test the result with ok().
date::year_month_day to_ymd(const CivilDate& d) {
  return date::year{d.year} / date::month{static_cast<unsigned>(d.month)} /
         date::day{static_cast<unsigned>(d.day)};
}

// Turns any day count back into a civil date. The year can leave 1..9999 here, which is why
// add_days checks its result.
CivilDate from_days(date::sys_days days) {
  const date::year_month_day ymd{days};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Everything a pattern can print.
struct Moment {
  // The New York wall-clock date and time.
  CivilDateTime local;
  // False for format_date's Moment, so %Z and %z print nothing.
  bool zoned = false;
  std::string abbrev;
  // Offset from UTC in minutes, for example -300 for EST and -240 for EDT.
  int offset_minutes = 0;
};

// Adds the zone offset to UTC and reads the sum as a UTC clock. For epoch 0 with an offset of -5h
// the wall time is -18000 s. Flooring to days gives day -1, which is 1969-12-31, and the clock
// reads 19:00:00. Flooring rather than truncating puts negative wall times on the day before.
Moment ny_moment(double epoch_seconds) {
  const Instant instant = split_epoch(epoch_seconds);
  const date::sys_seconds utc{seconds{instant.seconds}};
  // A UTC instant always maps to one offset, even inside the repeated November hour.
  const date::sys_info info = new_york().get_info(utc);
  const date::sys_seconds wall = utc + info.offset;  // the New York wall clock read as UTC
  const auto day = date::floor<date::days>(wall);
  // wall - day is in [0, 24h), so the hours come out as 0..23.
  const date::hh_mm_ss<seconds> clock{wall - day};
  Moment m;
  m.local.date = from_days(day);
  m.local.hour = static_cast<int>(clock.hours().count());
  m.local.minute = static_cast<int>(clock.minutes().count());
  m.local.second = static_cast<int>(clock.seconds().count());
  m.local.subsecond = instant.micros / 1e6;
  m.zoned = true;
  m.abbrev = info.abbrev;
  m.offset_minutes = static_cast<int>(std::chrono::duration_cast<minutes>(info.offset).count());
  return m;
}

// Indexed by weekday(), with Monday as 0.
constexpr const char* kDayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

// A non-negative field, padded on the left to `width` with `pad` (strftime's "%02d"-style fields).
void append_field(std::string& out, int value, int width, char pad = '0') {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (; n < width; ++n) buf[n] = pad;
  while (n > 0) out += buf[--n];
}

std::string format_moment(const Moment& m, std::string_view pattern) {
  const CivilDate& d = m.local.date;
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    // A % must be followed by a directive, so "50%" throws.
    if (++i == pattern.size()) throw ValueError("date pattern ends with a lone %");
    switch (pattern[i]) {
      case 'Y': append_field(out, d.year, 1); break;
      // 2024 % 100 gives 24, printed as "24".
      case 'y': append_field(out, d.year % 100, 2); break;
      case 'm': append_field(out, d.month, 2); break;
      case 'd': append_field(out, d.day, 2); break;
      case 'e': append_field(out, d.day, 2, ' '); break;
      case 'j': {
        const auto jan1 = date::sys_days{date::year{d.year} / date::January / 1};
        // Days since January 1, plus one. For 2024-02-29 that is 31 + 28 + 1 = 60, printed as
        // "060".
        append_field(out, static_cast<int>((date::sys_days{to_ymd(d)} - jan1).count()) + 1, 3);
        break;
      }
      case 'H': append_field(out, m.local.hour, 2); break;
      // Maps hour 0 to 12 and hours 13..23 to 1..11. Hour 0 gives (0 + 11) % 12 + 1 = 12, and hour
      // 19 gives 7.
      case 'I': append_field(out, (m.local.hour + 11) % 12 + 1, 2); break;
      case 'p': out += m.local.hour < 12 ? "AM" : "PM"; break;
      case 'M': append_field(out, m.local.minute, 2); break;
      case 'S': append_field(out, m.local.second, 2); break;
      // weekday() validates the date again. The short name is the first three letters of the full
      // name.
      case 'a': out.append(kDayNames[weekday(d)], 3); break;
      case 'A': out += kDayNames[weekday(d)]; break;
      case 'b': out.append(kMonthNames[d.month - 1], 3); break;
      case 'B': out += kMonthNames[d.month - 1]; break;
      case 'Z':
        if (m.zoned) out += m.abbrev;
        break;
      case 'z':
        if (m.zoned) {
          const int off = m.offset_minutes;
          // An offset of -240 prints "-", then "04" and "00", giving "-0400". An offset of zero
          // prints "+0000".
          out += off < 0 ? '-' : '+';
          append_field(out, std::abs(off) / 60, 2);
          append_field(out, std::abs(off) % 60, 2);
        }
        break;
      case '%': out += '%'; break;
      default:
        throw ValueError(std::string("unsupported date pattern directive %") + pattern[i]);
    }
  }
  return out;
}

}  // namespace

// Both functions go through ny_moment, so they share its rounding and its range errors.
CivilDateTime ny_datetime(double epoch_seconds) { return ny_moment(epoch_seconds).local; }

CivilDate ny_date(double epoch_seconds) { return ny_moment(epoch_seconds).local.date; }

double ny_epoch(const CivilDate& d, int hour, int minute, int second) {
  check_date(d);
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  // Builds the wall time as a local_seconds value, which belongs to no zone until the offset is
  // subtracted.
  const date::local_seconds wall =
      date::local_days{to_ymd(d)} + hours{hour} + minutes{minute} + seconds{second};
  // `first` is the offset in force before a change: for a repeated time it gives the first
  // occurrence and for a skipped time the reading Python's fold 0 gives (02:30 EST = 03:30 EDT).
  const date::local_info info = new_york().get_info(wall);
  // Skipped 2024-03-10 02:30: first.offset is the EST offset of -5h, so the result is the wall
  // time plus 5h. That is 07:30 UTC, or 1710055800, which reads as 03:30 EDT.
  return static_cast<double>((wall.time_since_epoch() - info.first.offset).count());
}

CivilDate add_days(const CivilDate& d, int days) {
  check_date(d);
  // The sum can leave the supported years. For example, 9999-12-31 plus one day gives 10000-01-01,
  // which the next check rejects.
  const CivilDate result = from_days(date::sys_days{to_ymd(d)} + date::days{days});
  if (!valid_date(result)) throw ValueError("date value out of range");
  return result;
}

int days_between(const CivilDate& from, const CivilDate& to) {
  check_date(from);
  check_date(to);
  // The result is negative when `to` comes before `from`.
  return static_cast<int>((date::sys_days{to_ymd(to)} - date::sys_days{to_ymd(from)}).count());
}

int weekday(const CivilDate& d) {
  check_date(d);
  // iso_encoding counts Monday 1 through Sunday 7. Subtracting one gives Python's Monday 0.
  return static_cast<int>(date::weekday{date::sys_days{to_ymd(d)}}.iso_encoding()) - 1;
}

bool valid_date(const CivilDate& d) {
  // The explicit bounds are needed because ok() alone accepts years outside 1..9999. ok() then
  // rejects days past the end of the month, such as April 31.
  return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         to_ymd(d).ok();
}

std::string format_ny(double epoch_seconds, std::string_view pattern) {
  return format_moment(ny_moment(epoch_seconds), pattern);
}

std::string format_date(const CivilDate& d, std::string_view pattern) {
  check_date(d);
  // The time fields keep their zero defaults, so %H prints 00 and %I %p prints 12 AM.
  Moment m;
  m.local.date = d;
  return format_moment(m, pattern);
}

std::string iso_date(const CivilDate& d) {
  check_date(d);
  char buf[16];
  // %04d pads early years, so 987 prints as "0987".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

CivilDate parse_iso_date(std::string_view text) {
  // Assumes the shape check has already confirmed that every position read is a digit.
  const auto digits = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  // The shape must be exactly ten characters with dashes at positions 4 and 7 and digits
  // elsewhere. "2025-1-01" fails on length. Field values are then left to check_date, so its range
  // messages apply.
  bool well_formed = text.size() == 10 && text[4] == '-' && text[7] == '-';
  for (std::size_t i = 0; well_formed && i < text.size(); ++i)
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) well_formed = false;
  if (!well_formed) throw ValueError("Invalid isoformat string: " + py_repr_str(text));
  const CivilDate d{digits(0, 4), digits(5, 2), digits(8, 2)};
  check_date(d);
  return d;
}

// The cursor `at` moves forward only when number or literal matches. Every failure returns nullopt
// instead of throwing.
std::optional<double> parse_iso_moment(std::string_view text) {
  std::size_t at = 0;
  // `count` digits at the current place, or -1.
  const auto number = [&](std::size_t count) {
    // `at` never passes text.size(), so this subtraction cannot wrap around.
    if (text.size() - at < count) return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    at += count;
    return value;
  };
  const auto literal = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  const int year = number(4);
  if (year < 0 || !literal('-')) return std::nullopt;
  const int month = number(2);
  if (month < 0 || !literal('-')) return std::nullopt;
  const int day = number(2);
  if (day < 0 || !literal('T')) return std::nullopt;
  const int hour = number(2);
  if (hour < 0 || !literal(':')) return std::nullopt;
  const int minute = number(2);
  if (minute < 0) return std::nullopt;
  int second = 0;
  double fraction = 0;
  // Seconds are optional, and a fraction is accepted only after seconds.
  if (literal(':')) {
    second = number(2);
    if (second < 0) return std::nullopt;
    if (literal('.')) {
      double scale = 0.1;
      const std::size_t first = at;
      // Accepts any number of fraction digits, each weighted by its decimal place. ".25" gives 0.2
      // + 0.05.
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        fraction += (text[at] - '0') * scale;
        scale /= 10;
        ++at;
      }
      // A dot followed by no digits is refused.
      if (at == first) return std::nullopt;
    }
  }
  int offset_minutes = 0;
  // An offset is required. Without Z or a sign the text names no moment.
  if (!literal('Z')) {
    int sign = 0;
    if (literal('+'))
      sign = 1;
    else if (literal('-'))
      sign = -1;
    else
      return std::nullopt;
    const int offset_hours = number(2);
    // The colon is required, so "-0500" and "-05" are refused.
    if (offset_hours < 0 || offset_hours > 23 || !literal(':')) return std::nullopt;
    const int offset_rest = number(2);
    if (offset_rest < 0 || offset_rest > 59) return std::nullopt;
    offset_minutes = sign * (offset_hours * 60 + offset_rest);
  }
  const CivilDate date{year, month, day};
  // Trailing text and out-of-range fields are refused together here. valid_date also rejects year
  // 0000.
  if (at != text.size() || !valid_date(date) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const auto days = date::sys_days{to_ymd(date)}.time_since_epoch().count();
  // The day count is widened to 64 bits before multiplying. "2026-12-16T02:00:00+05:30" has an
  // offset of 330 minutes, so 19800 s are subtracted, giving 20:30 UTC on the 15th.
  const std::int64_t whole = static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 +
                             second - offset_minutes * 60;
  return static_cast<double>(whole) + fraction;
}

}  // namespace qv
