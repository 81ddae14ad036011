// Subquery predicates in WHERE bound from SQL text: IN and NOT IN as semi and
// anti joins, EXISTS decorrelated on its equality, and comparisons with a
// scalar aggregate as a broadcast.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "columnar/type.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

using SubqueryBinding = BindFixture;

// Throws std::bad_cast if the node is not a semi join. The result refers into the given plan, so
// the plan must outlive every use of it.
const LogicalSemiJoin& semi_join(const LogicalPlan& plan) { return dynamic_cast<const LogicalSemiJoin&>(plan); }

// The IN predicate is taken out of the AND and becomes the join, while the remaining conjunct v >
// 0 turns into a filter beneath it on the probe side.
TEST_F(SubqueryBinding, InBecomesANullAwareSemiJoin) {
  const PlanPtr plan = bind("SELECT * FROM t WHERE k IN (SELECT k FROM u) AND v > 0");
  // The probe side is printed first and the subquery second. The schema is that of t alone, since
  // a semi join keeps or drops probe rows and adds no columns, and SELECT * needs no projection
  // above it.
  EXPECT_EQ(plan->explain(0),
            "SemiJoin  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "  Filter  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "  Project  [k BIGINT]\n"
            "    Scan  [k BIGINT, w INTEGER]\n");
  const auto& semi = semi_join(*plan);
  EXPECT_EQ(semi.left_keys, (std::vector<std::string>{"k"}));
  EXPECT_EQ(semi.right_keys, (std::vector<std::string>{"k"}));
  EXPECT_FALSE(semi.anti);
  // IN compares under three-valued logic: k NOT IN (1, NULL) is never true, because the NULL might
  // equal k. The flag is expected on the plain IN form as well as on the negated ones.
  EXPECT_TRUE(semi.null_aware);
  EXPECT_EQ(dynamic_cast<const LogicalFilter&>(*semi.probe).predicate, R"({"col":"v","literal":0,"op":"gt"})");

  // A WHERE condition and whether it must become an anti join.
  struct Case {
    const char* where;
    bool anti;
  };
  // <> ALL is another spelling of NOT IN, and = ANY of IN. A NOT around either flips the kind, so
  // NOT (k <> ALL (...)) goes from anti back to a plain semi join.
  for (const Case& c : {Case{"k NOT IN (SELECT w FROM u)", true}, Case{"k <> ALL (SELECT w FROM u)", true},
                        Case{"NOT (k IN (SELECT w FROM u))", true}, Case{"k = ANY (SELECT w FROM u)", false},
                        Case{"NOT (k <> ALL (SELECT w FROM u))", false}}) {
    const std::string sql = std::string("SELECT s FROM t WHERE ") + c.where;
    SCOPED_TRACE(sql);
    const PlanPtr p = bind(sql);
    EXPECT_EQ(p->kind(), "Project");
    // Selecting s alone puts a projection at the root, so the join is its first input here and not
    // the plan itself.
    const auto& j = semi_join(*p->inputs().at(0));
    EXPECT_EQ(j.anti, c.anti);
    EXPECT_TRUE(j.null_aware);
    EXPECT_EQ(j.right_keys, (std::vector<std::string>{"w"}));
  }

  // Tuple elements pair with the subquery's columns by position: a.k with k, and v with w. The
  // qualifier is gone from the key, as the probe side's own column is called k.
  const PlanPtr tuple = bind("SELECT * FROM t AS a WHERE (a.k, v) IN (SELECT k, w FROM u WHERE w > 1)");
  EXPECT_EQ(semi_join(*tuple).left_keys, (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(semi_join(*tuple).right_keys, (std::vector<std::string>{"k", "w"}));
  EXPECT_EQ(semi_join(*tuple).build->kind(), "Project");

  // The keys of the join are column names, so a computed test such as k + 1 or v + 1 has nothing
  // to bind to. The widths must agree too: one value against two columns and a pair against one
  // column are both refused.
  check_refusals({
      {"SELECT * FROM t WHERE k IN (SELECT k, w FROM u)", "IN-subquery must select exactly one column", "IN"},
      {"SELECT * FROM t WHERE (k, v) IN (SELECT k FROM u)",
       "multi-column IN: the left tuple and the subquery must have the same number of columns", "IN"},
      {"SELECT * FROM t WHERE (k, v + 1) IN (SELECT k, w FROM u)",
       "multi-column IN: each left tuple element must be a column reference", "IN"},
      {"SELECT * FROM t WHERE k + 1 IN (SELECT k FROM u)", "IN-subquery test expression must be a column reference",
       "IN"},
      // The subquery is bound whole, with its own refusals.
      {"SELECT * FROM t WHERE k IN (SELECT nope FROM u)", "column not found in u: nope", "nope"},
  });
}

// The equality between the inner and the outer column leaves the subquery's WHERE and becomes the
// join key, in whichever order it is written. What remains, u.w > 0, stays behind as a filter on
// the build side.
TEST_F(SubqueryBinding, ExistsDecorrelatesOnItsEquality) {
  for (const char* correlation : {"u.k = t.k", "t.k = u.k"}) {
    const std::string sql =
        std::string("SELECT * FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE ") + correlation + " AND u.w > 0)";
    SCOPED_TRACE(sql);
    const PlanPtr plan = bind(sql);
    const auto& anti = semi_join(*plan);
    EXPECT_EQ(anti.left_keys, (std::vector<std::string>{"k"}));
    EXPECT_EQ(anti.right_keys, (std::vector<std::string>{"k"}));
    EXPECT_TRUE(anti.anti);
    // EXISTS asks whether a matching row is there and compares no selected value, so a NULL cannot
    // make the answer unknown. This is where NOT EXISTS differs from NOT IN, whose joins carry the
    // flag.
    EXPECT_FALSE(anti.null_aware);
    EXPECT_EQ(dynamic_cast<const LogicalFilter&>(*anti.build).predicate, R"({"col":"w","literal":0,"op":"gt"})");
    // NOT EXISTS was the whole WHERE clause, so nothing is left to filter on the probe side.
    EXPECT_EQ(anti.probe->kind(), "Scan");
  }
  // Two equalities give two key pairs in the order written. The second names the outer column
  // first, yet v still lands on the left and w on the right.
  const PlanPtr keyed = bind("SELECT k FROM t AS o WHERE EXISTS (SELECT * FROM u AS i WHERE i.k = o.k AND o.v = i.w)");
  const auto& semi = semi_join(*keyed->inputs().at(0));
  EXPECT_FALSE(semi.anti);
  EXPECT_EQ(semi.left_keys, (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(semi.right_keys, (std::vector<std::string>{"k", "w"}));
  // Both conjuncts were used up as keys, so the build side is a bare scan, and the subquery's
  // select list adds no projection.
  EXPECT_EQ(semi.build->kind(), "Scan");

  // Without an equality there is no key to join on. A join or a GROUP BY inside the subquery is
  // refused even when the correlation itself is fine, and u.w > t.v fails because it reads the
  // outer row through something other than an equality.
  check_refusals({
      {"SELECT * FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.w > 0)",
       "EXISTS subquery must have at least one `outer.col = inner.col` correlation (decorrelation-lite)", "EXISTS"},
      {"SELECT * FROM t WHERE EXISTS (SELECT 1 FROM u JOIN t AS x ON u.k = x.k WHERE u.k = t.k)",
       "EXISTS subquery must be a single-table SELECT (decorrelation-lite)", "EXISTS"},
      {"SELECT * FROM t WHERE EXISTS (SELECT k FROM u WHERE u.k = t.k GROUP BY k)",
       "EXISTS subquery must be a single-table SELECT (decorrelation-lite)", "EXISTS"},
      // A residual reads the inner table only.
      {"SELECT * FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k AND u.w > t.v)",
       "correlated subqueries are not supported: t.v names a column of the outer query, and EXISTS reads the outer "
       "query only through `outer.col = inner.col` equalities ANDed in its WHERE",
       "t.v"},
  });
}

// The subquery becomes a plan of its own that yields one value, and each row of t is compared with
// it. The subquery's WHERE stays below its aggregate, so w < 100 limits what is averaged and not
// the rows of t.
TEST_F(SubqueryBinding, ScalarComparisonBroadcastsTheAggregate) {
  const PlanPtr plan = bind("SELECT * FROM t WHERE v > (SELECT avg(w) FROM u WHERE w < 100)");
  EXPECT_EQ(plan->explain(0),
            "ScalarBroadcast  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "  Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "  Aggregate  [avg_w DOUBLE]\n"
            "    Filter  [k BIGINT, w INTEGER]\n"
            "      Scan  [k BIGINT, w INTEGER]\n");
  const auto& broadcast = dynamic_cast<const LogicalScalarBroadcast&>(*plan);
  EXPECT_EQ(broadcast.test_column, "v");
  EXPECT_EQ(broadcast.comparison_op, "gt");
  // The scalar is found by the aggregate's output name, here built from avg(w).
  EXPECT_EQ(broadcast.scalar_column, "avg_w");
  // With no group keys the aggregate covers its whole input and yields exactly one row, which is
  // what makes it usable as a scalar.
  EXPECT_TRUE(dynamic_cast<const LogicalAggregate&>(*broadcast.subplan).group_keys.empty());

  struct Case {
    const char* where;
    const char* op;
  };
  // The operator is stated with the column on the left, so it is mirrored when the subquery comes
  // first: avg < v means v > avg and gives gt, and max >= k gives le. Equality and inequality read
  // the same both ways.
  for (const Case& c : {Case{"(SELECT avg(v) FROM t) < v", "gt"}, Case{"(SELECT max(w) AS m FROM u) >= k", "le"},
                        Case{"k <> (SELECT min(w) FROM u)", "ne"}, Case{"(SELECT count(*) FROM u) = k", "eq"}}) {
    const std::string sql = std::string("SELECT k FROM t WHERE s = 'x' AND ") + c.where;
    SCOPED_TRACE(sql);
    const PlanPtr p = bind(sql);
    const auto& b = dynamic_cast<const LogicalScalarBroadcast&>(*p->inputs().at(0));
    EXPECT_EQ(b.comparison_op, c.op);
    // The other conjunct, s = 'x', is applied to the rows before they are compared with the
    // scalar.
    EXPECT_EQ(b.input->kind(), "Filter");
  }

  // The subquery must be a single aggregate, since a plain column such as w could return many
  // rows. In the = true case the parentheses hold an IN predicate, so neither side of the
  // comparison is a scalar subquery.
  check_refusals({
      {"SELECT * FROM t WHERE NOT (v > (SELECT avg(w) FROM u))",
       "NOT over a scalar-subquery comparison is not supported", "NOT"},
      {"SELECT * FROM t WHERE v > (SELECT w FROM u)", "scalar subquery must select a single aggregate (e.g. avg(x))",
       "(SELECT"},
      {"SELECT * FROM t WHERE v + 1 > (SELECT max(w) FROM u)",
       "scalar-subquery comparison: the non-subquery side must be a column", "> (SELECT"},
      {"SELECT * FROM t WHERE (k IN (SELECT k FROM u)) = true",
       "scalar-subquery comparison needs a `(SELECT ...)` operand", "= true"},
      // The subquery sees its own table only.
      {"SELECT * FROM t WHERE v > (SELECT max(w) FROM u WHERE u.k = t.k)",
       "correlated subqueries are not supported: t.k names a column of the outer query, and a scalar subquery is "
       "computed once for every row; join the tables instead",
       "t.k)"},
  });
}

TEST_F(SubqueryBinding, ShapesOfTheWhereClause) {
  // A semi join drops rows, which fits a predicate ANDed with the others but not one branch of an
  // OR, where a row may still pass through v = 1.
  check_refusals({
      {"SELECT * FROM t WHERE k IN (SELECT k FROM u) AND v IN (SELECT w FROM u)",
       "only one subquery predicate per WHERE is supported", "IN (SELECT w"},
      {"SELECT * FROM t WHERE k IN (SELECT k FROM u) OR v = 1", "unsupported subquery predicate shape", "OR"},
      {"SELECT * FROM t WHERE (SELECT count(*) > 0 FROM u)", "a scalar subquery cannot be used directly as a predicate",
       "(SELECT"},
      {"SELECT k, count(*) FROM t WHERE k IN (SELECT k FROM u) GROUP BY k",
       "subquery predicates with GROUP BY / HAVING are not supported yet", "IN"},
  });
  // A subquery inside arithmetic is not a subquery predicate; it reaches the
  // ordinary filter, which names what it cannot lower.
  EXPECT_EQ(bind_refusal("SELECT * FROM t WHERE v + (SELECT max(w) FROM u) > 3").message,
            "a scalar subquery is supported only as a whole SELECT item (SELECT (SELECT max(x) FROM s), ... FROM t) "
            "or as one side of a WHERE comparison with a column (WHERE c > (SELECT max(x) FROM s)), not inside an "
            "expression");
  // The correlation is an equality, the form that EXISTS would turn into a key, but an IN subquery
  // is not decorrelated and refuses it.
  EXPECT_EQ(bind_refusal("SELECT * FROM t WHERE k IN (SELECT k FROM u WHERE u.w = t.v)").message,
            "correlated subqueries are not supported: t.v names a column of the outer query, and an IN subquery is "
            "computed once for all rows; join the tables instead");

  // The statement's own DISTINCT, ORDER BY and LIMIT apply above the join.
  EXPECT_EQ(explain("SELECT DISTINCT k FROM t WHERE k IN (SELECT k FROM u) ORDER BY k LIMIT 3"),
            "TopN  [k BIGINT]\n  Distinct  [k BIGINT]\n    Project  [k BIGINT]\n"
            "      SemiJoin  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "        Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "        Project  [k BIGINT]\n          Scan  [k BIGINT, w INTEGER]\n");
}

// Clauses of a scalar or EXISTS subquery that its binding would not apply are
// refused by name rather than dropped.
TEST_F(SubqueryBinding, ClausesASubqueryWouldIgnoreAreRefused) {
  // Dropping such a clause could change the answer: max(w) yields one row, so OFFSET 2 leaves none
  // and the scalar would be NULL, not the maximum. When ORDER BY and LIMIT are both present, the
  // message names ORDER BY. The case with the subquery in the select list shows that the refusal
  // is not limited to WHERE.
  check_refusals({
      {"SELECT * FROM t WHERE v > (SELECT max(w) FROM u LIMIT 1)", "LIMIT is not supported inside a scalar subquery",
       "(SELECT"},
      {"SELECT * FROM t WHERE v > (SELECT DISTINCT max(w) FROM u)",
       "DISTINCT is not supported inside a scalar subquery", "(SELECT"},
      {"SELECT * FROM t WHERE v > (SELECT max(w) FROM u ORDER BY max(w) LIMIT 1)",
       "ORDER BY is not supported inside a scalar subquery", "(SELECT"},
      {"SELECT * FROM t WHERE v > (SELECT max(w) FROM u OFFSET 2)", "OFFSET is not supported inside a scalar subquery",
       "(SELECT"},
      {"SELECT k, (SELECT max(w) FROM u LIMIT 0) FROM t", "LIMIT is not supported inside a scalar subquery", "(SELECT"},
      {"SELECT * FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.k LIMIT 1)",
       "LIMIT is not supported inside an EXISTS subquery", "EXISTS"},
      {"SELECT * FROM t WHERE EXISTS (SELECT DISTINCT w FROM u WHERE u.k = t.k)",
       "DISTINCT is not supported inside an EXISTS subquery", "EXISTS"},
      {"SELECT * FROM t WHERE NOT EXISTS (SELECT w FROM u WHERE u.k = t.k ORDER BY w LIMIT 5)",
       "ORDER BY is not supported inside an EXISTS subquery", "EXISTS"},
      // Their WITH names would read the catalog's tables of the same name.
      {"SELECT * FROM t WHERE v > (WITH u AS (SELECT k, v AS w FROM t) SELECT max(w) FROM u)",
       "WITH u is not supported inside a scalar subquery", "(WITH"},
      {"SELECT * FROM t WHERE EXISTS (WITH u AS (SELECT k FROM t) SELECT 1 FROM u WHERE u.k = t.k)",
       "WITH u is not supported inside an EXISTS subquery", "EXISTS"},
  });
  // An IN subquery is bound whole, so its clauses apply.
  EXPECT_EQ(semi_join(*bind("SELECT * FROM t WHERE k IN (SELECT k FROM u ORDER BY k LIMIT 10)")).build->kind(), "TopN");
}

}  // namespace
}  // namespace rivul::sql::testing
