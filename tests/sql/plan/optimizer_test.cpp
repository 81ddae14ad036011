// The optimizer on plans bound from SQL text: conjuncts pushed to the side
// that owns their columns, inner-join trees reordered by estimated cost,
// scans narrowed to the columns read above them, and a failing pass that
// leaves the query whole.

#include "sql/plan/optimizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "columnar/type.h"
#include "metrics/metrics_registry.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/plan/join_reorder.h"
#include "support/plan_fixture.h"

namespace rivul::sql::testing {
namespace {

// One line per node: its kind and what the optimizer decides for it.
void shape_into(const LogicalPlan& node, int depth, std::string& out) {
  out.append(2 * static_cast<std::size_t>(depth), ' ');
  out += node.kind();
  if (const auto* scan = dynamic_cast<const LogicalScan*>(&node)) {
    out += " " + scan->table->name + " [";
    for (std::size_t i = 0; i < scan->projection.size(); ++i) out += (i > 0 ? "," : "") + scan->projection[i];
    out += "]";
  } else if (const auto* filter = dynamic_cast<const LogicalFilter*>(&node)) {
    out += " " + filter->predicate;
  } else if (const auto* join = dynamic_cast<const LogicalEquiJoin*>(&node)) {
    out += " " + join->left_alias + "." + join->left_key_column + " = " + join->right_alias + "." +
           join->right_key_column;
  }
  out += '\n';
  for (const auto* input : node.inputs()) {
    if (input == nullptr) {
      out.append(2 * static_cast<std::size_t>(depth + 1), ' ');
      out += "<empty>\n";
    } else {
      shape_into(*input, depth + 1, out);
    }
  }
}

std::string shape(const LogicalPlan& plan) {
  std::string out;
  shape_into(plan, 0, out);
  return out;
}

std::uint64_t counter(const char* name) { return MetricsRegistry::global().counter(name).value(); }

class Optimizer : public PlanFixture {
 protected:
  Optimizer() {
    ddl("CREATE TABLE a (x BIGINT, p BIGINT) WITH (connector = 'file', format = 'json', path = '/a.jsonl');"
        "CREATE TABLE b (x BIGINT, y BIGINT, q BIGINT) WITH (connector = 'file', format = 'json', path = '/b.jsonl');"
        "CREATE TABLE c (y BIGINT, r BIGINT) WITH (connector = 'file', format = 'json', path = '/c.jsonl', "
        "row_count = '10');"
        "CREATE TABLE ev (id BIGINT, k BIGINT, u BIGINT, w BIGINT, ts BIGINT) WITH (connector = 'file', "
        "format = 'json', path = '/ev.jsonl', event_time_column = 'ts');"
        "CREATE TABLE two (m BIGINT, n BIGINT) WITH (connector = 'file', format = 'json', path = '/two.jsonl');"
        "CREATE TABLE three (m BIGINT, n BIGINT, o BIGINT) WITH (connector = 'file', format = 'json', "
        "path = '/three.jsonl');"
        "CREATE TABLE one (m BIGINT) WITH (connector = 'file', format = 'json', path = '/one.jsonl');"
        "CREATE TABLE one_log (m BIGINT) WITH (connector = 'changelog', path = '/one.log');"
        "CREATE TABLE two_log (m BIGINT, n BIGINT) WITH (connector = 'changelog', path = '/two.log');");
  }

  std::string optimized(const char* sql) { return shape(*optimize(bind_insert(sql))); }
};

TEST_F(Optimizer, ConjunctsMoveToTheScanThatOwnsTheirColumns) {
  EXPECT_EQ(optimized("INSERT INTO two SELECT a.p, b.q FROM a JOIN b ON a.x = b.x "
                      "WHERE a.p > 1 AND b.q = 2 AND a.p < b.q AND 1 = 1"),
            "Sink\n"
            "  Project\n"
            "    Filter {\"args\":[{\"col\":\"a_p\",\"op\":\"lt\",\"rhs_col\":\"b_q\"},"
            "{\"col_expr\":{\"lit\":1},\"literal\":1,\"op\":\"eq\"}],\"op\":\"and\"}\n"
            "      EquiJoin a.x = b.x\n"
            "        Filter {\"col\":\"p\",\"literal\":1,\"op\":\"gt\"}\n"
            "          Scan a [x,p]\n"
            "        Filter {\"col\":\"q\",\"literal\":2,\"op\":\"eq\"}\n"
            "          Scan b [x,q]\n");
  // Everything moves: an empty conjunction stays above the join.
  EXPECT_EQ(optimized("INSERT INTO one SELECT a.p FROM a JOIN b ON a.x = b.x WHERE a.p > 1"),
            "Sink\n"
            "  Project\n"
            "    Filter {\"args\":[],\"op\":\"and\"}\n"
            "      EquiJoin a.x = b.x\n"
            "        Filter {\"col\":\"p\",\"literal\":1,\"op\":\"gt\"}\n"
            "          Scan a [x,p]\n"
            "        Scan b [x]\n");
}

TEST_F(Optimizer, AnIntervalJoinGetsItsConjunctsPushedAndKeepsBothTimeColumns) {
  EXPECT_EQ(optimized("INSERT INTO two SELECT ev.u, b.q FROM ev JOIN b ON ev.k = b.x AND "
                      "ev.ts BETWEEN b.y - INTERVAL '5' SECOND AND b.y WHERE ev.w > 2"),
            "Sink\n"
            "  Project\n"
            "    Filter {\"args\":[],\"op\":\"and\"}\n"
            "      IntervalJoin\n"
            "        Filter {\"col\":\"w\",\"literal\":2,\"op\":\"gt\"}\n"
            "          Scan ev [k,u,w,ts]\n"
            "        Scan b [x,y,q]\n");
}

TEST_F(Optimizer, OnALookupJoinOnlyTheStreamSideTakesConjuncts) {
  ddl("CREATE TABLE dim (id BIGINT, name VARCHAR) WITH (connector = 'lookup', function = 'dim_fn');");
  const std::string plan =
      optimized("INSERT INTO two SELECT a.p, d.id FROM a JOIN dim d ON a.x = d.id WHERE a.p > 1 AND d.id > 3");
  EXPECT_EQ(plan,
            "Sink\n"
            "  Project\n"
            "    Filter {\"col\":\"d_id\",\"literal\":3,\"op\":\"gt\"}\n"
            "      LookupJoin\n"
            "        Filter {\"col\":\"p\",\"literal\":1,\"op\":\"gt\"}\n"
            "          Scan a []\n");
}

TEST_F(Optimizer, FiltersOverOuterJoinsStayWhereTheyAre) {
  const std::string plan = optimized("INSERT INTO one_log SELECT a.p FROM a LEFT JOIN b ON a.x = b.x WHERE a.p > 1");
  EXPECT_NE(plan.find("    Filter {\"col\":\"a_p\",\"literal\":1,\"op\":\"gt\"}\n      EquiJoin"), std::string::npos)
      << plan;
}

TEST_F(Optimizer, AJoinOfTwoLargeTablesAndASmallOneStartsFromTheSmallOne) {
  const auto plan = optimize(bind_insert(
      "INSERT INTO three SELECT a.p, b.q, c.r FROM a JOIN b ON a.x = b.x JOIN c ON b.y = c.y"));
  EXPECT_EQ(shape(*plan),
            "Sink\n"
            "  Project\n"
            "    EquiJoin .b_x = a.x\n"
            "      EquiJoin c.y = b.y\n"
            "        Scan c [y,r]\n"
            "        Scan b [x,y,q]\n"
            "      Scan a [x,p]\n");
  // Every column keeps its flat name; the output follows the new order.
  const auto* join = plan->inputs()[0]->inputs()[0];
  std::vector<std::string> names;
  for (const auto& field : join->schema()->fields()) names.push_back(field->name());
  EXPECT_EQ(names, (std::vector<std::string>{"c_y", "c_r", "b_x", "b_y", "b_q", "a_x", "a_p"}));
  EXPECT_NO_THROW((void)PhysicalPlanner{}.compile(dynamic_cast<const LogicalSink&>(*plan)));
}

TEST_F(Optimizer, JoinTreesThatCannotImproveOrDoNotFitStayUnchanged) {
  ddl("CREATE TABLE d (y BIGINT, s BIGINT) WITH (connector = 'file', format = 'json', path = '/d.jsonl');");
  const std::vector<const char*> unchanged = {
      // Two relations are never reordered.
      "INSERT INTO two SELECT a.p, b.q FROM a JOIN b ON a.x = b.x",
      // Without statistics every connected order costs the same.
      "INSERT INTO three SELECT a.p, b.q, d.s FROM a JOIN b ON a.x = b.x JOIN d ON b.y = d.y",
  };
  for (const char* sql : unchanged) {
    // Projection pushdown alone may change the scans.
    auto plan = bind_insert(sql);
    const std::string bound = shape(*plan);
    reorder_joins(plan);
    EXPECT_EQ(shape(*plan), bound) << sql;
  }
}

// Relations of the given rows and key distinct counts, the key column named k.
std::vector<reorder_detail::JoinRel> relations(const std::vector<std::pair<double, double>>& sizes) {
  std::vector<reorder_detail::JoinRel> rels;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    reorder_detail::JoinRel rel;
    rel.name = "r" + std::to_string(i);
    rel.stats.rows = sizes[i].first;
    if (sizes[i].second > 0) rel.stats.columns["k"].ndv = sizes[i].second;
    rels.push_back(std::move(rel));
  }
  return rels;
}

reorder_detail::JoinEdge edge(std::size_t a, std::size_t b) {
  return {"r" + std::to_string(a), "k", "r" + std::to_string(b), "k"};
}

TEST(JoinOrderSearch, CostsSumTheIntermediateResults) {
  using reorder_detail::Order;
  bool connected = false;
  // 100 rows first, then 10: 10 x 100 / max(50, 5).
  EXPECT_DOUBLE_EQ(reorder_detail::order_cost({0, 1}, relations({{100, 50}, {10, 5}}), {edge(0, 1)}, connected), 20);
  EXPECT_TRUE(connected);
  // Unknown sizes count as a million rows.
  EXPECT_DOUBLE_EQ(reorder_detail::order_cost({0, 1}, relations({{0, 0}, {-3, 0}}), {edge(0, 1)}, connected), 1e6);
  // A relation without a key equality to those before it ends the sum.
  const auto chain = relations({{10, 0}, {20, 0}, {30, 0}});
  EXPECT_DOUBLE_EQ(reorder_detail::order_cost({0, 2, 1}, chain, {edge(0, 1), edge(1, 2)}, connected), 0);
  EXPECT_FALSE(connected);

  // A bushy tree joined on its outer relations: the identity order is not
  // connected, the search finds one that is.
  const auto four = relations({{0, 0}, {0, 0}, {0, 0}, {0, 0}});
  const std::vector<reorder_detail::JoinEdge> bushy = {edge(0, 1), edge(2, 3), edge(0, 3)};
  EXPECT_EQ(reorder_detail::dp_order(four, bushy), (Order{0, 1, 3, 2}));
  // Equal costs go to the order starting with the smaller relation.
  EXPECT_EQ(reorder_detail::dp_order(relations({{50, 0}, {5, 0}}), {edge(0, 1)}), (Order{1, 0}));
}

TEST(JoinOrderSearch, TheGreedySearchStartsSmallAndTakesTheSmallestNextResult) {
  // A chain of 14 relations of a million rows each, with a 10-row one in the middle.
  std::vector<std::pair<double, double>> sizes(14, {1e6, 0});
  sizes[7] = {10, 0};
  std::vector<reorder_detail::JoinEdge> edges;
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) edges.push_back(edge(i, i + 1));
  const auto order = reorder_detail::greedy_order(relations(sizes), edges);
  ASSERT_EQ(order.size(), 14u);
  EXPECT_EQ(order.front(), 7u);
  bool connected = false;
  (void)reorder_detail::order_cost(order, relations(sizes), edges, connected);
  EXPECT_TRUE(connected);
  // Unconnected relations come last in index order.
  EXPECT_EQ(reorder_detail::greedy_order(relations({{5, 0}, {1, 0}, {9, 0}}), {}),
            (reorder_detail::Order{1, 0, 2}));
}

TEST_F(Optimizer, ScansReadOnlyTheColumnsUsedAboveThemAndTheirEventTime) {
  struct Case {
    const char* sql;
    std::string scans;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO two SELECT k, u FROM ev", "Scan ev [k,u,ts]"},
      {"INSERT INTO two SELECT k, u FROM ev WHERE w > 3", "Scan ev [k,u,w,ts]"},
      {"INSERT INTO two_log SELECT k, SUM(u) AS n FROM ev GROUP BY k", "Scan ev [k,u,ts]"},
      {"INSERT INTO two_log SELECT k, COUNT(*) AS n FROM ev GROUP BY k", "Scan ev [k,ts]"},
      {"INSERT INTO two SELECT m, n FROM two", "Scan two [m,n]"},
      {"INSERT INTO two SELECT ev.u, a.p FROM ev JOIN a ON ev.k = a.x", "Scan ev [k,u,ts]\nScan a [x,p]"},
      {"INSERT INTO two_log SELECT ev.u, a.p FROM ev LEFT JOIN a ON ev.k = a.x", "Scan ev [k,u,ts]\nScan a [x,p]"},
      {"INSERT INTO one SELECT m FROM two UNION ALL SELECT m FROM two", "Scan two []\nScan two []"},
      // What the levels above an aggregate, a projection or a ranking read
      // are their outputs, not columns of the join below.
      {"INSERT INTO two_log SELECT Q.k, MAX(Q.top) AS n FROM (SELECT b.x AS k, MAX(ev.u) AS top FROM ev JOIN b "
       "ON ev.k = b.x AND ev.ts BETWEEN b.y AND b.y + INTERVAL '5' SECOND WHERE ev.ts <= b.q GROUP BY b.x) AS Q "
       "GROUP BY Q.k",
       "Scan ev [k,u,ts]\nScan b [x,y,q]"},
      {"INSERT INTO two_log SELECT m, n FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY m ORDER BY n DESC) AS r "
       "FROM (SELECT a.x AS m, b.q AS n FROM a JOIN b ON a.x = b.x) AS J) AS R WHERE r <= 1",
       "Scan a [x]\nScan b [x,q]"},
      // A last-N aggregate gives its partition columns and outputs alone:
      // below it what it partitions, orders and folds by is read.
      {"INSERT INTO two_log SELECT m, MAX(n) OVER (PARTITION BY m ORDER BY n ROWS BETWEEN 2 PRECEDING AND CURRENT "
       "ROW) AS n FROM (SELECT m, n FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY o ORDER BY n DESC) AS r FROM "
       "(SELECT a.x AS m, b.q AS n, b.y AS o FROM a JOIN b ON a.x = b.x) AS J) AS R WHERE r <= 1) AS Q",
       "Scan a [x]\nScan b [x,y,q]"},
  };
  for (const auto& c : cases) {
    std::string scans;
    std::string plan = optimized(c.sql);
    std::size_t at = 0;
    while ((at = plan.find("Scan ", at)) != std::string::npos) {
      const auto end = plan.find('\n', at);
      scans += (scans.empty() ? "" : "\n") + plan.substr(at, end - at);
      at = end;
    }
    EXPECT_EQ(scans, c.scans) << c.sql << "\n" << plan;
  }
  // The list reaches the source operator.
  const auto graph = PhysicalPlanner{}.compile(
      dynamic_cast<const LogicalSink&>(*optimize(bind_insert("INSERT INTO two SELECT k, u FROM ev"))));
  EXPECT_EQ(param(op(graph, "src_0"), "projected_columns"), "k,u,ts");
}

// A join's rows carry the columns read above it, each joined row built with
// those only; where what is read above it is not known, every column.
TEST_F(Optimizer, AJoinCarriesOnlyTheColumnsReadAboveIt) {
  struct Case {
    const char* sql;
    // Per equi join of the graph: its left and right columns and its output schema.
    std::vector<std::string> joins;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO two SELECT ev.u, a.p FROM ev JOIN a ON ev.k = a.x", {"u | p | ev_u:i64;a_p:i64"}},
      // A condition over both sides stays above the join and reads its columns.
      {"INSERT INTO two SELECT ev.u, a.p FROM ev JOIN a ON ev.k = a.x WHERE ev.w > a.x",
       {"u,w | x,p | ev_u:i64;ev_w:i64;a_x:i64;a_p:i64"}},
      // The lower join carries what the upper one reads of it, its key included.
      {"INSERT INTO three SELECT a.p, b.q, ev.u FROM a JOIN b ON a.x = b.x JOIN ev ON b.y = ev.k",
       {"p | y,q | a_p:i64;b_y:i64;b_q:i64", "a_p,b_q | u | a_p:i64;b_q:i64;ev_u:i64"}},
      // Under a union the optimizer does not look: every column.
      {"INSERT INTO two SELECT ev.u, a.p FROM ev JOIN a ON ev.k = a.x UNION ALL SELECT m, n FROM two",
       {"id,k,u,w,ts | x,p | ev_id:i64;ev_k:i64;ev_u:i64;ev_w:i64;ev_ts:i64;a_x:i64;a_p:i64"}},
      // An interval join names what it reads to build its rows with, every
      // column of both sides staying its outer rows' list; the WHERE it
      // takes reads its own columns, which its rows then need not carry.
      {"INSERT INTO two_log SELECT b.x, MAX(ev.u) AS n FROM ev JOIN b ON ev.k = b.x AND ev.ts BETWEEN b.y AND "
       "b.y + INTERVAL '5' SECOND WHERE ev.ts <= b.q GROUP BY b.x",
       {"interval id,k,u,w,ts | x,y,q | b_x,ev_u"}},
      {"INSERT INTO two_log SELECT b.x, MAX(ev.u) AS n FROM ev JOIN b ON ev.k = b.x AND ev.ts BETWEEN b.y AND "
       "b.y + INTERVAL '5' SECOND WHERE ev.ts <= b.q + ev.w GROUP BY b.x",
       {"interval id,k,u,w,ts | x,y,q | b_q,b_x,ev_ts,ev_u,ev_w"}},
  };
  for (const auto& c : cases) {
    const auto graph = PhysicalPlanner{}.compile(dynamic_cast<const LogicalSink&>(*optimize(bind_insert(c.sql))));
    std::vector<std::string> joins;
    for (const auto& o : graph.ops) {
      if (o.type == "interval_join_row") {
        joins.push_back("interval " + param(o, "left_columns") + " | " + param(o, "right_columns") + " | " +
                        param(o, "read_columns"));
      }
      if (o.type != "equi_join_row") continue;
      const std::string schema = param(o, "columnar_output") != "<absent>" ? param(o, "columnar_output")
                                                                            : param(o, "__output_schema");
      joins.push_back(param(o, "left_columns") + " | " + param(o, "right_columns") + " | " + schema);
    }
    EXPECT_EQ(joins, c.joins) << c.sql;
  }
}

TEST_F(Optimizer, AFailingPassLeavesTheQueryWholeAndIsCounted) {
  const char* reorderable = "INSERT INTO three SELECT a.p, b.q, c.r FROM a JOIN b ON a.x = b.x JOIN c ON b.y = c.y";
  const std::string bound = shape(*bind_insert(reorderable));
  struct Case {
    const char* name;
    void (*arm)(bool);
  };
  const std::vector<Case> seams = {
      {"whole optimizer", [](bool on) { detail::set_optimize_force_throw(on); }},
      {"join reordering after taking the tree apart", [](bool on) { reorder_detail::force_throw_after_move_flag() = on; }},
  };
  for (const auto& seam : seams) {
    const auto errors = counter("rivul_sql_optimize_errors_total");
    const auto done = counter("rivul_sql_optimizes_total");
    seam.arm(true);
    const auto plan = optimize(bind_insert(reorderable));
    seam.arm(false);
    ASSERT_NE(plan, nullptr) << seam.name;
    const std::string got = shape(*plan);
    // Nothing is lost; a pass that ran before the failure may have rewritten.
    EXPECT_EQ(got.find("<empty>"), std::string::npos) << seam.name << "\n" << got;
    EXPECT_EQ(got.find("EquiJoin .b_x = a.x"), std::string::npos) << seam.name << "\n" << got;
    if (std::string(seam.name) == "whole optimizer") {
      EXPECT_EQ(got, bound);
    }
    EXPECT_EQ(counter("rivul_sql_optimize_errors_total"), errors + 1) << seam.name;
    EXPECT_EQ(counter("rivul_sql_optimizes_total"), done) << seam.name;
    EXPECT_NO_THROW((void)PhysicalPlanner{}.compile(dynamic_cast<const LogicalSink&>(*plan))) << seam.name;
  }
  EXPECT_EQ(optimize(nullptr), nullptr);
}

}  // namespace
}  // namespace rivul::sql::testing
