#pragma once

// The logical plan: a tree of plain-data nodes that the binder builds, the
// retention check walks and the planner compiles. Nodes validate nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/table_options.h"

namespace rivul::columnar {
class DataType;
class Schema;
}  // namespace rivul::columnar

namespace rivul::sql {

struct TableDef;

using DataTypePtr = std::shared_ptr<columnar::DataType>;
using SchemaPtr = std::shared_ptr<columnar::Schema>;

class LogicalPlan {
 public:
  virtual ~LogicalPlan() = default;
  virtual std::string kind() const = 0;
  virtual SchemaPtr schema() const = 0;
  virtual std::vector<LogicalPlan*> inputs() const = 0;
  // One line per node ("Kind  [name TYPE, ...]"), children indented by two more spaces.
  std::string explain(int indent) const;

  // The byte offset in the script of the construct this node stands for, the
  // innermost SELECT around it where no finer one is known; -1 for none.
  // Refusals of later stages point there.
  int32_t location = -1;

 protected:
  LogicalPlan() = default;
  LogicalPlan(const LogicalPlan&) = delete;
  LogicalPlan& operator=(const LogicalPlan&) = delete;
};

using PlanPtr = std::unique_ptr<LogicalPlan>;

struct ProjectOutput {
  std::string name;
  std::string expr;  // value program, compact JSON
  DataTypePtr type;
};

struct AggregateOutput {
  std::string name;
  std::string fn;
  std::string input_column;  // empty for a count of rows
  DataTypePtr type;
  bool distinct = false;
  std::string separator;
  double percentile = 0.0;
};

struct OverOutput {
  std::string name;
  std::string fn;
  std::string input_column;
  int64_t lag_offset = 0;
  int32_t frame_mode = 0;  // 0 cumulative, 1 ROWS, 2 RANGE
  int64_t frame_start = 0;
  DataTypePtr type;
};

struct WindowSpec {
  int32_t kind = 0;  // 0 TUMBLE, 1 HOP, 2 SESSION, 3 CUMULATE
  std::string time_column;
  int64_t size_ms = 0;
  int64_t slide_ms = 0;
  int64_t gap_ms = 0;
  int64_t step_ms = 0;
};

enum class JoinType : int32_t { inner = 0, left_outer = 1, right_outer = 2, full_outer = 3 };
enum class RankKind : int32_t { ROW_NUMBER = 0, RANK = 1, DENSE_RANK = 2 };

struct MrPatternStep {
  std::string name;
  int32_t min = 0;
  int32_t max = 0;  // -1: unbounded
};

struct MrDefineSpec {
  std::string var;
  std::string predicate;  // predicate program, compact JSON
};

struct MrMeasureSpec {
  std::string name;
  std::string fn;      // "first", "last" or "classifier"
  std::string var;     // empty for the classifier
  std::string column;  // empty for the classifier
  DataTypePtr type;
};

// ---- nodes

class LogicalScan final : public LogicalPlan {
 public:
  explicit LogicalScan(const TableDef* table);
  std::string kind() const override { return "Scan"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {}; }

  const TableDef* table;
  std::vector<std::string> projection;  // set by projection pushdown

 private:
  SchemaPtr schema_;
};

class LogicalProject final : public LogicalPlan {
 public:
  LogicalProject(PlanPtr input, std::vector<ProjectOutput> outputs);
  std::string kind() const override { return "Project"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::vector<ProjectOutput> outputs;

 private:
  SchemaPtr schema_;
};

class LogicalFilter final : public LogicalPlan {
 public:
  LogicalFilter(PlanPtr input, std::string predicate);
  std::string kind() const override { return "Filter"; }
  SchemaPtr schema() const override { return input->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::string predicate;
  // The columns read above the filter, sorted, as projection pushdown found
  // them; empty: not known.
  std::vector<std::string> read_above;
};

class LogicalAsyncMap final : public LogicalPlan {
 public:
  LogicalAsyncMap(PlanPtr input, std::string function, const TableDef* target);
  std::string kind() const override { return "AsyncMap"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::string function;

 private:
  SchemaPtr schema_;
};

class LogicalAggregate final : public LogicalPlan {
 public:
  LogicalAggregate(PlanPtr input, std::vector<std::string> group_keys,
                   std::vector<AggregateOutput> aggregates, SchemaPtr schema,
                   std::vector<std::string> group_key_outputs = {});
  std::string kind() const override { return "Aggregate"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::vector<std::string> group_keys;
  std::vector<AggregateOutput> aggregates;
  std::vector<std::string> group_key_outputs;

 private:
  SchemaPtr schema_;
};

class LogicalWindowAggregate final : public LogicalPlan {
 public:
  LogicalWindowAggregate(PlanPtr input, WindowSpec window, std::vector<std::string> group_keys,
                         std::vector<AggregateOutput> aggregates, SchemaPtr schema,
                         std::vector<std::string> group_key_outputs,
                         std::string window_start_output, std::string window_end_output);
  std::string kind() const override { return "WindowAggregate"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  WindowSpec window;
  std::vector<std::string> group_keys;
  std::vector<AggregateOutput> aggregates;
  std::vector<std::string> group_key_outputs;
  std::string window_start_output;  // empty: "window_start"
  std::string window_end_output;    // empty: "window_end"

 private:
  SchemaPtr schema_;
};

class LogicalIntervalJoin final : public LogicalPlan {
 public:
  LogicalIntervalJoin(PlanPtr left, PlanPtr right, std::string left_alias, std::string right_alias,
                      std::string left_key_column, std::string right_key_column,
                      std::string left_ts_column, std::string right_ts_column,
                      int64_t lower_offset_ms, int64_t upper_offset_ms, SchemaPtr schema,
                      JoinType join_type);
  std::string kind() const override { return "IntervalJoin"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {left.get(), right.get()}; }

  PlanPtr left;
  PlanPtr right;
  std::string left_alias;
  std::string right_alias;
  std::string left_key_column;
  std::string right_key_column;
  std::string left_ts_column;
  std::string right_ts_column;
  int64_t lower_offset_ms;
  int64_t upper_offset_ms;
  JoinType join_type;
  // As LogicalEquiJoin's.
  std::vector<std::string> read_columns;

 private:
  SchemaPtr schema_;
};

class LogicalTopNPerKey final : public LogicalPlan {
 public:
  LogicalTopNPerKey(PlanPtr input, std::vector<std::string> partition_keys,
                    std::vector<std::string> order_keys, std::vector<bool> descending, int64_t n,
                    RankKind rank_kind);
  std::string kind() const override { return "TopNPerKey"; }
  SchemaPtr schema() const override { return input->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::vector<std::string> partition_keys;
  std::vector<std::string> order_keys;
  std::vector<bool> descending;
  int64_t n;
  RankKind rank_kind;
};

class LogicalRowNumber final : public LogicalPlan {
 public:
  LogicalRowNumber(PlanPtr input, std::vector<std::string> partition_keys,
                   std::vector<std::string> order_keys, std::vector<bool> descending,
                   std::string output_column, RankKind rank_kind);
  std::string kind() const override { return "RowNumber"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::vector<std::string> partition_keys;
  std::vector<std::string> order_keys;
  std::vector<bool> descending;
  std::string output_column;
  RankKind rank_kind;

 private:
  SchemaPtr schema_;
};

class LogicalOverAggregate final : public LogicalPlan {
 public:
  LogicalOverAggregate(PlanPtr input, std::vector<std::string> partition_keys,
                       std::string order_column, std::vector<OverOutput> outputs, SchemaPtr schema);
  std::string kind() const override { return "OverAggregate"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::vector<std::string> partition_keys;
  std::string order_column;
  std::vector<OverOutput> outputs;

 private:
  SchemaPtr schema_;
};

class LogicalLastNAgg final : public LogicalPlan {
 public:
  LogicalLastNAgg(PlanPtr input, std::vector<std::string> partition_keys, std::string order_column,
                  std::vector<OverOutput> outputs, SchemaPtr schema);
  std::string kind() const override { return "LastNAgg"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::vector<std::string> partition_keys;
  std::string order_column;
  std::vector<OverOutput> outputs;

 private:
  SchemaPtr schema_;
};

class LogicalSemiJoin final : public LogicalPlan {
 public:
  LogicalSemiJoin(PlanPtr probe, PlanPtr build, std::vector<std::string> left_keys,
                  std::vector<std::string> right_keys, bool anti, bool null_aware);
  std::string kind() const override { return "SemiJoin"; }
  SchemaPtr schema() const override { return probe->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {probe.get(), build.get()}; }

  PlanPtr probe;
  PlanPtr build;
  std::vector<std::string> left_keys;
  std::vector<std::string> right_keys;
  bool anti;
  bool null_aware;
};

class LogicalScalarBroadcast final : public LogicalPlan {
 public:
  LogicalScalarBroadcast(PlanPtr input, PlanPtr subplan, std::string test_column,
                         std::string comparison_op, std::string scalar_column);
  std::string kind() const override { return "ScalarBroadcast"; }
  SchemaPtr schema() const override { return input->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {input.get(), subplan.get()}; }

  PlanPtr input;
  PlanPtr subplan;
  std::string test_column;
  std::string comparison_op;
  std::string scalar_column;
};

class LogicalScalarProject final : public LogicalPlan {
 public:
  LogicalScalarProject(PlanPtr input, PlanPtr subplan, std::string output_column,
                       DataTypePtr scalar_type);
  std::string kind() const override { return "ScalarProject"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get(), subplan.get()}; }

  PlanPtr input;
  PlanPtr subplan;
  std::string output_column;
  std::string scalar_column;  // the subplan's column to read; starts as output_column

 private:
  SchemaPtr schema_;
};

class LogicalEquiJoin final : public LogicalPlan {
 public:
  LogicalEquiJoin(PlanPtr left, PlanPtr right, std::string left_alias, std::string right_alias,
                  std::string left_key_column, std::string right_key_column, SchemaPtr schema,
                  JoinType join_type);
  std::string kind() const override { return "EquiJoin"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {left.get(), right.get()}; }

  PlanPtr left;
  PlanPtr right;
  std::string left_alias;
  std::string right_alias;
  std::string left_key_column;
  std::string right_key_column;
  JoinType join_type;
  // The output columns the plan reads above the join, when the optimizer
  // found them all; empty: every column.
  std::vector<std::string> read_columns;

 private:
  SchemaPtr schema_;
};

class LogicalLookupJoin final : public LogicalPlan {
 public:
  LogicalLookupJoin(PlanPtr input, std::string function, std::string probe_alias,
                    std::string dim_alias, std::vector<std::string> probe_columns,
                    std::vector<std::string> dim_columns, std::string dim_key_column,
                    bool left_join, SchemaPtr schema);
  std::string kind() const override { return "LookupJoin"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::string function;
  std::string probe_alias;
  std::string dim_alias;
  std::vector<std::string> probe_columns;
  std::vector<std::string> dim_columns;
  std::string dim_key_column;
  bool left_join;

 private:
  SchemaPtr schema_;
};

class LogicalDistinct final : public LogicalPlan {
 public:
  explicit LogicalDistinct(PlanPtr input);
  std::string kind() const override { return "Distinct"; }
  SchemaPtr schema() const override { return input->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
};

// UNION ALL.
class LogicalUnion final : public LogicalPlan {
 public:
  LogicalUnion(PlanPtr left, PlanPtr right);
  std::string kind() const override { return "Union"; }
  SchemaPtr schema() const override { return left->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {left.get(), right.get()}; }

  PlanPtr left;
  PlanPtr right;
};

class LogicalSetOp final : public LogicalPlan {
 public:
  LogicalSetOp(PlanPtr left, PlanPtr right, bool except, bool all);
  std::string kind() const override { return "SetOp"; }
  SchemaPtr schema() const override { return left->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {left.get(), right.get()}; }

  PlanPtr left;
  PlanPtr right;
  bool except;  // EXCEPT, else INTERSECT
  bool all;
};

class LogicalTopN final : public LogicalPlan {
 public:
  LogicalTopN(PlanPtr input, std::vector<std::string> order_keys, std::vector<bool> descending,
              int64_t limit, int64_t offset);
  std::string kind() const override { return "TopN"; }
  SchemaPtr schema() const override { return input->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::vector<std::string> order_keys;
  std::vector<bool> descending;
  int64_t limit;
  int64_t offset;
};

class LogicalLimit final : public LogicalPlan {
 public:
  LogicalLimit(PlanPtr input, int64_t limit, int64_t offset);
  std::string kind() const override { return "Limit"; }
  SchemaPtr schema() const override { return input->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  int64_t limit;
  int64_t offset;
};

class LogicalSink final : public LogicalPlan {
 public:
  LogicalSink(PlanPtr input, const TableDef* table);
  std::string kind() const override { return "Sink"; }
  SchemaPtr schema() const override { return input->schema(); }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  const TableDef* table;
};

class LogicalMatchRecognize final : public LogicalPlan {
 public:
  // The schema comes before all_rows here, unlike the field order.
  LogicalMatchRecognize(PlanPtr input, std::vector<std::string> partition_keys,
                        std::string order_column, std::vector<MrPatternStep> pattern,
                        std::vector<MrDefineSpec> defines, std::vector<MrMeasureSpec> measures,
                        SchemaPtr schema, bool all_rows);
  std::string kind() const override { return "MatchRecognize"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::vector<std::string> partition_keys;
  std::string order_column;
  std::vector<MrPatternStep> pattern;
  std::vector<MrDefineSpec> defines;
  std::vector<MrMeasureSpec> measures;
  bool all_rows;  // ALL ROWS PER MATCH

 private:
  SchemaPtr schema_;
};

class LogicalProcessTableFunction final : public LogicalPlan {
 public:
  LogicalProcessTableFunction(PlanPtr input, std::vector<std::string> partition_keys,
                              std::string function_name, SchemaPtr schema);
  std::string kind() const override { return "ProcessTableFunction"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::vector<std::string> partition_keys;
  std::string function_name;

 private:
  SchemaPtr schema_;
};

class LogicalMlPredict final : public LogicalPlan {
 public:
  LogicalMlPredict(PlanPtr input, std::string model_name, std::vector<std::string> feature_columns,
                   std::vector<std::string> output_columns, PropertyMap properties,
                   SchemaPtr schema);
  std::string kind() const override { return "MlPredict"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  std::string model_name;
  std::vector<std::string> feature_columns;
  std::vector<std::string> output_columns;
  PropertyMap properties;

 private:
  SchemaPtr schema_;
};

class LogicalVectorSearch final : public LogicalPlan {
 public:
  // top_k comes before metric here, unlike the field order.
  LogicalVectorSearch(PlanPtr input, const TableDef* vector_table, std::string query_column,
                      std::string index_column, int64_t top_k, std::string metric,
                      int64_t corpus_refresh_ms, std::vector<std::string> input_columns,
                      std::vector<std::string> vector_columns, std::string filter_eq,
                      SchemaPtr schema);
  std::string kind() const override { return "VectorSearch"; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<LogicalPlan*> inputs() const override { return {input.get()}; }

  PlanPtr input;
  const TableDef* vector_table;
  std::string query_column;
  std::string index_column;
  std::string metric;
  int64_t top_k;
  int64_t corpus_refresh_ms;
  std::vector<std::string> input_columns;
  std::vector<std::string> vector_columns;
  std::string filter_eq;

 private:
  SchemaPtr schema_;
};

// Gives every node of the tree without a location this one; every node when
// replace_known (a view's body, whose offsets are of another text). A node
// that has a location heads a subtree stamped before (a bound CTE, derived
// table or scan): it is not walked again, so binding a chain of n CTEs
// stamps n nodes, not n^2/2.
void stamp_location(LogicalPlan& plan, int32_t location, bool replace_known = false);

// The first construct of the subtree, inputs in order, whose rows are later
// updated or retracted: a GROUP BY, an outer join, a set operation, a
// per-key top-N, a last-N OVER or an anti join (NOT IN, NOT EXISTS); null
// when there is none.
const LogicalPlan* updating_construct(const LogicalPlan& plan);
// Whether the subtree produces rows that are later updated or retracted.
bool contains_updating_stream(const LogicalPlan& plan);
// The construct a node stands for, named as it is written ("GROUP BY",
// "LEFT JOIN", "EXCEPT ALL", "ROW_NUMBER()", "ORDER BY ... LIMIT" with an ellipsis, ...).
std::string construct_name(const LogicalPlan& node);

// The guard of a construct that takes every input row as an arrival and
// cannot take one back (top-N, ORDER BY ... LIMIT, LIMIT, DISTINCT, the semi
// and anti joins, windows, OVER, interval joins, MATCH_RECOGNIZE, table
// functions): when `input` holds an updating construct, throws
// TranslationError "<construct> over an updating input (<construct below> at
// line <l>, column <c>) is not supported: its rows can be retracted" at
// `location`. `text` is the script the locations point into.
void refuse_updating_input(std::string_view construct, int32_t location, const LogicalPlan& input,
                           std::string_view text);
// Every such construct of the plan (both inputs of a semi, anti or
// interval join), innermost first, checked by refuse_updating_input.
void refuse_updating_inputs(const LogicalPlan& plan, std::string_view text);
// The guard of an INSERT that reads the table it writes, or another table
// over the same path: throws TranslationError "INSERT INTO <t> reads the
// table it writes: ..." (or "... reads table <s> at line <l>, column <c>,
// whose path '<p>' it writes: ...") at the scan.
void refuse_reading_own_sink(const LogicalSink& sink, std::string_view text);
// Whether the plan's output is a changelog.
bool is_changelog_plan(const LogicalPlan& plan);

}  // namespace rivul::sql
