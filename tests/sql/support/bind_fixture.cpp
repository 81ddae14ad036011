/*
 * Parses SQL text and binds it against a small catalog that the constructor fills from CREATE
 * TABLE text, so tests can compare plans, messages and offsets. Extra tables and views join the
 * same catalog and must be added before the query that names them is bound. A bound statement
 * stays in scripts_, while select_of hands its statement to the caller. ScopedUdaf and
 * BindCounters work on process-wide registries, so their effects reach beyond one fixture.
 */
#include "bind_fixture.h"

#include <ostream>

#include "columnar/type.h"
#include "expr/agg_function_registry.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "sql/front/parse.h"

namespace rivul::sql::testing {

std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << '"' << r.message << "\" at " << r.location;
}

// Counts bytes from 0: marker "x" in "SELECT x FROM t" gives 7. A missing marker records a failure
// and yields -1 without stopping the test.
int32_t offset_of(std::string_view sql, std::string_view marker) {
  const auto pos = sql.find(marker);
  EXPECT_NE(pos, std::string_view::npos) << "marker not in SQL: " << marker;
  return pos == std::string_view::npos ? -1 : static_cast<int32_t>(pos);
}

BindFixture::BindFixture() {
  // The adjacent literals join into one string with no line breaks, so each statement needs its
  // own semicolon.
  const ast::Script tables = parse(
      "CREATE TABLE t (k BIGINT, v INT, s VARCHAR, ts BIGINT);"
      "CREATE TABLE u (k BIGINT, w INT);"
      "CREATE TABLE orders (id BIGINT, price DECIMAL(10, 2), qty INT, small SMALLINT, amount DOUBLE, ratio REAL,"
      "  name VARCHAR, ts BIGINT, flag BOOLEAN, tags VARCHAR[], o_id VARCHAR, d2 DECIMAL(5, 3),"
      "  big DECIMAL(38, 10), m MAP<VARCHAR, BIGINT>, r ROW<a INT, b VARCHAR>);"
      "CREATE TABLE dim (k BIGINT, name VARCHAR) WITH (connector = 'lookup');");
  for (const auto& statement : tables.statements) {
    catalog_.register_table(detail::table_def_from_statement(std::get<ast::CreateTableStmt>(statement)));
  }
}

ast::SelectStmt BindFixture::select_of(std::string_view sql) {
  ast::Script script = parse(sql);
  EXPECT_EQ(script.statements.size(), 1u) << sql;
  // The size check above does not stop the test, so at(0) is what throws on an empty script;
  // std::get throws when the statement is not a SELECT.
  return std::move(std::get<ast::SelectStmt>(script.statements.at(0)));
}

PlanPtr BindFixture::bind(std::string_view sql) {
  // Stored before binding, so the binder receives a reference to a statement that outlives this
  // call.
  scripts_.push_back(parse(sql));
  EXPECT_EQ(scripts_.back().statements.size(), 1u) << sql;
  return binder_.bind_select(std::get<ast::SelectStmt>(scripts_.back().statements.at(0)));
}

void BindFixture::check_refusals(std::initializer_list<RefusedCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    const int32_t loc = c.at.empty() ? 0 : offset_of(c.sql, c.at);
    EXPECT_EQ(bind_refusal(c.sql), (Refusal{std::string(c.message), loc}));
  }
}

void BindFixture::add_tables(std::string_view ddl) {
  // The range binds to a member of the temporary script, which keeps the whole script alive
  // through the loop.
  for (const auto& statement : parse(ddl).statements) {
    catalog_.register_table(detail::table_def_from_statement(std::get<ast::CreateTableStmt>(statement)));
  }
}

void BindFixture::add_view(const std::string& name, std::vector<ColumnSpec> columns, std::string_view query) {
  TableDef view;
  view.name = name;
  view.columns = std::move(columns);
  view.properties["view_kind"] = "logical";
  catalog_.register_logical_view(std::move(view), select_of(query));
}

// The callbacks pass the state through untouched, so the result is a default JsonValue whatever
// the input; only the name, the DOUBLE return type and the presence of merge matter. Without
// mergeable, entry.merge keeps its default.
ScopedUdaf::ScopedUdaf(std::string name, bool mergeable) : name_(std::move(name)) {
  AggFunctionRegistry::Entry entry;
  entry.return_type = columnar::float64();
  entry.init = [] { return config::JsonValue(); };
  entry.accumulate = [](config::JsonValue acc, const AggFunctionRegistry::Arguments&) { return acc; };
  entry.finalize = [](const config::JsonValue& acc) { return acc; };
  if (mergeable) entry.merge = [](config::JsonValue a, config::JsonValue) { return a; };
  AggFunctionRegistry::global().register_function(name_, std::move(entry));
}

// Removal goes by name, so queries that use the aggregate must run while this object lives.
ScopedUdaf::~ScopedUdaf() { AggFunctionRegistry::global().remove(name_); }

// The count runs on across tests in the process, so compare readings taken before and after a
// step.
std::uint64_t BindCounters::binds() const {
  return MetricsRegistry::global().counter(metrics::name::sql_binds_total).value();
}
std::uint64_t BindCounters::errors() const {
  return MetricsRegistry::global().counter(metrics::name::sql_bind_errors_total).value();
}
std::uint64_t BindCounters::timed() const {
  return MetricsRegistry::global().histogram(metrics::name::sql_bind_duration_ns).snapshot().count;
}

// The result points into stmt, so stmt must outlive it; a temporary statement would leave it
// dangling.
const ast::Expr& first_item(const ast::SelectStmt& stmt) { return stmt.targets.at(0).expr; }

config::JsonValue json(std::string_view text) { return config::parse(text); }

}  // namespace rivul::sql::testing
