#pragma once

// Calendar arithmetic, timestamp patterns and JSON paths behind the time and
// JSON operations of value expressions. Time is UTC epoch milliseconds; a day
// has 86400000 of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace rivul::operators::value_expr_detail {

inline constexpr std::int64_t kMsPerDay = 86400000;

// Division and remainder rounding toward minus infinity (b > 0): the day of
// -1 ms is day -1, at millisecond 86399999.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);

// (year, month 1-12, day 1-31) of a day number counted from 1970-01-01, in the
// proleptic Gregorian calendar.
std::tuple<std::int64_t, unsigned, unsigned> civil_from_days(std::int64_t days);
// Out-of-range months and days fold into the neighbouring ones.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Whether (year, month, day) names a day of the calendar.
bool valid_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// Pattern letters yyyy, MM, dd, HH, mm, ss; every other byte is copied.
std::string format_timestamp(std::int64_t ms, const std::string& pattern);
// The same letters, each reading exactly its width of digits; other pattern
// bytes must match; trailing text is ignored. Nothing for an impossible date
// or time of day (February 30, hour 24), which never rolls over.
std::optional<std::int64_t> parse_timestamp(const std::string& text, const std::string& pattern);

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
// YYYY-MM-DD of a day since 1970-01-01 (a year before 0 with its sign).
std::string format_date(std::int64_t days);
// HH:MM:SS of a time of day in 10^-units seconds, then '.' and the fraction
// without trailing zeros unless it is zero.
std::string format_time_of_day(std::int64_t ticks, int units);
// The date and the time of day of 10^-units seconds since the epoch, joined
// by ' '. Each format reads back with its parse, for years 0 to 9999.
std::string format_timestamp_text(std::int64_t ticks, int units);
// Decimal text of v, zeros in front up to width.
std::string pad_int(std::int64_t v, int width);

struct JsonPathStep {
  bool is_index = false;
  std::string key;
  std::uint64_t index = 0;
};

// "$", then ".name" and "[digits]" steps; no value for anything else.
std::optional<std::vector<JsonPathStep>> parse_json_path(const std::string& path);
// A string cell parsed as JSON text (itself when it does not parse); other cells as they are.
config::JsonValue coerce_json(const config::JsonValue& cell);
std::optional<config::JsonValue> navigate_json(config::JsonValue document, const std::vector<JsonPathStep>& steps);

}  // namespace rivul::operators::value_expr_detail
