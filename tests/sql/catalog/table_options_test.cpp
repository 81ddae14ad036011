/*
 * Checks a table's option map before the table is used: each problem carries the option's name and
 * a message for the user, and an acceptable map gives an empty list. The tests compare whole
 * messages where they can, so a change of wording in the checker shows up here. The state_ttl
 * check shares its text with the retention parser, which is also tested alone: it throws
 * std::invalid_argument, and the checker turns that into a problem with the table's name in front.
 * A separate name test decides which options hold credentials.
 */
#include "sql/catalog/table_options.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace rivul::sql {
namespace {

// Ends the refusal of a bad 'mode'. The 'json_non_finite' refusal ends with its own explanation
// instead, so this text is not common to all closed value lists.
const std::string kDefaultNote =
    "An unrecognised value is ignored, so the table would silently behave as if the option had "
    "not been set.";

// Keeps the order in which the checker reports and drops the option names; tests that need the
// name call check_table_options directly. The table is 't' here, which is why the expected texts
// start with "table 't': ".
std::vector<std::string> messages(const PropertyMap& options) {
  std::vector<std::string> out;
  for (const auto& p : check_table_options("t", options)) out.push_back(p.message);
  return out;
}

std::string misspelling(const std::string& key, const std::string& candidate) {
  return "table 't': unknown option '" + key + "' looks like a misspelling of '" + candidate +
         "', which rivul interprets. An unrecognised option is passed through to the connector "
         "and otherwise ignored, so the setting you intended would have no effect and no "
         "diagnostic. Correct the spelling, or rename the option if it really is meant for the "
         "connector.";
}

// The order of the keys is part of the contract, so inserting one before 'delivery_guarantee'
// breaks this test even if the count is updated.
TEST(TableOptionsTest, InterpretedKeysInMatchingOrder) {
  const auto& keys = interpreted_table_options();
  // Must stop the test on failure, because keys[4], front() and back() below need a list that is
  // long enough.
  ASSERT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys.front(), "connector");
  EXPECT_EQ(keys[4], "delivery_guarantee");
  EXPECT_EQ(keys.back(), "json_non_finite");
  // Comparing addresses shows that repeated calls return the same list object, not a fresh copy.
  EXPECT_EQ(&keys, &interpreted_table_options());
}

TEST(TableOptionsTest, AcceptableOptionsGiveNoProblem) {
  EXPECT_TRUE(messages({}).empty());
  // 'exactly_once' passes here although the refusal text calls it a legacy spelling, so tables
  // that use it keep working.
  EXPECT_TRUE(messages({{"path", "/tmp/x"}, {"topic", "a"}, {"connector", "kafka"},
                        {"mode", "upsert"}, {"changelog", "true"}, {"state_ttl", "1h"},
                        {"delivery_guarantee", "exactly_once"}, {"json_non_finite", "string"}})
                  .empty());
  EXPECT_TRUE(messages({{"delivery_guarantee", "no_durable_restart_guarantee"}}).empty());
  // 'native' is acceptable only together with this connector; the same value under 'kafka' is
  // refused further down.
  EXPECT_TRUE(messages({{"connector", "clickhouse"}, {"insert_format", "native"}}).empty());
}

TEST(TableOptionsTest, ClosedDomainsListValuesAndNote) {
  // Values are matched with regard to case: 'append' is in the list, 'Append' is not.
  EXPECT_EQ(messages({{"mode", "Append"}}),
            std::vector<std::string>{"table 't': option 'mode' has value 'Append', which is not "
                                     "one of 'append', 'upsert', 'cdc'. " + kDefaultNote});
  EXPECT_EQ(messages({{"json_non_finite", "nan"}}),
            std::vector<std::string>{
                "table 't': option 'json_non_finite' has value 'nan', which is not one of "
                "'null', 'string'. It decides how a sink that writes JSON writes NaN and the "
                "infinities: 'null' as null, 'string' as \"NaN\", \"Infinity\" and "
                "\"-Infinity\"."});
}

TEST(TableOptionsTest, DeliveryGuaranteeAndInsertFormat) {
  // One value has the wrong separator and the other the wrong case; neither is normalised to
  // 'exactly_once'.
  for (const char* bad : {"exactly-once", "EXACTLY_ONCE"}) {
    auto m = messages({{"delivery_guarantee", bad}});
    ASSERT_EQ(m.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The middle of
    // the list of valid values is left unchecked.
    EXPECT_EQ(m[0].rfind(std::string("table 't': delivery_guarantee='") + bad +
                             "' is not a recognised guarantee. Valid values are 'at_most_once'",
                         0),
              0u)
        << m[0];
    EXPECT_NE(m[0].find("(or the legacy spelling 'exactly_once'). An unrecognised value would "
                        "leave the sink at its default guarantee with no warning."),
              std::string::npos);
  }
  EXPECT_EQ(messages({{"connector", "kafka"}, {"insert_format", "native"}}),
            std::vector<std::string>{"table 't': insert_format applies to "
                                     "connector='clickhouse' only; this table's connector is "
                                     "'kafka'"});
  // Two rules fail independently for one option: 'csv' is not a valid format, and the connector is
  // not 'clickhouse'. The first does not suppress the second, and the value problem comes first.
  auto two = messages({{"connector", "kafka"}, {"insert_format", "csv"}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0].find("option 'insert_format' has value 'csv'"), std::string::npos);
  EXPECT_NE(two[1].find("applies to connector='clickhouse' only"), std::string::npos);
  // A table without a connector is treated like one with the wrong connector, not skipped.
  auto none = messages({{"insert_format", "native"}});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].ends_with("connector is ''"));
}

TEST(TableOptionsTest, StateTtlProblems) {
  // Zero is a valid duration to the parser, which returns 0 ms for it; it is the checker that
  // refuses a retention of nothing.
  EXPECT_EQ(messages({{"state_ttl", "0"}}),
            std::vector<std::string>{"table 't': state_ttl='0' resolves to no retention."});
  EXPECT_EQ(messages({{"state_ttl", ""}}),
            std::vector<std::string>{"table 't': state_ttl='' resolves to no retention."});
  // The parser throws for this value. The checker must catch that and report it like other
  // problems, with only the table prefix added to the parser's text.
  EXPECT_EQ(messages({{"state_ttl", "5 weeks"}}),
            std::vector<std::string>{"table 't': state_ttl: unknown unit 'weeks' in '5 weeks'; "
                                     "expected ms, s, m, h or d"});
}

// A key is reported when it is one edit from an interpreted key: 'mod' lacks a letter, 'modes' has
// one too many, 'node' has one replaced. Swapped neighbours, as in 'mdoe', take two replacements
// and pass, and 'ttl' is far from 'state_ttl'. Loosening the limit would start refusing options
// meant for the connector.
TEST(TableOptionsTest, Misspellings) {
  struct Case {
    const char* key;
    const char* candidate;  // nullptr: no problem
  } cases[] = {
      {"mod", "mode"},
      {"modes", "mode"},
      {"node", "mode"},
      {"Connector", "connector"},
      {"comit_group", "commit_group"},
      {"delivery_guarante", "delivery_guarantee"},
      {"mdoe", nullptr},
      {"ttl", nullptr},
      {"path", nullptr},
  };
  for (const auto& c : cases) {
    // The value 'x' plays no part: a misspelt key yields one problem about its name and none about
    // its value.
    auto problems = check_table_options("t", {{c.key, "x"}});
    if (c.candidate == nullptr) {
      EXPECT_TRUE(problems.empty()) << c.key;
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << c.key;
    EXPECT_EQ(problems[0].option, c.key);
    EXPECT_EQ(problems[0].message, misspelling(c.key, c.candidate));
  }
}

TEST(TableOptionsTest, ProblemsComeInKeyOrderAndJoinWithNewlines) {
  // The options are written out of order on purpose. Problems come back sorted by key, and 'path'
  // contributes none.
  auto problems = check_table_options(
      "orders", {{"state_ttl", "0"}, {"mode", "x"}, {"changelog", "yes"}, {"path", "p"}});
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].option, "changelog");
  EXPECT_EQ(problems[1].option, "mode");
  EXPECT_EQ(problems[2].option, "state_ttl");
  const std::string joined = join_table_option_problems(problems);
  // The newline only separates messages; none follows the last one.
  EXPECT_EQ(joined, problems[0].message + "\n" + problems[1].message + "\n" + problems[2].message);
  EXPECT_EQ(joined.rfind("table 'orders': ", 0), 0u);
  EXPECT_EQ(join_table_option_problems({}), "");
}

// A number without a unit counts as milliseconds, so '250' equals '250ms', while '7d' is 7 *
// 86400000 = 604800000. Case is ignored, and spaces are dropped even inside a unit, so '1 m i n'
// is one minute. The largest int64_t value is still accepted when nothing multiplies it.
TEST(RetentionTest, ParsesUnitsAndWhitespace) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"", 0},          {"0", 0},           {"0s", 0},          {"30s", 30000},
      {"15m", 900000},  {"1h", 3600000},    {"7d", 7 * 86400000LL}, {"250", 250},
      {"250ms", 250},   {"2 Hours", 7200000}, {"  30 s ", 30000}, {"7D", 7 * 86400000LL},
      {"1 m i n", 60000}, {"3 secs", 3000}, {"2hr", 7200000},   {"1day", 86400000},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retention_ms(c.text), c.ms) << c.text;
}

// 'watermark_lag_ms' is more than one edit from 'watermark_delay_ms', so the misspelling rule
// would not find it; this name has a message of its own.
TEST(TableOptionsTest, TheOldNameOfTheWatermarkDelayPointsToTheRightOne) {
  EXPECT_EQ(messages({{"watermark_lag_ms", "500"}}),
            std::vector<std::string>{"table 't': option 'watermark_lag_ms' is not an option of rivul; the watermark "
                                     "delay behind the event-time column is 'watermark_delay_ms'. Rename the option."});
  EXPECT_TRUE(messages({{"watermark_delay_ms", "500"}}).empty());
}

// Case is ignored and the position of the word matters: 'auth_token' is a credential but
// 'token_column' is not, and 'client_secret' is but 'secret_columns' is not. A plain 'key' ending
// is not enough, so 'primary_key' and 'partition_key' stay visible as ordinary options, while
// 'api_key' counts and 'api_key_id' does not.
TEST(TableOptionsTest, CredentialOptionsByName) {
  struct Case {
    const char* key;
    bool credential;
  };
  const Case cases[] = {
      {"password", true},        {"DB_Password", true},     {"passwd", true},          {"client_secret", true},
      {"auth_token", true},      {"TOKEN", true},           {"credentials_file", true}, {"api_key", true},
      {"aws_access_key", true},  {"aws_secret_key", true},  {"ssl_private_key", true},  {"storage_account_key", true},
      {"ACCOUNT_KEY", true},     {"primary_key", false},    {"key_columns", false},     {"token_column", false},
      {"secret_columns", false}, {"api_key_id", false},     {"topic", false},           {"path", false},
      {"partition_key", false},  {"keystore_path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_credential_option(c.key), c.credential) << c.key;
}

TEST(RetentionTest, RefusesMalformedValues) {
  // Catches only std::invalid_argument; an exception of another type escapes and fails the test.
  // The marker text makes a value that was wrongly accepted show up as a mismatch.
  auto message_of = [](const std::string& text) {
    try {
      parse_retention_ms(text);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  // Starts with the quote that closes the refused value, so each expectation opens the quote and
  // adds the text exactly as given, spaces included.
  const std::string nan_suffix =
      "' does not start with a number; expected forms are '30s', '15m', '1h', '7d', or a bare "
      "millisecond count";
  EXPECT_EQ(message_of("-5s"), "state_ttl: '-5s" + nan_suffix);
  EXPECT_EQ(message_of("s"), "state_ttl: 's" + nan_suffix);
  EXPECT_EQ(message_of("   "), "state_ttl: '   " + nan_suffix);
  EXPECT_EQ(message_of("5 weeks"), "state_ttl: unknown unit 'weeks' in '5 weeks'; expected ms, s, m, h or d");
  EXPECT_EQ(message_of("5mm"), "state_ttl: unknown unit 'mm' in '5mm'; expected ms, s, m, h or d");
  // The digits alone exceed the int64_t maximum of 9223372036854775807.
  EXPECT_EQ(message_of("12345678901234567890"), "state_ttl: '12345678901234567890' is out of range");
  // Here the number itself fits, and only the multiplication by 86400000 for days overflows.
  EXPECT_EQ(message_of("9223372036854775807d"), "state_ttl: '9223372036854775807d' is out of range");
}

}  // namespace
}  // namespace rivul::sql
