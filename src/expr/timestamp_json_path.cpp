#include "expr/timestamp_json_path.h"

#include <charconv>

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

std::optional<std::int64_t> parse_timestamp_literal(std::string_view text, bool with_zone) {
  std::size_t t = 0;
  // Exactly width digits at t.
  const auto digits = [&](int width) -> std::optional<std::int64_t> {
    if (text.size() - t < std::size_t(width)) return std::nullopt;
    std::int64_t v = 0;
    for (int k = 0; k < width; ++k) {
      const char c = text[t + std::size_t(k)];
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    t += std::size_t(width);
    return v;
  };
  const auto literal = [&](char c) {
    if (t < text.size() && text[t] == c) {
      ++t;
      return true;
    }
    return false;
  };
  const auto year = digits(4);
  if (!year || !literal('-')) return std::nullopt;
  const auto month = digits(2);
  if (!month || !literal('-')) return std::nullopt;
  const auto day = digits(2);
  if (!day || !valid_civil(*year, *month, *day)) return std::nullopt;
  std::int64_t ms = 0;
  if (t < text.size() && (text[t] == ' ' || text[t] == 'T')) {
    ++t;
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
    ms = *hour * 3600000 + *minute * 60000 + second * 1000;
    if (literal('.')) {
      std::size_t places = 0;
      for (; t < text.size() && is_digit(text[t]); ++t, ++places) {
        const int d = text[t] - '0';
        if (places < 3) {
          ms += d * (places == 0 ? 100 : places == 1 ? 10 : 1);
        } else if (d != 0) {
          return std::nullopt;  // finer than a millisecond
        }
      }
      if (places == 0 || places > 9) return std::nullopt;
    }
  }
  if (with_zone && t < text.size()) {
    if (literal('Z')) {
    } else if (text[t] == '+' || text[t] == '-') {
      const bool east = text[t++] == '+';
      const auto hours = digits(2);
      if (!hours || *hours > 14) return std::nullopt;
      std::int64_t minutes = 0;
      if (literal(':')) {
        const auto m = digits(2);
        if (!m || *m > 59) return std::nullopt;
        minutes = *m;
      }
      const std::int64_t offset = (*hours * 60 + minutes) * 60000;
      ms -= east ? offset : -offset;
    }
  }
  if (t != text.size()) return std::nullopt;
  return days_from_civil(*year, unsigned(*month), unsigned(*day)) * kMsPerDay + ms;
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
