/*
 * Converts between day numbers and calendar dates, and parses dates, times of day and timestamps
 * into integer counts. The parsers share a cursor whose steps consume text from left to right and
 * give nothing at the first mismatch. A date becomes a day number, which the timestamp parser
 * scales to ticks before adding the time and subtracting the zone offset. The public parsers also
 * require the cursor to reach the end, so trailing text is refused.
 */
#include "core/calendar.h"

#include <limits>

namespace rivul::calendar {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// C++ division truncates toward zero, so an inexact quotient of operands with opposite signs is
// one too high: -7 / 2 gives -3 with remainder -1, corrected to -4.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Counts from 0000-03-01, so that a leap day falls at the end of a counted year, and splits the
// days into 400-year eras of 146097 days. Day 0 becomes 719468: era 4, day 135080 of the era, year
// 369, day 306 of that year, month index 10, which is January 1; January and February then add one
// to the year, giving 1970.
std::tuple<std::int64_t, unsigned, unsigned> civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const auto month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The inverse of civil_from_days, with the same March-based years. 1970-01-01 is taken as year
// 1969: era 4, year 369 of the era, day 306, so 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? std::int64_t(m) - 3 : std::int64_t(m) + 9) + 2) / 5 + std::int64_t(d) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool valid_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The month must be checked before it indexes kDays below.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::int64_t power_of_ten(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

std::optional<std::int64_t> read_digits(std::string_view text, std::size_t& at, int width) {
  // The subtraction is unsigned, so `at` must not be beyond the end of the text on entry.
  if (text.size() - at < std::size_t(width)) return std::nullopt;
  std::int64_t v = 0;
  for (int k = 0; k < width; ++k) {
    const char c = text[at + std::size_t(k)];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  at += std::size_t(width);
  return v;
}

namespace {

// A cursor over the text of a date, a time of day or a timestamp.
struct TextCursor {
  std::string_view text;
  std::size_t t = 0;

  std::optional<std::int64_t> digits(int width) { return read_digits(text, t, width); }
  bool literal(char c) {
    if (t < text.size() && text[t] == c) {
      ++t;
      return true;
    }
    return false;
  }
  bool at_end() const { return t == text.size(); }

  // YYYY-MM-DD: days since 1970-01-01.
  std::optional<std::int64_t> date() {
    const auto year = digits(4);
    if (!year || !literal('-')) return std::nullopt;
    const auto month = digits(2);
    if (!month || !literal('-')) return std::nullopt;
    const auto day = digits(2);
    if (!day || !valid_civil(*year, *month, *day)) return std::nullopt;
    return days_from_civil(*year, unsigned(*month), unsigned(*day));
  }

  // HH:MM[:SS[.fraction]] in 10^-units seconds; fraction digits past the
  // unit are dropped, or, unless drop_finer, refused when not zero.
  std::optional<std::int64_t> time_of_day(int units, bool drop_finer) {
    const auto hour = digits(2);
    if (!hour || *hour > 23 || !literal(':')) return std::nullopt;
    const auto minute = digits(2);
    if (!minute || *minute > 59) return std::nullopt;
    std::int64_t second = 0;
    if (literal(':')) {
      const auto s = digits(2);
      if (!s || *s > 59) return std::nullopt;
      second = *s;
    }
    const std::int64_t per_second = power_of_ten(units);
    std::int64_t ticks = ((*hour * 60 + *minute) * 60 + second) * per_second;
    if (literal('.')) {
      int places = 0;
      for (; t < text.size() && is_digit(text[t]); ++t, ++places) {
        const int d = text[t] - '0';
        if (places < units) {
          // With units 3, ".25" adds 2 * 100 and then 5 * 10, making 250 ticks.
          ticks += d * power_of_ten(units - 1 - places);
        } else if (d != 0 && !drop_finer) {
          return std::nullopt;
        }
      }
      // A point needs one to nine digits after it, whatever the unit.
      if (places == 0 || places > 9) return std::nullopt;
    }
    return ticks;
  }
};

}  // namespace

std::optional<std::int64_t> parse_timestamp_ticks(std::string_view text, bool with_zone, int units, bool drop_finer) {
  TextCursor c{text};
  const auto day = c.date();
  if (!day) return std::nullopt;
  const std::int64_t per_second = power_of_ten(units);
  // Nanoseconds of a four-digit year can exceed 64 bits, as 9999-12-31 does, so the sum is kept in
  // 128 bits and its range is checked once, after the zone offset is applied.
  __int128 ticks = static_cast<__int128>(*day) * 86400 * per_second;
  if (c.literal(' ') || c.literal('T')) {
    const auto time = c.time_of_day(units, drop_finer);
    if (!time) return std::nullopt;
    ticks += *time;
  }
  // The end test also guards the indexing of c.text below.
  if (with_zone && !c.at_end()) {
    if (c.literal('Z')) {
    } else if (c.text[c.t] == '+' || c.text[c.t] == '-') {
      const bool east = c.text[c.t++] == '+';
      const auto hours = c.digits(2);
      if (!hours || *hours > 14) return std::nullopt;
      std::int64_t minutes = 0;
      if (c.literal(':')) {
        const auto m = c.digits(2);
        if (!m || *m > 59) return std::nullopt;
        minutes = *m;
      }
      const __int128 offset = static_cast<__int128>(*hours * 60 + minutes) * 60 * per_second;
      // Local time east of UTC is ahead of it, so the offset is taken away: 12:00+02:00 is 10:00
      // UTC.
      ticks -= east ? offset : -offset;
    }
  }
  if (!c.at_end()) return std::nullopt;
  if (ticks < std::numeric_limits<std::int64_t>::min() || ticks > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(ticks);
}

std::optional<std::int64_t> parse_timestamp_literal(std::string_view text, bool with_zone) {
  return parse_timestamp_ticks(text, with_zone, 3, false);
}

std::optional<std::int64_t> parse_date(std::string_view text) {
  TextCursor c{text};
  const auto day = c.date();
  return day && c.at_end() ? day : std::nullopt;
}

std::optional<std::int64_t> parse_time_of_day(std::string_view text, int units) {
  TextCursor c{text};
  const auto time = c.time_of_day(units, true);
  return time && c.at_end() ? time : std::nullopt;
}

}  // namespace rivul::calendar
