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

#include "core/calendar.h"
#include "json/json.h"

namespace rivul::operators::value_expr_detail {

// The calendar of core/calendar.h, by the names the operations use.
using calendar::civil_from_days;
using calendar::days_from_civil;
using calendar::floor_div;
using calendar::floor_mod;
using calendar::kMsPerDay;
using calendar::parse_date;
using calendar::parse_time_of_day;
using calendar::parse_timestamp_literal;
using calendar::parse_timestamp_ticks;
using calendar::valid_civil;

// Pattern letters yyyy, MM, dd, HH, mm, ss; every other byte is copied.
std::string format_timestamp(std::int64_t ms, const std::string& pattern);
// The same letters, each reading exactly its width of digits; other pattern
// bytes must match; trailing text is ignored. Nothing for an impossible date
// or time of day (February 30, hour 24), which never rolls over.
std::optional<std::int64_t> parse_timestamp(const std::string& text, const std::string& pattern);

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
