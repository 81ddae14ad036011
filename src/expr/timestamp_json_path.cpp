/*
 * Converts epoch values to text and back, and walks a parsed JSON document along a path.
 * Formatting and parsing by pattern both split the pattern with token_at, so they agree on what is
 * a field and what is a plain byte. The tick formats build on each other, from the padded number
 * up to date plus time of day. For JSON, the steps from parse_json_path are what navigate_json
 * follows, and coerce_json turns a text cell into a document to walk. No state is kept between
 * calls.
 */
#include "expr/timestamp_json_path.h"

#include <charconv>
#include <limits>

namespace rivul::operators::value_expr_detail {

using calendar::power_of_ten;
using config::JsonValue;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The pattern token at pattern[i]: its width, or 0 for a plain byte; *field
// gets 0 year, 1 month, 2 day, 3 hour, 4 minute, 5 second.
int token_at(const std::string& pattern, std::size_t i, int* field) {
  // The position here is the field number, which both callers use as an index into their values
  // arrays, so the three orders must stay the same. Case matters: "MM" is the month, "mm" the
  // minute.
  static constexpr std::string_view kTokens[] = {"yyyy", "MM", "dd", "HH", "mm", "ss"};
  const std::string_view rest = std::string_view(pattern).substr(i);
  for (int f = 0; f < 6; ++f) {
    if (rest.starts_with(kTokens[f])) {
      *field = f;
      return int(kTokens[f].size());
    }
  }
  return 0;
}

}  // namespace

std::string pad_int(std::int64_t v, int width) {
  std::string s = std::to_string(v);
  // A number already wider than width is kept whole, never cut.
  if (s.size() < std::size_t(width)) s.insert(0, std::size_t(width) - s.size(), '0');
  return s;
}

std::string format_timestamp(std::int64_t ms, const std::string& pattern) {
  // Floor division keeps the time of day non-negative before the epoch: ms = -1 gives day -1 and
  // 86399999 ms, which is 1969-12-31 23:59:59.
  const std::int64_t day = floor_div(ms, kMsPerDay);
  const std::int64_t ms_of_day = floor_mod(ms, kMsPerDay);
  const auto [year, month, mday] = civil_from_days(day);
  const std::int64_t values[] = {year, month, mday, ms_of_day / 3600000, (ms_of_day / 60000) % 60,
                                 (ms_of_day / 1000) % 60};
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    int field = 0;
    const int width = token_at(pattern, i, &field);
    if (width == 0) {
      out.push_back(pattern[i++]);
      continue;
    }
    out += pad_int(values[field], field == 0 ? 4 : 2);
    i += std::size_t(width);
  }
  return out;
}

std::optional<std::int64_t> parse_timestamp(const std::string& text, const std::string& pattern) {
  // Fields the pattern leaves out keep these defaults, so "01:30" read with "HH:mm" is 5400000, a
  // time on the epoch's first day.
  std::int64_t values[] = {1970, 1, 1, 0, 0, 0};
  std::size_t t = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    int field = 0;
    const int width = token_at(pattern, i, &field);
    if (width == 0) {
      if (t >= text.size() || text[t] != pattern[i]) return std::nullopt;
      ++t;
      ++i;
      continue;
    }
    const std::optional<std::int64_t> v = calendar::read_digits(text, t, width);
    if (!v) return std::nullopt;
    values[field] = *v;
    i += std::size_t(width);
  }
  // Checked before the month and day are cast to unsigned below. Upper bounds are enough for the
  // time fields, since digits carry no sign.
  if (!valid_civil(values[0], values[1], values[2]) || values[3] > 23 || values[4] > 59 || values[5] > 59) {
    return std::nullopt;
  }
  return days_from_civil(values[0], unsigned(values[1]), unsigned(values[2])) * kMsPerDay + values[3] * 3600000 +
         values[4] * 60000 + values[5] * 1000;
}

std::string format_date(std::int64_t days) {
  const auto [year, month, day] = civil_from_days(days);
  // The sign is added apart from the padding because pad_int counts it towards the width; year -5
  // becomes "-0005".
  std::string out = year < 0 ? "-" + pad_int(-year, 4) : pad_int(year, 4);
  out += '-';
  out += pad_int(month, 2);
  out += '-';
  out += pad_int(day, 2);
  return out;
}

std::string format_time_of_day(std::int64_t ticks, int units) {
  const std::int64_t per_second = power_of_ten(units);
  // Any tick count is wrapped into one day: with units 3, -1 becomes 86399999 and prints as
  // 23:59:59.999.
  ticks = floor_mod(ticks, 86400 * per_second);
  const std::int64_t seconds = ticks / per_second;
  std::string out = pad_int(seconds / 3600, 2) + ":" + pad_int(seconds / 60 % 60, 2) + ":" + pad_int(seconds % 60, 2);
  if (const std::int64_t fraction = ticks % per_second; fraction != 0) {
    // Padding to units digits comes before trimming, or the fraction would change its value: with
    // units 3, 50 becomes "050" and then "05". As the fraction is not zero, a digit remains.
    std::string digits = pad_int(fraction, units);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

std::string format_timestamp_text(std::int64_t ticks, int units) {
  const std::int64_t per_day = 86400 * power_of_ten(units);
  return format_date(floor_div(ticks, per_day)) + " " + format_time_of_day(floor_mod(ticks, per_day), units);
}

// "$.a[2]" gives the key step "a" and then the index step 2; "$" alone gives no steps, which
// navigate_json answers with the whole document.
std::optional<std::vector<JsonPathStep>> parse_json_path(const std::string& path) {
  if (path.empty() || path[0] != '$') return std::nullopt;
  std::vector<JsonPathStep> steps;
  std::size_t i = 1;
  const auto name_byte = [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  while (i < path.size()) {
    if (path[i] == '.') {
      const std::size_t start = ++i;
      while (i < path.size() && name_byte(path[i])) ++i;
      // An empty name refuses "$." and "$..a".
      if (i == start) return std::nullopt;
      steps.push_back({false, path.substr(start, i - start), 0});
    } else if (path[i] == '[') {
      const std::size_t start = ++i;
      while (i < path.size() && is_digit(path[i])) ++i;
      if (i == start || i >= path.size() || path[i] != ']') return std::nullopt;
      std::uint64_t index = 0;
      // An index past 64 bits can address nothing: the path is invalid.
      const auto r = std::from_chars(path.data() + start, path.data() + i, index);
      if (r.ec != std::errc()) return std::nullopt;
      steps.push_back({true, {}, index});
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return steps;
}

JsonValue coerce_json(const JsonValue& cell) {
  if (const auto* s = std::get_if<std::string>(&cell.value)) {
    // Text that is not JSON is no error here: the cell stays the string it was.
    try {
      return config::parse(*s);
    } catch (const std::exception&) {
      return cell;
    }
  }
  return cell;
}

std::optional<JsonValue> navigate_json(JsonValue document, const std::vector<JsonPathStep>& steps) {
  // Points into the by-value parameter, which lives until the return; the result is copied out, so
  // no pointer outlives the call. A step of the wrong kind, a missing key or an index past the end
  // gives no value.
  const JsonValue* current = &document;
  for (const JsonPathStep& step : steps) {
    if (step.is_index) {
      const auto* a = std::get_if<JsonValue::Array>(&current->value);
      if (a == nullptr || step.index >= a->size()) return std::nullopt;
      current = &(*a)[step.index];
    } else {
      const auto* o = std::get_if<JsonValue::Object>(&current->value);
      if (o == nullptr) return std::nullopt;
      auto it = o->find(step.key);
      if (it == o->end()) return std::nullopt;
      current = &it->second;
    }
  }
  return *current;
}

}  // namespace rivul::operators::value_expr_detail
