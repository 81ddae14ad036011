#pragma once

// Calendar arithmetic and the text of dates, times of day and timestamps, in
// UTC: a day has 86400000 milliseconds, with no zones, daylight saving or leap
// seconds. Dates are in the proleptic Gregorian calendar.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace rivul::calendar {

inline constexpr std::int64_t kMsPerDay = 86400000;

// Division and remainder rounding toward minus infinity (b > 0): the day of
// -1 ms is day -1, at millisecond 86399999.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);
// 10^n for n in 0 to 18.
std::int64_t power_of_ten(int n);
// Exactly `width` ASCII digits of `text` at `at`, as a number; `at` moves
// past them. Nothing, and `at` unmoved, when they are not there.
std::optional<std::int64_t> read_digits(std::string_view text, std::size_t& at, int width);

// (year, month 1-12, day 1-31) of a day number counted from 1970-01-01.
std::tuple<std::int64_t, unsigned, unsigned> civil_from_days(std::int64_t days);
// Out-of-range months and days fold into the neighbouring ones.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// Whether (year, month, day) names a day of the calendar.
bool valid_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// A timestamp as SQL text writes it: YYYY-MM-DD, optionally followed by ' '
// or 'T' and HH:MM[:SS[.fraction]], and, when with_zone, by 'Z' or +HH[:MM] /
// -HH[:MM] (read as UTC when absent). Nothing for any other text, an
// impossible date or time, or a fraction finer than a millisecond.
std::optional<std::int64_t> parse_timestamp_literal(std::string_view text, bool with_zone);
// As parse_timestamp_literal, counted in 10^-units seconds (units 0 to 9):
// fraction digits finer than that are dropped when drop_finer, refused when
// not zero otherwise; nothing for a time beyond the range of 64 bits.
std::optional<std::int64_t> parse_timestamp_ticks(std::string_view text, bool with_zone, int units, bool drop_finer);
// YYYY-MM-DD: days since 1970-01-01.
std::optional<std::int64_t> parse_date(std::string_view text);
// HH:MM[:SS[.fraction]]: 10^-units seconds since midnight, finer fraction
// digits dropped.
std::optional<std::int64_t> parse_time_of_day(std::string_view text, int units);

}  // namespace rivul::calendar
