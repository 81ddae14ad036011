// The function and connector references of docs/ against the tables that
// define them: the pages name every function, connector and option of the
// tables and none that is gone, and each page is what the generator writes
// from the tables now.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "common/engine_handle.h"
#include "connectors/capabilities/connector_table.h"
#include "expr/builtin_functions.h"
#include "reference_pages.h"
#include "rivul/rivul.h"
#include "sql/catalog/table_options.h"
#include "support/markdown.h"

namespace rivul::docs_test {
namespace {

class ReferencePages : public ::testing::Test {
 protected:
  // The engine registers the kinds the connector page looks for.
  static void SetUpTestSuite() {
    testing::Engine engine(rivul_engine_open(nullptr));
    ASSERT_NE(engine, nullptr) << rivul_open_error();
  }
};

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// What one set has that the other lacks, both ways.
void expect_same_names(const std::set<std::string>& page, const std::set<std::string>& table, const std::string& what) {
  std::set<std::string> missing, gone;
  for (const auto& n : table) {
    if (!page.contains(n)) missing.insert(n);
  }
  for (const auto& n : page) {
    if (!table.contains(n)) gone.insert(n);
  }
  EXPECT_TRUE(missing.empty()) << what << " not on the page: " << listed(missing);
  EXPECT_TRUE(gone.empty()) << what << " on the page that the table does not have: " << listed(gone);
}

// The code spans of the first cell of each row of the tables under a header
// whose first cell is `first_header`.
std::set<std::string> first_cell_names(const std::vector<std::string>& lines, const std::string& first_header) {
  std::set<std::string> names;
  bool in_table = false;
  for (const auto& line : lines) {
    const auto cells = row_cells(line);
    if (cells.empty()) {
      in_table = false;
      continue;
    }
    if (cells.front() == first_header) {
      in_table = true;
      continue;
    }
    if (!in_table || cells.front().starts_with("---")) continue;
    for (auto& name : code_spans(cells.front())) names.insert(std::move(name));
  }
  return names;
}

TEST_F(ReferencePages, FunctionsPageNamesEveryBuiltinFunctionAndNoOther) {
  std::set<std::string> table;
  for (const auto& f : operators::value_expr_detail::builtin_functions()) {
    table.emplace(f.name);
    if (!f.alias.empty()) table.emplace(f.alias);
  }
  expect_same_names(first_cell_names(lines_of(read_page(rivul::docs::kFunctionsPage)), "Function"), table,
                    "functions");
}

TEST_F(ReferencePages, ConnectorsPageNamesEveryConnectorAndOptionAndNoOther) {
  // Per section: "## `file` (also ...)" or "## Options of every table".
  std::map<std::string, std::vector<std::string>> sections;
  std::string section;
  for (const auto& line : lines_of(read_page(rivul::docs::kConnectorsPage))) {
    if (line.starts_with("## ")) {
      const auto spans = code_spans(line);
      section = spans.empty() ? line.substr(3) : spans.front();
      sections[section];
    } else if (!section.empty()) {
      sections[section].push_back(line);
    }
  }
  std::set<std::string> common;
  for (const auto& o : sql::interpreted_table_option_entries()) common.emplace(o.name);
  for (const auto& o : sql::planner_table_options()) common.emplace(o.name);
  expect_same_names(first_cell_names(sections["Options of every table"], "Option"), common, "options of every table");
  sections.erase("Options of every table");

  std::set<std::string> connectors;
  for (const auto& row : connectors::connector_table()) {
    connectors.emplace(row.name);
    std::set<std::string> options;
    for (const auto& o : row.options) options.emplace(o.name);
    SCOPED_TRACE(std::string(row.name));
    expect_same_names(first_cell_names(sections[std::string(row.name)], "Option"), options, "options");
  }
  std::set<std::string> on_page;
  for (const auto& [name, lines] : sections) on_page.insert(name);
  expect_same_names(on_page, connectors, "connectors");
}

TEST_F(ReferencePages, PagesAreWhatTheGeneratorWritesFromTheTables) {
  const std::string hint = "\nrun `cmake --build --preset test --target reference_pages` and commit the pages";
  EXPECT_EQ(first_difference(read_page(rivul::docs::kFunctionsPage), rivul::docs::functions_page()), "")
      << rivul::docs::kFunctionsPage << hint;
  EXPECT_EQ(first_difference(read_page(rivul::docs::kConnectorsPage), rivul::docs::connectors_page()), "")
      << rivul::docs::kConnectorsPage << hint;
}

}  // namespace
}  // namespace rivul::docs_test
