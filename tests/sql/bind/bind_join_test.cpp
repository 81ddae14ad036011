// JOINs bound from SQL text: equi, interval and lookup joins of two tables,
// multi-way joins over nested joins and derived tables, and the flattened
// alias_column names the rest of the query reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "columnar/type.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

// Adds the tables that the join tests bind against. Several column names repeat across them, such
// as k and ts in a and b or id in orders and customers, so the alias prefix is what keeps the
// columns of a joined row apart.
class JoinBinding : public BindFixture {
 protected:
  JoinBinding() {
    // orders is dropped before it is added again, so the four columns declared below are the ones
    // the expected schemas list.
    catalog_.drop_table("orders");
    // lk is the one lookup table here. Its function property, 'enrich', is the value the lookup
    // join test expects to find in the plan, so the two must change together.
    add_tables(
        "CREATE TABLE orders (id BIGINT, cid BIGINT, amount DOUBLE, ts BIGINT);"
        "CREATE TABLE customers (id BIGINT, name VARCHAR);"
        "CREATE TABLE a (k BIGINT, ts BIGINT, v INT);"
        "CREATE TABLE b (k BIGINT, ts BIGINT, w INT);"
        "CREATE TABLE c (k BIGINT, x VARCHAR);"
        "CREATE TABLE lk (k BIGINT, name VARCHAR) WITH (connector = 'lookup', function = 'enrich');");
  }
};

// A join renames each input column to alias_column: id of orders o becomes o_id, and name of
// customers c becomes c_name. The projection reads those flattened names but still calls its
// outputs id and name.
TEST_F(JoinBinding, EquiJoinFlattensColumnsUnderTheirAliases) {
  const PlanPtr plan = bind("SELECT o.id, c.name FROM orders o JOIN customers c ON o.cid = c.id");
  // The dump has one line per node, indented two spaces per level, so a single string fixes both
  // the tree shape and the schemas. The Scan lines keep their bare names, which shows that the
  // renaming belongs to the join.
  EXPECT_EQ(plan->explain(0),
            "Project  [id BIGINT, name VARCHAR]\n"
            "  EquiJoin  [o_id BIGINT, o_cid BIGINT, o_amount DOUBLE, o_ts BIGINT, c_id BIGINT, c_name VARCHAR]\n"
            "    Scan  [id BIGINT, cid BIGINT, amount DOUBLE, ts BIGINT]\n"
            "    Scan  [id BIGINT, name VARCHAR]\n");
  // A dynamic_cast to a reference throws std::bad_cast when the node is of another kind, so a
  // wrong plan shape fails the test here instead of reading through a null pointer.
  const auto& project = dynamic_cast<const LogicalProject&>(*plan);
  EXPECT_EQ(project.outputs.at(0).expr, R"({"col":"o_id"})");
  EXPECT_EQ(project.outputs.at(1).expr, R"({"col":"c_name"})");
  const auto& join = dynamic_cast<const LogicalEquiJoin&>(*project.input);
  EXPECT_EQ(join.left_alias, "o");
  EXPECT_EQ(join.right_alias, "c");
  // The keys are named as each input names them, cid and id, not as the joined schema does, o_cid
  // and c_id.
  EXPECT_EQ(join.left_key_column, "cid");
  EXPECT_EQ(join.right_key_column, "id");
  EXPECT_EQ(join.join_type, JoinType::inner);

  // The keys are oriented by alias, whichever side of = names which table.
  const PlanPtr flipped = bind("SELECT * FROM orders o LEFT JOIN customers c ON c.id = o.cid WHERE o.amount > 1");
  // The projection of SELECT * is at the root and the WHERE filter lies below it, so the join is
  // two inputs down.
  const auto& left = dynamic_cast<const LogicalEquiJoin&>(*flipped->inputs().at(0)->inputs().at(0));
  EXPECT_EQ(left.left_key_column, "cid");
  EXPECT_EQ(left.right_key_column, "id");
  EXPECT_EQ(left.join_type, JoinType::left_outer);
  EXPECT_EQ(dynamic_cast<const LogicalFilter&>(*flipped->inputs().at(0)).predicate,
            R"({"col":"o_amount","literal":1,"op":"gt"})");
  // Without aliases the table names qualify; FULL JOIN keeps its kind.
  const PlanPtr full = bind("SELECT customers_name FROM orders FULL JOIN customers ON orders.cid = customers.id");
  // The query above selects customers_name without a qualifier. That binds because it is already
  // the flattened spelling of customers.name.
  EXPECT_EQ(dynamic_cast<const LogicalEquiJoin&>(*full->inputs().at(0)).join_type, JoinType::full_outer);

  // The joined relation feeds the other shapes like one table.
  const PlanPtr grouped =
      bind("SELECT o.cid, sum(o.amount) FROM orders o JOIN customers c ON o.cid = c.id GROUP BY o.cid");
  // The root is the aggregate itself. Its key and its output are named after flattened columns:
  // o.cid groups as o_cid, and sum(o.amount) becomes sum_o_amount.
  const auto& aggregate = dynamic_cast<const LogicalAggregate&>(*grouped);
  EXPECT_EQ(aggregate.group_keys, (std::vector<std::string>{"o_cid"}));
  EXPECT_EQ(aggregate.aggregates.at(0).name, "sum_o_amount");
  EXPECT_EQ(explain("SELECT o.id FROM orders o JOIN customers c ON o.cid = c.id ORDER BY o.id LIMIT 2"),
            "TopN  [id BIGINT]\n  Project  [id BIGINT]\n"
            "    EquiJoin  [o_id BIGINT, o_cid BIGINT, o_amount DOUBLE, o_ts BIGINT, c_id BIGINT, c_name VARCHAR]\n"
            "      Scan  [id BIGINT, cid BIGINT, amount DOUBLE, ts BIGINT]\n"
            "      Scan  [id BIGINT, name VARCHAR]\n");
}

// The three conditions mean the same join: the key equality may be turned around, the conjuncts
// may swap places, and a bound may be plain milliseconds or an INTERVAL, where 5 seconds gives 5 *
// 1000 = 5000.
TEST_F(JoinBinding, IntervalJoinOffsets) {
  for (const char* on : {"a.k = b.k AND a.ts BETWEEN b.ts - 5000 AND b.ts + 5000",
                         "b.k = a.k AND a.ts BETWEEN b.ts - 5000 AND b.ts + 5000",
                         "a.ts BETWEEN b.ts - INTERVAL '5' SECOND AND b.ts + INTERVAL '5' SECOND AND a.k = b.k"}) {
    const std::string sql = std::string("SELECT * FROM a JOIN b ON ") + on;
    // Adds the statement to any failure message, since the loop runs the same expectations for
    // each spelling.
    SCOPED_TRACE(sql);
    const PlanPtr plan = bind(sql);
    EXPECT_EQ(plan->schema()->field_names(),
              (std::vector<std::string>{"a_k", "a_ts", "a_v", "b_k", "b_ts", "b_w"}));
    const auto& join = dynamic_cast<const LogicalIntervalJoin&>(*plan->inputs().at(0));
    EXPECT_EQ(join.left_alias, "a");
    EXPECT_EQ(join.right_alias, "b");
    EXPECT_EQ(join.left_key_column, "k");
    EXPECT_EQ(join.right_key_column, "k");
    EXPECT_EQ(join.left_ts_column, "ts");
    EXPECT_EQ(join.right_ts_column, "ts");
    // The offsets are relative to the right timestamp: b.ts - 5000 gives -5000 and b.ts + 5000
    // gives 5000. A right row at 20000 therefore pairs with left rows from 15000 to 25000.
    EXPECT_EQ(join.lower_offset_ms, -5000);
    EXPECT_EQ(join.upper_offset_ms, 5000);
    EXPECT_EQ(join.join_type, JoinType::inner);
  }
  const PlanPtr left = bind("SELECT * FROM a x LEFT JOIN b y ON x.k = y.k AND x.ts BETWEEN y.ts AND y.ts + 60000");
  const auto& join = dynamic_cast<const LogicalIntervalJoin&>(*left->inputs().at(0));
  EXPECT_EQ(join.join_type, JoinType::left_outer);
  // A bound that is the bare column y.ts counts as offset 0, so this window reaches forward from
  // the right row and not back.
  EXPECT_EQ(join.lower_offset_ms, 0);
  EXPECT_EQ(join.upper_offset_ms, 60000);
}

// The parser places neither a join nor a derived table, so their refusals
// carry location 0; refusals of a column or table name carry its place.
TEST_F(JoinBinding, JoinConditionRefusals) {
  // Shared by the conditions that fit neither accepted shape, whatever the detail that rules them
  // out.
  const char* either = "JOIN ON must be either 'a.k = b.k' or 'a.k = b.k AND a.ts BETWEEN b.ts + low AND b.ts + high'";
  // Each case holds a statement, the expected message and a piece of the statement. Among the
  // misfits are an equality with both columns from o, a BETWEEN that tests b.ts against a.ts (the
  // keys may be turned around, the window may not), bounds on two different columns, a bound built
  // with * and a conjunct that is neither key nor window. A low bound of 5 over a high bound of -5
  // fits the shape but could match nothing, so it has its own message. The name __join stands for
  // the joined relation, hence the refusal of a CTE called that.
  check_refusals({
      {"SELECT * FROM orders o JOIN customers c ON o.cid = o.id", either, "="},
      {"SELECT * FROM orders o JOIN customers c ON cid = id",
       "interval join condition expects qualified column refs (alias.col)", "cid"},
      {"SELECT * FROM a JOIN b ON a.k = b.k AND b.ts BETWEEN a.ts - 5 AND a.ts + 5", either, "AND"},
      {"SELECT * FROM a JOIN b ON a.k = b.k AND a.ts BETWEEN b.ts - 5 AND b.k + 5", either, "AND"},
      {"SELECT * FROM a JOIN b ON a.k = b.k AND a.ts BETWEEN b.ts - 5 AND b.ts * 5", either, "AND"},
      {"SELECT * FROM a JOIN b ON a.k = b.k AND a.v > 5", either, "AND"},
      {"SELECT * FROM a JOIN b ON a.k = b.k AND a.ts BETWEEN b.ts + 5 AND b.ts - 5",
       "JOIN ON: the BETWEEN of an interval join needs its low bound at or below its high bound, not 5 ms above -5 ms",
       "AND"},
      {"SELECT * FROM a JOIN b ON a.k > b.k", either, ">"},
      {"SELECT * FROM a CROSS JOIN b", "JOIN requires an ON clause", "b"},
      // A qualified name reads the flattened column; a bare one must be flattened already.
      {"SELECT id FROM orders o JOIN customers c ON o.cid = c.id", "column not found in __join: id", "id FROM"},
      {"SELECT z.id FROM orders o JOIN customers c ON o.cid = c.id", "unknown table qualifier: z", "z.id"},
      {"WITH __join AS (SELECT * FROM c) SELECT * FROM a JOIN b ON a.k = b.k",
       "reserved join alias '__join' collides with an in-scope name", "b"},
  });
}

// The lookup side gets no Scan. The join node holds its function name, columns and key, and the
// stream is its input.
TEST_F(JoinBinding, LookupJoinReadsOnlyTheStream) {
  const PlanPtr plan = bind("SELECT * FROM a s LEFT JOIN lk ON s.k = lk.k");
  const auto& join = dynamic_cast<const LogicalLookupJoin&>(*plan->inputs().at(0));
  EXPECT_EQ(join.function, "enrich");
  EXPECT_EQ(join.probe_alias, "s");
  EXPECT_EQ(join.dim_alias, "lk");
  EXPECT_EQ(join.probe_columns, (std::vector<std::string>{"k", "ts", "v"}));
  // Both column lists hold bare names. The prefixes s_ and lk_ appear in the schema checked below.
  EXPECT_EQ(join.dim_columns, (std::vector<std::string>{"k", "name"}));
  EXPECT_EQ(join.dim_key_column, "k");
  EXPECT_TRUE(join.left_join);
  EXPECT_EQ(join.input->kind(), "Scan");
  EXPECT_EQ(plan->schema()->field_names(), (std::vector<std::string>{"s_k", "s_ts", "s_v", "lk_k", "lk_name"}));
  // The plan is a temporary that lives until the end of the full expression, so left_join has to
  // be read within it. The ON clause is also turned around here, and the stream is still the probe
  // side.
  EXPECT_FALSE(dynamic_cast<const LogicalLookupJoin&>(*bind("SELECT * FROM a JOIN lk ON lk.k = a.k")->inputs().at(0))
                   .left_join);

  // dim also lacks a function property, yet lk JOIN dim is refused for having two lookup tables,
  // so that check takes precedence over the one for the property.
  check_refusals({
      {"SELECT * FROM lk JOIN a ON a.k = lk.k",
       "the lookup table must be on the right of the JOIN (stream JOIN lookup_table); move 'lk' to the right side", "a"},
      {"SELECT * FROM a RIGHT JOIN lk ON a.k = lk.k", "only INNER and LEFT joins are supported against a lookup table", "lk"},
      {"SELECT * FROM a JOIN dim ON a.k = dim.k",
       "lookup table 'dim' must set a function= property naming a registered async lookup", "dim ON"},
      {"SELECT * FROM lk JOIN dim ON lk.k = dim.k", "a lookup join needs exactly one lookup table, not two", "dim"},
      {"SELECT * FROM b JOIN lk ON b.k = lk.k AND b.ts BETWEEN lk.k - 1 AND lk.k + 1",
       "a lookup join requires an equality ON clause 'stream.key = lookup.key'", "AND"},
  });
}

// A nested join hands up columns that are already flattened, and the outer join must not prefix
// them a second time: a_k stays a_k, while k of the base table c becomes c_k.
TEST_F(JoinBinding, MultiWayJoinsNestInnerEquiJoins) {
  const PlanPtr plan = bind("SELECT * FROM (a JOIN b ON a.k = b.k) JOIN c ON b.k = c.k");
  EXPECT_EQ(plan->explain(0),
            "Project  [a_k BIGINT, a_ts BIGINT, a_v INTEGER, b_k BIGINT, b_ts BIGINT, b_w INTEGER, c_k BIGINT, "
            "c_x VARCHAR]\n"
            "  EquiJoin  [a_k BIGINT, a_ts BIGINT, a_v INTEGER, b_k BIGINT, b_ts BIGINT, b_w INTEGER, c_k BIGINT, "
            "c_x VARCHAR]\n"
            "    EquiJoin  [a_k BIGINT, a_ts BIGINT, a_v INTEGER, b_k BIGINT, b_ts BIGINT, b_w INTEGER]\n"
            "      Scan  [k BIGINT, ts BIGINT, v INTEGER]\n"
            "      Scan  [k BIGINT, ts BIGINT, w INTEGER]\n"
            "    Scan  [k BIGINT, x VARCHAR]\n");
  const auto& outer = dynamic_cast<const LogicalEquiJoin&>(*plan->inputs().at(0));
  // An empty alias marks the side whose names are already flattened. The key on that side is then
  // the flattened one, so b.k is looked up as b_k, while the base side keeps its alias c and the
  // bare key k.
  EXPECT_EQ(outer.left_alias, "");
  EXPECT_EQ(outer.right_alias, "c");
  EXPECT_EQ(outer.left_key_column, "b_k");
  EXPECT_EQ(outer.right_key_column, "k");
  const auto& inner = dynamic_cast<const LogicalEquiJoin&>(*outer.left);
  EXPECT_EQ(inner.left_alias, "a");
  EXPECT_EQ(inner.right_alias, "b");
  EXPECT_EQ(inner.left_key_column, "k");
  EXPECT_EQ(inner.right_key_column, "k");

  // Three levels, the nested join on the right.
  const PlanPtr deep = bind("SELECT c.x FROM c JOIN (a JOIN (b JOIN customers AS cu ON b.k = cu.id) ON a.k = b.k) "
                            "ON c.k = a.k");
  // The same rule holds mirrored: the nested side is on the right, so its alias is empty and a.k
  // resolves to a_k, even though a further join lies beneath it.
  const auto& top = dynamic_cast<const LogicalEquiJoin&>(*deep->inputs().at(0));
  EXPECT_EQ(top.left_alias, "c");
  EXPECT_EQ(top.right_alias, "");
  EXPECT_EQ(top.left_key_column, "k");
  EXPECT_EQ(top.right_key_column, "a_k");
  EXPECT_EQ(deep->schema()->field_names(), (std::vector<std::string>{"x"}));

  // A derived table joins as a base relation under its alias.
  const PlanPtr derived = bind("SELECT * FROM (SELECT k, v FROM a) AS x JOIN b ON x.k = b.k");
  // Just the two columns that the derived table selects are visible, prefixed with its alias x and
  // not with the a they were read from.
  EXPECT_EQ(derived->schema()->field_names(), (std::vector<std::string>{"x_k", "x_v", "b_k", "b_ts", "b_w"}));
  EXPECT_EQ(dynamic_cast<const LogicalEquiJoin&>(*derived->inputs().at(0)).left_alias, "x");

  // Outer joins are refused both above a nested join and inside one, with different messages. The
  // piece '= a.k' occurs once in its statement, at the outer equality, whereas a.k alone would
  // also match the inner one. A derived table may share its alias with neither a base table nor a
  // CTE.
  check_refusals({
      {"SELECT * FROM (a JOIN b ON a.k = b.k) LEFT JOIN c ON b.k = c.k",
       "outer/full joins with a non-base side (a derived table or nested join) are not supported yet (v1); only INNER "
       "joins may have such a side", "c"},
      {"SELECT * FROM (a LEFT JOIN b ON a.k = b.k) JOIN c ON b.k = c.k", "multi-way joins support INNER joins only (v1)", "b"},
      {"SELECT * FROM (a JOIN b ON a.k = b.k AND a.v = 1) JOIN c ON b.k = c.k",
       "multi-way JOIN ON must be 'left.col = right.col' (v1)", "AND"},
      {"SELECT * FROM (a JOIN b ON a.k = b.k) JOIN c ON b.k = a.k",
       "multi-way JOIN ON must equate one qualified column from each joined side (e.g. a.k = b.k)", "= a.k"},
      {"SELECT * FROM (a JOIN b ON a.k = b.k) JOIN c ON b.nope = c.k", "multi-way JOIN ON references a column not in scope", "= c.k"},
      {"SELECT * FROM (a JOIN lk ON a.k = lk.k) JOIN c ON a.k = c.k",
       "lookup table 'lk' is not supported inside a multi-way join (v1); use it as the right side of a single JOIN",
       "lk ON"},
      {"SELECT * FROM (SELECT k FROM c) AS a JOIN b ON a.k = b.k",
       "derived-table alias 'a' collides with a base table of the same name; rename the alias", "k"},
      {"WITH x AS (SELECT * FROM c) SELECT * FROM (SELECT k FROM c) AS x JOIN b ON x.k = b.k",
       "derived-table alias collides with an in-scope table or CTE: x", "k"},
  });
}

}  // namespace
}  // namespace rivul::sql::testing
