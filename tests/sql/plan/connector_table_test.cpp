// The connector table is the one description of a connector: every way of
// reading or writing a table that a row offers plans from SQL text to that
// row's kind, and a job of kinds this process registered passes the
// availability check, while one of kinds a build flag adds names that flag.
// Every connector that declares its capabilities has a row.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/connector_availability.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/sql_installed.h"
#include "connectors/capabilities/connector_table.h"
#include "connectors/support/registry_reset.h"
#include "support/plan_fixture.h"

namespace rivul::sql::testing {
namespace {

using connectors::ConnectorRow;

// One way to use a row: the kind it should plan to, the table's extra
// options, and whether the table is the source (or else the sink).
struct Use {
  std::string_view kind;
  std::string options;
  bool text;  // one TEXT column instead of a JSON row
  bool reads;
};

std::vector<Use> uses_of(const ConnectorRow& row) {
  const std::string upsert = ", mode = 'upsert', primary_key = 'k'";
  const std::string exactly_once = ", delivery_guarantee = 'exactly_once'";
  const std::string cdc = ", mode = 'cdc'";
  std::vector<Use> uses = {
      {row.source, "", false, true},
      {row.cdc_source, cdc, false, true},
      {row.text_source, "", true, true},
      {row.text_cdc_source, cdc, true, true},
      {row.sink, "", false, false},
      {row.native_sink, ", insert_format = 'native'", false, false},
      {row.upsert_sink, upsert, false, false},
      {row.exactly_once_sink, exactly_once, false, false},
      {row.text_sink, "", true, false},
      {row.text_exactly_once_sink, exactly_once, true, false},
  };
  std::erase_if(uses, [](const Use& u) { return u.kind.empty(); });
  return uses;
}

// The first name of each required option, with a value.
std::string required_options(const ConnectorRow& row) {
  std::string out;
  for (std::string_view entry : row.required) {
    out += ", " + std::string(entry.substr(0, entry.find('|'))) + " = '1'";
  }
  return out;
}

class ConnectorTable : public PlanFixture {
 protected:
  static void SetUpTestSuite() { rivul::testing::install_sql_once(); }
};

TEST_F(ConnectorTable, EveryWayARowOffersPlansToItsKind) {
  ddl("CREATE TABLE rows_in (k BIGINT, v VARCHAR) WITH (connector = 'file', format = 'json', path = '/in');"
      "CREATE TABLE rows_out (k BIGINT, v VARCHAR) WITH (connector = 'blackhole', format = 'json');"
      "CREATE TABLE lines_in (line VARCHAR) WITH (connector = 'file', path = '/in.txt');"
      "CREATE TABLE lines_out (line VARCHAR) WITH (connector = 'file', path = '/out.txt');");
  const auto& operators = cluster::OperatorRegistry::default_instance();
  const auto& runners = cluster::RunnerRegistry::default_instance();
  int planned = 0;
  for (const ConnectorRow& row : connectors::connector_table()) {
    int n = 0;
    for (const Use& use : uses_of(row)) {
      const std::string table = std::string(row.name) + "_" + std::to_string(n++);
      SCOPED_TRACE(table + " " + std::string(use.kind));
      ddl("CREATE TABLE " + table + (use.text ? " (line VARCHAR)" : " (k BIGINT, v VARCHAR)") +
          " WITH (connector = '" + std::string(row.name) + "'" + (use.text ? "" : ", format = 'json'") +
          required_options(row) + use.options + ")");
      const std::string other = use.text ? (use.reads ? "lines_out" : "lines_in") : (use.reads ? "rows_out" : "rows_in");
      const std::string sql = use.reads ? "INSERT INTO " + other + " SELECT * FROM " + table
                                        : "INSERT INTO " + table + " SELECT * FROM " + other;
      const cluster::JobGraphSpec graph = compile(sql);
      const auto& op = use.reads ? graph.ops.front() : graph.ops.back();
      EXPECT_EQ(op.type, use.kind);
      const std::string availability = cluster::check_connector_availability(graph, operators, runners);
      if (operators.knows_type(op.type)) {
        EXPECT_EQ(availability, "");
        ++planned;
      } else if (!row.build_flag.empty()) {
        EXPECT_TRUE(availability.starts_with("connector '" + std::string(row.name) + "' is not available"))
            << availability;
        EXPECT_TRUE(availability.ends_with("Rebuild with " + std::string(row.build_flag) + "=ON.")) << availability;
      }
    }
  }
  // The engine's own file, parquet, delta, blackhole, print and changelog kinds.
  EXPECT_GE(planned, 12);
}

TEST_F(ConnectorTable, EveryCapabilityDeclarationHasARow) {
  connectors::testing::reset_to_builtins();
  const auto declarations = connectors::CapabilityRegistry::instance().all();
  ASSERT_FALSE(declarations.empty());
  for (const auto& declared : declarations) {
    // An exactly-once declaration "<name>_2pc" is the exactly-once sink of <name>'s row.
    const std::string_view name = declared.name;
    const ConnectorRow* row = connectors::find_connector(name);
    if (row == nullptr && name.ends_with("_2pc")) {
      row = connectors::find_connector(name.substr(0, name.size() - 4));
      EXPECT_TRUE(row == nullptr || !row->exactly_once_sink.empty()) << name;
    }
    EXPECT_NE(row, nullptr) << "the capability declaration '" << name << "' has no row in the connector table";
  }
}

}  // namespace
}  // namespace rivul::sql::testing
