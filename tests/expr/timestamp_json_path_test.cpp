/*
 * Calls three groups of free functions directly with literal inputs: conversion between day
 * numbers and civil dates, timestamps as text under a pattern, and JSON paths. Day numbers count
 * from 1970-01-01 and timestamps are UTC milliseconds from that midnight, so both may be negative.
 * The parsers and the navigation report failure as an empty optional. In the path test a text is
 * first parsed into steps, which are then walked through a document.
 */
#include "expr/timestamp_json_path.h"

#include <gtest/gtest.h>

namespace rivul::operators::value_expr_detail {
namespace {

using config::JsonValue;
using Civil = std::tuple<std::int64_t, unsigned, unsigned>;

TEST(CivilDates, DayNumbersBothWays) {
  EXPECT_EQ(civil_from_days(0), Civil(1970, 1, 1));
  EXPECT_EQ(civil_from_days(-1), Civil(1969, 12, 31));
  EXPECT_EQ(civil_from_days(11016), Civil(2000, 2, 29));
  EXPECT_EQ(civil_from_days(-719468), Civil(0, 3, 1));
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // Month 13 carries into the next year here, whereas parse_timestamp below refuses it.
  EXPECT_EQ(days_from_civil(2023, 13, 1), days_from_civil(2024, 1, 1));
  // The round trip takes in a negative year (-800000), a whole 400-year cycle (146097 days) and
  // the turn into March 1970 (day 59).
  for (std::int64_t d : {-800000, -146097, -1, 0, 59, 60, 10957, 2932896}) {
    const auto [y, m, day] = civil_from_days(d);
    EXPECT_EQ(days_from_civil(y, m, day), d);
  }
}

TEST(TimestampText, FormatAndParse) {
  const std::string full = "yyyy-MM-dd HH:mm:ss";
  EXPECT_EQ(format_timestamp(-1, full), "1969-12-31 23:59:59");
  EXPECT_EQ(format_timestamp(0, "dd/MM/yyyy"), "01/01/1970");
  EXPECT_EQ(format_timestamp(0, "yy-M"), "yy-M");
  EXPECT_EQ(format_timestamp(1500, "ssSSS"), "01SSS");
  EXPECT_EQ(format_timestamp(std::numeric_limits<std::int64_t>::min(), "yyyy"), "-292275055");
  EXPECT_EQ(pad_int(7, 2), "07");
  EXPECT_EQ(pad_int(12345, 4), "12345");
  // The width counts the minus sign, and the zeros go in front of it.
  EXPECT_EQ(pad_int(-5, 4), "00-5");

  // Fields the pattern does not name default to 1970-01-01 00:00, so "01:30" is 90 minutes,
  // 5400000 ms. Text left over after the pattern is ignored, but each field needs its full number
  // of digits.
  const std::pair<std::pair<std::string, std::string>, std::optional<std::int64_t>> cases[] = {
      {{"1970-01-01", "yyyy-MM-dd"}, 0},
      {{"2024-1-02", "yyyy-MM-dd"}, std::nullopt},
      {{"1970-01-02 trailing", "yyyy-MM-dd"}, 86400000},
      {{"", ""}, 0},
      {{"01:30", "HH:mm"}, 5400000},
      {{"1970/01/01", "yyyy-MM-dd"}, std::nullopt},
      {{"197", "yyyy"}, std::nullopt},
      {{"+970", "yyyy"}, std::nullopt},
      // An impossible date or time of day is no timestamp; nothing rolls over.
      {{"1970-01-01 25:75:00", full}, std::nullopt},
      {{"1970-01-01 23:59:60", full}, std::nullopt},
      {{"2020-02-30 00:00:00", full}, std::nullopt},
      {{"2100-02-29 00:00:00", full}, std::nullopt},
      {{"2000-02-29 00:00:00", full}, 951782400000},
      {{"2020-13-01", "yyyy-MM-dd"}, std::nullopt},
      {{"2020-04-31", "yyyy-MM-dd"}, std::nullopt},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(parse_timestamp(in.first, in.second), expected) << in.first;
}

TEST(JsonPath, ParseNavigateAndCoerce) {
  auto steps = parse_json_path("$.a.b[2]");
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[1].key, "b");
  EXPECT_TRUE((*steps)[2].is_index);
  EXPECT_EQ((*steps)[2].index, 2u);
  EXPECT_EQ(parse_json_path("$")->size(), 0u);
  EXPECT_EQ(parse_json_path("$[00]")->at(0).index, 0u);
  // The last path has an index of twenty digits, too large for 64 bits.
  for (const char* bad : {"$.a-b", "$['a']", "$.*", "$[-1]", "a.b", "", "$.", "$[1", "$[]", "$[99999999999999999999]"}) {
    EXPECT_FALSE(parse_json_path(bad).has_value()) << bad;
  }

  const JsonValue doc = config::parse(R"({"a":{"b":[10,20,{"n":null}]}})");
  EXPECT_EQ(navigate_json(doc, *parse_json_path("$.a.b[1]")), JsonValue(20));
  // A null that is present comes back as a value, unlike a path that leads nowhere.
  EXPECT_EQ(navigate_json(doc, *parse_json_path("$.a.b[2].n")), JsonValue());
  EXPECT_EQ(navigate_json(doc, *parse_json_path("$")), doc);
  EXPECT_FALSE(navigate_json(doc, *parse_json_path("$[0]")).has_value());
  EXPECT_FALSE(navigate_json(doc, *parse_json_path("$.a.b.c")).has_value());
  EXPECT_FALSE(navigate_json(doc, *parse_json_path("$.a.b[3]")).has_value());

  // Text that is not valid JSON stays a plain string, so a later step finds no member in it.
  EXPECT_EQ(coerce_json(JsonValue("[1,2")), JsonValue("[1,2"));
  EXPECT_FALSE(navigate_json(coerce_json(JsonValue("[1,2")), *parse_json_path("$.a")).has_value());
  EXPECT_EQ(coerce_json(JsonValue("[1,2]")), config::parse("[1,2]"));
  EXPECT_EQ(coerce_json(JsonValue(5)), JsonValue(5));
}

}  // namespace
}  // namespace rivul::operators::value_expr_detail
