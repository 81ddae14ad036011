// Every SQL example of the user's pages run through the C interface over
// the page's own fixture (the files and tables it declares), one test per
// example named after its page and line: each gives what the page shows
// after it, rows, files, collect streams and refusals alike. The examples
// are read from the pages, so a page and its test cannot part.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/markdown.h"
#include "support/page_examples.h"

namespace rivul::docs_test {
namespace {

// The pages whose examples run.
const char* const kPages[] = {"sql.md", "changelogs.md"};

struct Case {
  std::string page;
  std::size_t index = 0;
  int line = 0;
};

const PageFixture& fixture_of(const std::string& page) {
  static std::map<std::string, PageFixture> fixtures;
  auto it = fixtures.find(page);
  if (it == fixtures.end()) it = fixtures.emplace(page, page_fixture(read_page(page))).first;
  return it->second;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* page : kPages) {
    const PageFixture& fixture = fixture_of(page);
    for (std::size_t i = 0; i < fixture.examples.size(); ++i) out.push_back({page, i, fixture.examples[i].sql.line});
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* out) { *out << "docs/" << c.page << " line " << c.line; }

class PageExamples : public ::testing::TestWithParam<Case> {};

TEST_P(PageExamples, GivesWhatThePageShows) {
  const Case& c = GetParam();
  const PageFixture& fixture = fixture_of(c.page);
  const PageExample& example = fixture.examples[c.index];
  SCOPED_TRACE("docs/" + c.page + " line " + std::to_string(c.line) + " (" + example.sql.heading + ")");
  const std::vector<std::string> results = run_example(fixture, example);
  ASSERT_EQ(results.size(), example.results.size()) << (results.empty() ? std::string() : results.front());
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("the " + example.results[i].info + " block at line " + std::to_string(example.results[i].line));
    EXPECT_EQ(results[i], expected_result(example.results[i]));
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, PageExamples, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.page.substr(0, info.param.page.find('.'));
                           return name + "_line_" + std::to_string(info.param.line);
                         });

TEST(PageExamples, EverySqlBlockShowsWhatItGives) {
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    const PageFixture& fixture = fixture_of(page);
    EXPECT_FALSE(fixture.examples.empty());
    for (const auto& problem : fixture.problems) ADD_FAILURE() << problem;
  }
}

}  // namespace
}  // namespace rivul::docs_test
