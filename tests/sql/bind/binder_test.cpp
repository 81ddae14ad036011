// SELECT statements bound from SQL text: the plan shapes, the scope of named
// relations, views, the scalar subquery in the SELECT list, refusals and the
// bind metrics.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "columnar/type.h"
#include "sql/bind/binder_internal.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

namespace col = rivul::columnar;

// Binds whole SELECT statements and compares them with plan text, node fields or exact refusals.
// Most expected plans are assembled from this one Scan line, moved to its depth by indent, so a
// change to the columns of t is made here and in the few lines that spell them out. Statements
// within a test share one binder, which lets later ones check that earlier CTEs, views and
// failures left nothing behind.
constexpr std::string_view kScanT = "Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n";

// Shifts each line right by two spaces per level, the way explain nests inputs: indent("A\nB\n",
// 2) puts four spaces before both A and B. Each line, the last included, must end in a newline,
// because the loop moves on from the position find returns. Empty text gives an empty result.
std::string indent(std::string_view lines, int levels) {
  std::string out;
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = lines.find('\n', start);
    out.append(2 * static_cast<std::size_t>(levels), ' ');
    // The + 1 takes the newline along, so the pieces join up without adding separators.
    out.append(lines.substr(start, end - start + 1));
    start = end + 1;
  }
  return out;
}

using Binding = BindFixture;

// The statement can be a view because it points at a literal. The expected plan is joined together
// at run time, so it needs a string that owns its text.
struct ExplainCase {
  std::string_view sql;
  std::string explain;
};

// Pins the node tree for each basic clause. UNION is a Distinct over a Union while UNION ALL is
// the Union alone, and ORDER BY with LIMIT becomes a single TopN above the projection.
TEST_F(Binding, PlainShapesAndSetOperations) {
  const std::string project_all = "Project  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n";
  // Already two lines deep, so rows that nest it further pass the whole block through indent again
  // and both lines move together.
  const std::string project_k_t = "Project  [k BIGINT]\n" + indent(kScanT, 1);
  const std::string project_k_u = "Project  [k BIGINT]\n  Scan  [k BIGINT, w INTEGER]\n";
  // An unnamed expression is called after its position counted from zero: in v * 2 AS dv, upper(s)
  // the second item becomes _col1. LIMIT 0 still gives a Limit node and is not treated as no
  // limit.
  const ExplainCase cases[] = {
      {"SELECT * FROM t WHERE v > 1",
       project_all + "  Filter  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n" + indent(kScanT, 2)},
      {"SELECT DISTINCT k FROM t", "Distinct  [k BIGINT]\n" + indent(project_k_t, 1)},
      {"SELECT a.* FROM t AS a", project_all + indent(kScanT, 1)},
      {"SELECT v * 2 AS dv, upper(s) FROM t",
       "Project  [dv BIGINT, _col1 VARCHAR]\n" + indent(kScanT, 1)},
      {"SELECT k FROM t UNION SELECT k FROM u",
       "Distinct  [k BIGINT]\n  Union  [k BIGINT]\n" + indent(project_k_t, 2) + indent(project_k_u, 2)},
      {"SELECT k FROM t UNION ALL SELECT k FROM u",
       "Union  [k BIGINT]\n" + indent(project_k_t, 1) + indent(project_k_u, 1)},
      {"SELECT k FROM t INTERSECT SELECT k FROM u",
       "SetOp  [k BIGINT]\n" + indent(project_k_t, 1) + indent(project_k_u, 1)},
      {"SELECT k AS kk, v FROM t ORDER BY kk DESC, t.v LIMIT 5 OFFSET 2",
       "TopN  [kk BIGINT, v INTEGER]\n  Project  [kk BIGINT, v INTEGER]\n" + indent(kScanT, 2)},
      {"SELECT k FROM t LIMIT 5 OFFSET 2", "Limit  [k BIGINT]\n" + indent(project_k_t, 1)},
      // The alias and the table's own name both qualify its columns.
      {"SELECT t.k FROM t AS a WHERE a.v > 0 AND t.s = 'x' LIMIT 0",
       "Limit  [k BIGINT]\n  Project  [k BIGINT]\n    Filter  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n" +
           indent(kScanT, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    // A refusal is caught here, so one statement that no longer binds is reported with its reason
    // and the remaining cases still run.
    try {
      EXPECT_EQ(explain(c.sql), c.explain);
    } catch (const TranslationError& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

// Looks into node fields because explain prints only kinds and columns: a wrong literal, sort
// direction or offset would not show in the plan text.
TEST_F(Binding, NodesCarryWhatTheStatementSays) {
  const PlanPtr filtered = bind("SELECT * FROM t WHERE v BETWEEN 1 AND 5 AND s LIKE 'a%'");
  // The projection is the root, so the filter is its first input.
  const auto& filter = dynamic_cast<const LogicalFilter&>(*filtered->inputs().at(0));
  // BETWEEN 1 AND 5 turns into two comparisons, v >= 1 and v <= 5, in an inner "and" that is the
  // first argument of the outer one. The two raw literals join into one JSON text.
  EXPECT_EQ(filter.predicate,
            R"({"args":[{"args":[{"col":"v","literal":1,"op":"ge"},{"col":"v","literal":5,"op":"le"}],"op":"and"},)"
            R"({"col":"s","op":"like","pattern":"a%"}],"op":"and"})");

  const PlanPtr top = bind("SELECT k AS kk, v FROM t ORDER BY kk DESC, t.v LIMIT 5 OFFSET 2");
  const auto& top_n = dynamic_cast<const LogicalTopN&>(*top);
  // Sorting happens above the projection, so keys carry output names: kk stays kk, and t.v is
  // stored as v.
  EXPECT_EQ(top_n.order_keys, (std::vector<std::string>{"kk", "v"}));
  EXPECT_EQ(top_n.descending, (std::vector<bool>{true, false}));
  EXPECT_EQ(top_n.limit, 5);
  EXPECT_EQ(top_n.offset, 2);

  const PlanPtr limited = bind("SELECT k FROM t LIMIT 3");
  // A missing OFFSET reads as 0, so code that uses the node need not treat it separately.
  EXPECT_EQ(dynamic_cast<const LogicalLimit&>(*limited).offset, 0);

  const PlanPtr except = bind("SELECT k FROM t EXCEPT ALL SELECT k FROM u");
  const auto& set_op = dynamic_cast<const LogicalSetOp&>(*except);
  // INTERSECT and EXCEPT share the SetOp node and look alike in explain; these flags are what
  // separates EXCEPT ALL from its relatives.
  EXPECT_TRUE(set_op.except);
  EXPECT_TRUE(set_op.all);
}

// Gathers statements that fail before any plan is returned. Several protect the streaming case:
// ORDER BY without LIMIT would need an unbounded buffer, and a lookup table is not a stream that
// can be read by itself.
TEST_F(Binding, StatementRefusals) {
  // The third entry is a piece of the statement, long enough to single out one place: "k LIMIT"
  // means the k in ORDER BY, since a bare k would first match the SELECT list.
  check_refusals(
                 {
                     {"SELECT 1", "SELECT without FROM not supported", "1"},
                     {"SELECT * FROM t, u", "multi-table FROM (joins / cross product) not supported", "u"},
                     {"SELECT * FROM s.t", "schema-qualified table names not supported: s.t", "s.t"},
                     {"SELECT * FROM nope", "table not found: nope", "nope"},
                     {"SELECT k FROM t ORDER BY t.k", "ORDER BY requires LIMIT in a streaming SELECT (unbounded sort buffer)",
                      "t.k"},
                     {"SELECT k AS kk FROM t ORDER BY k LIMIT 5", "ORDER BY column 'k' is not in the SELECT output",
                      "k LIMIT"},
                     {"SELECT k FROM t ORDER BY k + 1 LIMIT 5", "ORDER BY entry must be a column reference", "+ 1"},
                     {"SELECT k FROM t OFFSET 5", "OFFSET requires LIMIT in a streaming SELECT", "k"},
                     {"SELECT k FROM t ORDER BY x.k LIMIT 5", "unknown table qualifier: x", "x.k"},
                     {"SELECT k FROM t UNION SELECT k, w FROM u",
                      "set operation: left and right have different column counts (1 vs 2)", "k"},
                     {"SELECT v FROM t UNION ALL SELECT k FROM u", "set operation: column 1 type mismatch (int32 vs int64)",
                      "v"},
                     {"SELECT * FROM dim",
                      "lookup table 'dim' (connector='lookup') is a keyed enrichment source, not a stream; use it only "
                      "as the right side of a JOIN",
                      "dim"},
                     {"SELECT t.* AS x FROM t", "SELECT * cannot have an alias", "t.*"},
                     // One rule for qualifiers: an unknown one is refused in every clause.
                     {"SELECT k FROM t WHERE x.k = 1", "unknown table qualifier: x", "x.k"},
                     {"SELECT x.k FROM t", "unknown table qualifier: x", "x.k"},
                     {"SELECT k FROM t AS a WHERE b.v > 0", "unknown table qualifier: b", "b.v"},
                     {"SELECT x.* FROM t", "unknown table qualifier: x", "x.*"},
                 });
}

// A CTE or derived table leaves no node of its own in the plan; its query's nodes simply become
// the input of the statement that reads it.
TEST_F(Binding, CommonTableExpressionsAndDerivedTables) {
  // Three projections, from the top: the statement's, that of b and that of a. They are not merged
  // even where one repeats the columns of another.
  EXPECT_EQ(explain("WITH a AS (SELECT * FROM t), b AS (SELECT k FROM a) SELECT * FROM b"),
            "Project  [k BIGINT]\n  Project  [k BIGINT]\n" + indent("Project  [k BIGINT, v INTEGER, s VARCHAR, "
                                                                      "ts BIGINT]\n" + indent(kScanT, 1), 2));
  // A CTE shadows the catalog table of its name.
  EXPECT_EQ(explain("WITH t AS (SELECT w FROM u) SELECT * FROM t"),
            "Project  [w INTEGER]\n  Project  [w INTEGER]\n    Scan  [k BIGINT, w INTEGER]\n");
  // The filter stays above the derived table's projection and sees only k, so it reads the
  // subquery's output and not the columns of t.
  EXPECT_EQ(explain("SELECT d.k FROM (SELECT k FROM t) AS d WHERE d.k > 1"),
            "Project  [k BIGINT]\n  Filter  [k BIGINT]\n" + indent("Project  [k BIGINT]\n" + indent(kScanT, 1), 2));

  // Stored once because the expected offset is taken from the text: rfind finds the last a, which
  // is the second reference and the one refused.
  const std::string twice = "WITH a AS (SELECT * FROM t) SELECT * FROM a UNION ALL SELECT * FROM a";
  EXPECT_EQ(bind_refusal(twice), (Refusal{"CTE 'a' referenced more than once (not yet supported)",
                                          static_cast<int32_t>(twice.rfind('a'))}));
  // A CTE may shadow a catalog table, as shown above, but not another CTE in scope: reusing a name
  // in a nested WITH or as a derived-table alias is refused.
  check_refusals(
                 {
                     {"WITH a AS (SELECT * FROM t) SELECT * FROM (WITH a AS (SELECT * FROM u) SELECT * FROM a) AS d",
                      "duplicate CTE name: a", "a AS (SELECT * FROM u)"},
                     {"WITH x AS (SELECT * FROM t) SELECT * FROM (SELECT * FROM t) x",
                      "derived-table alias collides with an in-scope CTE: x", "* FROM t) x"},
                 });
}

// The statements go through one binder, so names left in scope by one would be found by the next.
// Each check therefore asks for an old CTE name and expects the plain "table not found".
TEST_F(Binding, NothingOfAStatementOutlivesIt) {
  bind("WITH a AS (SELECT * FROM t) SELECT * FROM a");
  EXPECT_EQ(bind_refusal("SELECT * FROM a").message, "table not found: a");
  // Here b has already been bound when the SELECT list fails, so its name has to be removed while
  // the exception passes through, not just on the normal way out.
  EXPECT_EQ(bind_refusal("WITH b AS (SELECT * FROM t) SELECT nope FROM b").message, "column not found in b: nope");
  EXPECT_EQ(bind_refusal("SELECT * FROM b").message, "table not found: b");
  // A CTE that fails in its own body leaves nothing either.
  EXPECT_EQ(bind_refusal("WITH c AS (SELECT k FROM t), d AS (SELECT nope FROM t) SELECT * FROM c").message,
            "column not found in t: nope");
  EXPECT_EQ(bind_refusal("SELECT * FROM c").message, "table not found: c");
}

// Scope names come and go with their statement however many there are, and
// views read inside views are bounded as nesting is.
TEST_F(Binding, LongWithListsAndDeepViewChains) {
  // Only c0 is read by most statements that use this list. The other 2999 CTEs are bound but must
  // not appear in the plan, so the result equals that of a WITH holding c0 alone.
  std::string with = "WITH c0 AS (SELECT k, v FROM t)";
  for (int i = 1; i < 3000; ++i) with += ", c" + std::to_string(i) + " AS (SELECT k FROM t)";
  EXPECT_EQ(explain(with + " SELECT * FROM c0"), explain("WITH c0 AS (SELECT k, v FROM t) SELECT * FROM c0"));
  EXPECT_EQ(bind_refusal("SELECT * FROM c2999").message, "table not found: c2999");
  // Each CTE of a chain reads the one before it: the time grows with the
  // length of the list, not its square (17 s under the sanitizers when each
  // CTE walked the plans of those before it; under a second since).
  std::string chain = "WITH c0 AS (SELECT k, v FROM t)";
  // c1 to c5999 each read the one before, so each name is referenced once, as the rule against
  // repeated references demands, and the plan grows by one projection per CTE.
  for (int i = 1; i < 6000; ++i) chain += ", c" + std::to_string(i) + " AS (SELECT k FROM c" + std::to_string(i - 1) + ")";
  // A steady clock never runs backwards, so an adjustment of the system time cannot upset the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  const PlanPtr chained = bind(chain + " SELECT * FROM c5999");
  // The limit lies well between the two timings given above, so a slow machine passes but
  // quadratic growth does not.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 8.0);
  int depth = 0;
  // Walks down with a loop because the plan is thousands of nodes deep. Following the first input
  // is enough, as projections and the scan form a single line: 1 + 6000 + 1 = 6002.
  for (const LogicalPlan* node = chained.get(); node != nullptr;
       node = node->inputs().empty() ? nullptr : node->inputs().front()) {
    ++depth;
  }
  EXPECT_EQ(depth, 6002);  // the statement's projection, one per CTE, the scan
  // An inner WITH's names leave with it; the outer ones stay.
  EXPECT_EQ(bind(with + " SELECT * FROM (WITH z AS (SELECT k FROM c1) SELECT * FROM z) AS d UNION ALL "
                        "SELECT * FROM c2")
                ->schema()
                ->num_fields(),
            1);
  // z is declared two levels down, inside the body of a. It must be gone once a has been bound,
  // even though a itself is still in scope.
  EXPECT_EQ(bind_refusal("WITH a AS (SELECT * FROM (WITH z AS (SELECT k FROM t) SELECT * FROM z) AS d) "
                         "SELECT * FROM z")
                .message,
            "table not found: z");

  add_view("v0", {{"k", col::int64()}}, "SELECT k FROM t");
  // Each view reads the one numbered below it, so reading view n expands n + 1 views, v0 included.
  for (int i = 1; i <= 1001; ++i) {
    add_view("v" + std::to_string(i), {{"k", col::int64()}}, "SELECT k FROM v" + std::to_string(i - 1));
  }
  // v999 down to v0 makes exactly 1000 levels, the deepest chain that still binds.
  EXPECT_EQ(bind("SELECT * FROM v999")->schema()->num_fields(), 1);
  // Counting v1001 as level 1, v2 is level 1000 and v1 is level 1001, which is why the message
  // names v1. The offset points at v1001 in the statement, since the inner names are not part of
  // its text.
  EXPECT_EQ(bind_refusal("SELECT * FROM v1001"),
            (Refusal{"views nested deeper than 1000 levels (at 'v1')", offset_of("SELECT * FROM v1001", "v1001")}));
  // The refusal leaves no view half-expanded.
  EXPECT_EQ(bind("SELECT * FROM v3")->schema()->num_fields(), 1);
}

// Wide tables resolve each reference by name, with the same answers as a
// search of every column: the first column of a name, ambiguity, absence.
TEST_F(Binding, WideTablesResolveByName) {
  // Built in code and registered straight in the catalog, since it needs 20000 columns and, on
  // purpose, a repeated name.
  TableDef wide;
  wide.name = "wide";
  for (int i = 0; i < 20000; ++i) wide.columns.push_back({"c" + std::to_string(i), col::int64()});
  // A second c7 with another type. It is legal in the table and becomes an error only when a
  // statement refers to c7 by name.
  wide.columns.push_back({"c7", col::utf8()});
  catalog_.register_table(wide);
  std::string select = "SELECT c0";
  for (int i = 1; i < 20000; ++i) {
    // c7 is left out because naming it would be refused as ambiguous; the remaining columns show
    // that one repeated name does not spoil the others.
    if (i != 7) select += ", c" + std::to_string(i);
  }
  const PlanPtr plan = bind(select + " FROM wide WHERE c19999 > 0 AND c3 < 5");
  const SchemaPtr schema = plan->schema();
  // 20000 names less c7 make 19999 outputs, so the last index is 19998 and holds c19999. The check
  // is fatal because the next line reads that index.
  ASSERT_EQ(schema->num_fields(), 19999);
  EXPECT_EQ(schema->field(19998)->name(), "c19999");
  // Ambiguity is refused in the SELECT list and in WHERE alike, and the message differs from the
  // one for a column that does not exist.
  check_refusals({
      {"SELECT c7 FROM wide", "column name is ambiguous in table wide: c7", "c7"},
      {"SELECT c1 FROM wide WHERE c7 = 1", "column name is ambiguous in table wide: c7", "c7 ="},
      {"SELECT c1, c20000 FROM wide", "column not found in wide: c20000", "c20000"},
  });
}

// A row holds one value per name: two outputs of one name are refused, and a
// condition reads no ambiguous column either.
TEST_F(Binding, OutputNamesAreUnique) {
  // Names clash after defaults are filled in: in a grouped query listagg(s) and string_agg(s) both
  // become string_agg_s. The CTE row shows that the rule holds inside a WITH body too, not just
  // for the outer result.
  check_refusals({
      {"SELECT k AS kk, v AS kk FROM t", "duplicate output column name 'kk'; give each output column its own name (AS ...)",
       "k AS"},
      {"SELECT k, k FROM t", "duplicate output column name 'k'; give each output column its own name (AS ...)", "k, k"},
      {"SELECT t.k, u.k FROM t JOIN u ON t.k = u.k",
       "duplicate output column name 'k'; give each output column its own name (AS ...)", "t.k,"},
      {"SELECT listagg(s), string_agg(s) FROM t GROUP BY k",
       "duplicate output column name 'string_agg_s'; give each output column its own name (AS ...)", "listagg"},
      {"WITH a AS (SELECT k, v AS k FROM t) SELECT * FROM a",
       "duplicate output column name 'k'; give each output column its own name (AS ...)", "k, v"},
  });
  // The join refused above binds once both k columns have aliases, so the clash is in the output
  // names and not in the join itself.
  EXPECT_EQ(bind("SELECT t.k AS tk, u.k AS uk FROM t JOIN u ON t.k = u.k")->schema()->num_fields(), 2);
}

// Reading a view binds its stored query in place. The declared column list is then matched by
// position: equal names pass through, other names get a renaming projection, and another count is
// a refusal.
TEST_F(Binding, ViewsExpandIntoTheirQueries) {
  add_view("tv", {{"k", col::int64()}, {"v", col::int32()}}, "SELECT k, v FROM t");
  add_view("renamed", {{"a", col::int64()}, {"b", col::int32()}}, "SELECT k, v FROM t");
  // Declares one column for a query that yields two, which stands for a view whose source has
  // changed since it was created.
  add_view("stale", {{"a", col::int64()}}, "SELECT k, v FROM t");
  add_view("all_t", {{"k", col::int64()}, {"v", col::int32()}, {"s", col::utf8()}, {"ts", col::int64()}},
           "SELECT * FROM t");
  const std::string inner = "Project  [k BIGINT, v INTEGER]\n" + indent(kScanT, 1);
  // Declared and actual names agree, so there is just the statement's projection above the view's
  // own, with no renaming step between.
  EXPECT_EQ(explain("SELECT * FROM tv"), "Project  [k BIGINT, v INTEGER]\n" + indent(inner, 1));
  const PlanPtr renamed = bind("SELECT * FROM renamed");
  // The extra projection in the middle does the renaming from k, v to a, b; the statement above it
  // sees only the declared names.
  EXPECT_EQ(renamed->explain(0), "Project  [a BIGINT, b INTEGER]\n  Project  [a BIGINT, b INTEGER]\n" + indent(inner, 2));
  const auto& rename = dynamic_cast<const LogicalProject&>(*renamed->inputs().at(0));
  // Pairing is by position: a, the first declared column, reads k, and b reads v.
  EXPECT_EQ(rename.outputs.at(0).expr, R"({"col":"k"})");
  EXPECT_EQ(rename.outputs.at(1).expr, R"({"col":"v"})");
  // A query that no longer yields the view's columns (its source gained one)
  // is refused rather than read as other columns.
  EXPECT_EQ(bind_refusal("SELECT * FROM stale"),
            (Refusal{"view 'stale' no longer matches its stored query: it declares 1 column(s) but the query now "
                     "yields 2; recreate the view",
                     offset_of("SELECT * FROM stale", "stale")}));

  // The view's body reads the catalog's t, not the statement's CTE named t,
  // and the statement sees its own CTEs again afterwards.
  EXPECT_EQ(bind("WITH t AS (SELECT w FROM u) SELECT * FROM all_t")->schema()->num_fields(), 4);
  // c is read after tv has been expanded, so this throws if the statement's CTEs are hidden for
  // the view's body and not put back.
  EXPECT_NO_THROW(bind("WITH c AS (SELECT k, v FROM t) SELECT * FROM tv UNION ALL SELECT * FROM c"));

  // va and vb read each other. Creating them succeeds in either order, since the query text is
  // bound only when the view is read.
  add_view("va", {{"k", col::int64()}}, "SELECT * FROM vb");
  add_view("vb", {{"k", col::int64()}}, "SELECT * FROM va");
  add_view("self", {{"k", col::int64()}}, "SELECT k FROM self");
  // The message names the view at which the circle closes: va leads to vb, which asks for va
  // again.
  EXPECT_EQ(bind_refusal("SELECT * FROM va").message, "recursive / cyclic view reference: 'va'");
  EXPECT_EQ(bind_refusal("SELECT * FROM self").message, "recursive / cyclic view reference: 'self'");
  // After the refusal the views bind again as far as they can.
  EXPECT_EQ(bind_refusal("SELECT * FROM vb").message, "recursive / cyclic view reference: 'vb'");

  // Registered by hand because add_view takes a query, and this case needs a view without one.
  TableDef ghost;
  ghost.name = "ghost";
  ghost.columns = {{"k", col::int64()}};
  // This property is what makes the binder treat the entry as a view; the columns alone would
  // describe an ordinary table.
  ghost.properties["view_kind"] = "logical";
  catalog_.register_table(ghost);
  EXPECT_EQ(bind_refusal("SELECT * FROM ghost"),
            (Refusal{"view 'ghost' has no stored definition", offset_of("SELECT * FROM ghost", "ghost")}));
}

// A scalar subquery is bound as a ScalarProject with two inputs, the statement's rows and a
// one-column aggregate. It appends the value to the rows, and the projection above picks and names
// the outputs.
TEST_F(Binding, ScalarSubqueryInTheSelectList) {
  // The outer WHERE filters only the main input: the Aggregate reads its own Scan of t without the
  // v > 0 filter.
  EXPECT_EQ(explain("SELECT k, (SELECT max(v) FROM t) FROM t WHERE v > 0"),
            "Project  [k BIGINT, max_v INTEGER]\n"
            "  ScalarProject  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT, max_v INTEGER]\n"
            "    Filter  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n" +
                indent(kScanT, 3) + "    Aggregate  [max_v INTEGER]\n" + indent(kScanT, 3));
  const PlanPtr starred = bind("SELECT *, (SELECT avg(w) FROM u WHERE w > 2) AS n FROM t");
  // The star must give the four columns of t only. The appended subquery column shows up once,
  // under its alias n, and not a second time through the star.
  EXPECT_EQ(starred->schema()->field_names(), (std::vector<std::string>{"k", "v", "s", "ts", "n"}));
  const auto& scalar = dynamic_cast<const LogicalScalarProject&>(*starred->inputs().at(0));
  const auto& aggregate = dynamic_cast<const LogicalAggregate&>(*scalar.subplan);
  // The alias n is applied further up; within the subplan the aggregate keeps its default name
  // avg_w.
  EXPECT_EQ(aggregate.aggregates.at(0).name, "avg_w");
  EXPECT_EQ(aggregate.aggregates.at(0).type->ToString(), "double");
  // The WHERE inside the subquery belongs to the subplan, below its aggregate, and leaves the
  // outer rows alone.
  EXPECT_EQ(aggregate.input->kind(), "Filter");

  // DISTINCT, ORDER BY and LIMIT still apply above the projection.
  EXPECT_EQ(explain("SELECT DISTINCT k, (SELECT count(*) FROM u) AS n FROM t ORDER BY k LIMIT 3"),
            "TopN  [k BIGINT, n BIGINT]\n"
            "  Distinct  [k BIGINT, n BIGINT]\n"
            "    Project  [k BIGINT, n BIGINT]\n"
            "      ScalarProject  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT, count_star BIGINT]\n" +
                indent(kScanT, 4) +
                "        Aggregate  [count_star BIGINT]\n"
                "          Scan  [k BIGINT, w INTEGER]\n");

  // GROUP BY is refused on either side: inside the subquery it could yield more than one row, and
  // outside it is not supported along with a scalar subquery.
  check_refusals(
                 {
                     {"SELECT (SELECT min(v) FROM t), (SELECT max(v) FROM t) FROM t",
                      "only one scalar subquery in the SELECT list is supported", "(SELECT max"},
                     {"SELECT k, (SELECT v FROM t) FROM t", "scalar subquery must select a single aggregate (e.g. avg(x))",
                      "(SELECT v"},
                     {"SELECT k, (SELECT max(v) FROM t GROUP BY k) FROM t",
                      "scalar subquery must be `SELECT <agg>(col) FROM table [WHERE ...]`", "(SELECT max"},
                     {"SELECT k, (SELECT max(v) FROM t) FROM t GROUP BY k",
                      "a scalar subquery in the SELECT list with GROUP BY / HAVING is not supported", "(SELECT"},
                 });
}

// Calls the binder's method directly to see the scope data that a finished plan no longer shows.
TEST_F(Binding, BaseRelationOfAJoin) {
  ast::SelectStmt s = select_of("SELECT * FROM t AS a");
  const Binder::BoundRel rel = binder_.bind_base_table_rel(s.tables.at(0));
  EXPECT_TRUE(rel.is_base);
  EXPECT_EQ(rel.alias, "a");
  EXPECT_EQ(rel.aliases, (std::set<std::string>{"a"}));
  // The map turns a qualified name into the plain column of the scan, so a.ts reads ts.
  EXPECT_EQ(rel.qualified.at("a.ts"), "ts");
  EXPECT_EQ(rel.columns.size(), 4u);
  EXPECT_EQ(rel.plan->kind(), "Scan");
  ast::SelectStmt d = select_of("SELECT * FROM dim");
  // A lookup table fails here with a message about multi-way joins, unlike the one
  // StatementRefusals expects when it is the only table in FROM.
  EXPECT_EQ(refusal_of([&] { binder_.bind_base_table_rel(d.tables.at(0)); }).message,
            "lookup table 'dim' is not supported inside a multi-way join (v1); use it as the right side of a single "
            "JOIN");
}

// Success and failure are counted apart: a finished bind raises the bind and timing counts, a
// failed one only the error count. CTE bodies count as binds of their own.
TEST_F(Binding, MetricsCountEveryBindCall) {
  const BindCounters counters;
  const auto binds = [&] { return counters.binds(); };
  const auto errors = [&] { return counters.errors(); };
  const auto timed = [&] { return counters.timed(); };

  // Counts are compared as differences from these starting values, so whatever they held before
  // does not matter.
  auto b0 = binds(), e0 = errors(), h0 = timed();
  bind("WITH a AS (SELECT * FROM t), b AS (SELECT k FROM a) SELECT * FROM b");
  EXPECT_EQ(binds() - b0, 3u);  // the statement and its two CTEs
  EXPECT_EQ(timed() - h0, 3u);
  EXPECT_EQ(errors(), e0);

  // Taken again because the successful statement above has moved the counters.
  b0 = binds(), e0 = errors(), h0 = timed();
  bind_refusal("WITH a AS (SELECT nope FROM t) SELECT * FROM a");
  EXPECT_EQ(errors() - e0, 2u);  // left by the same exception twice
  // Neither the CTE nor the statement finished, so no bind is counted and no time recorded.
  EXPECT_EQ(binds(), b0);
  EXPECT_EQ(timed(), h0);

  e0 = errors();
  // With no CTE the exception leaves a single bind call, so the error count rises by 1 where the
  // statement above raised it by 2.
  bind_refusal("SELECT k FROM t ORDER BY k");
  EXPECT_EQ(errors() - e0, 1u);
}

}  // namespace
}  // namespace rivul::sql::testing
