#include "expr/regex.h"

#include <gtest/gtest.h>

// The library's engine serves as the reference; its headers warn under the sanitizer build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "test_paths.h"

namespace rivul::sql {
namespace {

// The groups of the first match as texts ("<none>" for a group that did not
// take part), or nothing when there is no match.
std::optional<std::vector<std::string>> ours(const std::string& pattern, const std::string& subject) {
  auto c = Regex::compile(pattern);
  EXPECT_EQ(c.outcome, Regex::Outcome::ok) << pattern;
  if (!c.regex) return std::nullopt;
  std::vector<std::ptrdiff_t> caps;
  if (!c.regex->search(subject, caps)) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t g = 0; g < c.regex->group_count(); ++g) {
    if (caps[2 * g] < 0) {
      out.push_back("<none>");
    } else {
      out.push_back(subject.substr(std::size_t(caps[2 * g]), std::size_t(caps[2 * g + 1] - caps[2 * g])));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> reference(const std::string& pattern, const std::string& subject) {
  std::regex re(pattern, std::regex::ECMAScript);
  std::smatch m;
  if (!std::regex_search(subject, m, re)) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t g = 0; g < m.size(); ++g) out.push_back(m[g].matched ? m[g].str() : "<none>");
  return out;
}

// Short ASCII subjects, where the library's backtracking engine is a safe reference.
TEST(Regex, AgreesWithBacktrackingOnPreferencesAndGroups) {
  const std::vector<std::string> patterns = {
      "\\d+",         "a|ab",           "(a|ab)(c|bcd)(d*)", "(a+)(a*)",      "(a+?)(a*)",     "a*?b",
      "(x)?y",        "^ab",            "b$",                "\\bfoo\\b",     "\\Bo",          "[a-c]+",
      "[^a-c]+",      "[\\d.]+",        "(\\w+)@(\\w+)\\.com", "a{2,3}",      "a{2,}?",        "(ab){2}",
      "(?:a|b)+c",    "(a)|(b)",        ".+",                "x*",            "(a|b)*?c",
      "\\s+(\\S+)",   "[-a]+",          "\\.\\*",            "(\\d{4})-(\\d{2})-(\\d{2})", "a(?:b(c)?)*",
  };
  const std::vector<std::string> subjects = {"",        "a",         "ab",          "abcd",       "aaab",
                                             "xy y",    "foo food",  "a.b*.*",     "mail: bob@site.com",
                                             "2024-01-02T03", "  lead trail", "abcabc-a", "zzz\nq", "abcbc"};
  for (const auto& p : patterns) {
    for (const auto& s : subjects) EXPECT_EQ(ours(p, s), reference(p, s)) << "/" << p << "/ on '" << s << "'";
  }
}

TEST(Regex, EmptyIterationsEndALoop) {
  // An iteration that matches nothing ends the loop, so the group keeps the
  // last non-empty iteration (the library engine above records one more, empty).
  EXPECT_EQ(ours("(a*)*b", "aaab"), (std::vector<std::string>{"aaab", "aaa"}));
  // Where the loop ran only empty, RE2 reports the empty iteration (ECMAScript: none).
  EXPECT_EQ(ours("(a*)*b", "b"), (std::vector<std::string>{"b", ""}));
  // A group of an earlier iteration keeps its text (ECMAScript starts each iteration afresh).
  EXPECT_EQ(ours("(?:(a)|b)+", "ab"), (std::vector<std::string>{"ab", "a"}));
}

TEST(Regex, WorksOnCharacters) {
  // One '.' takes a whole character, so a group never ends inside one.
  EXPECT_EQ(ours("^(.)(.)", "\xC3\xA9t\xC3\xA9"), (std::vector<std::string>{"\xC3\xA9t", "\xC3\xA9", "t"}));
  EXPECT_EQ(ours("[\xC3\xA0-\xC3\xBF]+", "caf\xC3\xA9s"), (std::vector<std::string>{"\xC3\xA9"}));
  EXPECT_EQ(ours("\\u00e9", "caf\xC3\xA9"), (std::vector<std::string>{"\xC3\xA9"}));
  // An ill-formed byte is no character: '.' does not take it, nor does a code point.
  EXPECT_EQ(ours("a.b", "a\xFF" "b"), std::nullopt);
  EXPECT_EQ(ours("a.b", "a\xC3\xA9" "b"), (std::vector<std::string>{"a\xC3\xA9" "b"}));
  EXPECT_EQ(ours("\xC3\xBF", "\xFF"), std::nullopt);
}

TEST(Regex, RefusesWhatItCannotBound) {
  const std::pair<std::string, Regex::Outcome> cases[] = {
      {"(", Regex::Outcome::invalid},
      {"a)", Regex::Outcome::invalid},
      {"[a-", Regex::Outcome::invalid},
      {"[z-a]", Regex::Outcome::invalid},
      {"*a", Regex::Outcome::invalid},
      {"a**", Regex::Outcome::invalid},
      {"^*", Regex::Outcome::invalid},
      {"(a)\\1", Regex::Outcome::invalid},
      {"a(?=b)", Regex::Outcome::invalid},
      {"\\q", Regex::Outcome::invalid},
      {"a{1001}", Regex::Outcome::too_complex},
      {"(a{1000}){1000}", Regex::Outcome::too_complex},
      // Deep nesting and many groups over a long program stay within the automata's memory.
      {std::string(300, '(') + std::string(300, ')'), Regex::Outcome::ok},
      {std::string(2000, '(') + std::string(2000, ')'), Regex::Outcome::ok},
      {[] {
         std::string p;
         for (int i = 0; i < 99; ++i) p += "(a)";
         for (int i = 0; i < 6; ++i) p += "x{1000}";
         return p;
       }(),
       Regex::Outcome::ok},
      {[] {
         std::string p;
         for (int i = 0; i < 400; ++i) p += "[\\s\\S]{1000}";
         return p;
       }(),
       Regex::Outcome::too_complex},
      {"a{2,3}", Regex::Outcome::ok},
  };
  for (const auto& [pattern, outcome] : cases) EXPECT_EQ(Regex::compile(pattern).outcome, outcome) << pattern;
}

TEST(Regex, LongSubjectsAndPathologicalPatternsStayLinear) {
  // Both overflow the stack or run for ages in a backtracking engine.
  const std::string long_subject(200000, 'a');
  EXPECT_EQ(ours("(a|b)*c", long_subject), std::nullopt);
  EXPECT_EQ(ours("^(\\w+\\s?)*$", std::string(5000, 'a') + "!"), std::nullopt);
  auto all = ours("^(a|b)*$", long_subject);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[0].size(), long_subject.size());
  EXPECT_EQ((*all)[1], "a");
}

// The answers of JavaScript's RegExp over a table of patterns and subjects
// (tests/expr/fixtures/regex_ecmascript.json, made by the script beside it):
// every pair agrees but the corners RE2 answers otherwise, each listed here
// with both answers.
TEST(Regex, AgreesWithJavaScript) {
  const std::string path = std::string(RIVUL_SOURCE_DIR) + "/tests/expr/fixtures/regex_ecmascript.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const config::JsonValue table = config::parse(text);
  // A group in a loop keeps an earlier iteration's text, and an empty
  // iteration counts; JavaScript clears the one and refuses the other. For
  // these patterns the matches agree and group 1 may differ; an example of each:
  const std::string corners[] = {"(a?){1,3}b", "(?:(a)|b)+", "(a*)*b"};
  EXPECT_EQ(ours("(a?){1,3}b", "aab"), (std::vector<std::string>{"aab", ""}));   // JavaScript: "a"
  EXPECT_EQ(ours("(?:(a)|b)+", "ab"), (std::vector<std::string>{"ab", "a"}));    // JavaScript: none
  EXPECT_EQ(ours("(a*)*b", "b"), (std::vector<std::string>{"b", ""}));           // JavaScript: none
  std::size_t compared = 0;
  for (const auto& entry : table.get<config::JsonValue::Array>()) {
    const auto& row = entry.get<config::JsonValue::Array>();
    const std::string& pattern = row.at(0).get<std::string>();
    const std::string& subject = row.at(1).get<std::string>();
    std::optional<std::vector<std::string>> js;
    if (row.at(2).kind() != config::JsonValue::null_kind) {
      js.emplace();
      for (const auto& g : row.at(2).get<config::JsonValue::Array>()) js->push_back(g.get<std::string>());
    }
    const auto mine = ours(pattern, subject);
    if (std::find(std::begin(corners), std::end(corners), pattern) != std::end(corners)) {
      ASSERT_EQ(mine.has_value(), js.has_value()) << "/" << pattern << "/ on '" << subject << "'";
      if (mine) { EXPECT_EQ(mine->at(0), js->at(0)) << "/" << pattern << "/ on '" << subject << "'"; }
    } else {
      EXPECT_EQ(mine, js) << "/" << pattern << "/ on '" << subject << "'";
    }
    ++compared;
  }
  EXPECT_GT(compared, 1000u);
}

// What RE2 is given: the ECMAScript meaning of each construct spelled in its syntax.
TEST(Regex, TranslatesTheConstructsWhoseMeaningDiffers) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {".", "[^\\n\\r\\x{2028}\\x{2029}]"},
      {"[]", "[^\\x00-\\x{10ffff}]"},
      {"[^]", "(?s:.)"},
      {"\\u00e9", "\\x{e9}"},
      {"\\uD83D\\uDE00", "\\x{1f600}"},
      {"\\uD83D", std::nullopt},
      {"a{", "a\\{"},
      {"a{2,3}?", "a{2,3}?"},
      {"(?<y>a)", "(?P<y>a)"},
      {"[a-c\\d]", "[\\x{61}-\\x{63}\\d]"},
      {"(a)\\1", std::nullopt},
      {"a(?=b)", std::nullopt},
      {"a(?<!b)", std::nullopt},
      {"(?i)a", std::nullopt},
      {"\\k<y>", std::nullopt},
  };
  for (const auto& [pattern, re2] : cases) EXPECT_EQ(Regex::translate(pattern), re2) << pattern;
}

}  // namespace
}  // namespace rivul::sql
