#include "expr/timestamp_json_path.h"

#include <charconv>
#include <limits>

namespace rivul::operators::value_expr_detail {

using config::JsonValue;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The pattern token at pattern[i]: its width, or 0 for a plain byte; *field
// gets 0 year, 1 month, 2 day, 3 hour, 4 minute, 5 second.
int token_at(const std::string& pattern, std::size_t i, int* field) {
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

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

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

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? std::int64_t(m) - 3 : std::int64_t(m) + 9) + 2) / 5 + std::int64_t(d) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool valid_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string pad_int(std::int64_t v, int width) {
  std::string s = std::to_string(v);
  if (s.size() < std::size_t(width)) s.insert(0, std::size_t(width) - s.size(), '0');
  return s;
}

std::string format_timestamp(std::int64_t ms, const std::string& pattern) {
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
    if (text.size() - t < std::size_t(width)) return std::nullopt;
    std::int64_t v = 0;
    for (int k = 0; k < width; ++k) {
      const char c = text[t + std::size_t(k)];
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    values[field] = v;
    t += std::size_t(width);
    i += std::size_t(width);
  }
  if (!valid_civil(values[0], values[1], values[2]) || values[3] > 23 || values[4] > 59 || values[5] > 59) {
    return std::nullopt;
  }
  return days_from_civil(values[0], unsigned(values[1]), unsigned(values[2])) * kMsPerDay + values[3] * 3600000 +
         values[4] * 60000 + values[5] * 1000;
}

namespace {

// 10^n for n in 0 to 18.
std::int64_t power_of_ten(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// A cursor over the text of a date, a time of day or a timestamp.
struct TextCursor {
  std::string_view text;
  std::size_t t = 0;

  // Exactly width digits.
  std::optional<std::int64_t> digits(int width) {
    if (text.size() - t < std::size_t(width)) return std::nullopt;
    std::int64_t v = 0;
    for (int k = 0; k < width; ++k) {
      const char c = text[t + std::size_t(k)];
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    t += std::size_t(width);
    return v;
  }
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
          ticks += d * power_of_ten(units - 1 - places);
        } else if (d != 0 && !drop_finer) {
          return std::nullopt;
        }
      }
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
  __int128 ticks = static_cast<__int128>(*day) * 86400 * per_second;
  if (c.literal(' ') || c.literal('T')) {
    const auto time = c.time_of_day(units, drop_finer);
    if (!time) return std::nullopt;
    ticks += *time;
  }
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

std::string format_date(std::int64_t days) {
  const auto [year, month, day] = civil_from_days(days);
  std::string out = year < 0 ? "-" + pad_int(-year, 4) : pad_int(year, 4);
  out += '-';
  out += pad_int(month, 2);
  out += '-';
  out += pad_int(day, 2);
  return out;
}

std::string format_time_of_day(std::int64_t ticks, int units) {
  const std::int64_t per_second = power_of_ten(units);
  ticks = floor_mod(ticks, 86400 * per_second);
  const std::int64_t seconds = ticks / per_second;
  std::string out = pad_int(seconds / 3600, 2) + ":" + pad_int(seconds / 60 % 60, 2) + ":" + pad_int(seconds % 60, 2);
  if (const std::int64_t fraction = ticks % per_second; fraction != 0) {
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
    try {
      return config::parse(*s);
    } catch (const std::exception&) {
      return cell;
    }
  }
  return cell;
}

std::optional<JsonValue> navigate_json(JsonValue document, const std::vector<JsonPathStep>& steps) {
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
