/*
 * Builds logical plan nodes by hand over small table definitions and checks what they report about
 * themselves, without parsing SQL or running a plan. A list of cases puts 26 kinds of node through
 * the same checks, and further tests cover input order, the schemas a node works out for itself
 * and the layout of the explain tree. The last test asks is_changelog_plan and
 * contains_updating_stream about the same plans, to show where the answers part. Nodes own their
 * inputs, while table definitions are passed by address and belong to the test.
 */
#include "sql/bind/logical_plan.h"

#include <gtest/gtest.h>

#include "columnar/type.h"
#include "sql/catalog/catalog_objects.h"

namespace rivul::sql {
namespace {

namespace col = rivul::columnar;

TableDef table(std::string name, std::vector<ColumnSpec> columns) {
  TableDef t;
  t.name = std::move(name);
  t.columns = std::move(columns);
  return t;
}

// A node without a schema gives an empty list, so a comparison fails with readable names instead
// of dereferencing null. A missing schema and an empty one therefore look the same here.
std::vector<std::string> field_names(const LogicalPlan& p) {
  return p.schema() ? p.schema()->field_names() : std::vector<std::string>{};
}

// Every column becomes int64, since the tests that use this compare names alone; a score or a
// window bound built this way has a placeholder type.
SchemaPtr schema_of(std::initializer_list<std::string> names) {
  col::FieldVector fields;
  for (const auto& n : names) fields.push_back(col::field(n, col::int64()));
  return col::schema(std::move(fields));
}

class LogicalPlanTest : public ::testing::Test {
 protected:
  TableDef orders = table("orders", {{"id", col::int64()}, {"name", col::utf8()}});
  // Having no columns, this table shows which side a schema came from: as the right input it adds
  // nothing, so the columns reported must be the left input's.
  TableDef empty = table("empty", {});
  // Makes a new node on each call, because a node takes ownership of its input and one scan cannot
  // serve two parents.
  PlanPtr scan() { return std::make_unique<LogicalScan>(&orders); }
};

TEST_F(LogicalPlanTest, EveryNodeReportsKindInputsAndSchema) {
  struct Case {
    PlanPtr plan;
    std::string kind;
    std::size_t inputs;
    std::vector<std::string> fields;
  };
  const std::vector<std::string> base = {"id", "name"};
  // ts is not a column of orders. The nodes given it are still expected to build, as they take
  // their output schema from the caller.
  const WindowSpec tumble{0, "ts", 1000, 0, 0, 0};
  std::vector<Case> cases;
  cases.push_back({scan(), "Scan", 0, base});
  cases.push_back({std::make_unique<LogicalProject>(
                       scan(), std::vector<ProjectOutput>{{"x", R"({"col":"id"})", col::int64()}}),
                   "Project", 1, {"x"}});
  cases.push_back({std::make_unique<LogicalFilter>(scan(), "{}"), "Filter", 1, base});
  TableDef target = table("target", {{"k", col::utf8()}});
  // The columns come from the target table, so the result is k, without id and name. The sink
  // further down is given the same table and keeps its input's columns.
  cases.push_back({std::make_unique<LogicalAsyncMap>(scan(), "enrich", &target), "AsyncMap", 1, {"k"}});
  cases.push_back({std::make_unique<LogicalAggregate>(
                       scan(), std::vector<std::string>{"name"},
                       std::vector<AggregateOutput>{{"count_star", "count", "", col::int64(), false, "", 0.0}},
                       schema_of({"name", "count_star"})),
                   "Aggregate", 1, {"name", "count_star"}});
  cases.push_back({std::make_unique<LogicalWindowAggregate>(
                       scan(), tumble, std::vector<std::string>{}, std::vector<AggregateOutput>{},
                       schema_of({"window_start", "window_end"}), std::vector<std::string>{}, "",
                       ""),
                   "WindowAggregate", 1, {"window_start", "window_end"}});
  cases.push_back({std::make_unique<LogicalIntervalJoin>(scan(), scan(), "a", "b", "id", "id", "ts",
                                                         "ts", -1000, 1000, schema_of({"a_id"}),
                                                         JoinType::inner),
                   "IntervalJoin", 2, {"a_id"}});
  // No rank column is added: the schema stays that of the input. RowNumber below differs,
  // appending rn after the input's columns.
  cases.push_back({std::make_unique<LogicalTopNPerKey>(scan(), std::vector<std::string>{"name"},
                                                       std::vector<std::string>{"id"},
                                                       std::vector<bool>{true}, 3,
                                                       RankKind::ROW_NUMBER),
                   "TopNPerKey", 1, base});
  cases.push_back({std::make_unique<LogicalRowNumber>(scan(), std::vector<std::string>{},
                                                      std::vector<std::string>{"id"},
                                                      std::vector<bool>{false}, "rn",
                                                      RankKind::RANK),
                   "RowNumber", 1, {"id", "name", "rn"}});
  cases.push_back({std::make_unique<LogicalOverAggregate>(
                       scan(), std::vector<std::string>{"name"}, "ts",
                       std::vector<OverOutput>{{"sum_id", "sum", "id", 0, 0, 0, col::int64()}},
                       schema_of({"id", "sum_id"})),
                   "OverAggregate", 1, {"id", "sum_id"}});
  cases.push_back({std::make_unique<LogicalLastNAgg>(scan(), std::vector<std::string>{}, "ts",
                                                     std::vector<OverOutput>{}, schema_of({"n"})),
                   "LastNAgg", 1, {"n"}});
  // Both sides count as inputs, yet the schema is the left one's. ScalarBroadcast does the same,
  // while ScalarProject appends its scalar, total, as one more column.
  cases.push_back({std::make_unique<LogicalSemiJoin>(
                       scan(), std::make_unique<LogicalScan>(&empty), std::vector<std::string>{"id"},
                       std::vector<std::string>{"id"}, true, true),
                   "SemiJoin", 2, base});
  cases.push_back({std::make_unique<LogicalScalarBroadcast>(scan(), std::make_unique<LogicalScan>(&empty),
                                                            "id", "gt", "max_id"),
                   "ScalarBroadcast", 2, base});
  cases.push_back({std::make_unique<LogicalScalarProject>(scan(), std::make_unique<LogicalScan>(&empty),
                                                          "total", col::float64()),
                   "ScalarProject", 2, {"id", "name", "total"}});
  cases.push_back({std::make_unique<LogicalEquiJoin>(scan(), scan(), "a", "b", "id", "id",
                                                     schema_of({"a_id", "b_id"}), JoinType::left_outer),
                   "EquiJoin", 2, {"a_id", "b_id"}});
  // The lookup side is a name, not a plan, so this join has one input. VectorSearch likewise takes
  // the searched table by address and does not count it as an input.
  cases.push_back({std::make_unique<LogicalLookupJoin>(scan(), "dim_lookup", "o", "d",
                                                       std::vector<std::string>{"id"},
                                                       std::vector<std::string>{"v"}, "k", true,
                                                       schema_of({"o_id", "d_v"})),
                   "LookupJoin", 1, {"o_id", "d_v"}});
  cases.push_back({std::make_unique<LogicalDistinct>(scan()), "Distinct", 1, base});
  cases.push_back({std::make_unique<LogicalUnion>(scan(), std::make_unique<LogicalScan>(&empty)),
                   "Union", 2, base});
  cases.push_back({std::make_unique<LogicalSetOp>(scan(), scan(), true, false), "SetOp", 2, base});
  cases.push_back({std::make_unique<LogicalTopN>(scan(), std::vector<std::string>{"id"},
                                                 std::vector<bool>{true}, 10, 5),
                   "TopN", 1, base});
  cases.push_back({std::make_unique<LogicalLimit>(scan(), 10, 0), "Limit", 1, base});
  cases.push_back({std::make_unique<LogicalSink>(scan(), &target), "Sink", 1, base});
  cases.push_back({std::make_unique<LogicalMatchRecognize>(
                       scan(), std::vector<std::string>{"name"}, "ts",
                       std::vector<MrPatternStep>{{"A", 1, -1}},
                       std::vector<MrDefineSpec>{{"A", "{}"}},
                       std::vector<MrMeasureSpec>{{"first_id", "first", "A", "id", col::int64()}},
                       schema_of({"first_id"}), true),
                   "MatchRecognize", 1, {"first_id"}});
  cases.push_back({std::make_unique<LogicalProcessTableFunction>(
                       scan(), std::vector<std::string>{"name"}, "sessionize", schema_of({"s"})),
                   "ProcessTableFunction", 1, {"s"}});
  cases.push_back({std::make_unique<LogicalMlPredict>(scan(), "m", std::vector<std::string>{"id"},
                                                      std::vector<std::string>{"score"},
                                                      PropertyMap{{"provider", "x"}},
                                                      schema_of({"id", "score"})),
                   "MlPredict", 1, {"id", "score"}});
  cases.push_back({std::make_unique<LogicalVectorSearch>(
                       scan(), &orders, "q", "emb", 5, "cosine", 60000, std::vector<std::string>{"id"},
                       std::vector<std::string>{"name"}, "", schema_of({"id", "name", "score"})),
                   "VectorSearch", 1, {"id", "name", "score"}});
  // A count kept by hand: a new node kind needs its case above and this number raised with it.
  ASSERT_EQ(cases.size(), 26u);

  // The last check in the loop is a starts-with test: rfind with position 0 can match at index 0
  // alone, so the text must open with the kind, two spaces and a bracket.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.plan->kind(), c.kind);
    EXPECT_EQ(c.plan->inputs().size(), c.inputs);
    for (const LogicalPlan* child : c.plan->inputs()) EXPECT_NE(child, nullptr);
    EXPECT_EQ(field_names(*c.plan), c.fields);
    // Every node explains itself on its first line.
    EXPECT_EQ(c.plan->explain(0).rfind(c.kind + "  [", 0), 0u);
  }
}

TEST_F(LogicalPlanTest, InputsComeInTheirOrder) {
  auto left = scan();
  auto right = std::make_unique<LogicalScan>(&empty);
  // The addresses are taken before the nodes are moved in. Moving a unique_ptr leaves the node
  // where it is, so the raw pointers still identify left and right afterwards.
  LogicalPlan* l = left.get();
  LogicalPlan* r = right.get();
  LogicalSemiJoin join(std::move(left), std::move(right), {}, {}, false, false);
  EXPECT_EQ(join.inputs(), (std::vector<LogicalPlan*>{l, r}));
}

TEST_F(LogicalPlanTest, ComputedSchemasAreNullableAndTyped) {
  // Only a name is given for the new column; its int64 type and its nullability are worked out by
  // the node. It follows the two columns of orders and so is field 2.
  LogicalRowNumber rn(scan(), {}, {"id"}, {false}, "rn", RankKind::ROW_NUMBER);
  const auto s = rn.schema();
  ASSERT_EQ(s->num_fields(), 3);
  EXPECT_TRUE(s->field(2)->type()->Equals(col::int64()));
  for (const auto& f : s->fields()) EXPECT_TRUE(f->nullable());
  EXPECT_FALSE(s->HasMetadata());

  LogicalScalarProject sp(scan(), std::make_unique<LogicalScan>(&empty), "total", col::float64());
  EXPECT_EQ(sp.scalar_column, "total");
  EXPECT_TRUE(sp.schema()->field(2)->type()->Equals(col::float64()));

  // A sink reports its input's schema, not the target table's.
  TableDef target = table("target", {{"other", col::utf8()}});
  LogicalSink sink(scan(), &target);
  EXPECT_EQ(field_names(sink), (std::vector<std::string>{"id", "name"}));

  // Projection pushdown never changes what a scan reports.
  LogicalScan pushed(&orders);
  // Set after construction, this narrows the scan to id while the schema goes on listing both
  // columns, so schema() alone does not tell which columns were pushed down.
  pushed.projection = {"id"};
  EXPECT_EQ(field_names(pushed), (std::vector<std::string>{"id", "name"}));
}

TEST_F(LogicalPlanTest, ExplainText) {
  LogicalFilter filter(scan(), "{}");
  // The argument is a depth, not a number of spaces: each level indents by two, and a child is
  // printed one level deeper than its parent. Types appear under their SQL names, int64 as BIGINT
  // and utf8 as VARCHAR.
  EXPECT_EQ(filter.explain(0),
            "Filter  [id BIGINT, name VARCHAR]\n"
            "  Scan  [id BIGINT, name VARCHAR]\n");
  EXPECT_EQ(LogicalScan(&empty).explain(0), "Scan  []\n");
  EXPECT_EQ(LogicalScan(&orders).explain(2), "    Scan  [id BIGINT, name VARCHAR]\n");

  // Starting at depth 1, the union is indented by two spaces, its inputs by four and the scan
  // under the filter by six. An input's whole subtree is printed before the next input.
  LogicalUnion u(scan(), std::make_unique<LogicalFilter>(std::make_unique<LogicalScan>(&empty), "{}"));
  EXPECT_EQ(u.explain(1),
            "  Union  [id BIGINT, name VARCHAR]\n"
            "    Scan  [id BIGINT, name VARCHAR]\n"
            "    Filter  []\n"
            "      Scan  []\n");
}

// The two questions differ at an aggregate. At the root it is updating but not a changelog plan;
// under an inner join it makes the plan both. A caller therefore cannot use one answer in place of
// the other.
TEST_F(LogicalPlanTest, ChangelogAndUpdatingPlans) {
  auto aggregate = [&](PlanPtr in) -> PlanPtr {
    return std::make_unique<LogicalAggregate>(std::move(in), std::vector<std::string>{},
                                              std::vector<AggregateOutput>{}, schema_of({"c"}));
  };
  auto equi = [&](PlanPtr l, PlanPtr r, JoinType t) -> PlanPtr {
    return std::make_unique<LogicalEquiJoin>(std::move(l), std::move(r), "a", "b", "id", "id",
                                             schema_of({"a_id"}), t);
  };
  auto filter = [&](PlanPtr in) -> PlanPtr { return std::make_unique<LogicalFilter>(std::move(in), "{}"); };

  struct Case {
    const char* what;
    PlanPtr plan;
    bool changelog;
    bool updating;
  };
  std::vector<Case> cases;
  cases.push_back({"scan", scan(), false, false});
  cases.push_back({"aggregate at the root", aggregate(scan()), false, true});
  // What lies below the aggregate does not change the answers: they are the same as over a plain
  // scan.
  cases.push_back({"aggregate over a set operation",
                   aggregate(std::make_unique<LogicalSetOp>(scan(), scan(), false, true)), false, true});
  // In streaming SQL an unmatched row may be emitted padded with nulls and withdrawn once a match
  // arrives, so an outer join updates even when its inputs only append. The inner join of the same
  // scans has nothing to withdraw.
  cases.push_back({"left outer join of scans", equi(scan(), scan(), JoinType::left_outer), true, true});
  cases.push_back({"full outer join of scans", equi(scan(), scan(), JoinType::full_outer), true, true});
  cases.push_back({"inner join of scans", equi(scan(), scan(), JoinType::inner), false, false});
  cases.push_back({"inner join over an aggregate", equi(aggregate(scan()), scan(), JoinType::inner),
                   true, true});
  // The aggregate is on the right and beneath a filter, so both inputs have to be searched, and
  // more than one level down.
  cases.push_back({"inner join over an aggregate on the right",
                   equi(scan(), filter(aggregate(scan())), JoinType::inner), true, true});
  cases.push_back({"filter over an inner join over an aggregate",
                   filter(equi(aggregate(scan()), scan(), JoinType::inner)), true, true});
  // The window aggregate stops the search: the same top-N under a filter, in the next case, gives
  // true for both. So contains_updating_stream is not a plain search for an updating node anywhere
  // in the plan.
  cases.push_back({"window aggregate over top-N per key",
                   std::make_unique<LogicalWindowAggregate>(
                       std::make_unique<LogicalTopNPerKey>(scan(), std::vector<std::string>{},
                                                           std::vector<std::string>{"id"},
                                                           std::vector<bool>{false}, 1,
                                                           RankKind::ROW_NUMBER),
                       WindowSpec{}, std::vector<std::string>{}, std::vector<AggregateOutput>{},
                       schema_of({"c"}), std::vector<std::string>{}, "", ""),
                   false, false});
  cases.push_back({"filter over top-N per key",
                   filter(std::make_unique<LogicalTopNPerKey>(scan(), std::vector<std::string>{},
                                                              std::vector<std::string>{"id"},
                                                              std::vector<bool>{false}, 1,
                                                              RankKind::ROW_NUMBER)),
                   true, true});
  cases.push_back({"last-N aggregate",
                   std::make_unique<LogicalLastNAgg>(scan(), std::vector<std::string>{}, "ts",
                                                     std::vector<OverOutput>{}, schema_of({"n"})),
                   true, true});
  // The left input is a plain scan, so a check that looked at the first input alone would miss
  // this.
  cases.push_back({"union with a set operation on the right",
                   std::make_unique<LogicalUnion>(scan(), std::make_unique<LogicalSetOp>(
                                                              scan(), scan(), true, false)),
                   true, true});
  for (const auto& c : cases) {
    EXPECT_EQ(is_changelog_plan(*c.plan), c.changelog) << c.what;
    EXPECT_EQ(contains_updating_stream(*c.plan), c.updating) << c.what;
  }
}

}  // namespace
}  // namespace rivul::sql
