// FROM items the pre-parser lifts, bound from SQL text: MATCH_RECOGNIZE,
// process table functions, ML_PREDICT and VECTOR_SEARCH.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "expr/ptf_registry.h"
#include "metrics/metrics_registry.h"
#include "sql/front/parse.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

namespace col = rivul::columnar;

// The node a SELECT * over a lifted FROM item reads.
template <typename Node>
const Node& under_star(const PlanPtr& plan) {
  // Both casts throw on another node type, so a plan of the wrong shape fails the test. The
  // reference returned points into the plan, so the caller has to keep the plan alive while using
  // it; a temporary plan lasts only to the end of the full expression.
  const auto& project = dynamic_cast<const LogicalProject&>(*plan);
  return dynamic_cast<const Node&>(*project.input);
}

std::vector<std::string> field_names(const LogicalPlan& plan) { return plan.schema()->field_names(); }

class MatchRecognizeBinding : public BindFixture {
 protected:
  // The column order ts, sym, price shows up again in the output of ALL ROWS PER MATCH.
  MatchRecognizeBinding() { add_tables("CREATE TABLE trades (ts BIGINT, sym VARCHAR, price DOUBLE PRECISION);"); }

  // A MATCH_RECOGNIZE over trades with the given MEASURES and DEFINE bodies.
  static std::string query(const std::string& measures, const std::string& define, const std::string& rows = "") {
    // The pattern is fixed, so a and b are the only variables a body may name. Empty measures drop
    // the MEASURES keyword as well. The rows text goes in unchanged between MEASURES and PATTERN
    // and has to bring its own leading space, as " ALL ROWS PER MATCH" does.
    return "SELECT * FROM trades MATCH_RECOGNIZE (PARTITION BY sym ORDER BY ts" +
           (measures.empty() ? "" : " MEASURES " + measures) + rows + " PATTERN (a b+) DEFINE " + define + ") AS m";
  }
};

TEST_F(MatchRecognizeBinding, DefinesReadThePreviousRowAndMeasuresShapeTheOutput) {
  // DEFINE names its columns in three ways here: through the variable (b.price), bare (price) and
  // through the table (trades.price). The predicates checked below read the same column price for
  // each of them.
  const PlanPtr plan = bind(
      "SELECT * FROM trades MATCH_RECOGNIZE (PARTITION BY sym ORDER BY ts "
      "MEASURES FIRST(a.ts) AS start_ts, LAST_VALUE(b.ts) AS end_ts, CLASSIFIER() AS cls "
      "ONE ROW PER MATCH AFTER MATCH SKIP PAST LAST ROW PATTERN (a b+ c{0,3}) "
      "DEFINE b AS b.price > PREV(b.price), c AS price < PREV(price) AND trades.price >= 2.0) AS m");
  const auto& mr = under_star<LogicalMatchRecognize>(plan);
  EXPECT_EQ(mr.input->kind(), "Scan");
  EXPECT_EQ(mr.partition_keys, std::vector<std::string>{"sym"});
  EXPECT_EQ(mr.order_column, "ts");
  // ONE ROW PER MATCH leaves the flag off.
  EXPECT_FALSE(mr.all_rows);
  ASSERT_EQ(mr.pattern.size(), 3u);
  EXPECT_EQ(mr.pattern[1].name, "b");
  // b+ has no upper bound, which the plan writes as -1; c{0,3} keeps its bound of 3.
  EXPECT_EQ(mr.pattern[1].max, -1);
  EXPECT_EQ(mr.pattern[2].max, 3);
  // A variable without DEFINE (a) matches any row.
  ASSERT_EQ(mr.defines.size(), 2u);
  EXPECT_EQ(mr.defines[0].var, "b");
  // PREV(b.price) becomes a second column, __prev_price, on the right of the comparison, so the
  // predicate is evaluated on one row that also carries the previous row's value.
  EXPECT_EQ(mr.defines[0].predicate, R"({"col":"price","op":"gt","rhs_col":"__prev_price"})");
  // The table's own qualifier resolves by the two-part rule; 2.0 stays an exact decimal.
  EXPECT_EQ(mr.defines[1].predicate,
            R"({"args":[{"col":"price","op":"lt","rhs_col":"__prev_price"},{"col":"price","literal":"\u00012.0","op":"ge"}],)"
            R"("op":"and"})");
  ASSERT_EQ(mr.measures.size(), 3u);
  // LAST_VALUE and LAST are the same function to the plan, which stores the short lower-case name.
  EXPECT_EQ(mr.measures[1].fn, "last");
  EXPECT_EQ(mr.measures[1].var, "b");
  EXPECT_EQ(mr.measures[1].column, "ts");
  EXPECT_EQ(mr.measures[2].fn, "classifier");
  // CLASSIFIER() reads no column of a variable, so there is no variable to record.
  EXPECT_TRUE(mr.measures[2].var.empty());
  // With one row per match the output is the partition keys followed by the measures in the order
  // written; the other input columns are gone.
  EXPECT_EQ(field_names(mr), (std::vector<std::string>{"sym", "start_ts", "end_ts", "cls"}));
  // A measure takes the type of the column it reads, so start_ts is int64 like ts, while the
  // classifier gives a string.
  EXPECT_EQ(mr.schema()->field(1)->type()->ToString(), "int64");
  EXPECT_EQ(mr.schema()->field(3)->type()->ToString(), "string");
  EXPECT_EQ(field_names(*plan), field_names(mr));
}

TEST_F(MatchRecognizeBinding, ConditionsAreNotCountedAsParsesAgain) {
  // The statement is parsed before the counter is read, so its own parse is not part of the
  // difference. An increase after that could only come from the binder handling the DEFINE and
  // MEASURES text.
  const ast::SelectStmt stmt = select_of(query("LAST(b.price) AS p", "a AS price > 1, b AS price < PREV(price)"));
  auto& parses = MetricsRegistry::global().counter("rivul_sql_parses_total");
  const auto before = parses.value();
  const BindCounters binds;
  const auto binds_before = binds.binds();
  EXPECT_EQ(binder_.bind_select(stmt)->kind(), "Project");
  EXPECT_EQ(parses.value(), before);
  // The conditions inside the clause add no binds of their own; only the SELECT is counted.
  EXPECT_EQ(binds.binds(), binds_before + 1);
}

TEST_F(MatchRecognizeBinding, UpperCasePatternVariablesMatchTheirQualifiers) {
  // The SQL parser folds B.price to b.price; the variable keeps its spelling.
  const PlanPtr plan = bind(
      "SELECT * FROM trades MATCH_RECOGNIZE (PARTITION BY sym ORDER BY ts MEASURES LAST(B.price) AS p "
      "PATTERN (A B+) DEFINE B AS B.price > PREV(B.price))");
  const auto& mr = under_star<LogicalMatchRecognize>(plan);
  // The qualifier b has to match the variable B for the column to be found without it. If the
  // match depended on case, both the DEFINE and the measure would be refused as naming an unknown
  // variable.
  EXPECT_EQ(mr.defines.at(0).predicate, R"({"col":"price","op":"gt","rhs_col":"__prev_price"})");
  // The plan keeps the variable as the PATTERN spells it, and the measure uses that spelling too,
  // not the folded one.
  EXPECT_EQ(mr.measures.at(0).var, "B");
  EXPECT_EQ(mr.measures.at(0).type->ToString(), "double");
}

TEST_F(MatchRecognizeBinding, AllRowsKeepTheInputColumnsAndTheScopeNameQualifies) {
  // The clause has no alias, so its columns are qualified by the default scope name,
  // __match_recognize.
  const PlanPtr plan = bind(
      "SELECT __match_recognize.sym, p FROM trades MATCH_RECOGNIZE (PARTITION BY sym ORDER BY ts "
      "MEASURES LAST(b.price) AS p ALL ROWS PER MATCH PATTERN (a b) DEFINE b AS price > 1)");
  const auto& mr = under_star<LogicalMatchRecognize>(plan);
  EXPECT_TRUE(mr.all_rows);
  // The input columns come first, in table order, and the measures follow. The partition key sym
  // is already among them and is not repeated.
  EXPECT_EQ(field_names(mr), (std::vector<std::string>{"ts", "sym", "price", "p"}));
  EXPECT_EQ(field_names(*plan), (std::vector<std::string>{"sym", "p"}));
}

TEST_F(MatchRecognizeBinding, Refusals) {
  // The refusals point at the input table's name, where the clause begins. The marker includes the
  // keyword because one case also names trades in an earlier WITH query, and the name alone would
  // be found there first.
  const std::string at = "trades MATCH_RECOGNIZE";
  // The members own their text because many of the queries are built by query() and would not
  // outlive the array's initialisation as views.
  struct Case {
    std::string sql;
    std::string message;
  };
  // An alias collides only with what the output really holds. That is why the case for price asks
  // for ALL ROWS PER MATCH: with one row per match, price is not an output column. A column that
  // exists only for PREV, __prev_price, cannot be named in MEASURES either.
  const Case cases[] = {
      {"SELECT * FROM trades MATCH_RECOGNIZE (PARTITION BY venue ORDER BY ts PATTERN (a) DEFINE a AS price > 1)",
       "MATCH_RECOGNIZE: PARTITION BY column not found: venue"},
      {"SELECT * FROM trades MATCH_RECOGNIZE (PARTITION BY sym ORDER BY t.ts PATTERN (a) DEFINE a AS price > 1)",
       "MATCH_RECOGNIZE: ORDER BY column not found: t.ts"},
      {query("", "z AS price > 1"), "MATCH_RECOGNIZE: DEFINE references unknown pattern variable: z"},
      {query("", "b AS price > PREV(price, 2)"),
       "MATCH_RECOGNIZE: PREV expects a single column argument (offsets are not supported in v1)"},
      {query("", "b AS price > PREV(price + 1)"),
       "MATCH_RECOGNIZE: PREV expects a single column argument (offsets are not supported in v1)"},
      {query("", "b AS price > PREV(x.price)"), "MATCH_RECOGNIZE: PREV references unknown pattern variable: x"},
      {query("", "b AS TRUE"), "a bare literal is not supported in a DEFINE condition"},
      {query("", "b AS nope > 1"), "DEFINE predicate references unknown column: nope"},
      {query("FIRST(price) AS p", "b AS price > 1"), "MATCH_RECOGNIZE: MEASURES must qualify the column (var.col)"},
      {query("FIRST(a.price) + 1 AS p", "b AS price > 1"),
       "MATCH_RECOGNIZE: MEASURES v1 supports FIRST(var.col) / LAST(var.col): FIRST(a.price) + 1"},
      {query("LAST(a.price, 2) AS p", "b AS price > 1"),
       "MATCH_RECOGNIZE: MEASURES function expects one 'var.col' argument"},
      {query("LAST(x.price) AS p", "b AS price > 1"),
       "MATCH_RECOGNIZE: MEASURES references unknown pattern variable: x"},
      {query("LAST(a.__prev_price) AS p", "b AS price > 1"), "MATCH_RECOGNIZE: MEASURES column not found: __prev_price"},
      {query("CLASSIFIER(a) AS c", "b AS price > 1"), "MATCH_RECOGNIZE: CLASSIFIER() takes no arguments"},
      {query("SUM(a.price) AS s", "b AS price > 1"),
       "MATCH_RECOGNIZE: MEASURES supports FIRST / LAST / CLASSIFIER, got: sum"},
      {query("LAST(a.ts) AS sym", "b AS price > 1"),
       "MATCH_RECOGNIZE: measure alias 'sym' collides with an output column"},
      {query("LAST(a.ts) AS x, FIRST(a.ts) AS x", "b AS price > 1"),
       "MATCH_RECOGNIZE: measure alias 'x' collides with an output column"},
      {query("LAST(a.ts) AS price", "b AS price > 1", " ALL ROWS PER MATCH"),
       "MATCH_RECOGNIZE: measure alias 'price' collides with an output column"},
      {"WITH m AS (SELECT * FROM trades) " + query("", "b AS price > 1"),
       "MATCH_RECOGNIZE alias collides with an in-scope name: m"},
      {"SELECT * FROM nowhere MATCH_RECOGNIZE (PARTITION BY sym ORDER BY ts PATTERN (a) DEFINE a AS price > 1)",
       "table not found: nowhere"},
      {"SELECT * FROM trades MATCH_RECOGNIZE (PARTITION BY sym ORDER BY ts PATTERN (a b a) DEFINE a AS price > 1)",
       "MATCH_RECOGNIZE: pattern variable a appears twice apart in PATTERN; a variable may repeat only next to itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // One case reads from a table that does not exist, so its clause starts at another name.
    const std::string marker = c.sql.find("nowhere") != std::string::npos ? "nowhere MATCH_RECOGNIZE" : at;
    EXPECT_EQ(bind_refusal(c.sql), (Refusal{c.message, offset_of(c.sql, marker)}));
  }
}

// ---- process table functions

// A registered function for the life of the object.
class ScopedPtf {
 public:
  // The factory returns a null pointer, which is enough here because these tests look at the
  // declared columns and do not run the function. The name is stored first, since the destructor
  // needs it to undo the registration.
  ScopedPtf(std::string name, std::vector<ColumnSpec> outputs) : name_(std::move(name)) {
    PtfRegistry::global().register_function(
        name_, {[] { return std::shared_ptr<PtfRegistry::Function>(); }, std::move(outputs)});
  }
  // The registry is global, so the entry has to go when the object does; otherwise a later test
  // would still find the name.
  ~ScopedPtf() { PtfRegistry::global().remove(name_); }
  // A copy would remove the same name a second time, possibly after another object had registered
  // it again.
  ScopedPtf(const ScopedPtf&) = delete;
  ScopedPtf& operator=(const ScopedPtf&) = delete;

 private:
  std::string name_;
};

TEST(PtfRegistryTest, OutputSchemaLookupAndRegistrationChecks) {
  auto& registry = PtfRegistry::global();
  // An unknown name is answered with a null schema or an empty lookup, not with an exception.
  EXPECT_EQ(registry.output_schema("nothing_here"), nullptr);
  EXPECT_FALSE(registry.lookup("nothing_here"));
  {
    // The inner block ends the registration, so that the check after it can see that the name is
    // gone.
    ScopedPtf ptf("reg_probe", {{"k", col::int64()}, {"label", col::utf8()}});
    const auto schema = registry.output_schema("reg_probe");
    ASSERT_NE(schema, nullptr);
    // The schemas are compared by their text, because two separately built schemas are different
    // objects.
    EXPECT_EQ(schema->ToString(), col::schema({col::field("k", col::int64()), col::field("label", col::utf8())})->ToString());
    EXPECT_TRUE(schema->field(0)->nullable());
    const auto entry = registry.lookup("reg_probe");
    ASSERT_TRUE(entry);
    // The entry has to hold a callable factory, even though this one produces a null pointer when
    // called.
    EXPECT_TRUE(entry->factory);
    EXPECT_EQ(entry->output_columns.size(), 2u);
  }
  EXPECT_FALSE(registry.contains("reg_probe"));
  // An entry with no factory is refused, and so is an output column without a type.
  EXPECT_THROW(registry.register_function("bad", {}), std::invalid_argument);
  EXPECT_THROW(registry.register_function("bad", {[] { return std::shared_ptr<PtfRegistry::Function>(); },
                                                  {{"untyped", nullptr}}}),
               std::invalid_argument);
  // A refused registration leaves nothing behind under its name.
  EXPECT_FALSE(registry.contains("bad"));
}

class TableFunctionBinding : public BindFixture {
 protected:
  TableFunctionBinding() {
    // q and docs go together without trouble. The others each bring one conflict for
    // VECTOR_SEARCH: docs_d has double elements against q's REAL, docs_id repeats the column id,
    // and docs_score and qs already have a score column.
    add_tables(
        "CREATE TABLE q (id BIGINT, emb REAL[], tag VARCHAR);"
        "CREATE TABLE docs (doc_id BIGINT, vec REAL[], body VARCHAR);"
        "CREATE TABLE docs_d (vec DOUBLE PRECISION[]);"
        "CREATE TABLE docs_id (id BIGINT, vec REAL[]);"
        "CREATE TABLE docs_score (vec REAL[], score DOUBLE PRECISION);"
        "CREATE TABLE qs (emb REAL[], score DOUBLE PRECISION);");
    // clash has the same column as input and output, so the table that supplies the feature qty
    // also collides with the output.
    const ast::Script models = parse(
        "CREATE MODEL scorer INPUT (f1 DOUBLE PRECISION, f2 DOUBLE PRECISION, f3 BIGINT) "
        "OUTPUT (score DOUBLE PRECISION, label VARCHAR) WITH ('provider' = 'x', 'path' = '/m');"
        "CREATE MODEL clash INPUT (qty INT) OUTPUT (qty INT);");
    for (const auto& s : models.statements) catalog_.register_model(std::get<ast::CreateModelStmt>(s));
    // CREATE MODEL refuses this; a model registered by the host may not.
    catalog_.register_model(ModelDef{"twice", {{"f", col::int32()}}, {{"p", col::float32()}, {"p", col::float32()}}, {}});
  }
};

TEST_F(TableFunctionBinding, ProcessTableFunctionYieldsTheRegisteredColumns) {
  // Both objects have to stay in scope for as long as the test binds queries that use their names.
  ScopedPtf sessionize("sessionize", {{"k", col::int64()}, {"n", col::int64()}});
  ScopedPtf silent("silent", {});
  const PlanPtr plan = bind("SELECT * FROM sessionize(TABLE t PARTITION BY k, s) AS x");
  const auto& ptf = under_star<LogicalProcessTableFunction>(plan);
  EXPECT_EQ(ptf.function_name, "sessionize");
  EXPECT_EQ(ptf.partition_keys, (std::vector<std::string>{"k", "s"}));
  EXPECT_EQ(ptf.input->kind(), "Scan");
  // The output consists only of the registered columns. s is a partition key but is not
  // registered, so it does not appear, and k appears because the registration lists it.
  EXPECT_EQ(field_names(ptf), (std::vector<std::string>{"k", "n"}));
  EXPECT_EQ(bind("SELECT x.n FROM sessionize(TABLE t PARTITION BY k) x")->schema()->field_names(),
            std::vector<std::string>{"n"});
  // No output columns: an empty schema, accepted.
  EXPECT_EQ(under_star<LogicalProcessTableFunction>(bind("SELECT * FROM silent(TABLE t)")).schema()->num_fields(), 0);
}

TEST_F(TableFunctionBinding, ProcessTableFunctionRefusals) {
  ScopedPtf sessionize("sessionize", {{"k", col::int64()}});
  // The registry accepts a repeated column name, so the binder has to find it when the function is
  // used.
  ScopedPtf doubled("doubled", {{"score", col::float64()}, {"score", col::float64()}});
  // The offsets are those of the function's name even when the table inside the call is what
  // cannot be found. The last case works because a call without an alias takes the scope name
  // __process_table_function, which the WITH query already uses.
  check_refusals({
      {"SELECT * FROM sessionize(TABLE t PARTITION BY k ORDER BY ts)",
       "process table function 'sessionize': ORDER BY is not supported in v1 (rows arrive in source order; use "
       "PARTITION BY only)",
       "sessionize("},
      {"SELECT * FROM sessionize(TABLE t PARTITION BY k, nope)",
       "process table function 'sessionize': PARTITION BY column not found: nope", "sessionize("},
      {"SELECT * FROM unknown_fn(TABLE t PARTITION BY k)",
       "process table function 'unknown_fn' is not registered in PtfRegistry::global()", "unknown_fn("},
      {"SELECT * FROM doubled(TABLE t)", "process table function 'doubled': output column 'score' is registered twice",
       "doubled("},
      {"SELECT * FROM sessionize(TABLE nowhere)", "table not found: nowhere", "sessionize("},
      {"WITH __process_table_function AS (SELECT * FROM t) SELECT * FROM sessionize(TABLE t)",
       "process table function alias collides with an in-scope name: __process_table_function", "sessionize("},
  });
  // Scalar arguments never come out of the grammar; a clause that holds them
  // is refused before its ORDER BY.
  ast::ProcessTableFunctionClause clause;
  // The clause is filled in by hand and has no position set, hence the expected offset 0. It also
  // sets an ORDER BY, which would be refused by itself, to show that the arguments are looked at
  // first.
  clause.function = "sessionize";
  clause.table.name = "t";
  clause.args = {"10"};
  clause.order_by = "ts";
  EXPECT_EQ(refusal_of([&] { binder_.bind_process_table_function(clause); }),
            (Refusal{"process table function 'sessionize': scalar arguments are not supported in v1 (only TABLE t "
                     "PARTITION BY ...)",
                     0}));
}

TEST_F(TableFunctionBinding, MlPredictAppendsTheModelOutputs) {
  // Features are matched to the model's inputs by position and not by name: qty feeds f1, price
  // feeds f2 and id feeds f3.
  const PlanPtr plan = bind("SELECT * FROM ML_PREDICT(TABLE orders, MODEL scorer, DESCRIPTOR(qty, price, id))");
  const auto& ml = under_star<LogicalMlPredict>(plan);
  EXPECT_EQ(ml.model_name, "scorer");
  EXPECT_EQ(ml.feature_columns, (std::vector<std::string>{"qty", "price", "id"}));
  EXPECT_EQ(ml.output_columns, (std::vector<std::string>{"score", "label"}));
  EXPECT_EQ(ml.properties, (PropertyMap{{"path", "/m"}, {"provider", "x"}}));
  // The input's columns stay in front and the two model outputs follow, so the width is that of
  // orders plus 2. score is then next to last and label, a string, is last.
  const auto names = field_names(ml);
  const auto& orders = *catalog_.get_table("orders");
  ASSERT_EQ(names.size(), orders.columns.size() + 2);
  EXPECT_EQ(names.front(), "id");
  EXPECT_EQ(names[names.size() - 2], "score");
  EXPECT_EQ(ml.schema()->field(static_cast<int>(names.size()) - 1)->type()->ToString(), "string");

  // A model's feature count is checked against the DESCRIPTOR, so the calls to clash and twice
  // each pass one column and get as far as the check on output names.
  check_refusals({
      {"SELECT * FROM ML_PREDICT(TABLE orders, MODEL nomodel, DESCRIPTOR(qty))",
       "ML_PREDICT: model not found in catalog: nomodel", "ML_PREDICT("},
      {"SELECT * FROM ML_PREDICT(TABLE orders, MODEL scorer, DESCRIPTOR(qty, price))",
       "ML_PREDICT: DESCRIPTOR lists 2 feature column(s) but model 'scorer' declares 3 INPUT column(s)",
       "ML_PREDICT("},
      {"SELECT * FROM ML_PREDICT(TABLE orders, MODEL scorer, DESCRIPTOR(qty, nope, id))",
       "ML_PREDICT: feature column not found in input table 'orders': nope", "ML_PREDICT("},
      {"SELECT * FROM ML_PREDICT(TABLE orders, MODEL scorer, DESCRIPTOR(name, price, id))",
       "ML_PREDICT: feature column 'name' type string is not compatible with model INPUT column 'f1' type double",
       "ML_PREDICT("},
      {"SELECT * FROM ML_PREDICT(TABLE orders, MODEL clash, DESCRIPTOR(qty))",
       "ML_PREDICT: model OUTPUT column 'qty' collides with an input column of the same name", "ML_PREDICT("},
      {"SELECT * FROM ML_PREDICT(TABLE orders, MODEL twice, DESCRIPTOR(qty))",
       "ML_PREDICT: model OUTPUT column 'p' appears twice in model 'twice'", "ML_PREDICT("},
  });
}

TEST_F(TableFunctionBinding, VectorSearchOptionsAndSchema) {
  // metric is given twice and the later value, l2, wins. '250ms' is read as 250, the digits at its
  // start. The empty entry between the two commas of filter_eq is accepted, and colour, which is
  // not an option, causes no error.
  const PlanPtr plan = bind(
      "SELECT * FROM VECTOR_SEARCH(TABLE q, emb, docs, DESCRIPTOR(vec), 5, metric = 'cosine', corpus_refresh_ms = "
      "'250ms', filter_eq = 'id:doc_id,,tag:body', metric = 'l2', colour = 'blue') AS v");
  const auto& vs = under_star<LogicalVectorSearch>(plan);
  // The plan holds the catalog's own table object; the comparison is between pointers.
  EXPECT_EQ(vs.vector_table, catalog_.get_table("docs"));
  EXPECT_EQ(vs.metric, "l2");
  EXPECT_EQ(vs.top_k, 5);
  EXPECT_EQ(vs.corpus_refresh_ms, 250);
  // The filter is kept as the text that was written, with the empty entry still in it.
  EXPECT_EQ(vs.filter_eq, "id:doc_id,,tag:body");
  EXPECT_EQ(vs.input_columns, (std::vector<std::string>{"id", "emb", "tag"}));
  EXPECT_EQ(vs.vector_columns, (std::vector<std::string>{"doc_id", "vec", "body"}));
  // The columns of the input come first, then those of the vector table, then the score. With
  // three of each, the score is field 6.
  EXPECT_EQ(field_names(vs), (std::vector<std::string>{"id", "emb", "tag", "doc_id", "vec", "body", "score"}));
  EXPECT_EQ(vs.schema()->field(6)->type()->ToString(), "double");

  // A top_k of 1 is the smallest value accepted, and without options the metric is cosine and the
  // refresh interval 0.
  const auto defaults =
      bind("SELECT * FROM VECTOR_SEARCH(TABLE q, emb, docs, DESCRIPTOR(vec), 1)");
  EXPECT_EQ(under_star<LogicalVectorSearch>(defaults).metric, "cosine");
  EXPECT_EQ(under_star<LogicalVectorSearch>(defaults).corpus_refresh_ms, 0);
}

TEST_F(TableFunctionBinding, VectorSearchRefusals) {
  // The word TABLE is added here, so each case starts with the name of the input table.
  const auto call = [](const std::string& args) { return "SELECT * FROM VECTOR_SEARCH(TABLE " + args + ")"; };
  struct Case {
    std::string sql;
    std::string message;
  };
  // Several cases contain more than one mistake on purpose, to fix which is reported. An entry of
  // filter_eq is split at its first colon, so 'id:doc_id:x' looks for a column named doc_id:x, and
  // spaces are kept, so ' tag' is not tag. The twenty-digit interval does not fit an integer and
  // gets the same message as a word.
  const Case cases[] = {
      {call("q, emb, nodocs, DESCRIPTOR(vec), 5"), "VECTOR_SEARCH: vector table not found in catalog: nodocs"},
      // top_k before any column is looked at.
      {call("q, nope, docs, DESCRIPTOR(nope), 0"), "VECTOR_SEARCH: top_k must be a positive integer"},
      {call("q, nope, docs, DESCRIPTOR(vec), -1"), "VECTOR_SEARCH: top_k must be a positive integer"},
      {call("q, nope, docs, DESCRIPTOR(vec), 5"),
       "VECTOR_SEARCH: query vector column not found in input table 'q': nope"},
      {call("q, id, docs, DESCRIPTOR(vec), 5"),
       "VECTOR_SEARCH: query vector column 'id' must be an array type (got int64)"},
      {call("q, emb, docs, DESCRIPTOR(nope), 5"),
       "VECTOR_SEARCH: index column not found in vector table 'docs': nope"},
      {call("q, emb, docs, DESCRIPTOR(body), 5"),
       "VECTOR_SEARCH: index column 'body' must be an array type (got string)"},
      {call("q, emb, docs_d, DESCRIPTOR(vec), 5"),
       "VECTOR_SEARCH: query vector element type (float) does not match the index column element type (double)"},
      {call("q, emb, docs, DESCRIPTOR(vec), 5, corpus_refresh_ms = 'soon'"),
       "VECTOR_SEARCH: corpus_refresh_ms must be an integer (milliseconds)"},
      {call("q, emb, docs, DESCRIPTOR(vec), 5, corpus_refresh_ms = '99999999999999999999'"),
       "VECTOR_SEARCH: corpus_refresh_ms must be an integer (milliseconds)"},
      {call("q, emb, docs, DESCRIPTOR(vec), 5, corpus_refresh_ms = '-5'"),
       "VECTOR_SEARCH: corpus_refresh_ms must be >= 0"},
      {call("q, emb, docs, DESCRIPTOR(vec), 5, filter_eq = 'id'"),
       "VECTOR_SEARCH: filter_eq entries must be 'query_col:corpus_col'"},
      {call("q, emb, docs, DESCRIPTOR(vec), 5, filter_eq = 'id:doc_id, tag:body'"),
       "VECTOR_SEARCH: filter_eq query column ' tag' not found in input table 'q'"},
      {call("q, emb, docs, DESCRIPTOR(vec), 5, filter_eq = 'id:doc_id:x'"),
       "VECTOR_SEARCH: filter_eq corpus column 'doc_id:x' not found in vector table 'docs'"},
      {call("q, emb, docs, DESCRIPTOR(vec), 5, metric = 'COSINE'"),
       "VECTOR_SEARCH: unsupported metric 'COSINE' (expected cosine, l2 or dot)"},
      {call("q, emb, docs_id, DESCRIPTOR(vec), 5"),
       "VECTOR_SEARCH: vector-table column 'id' collides with an input column of the same name"},
      {call("qs, emb, docs, DESCRIPTOR(vec), 5"),
       "VECTOR_SEARCH: input table already has a 'score' column, which collides with the emitted score"},
      // Two "score" fields would leave the consumers unable to tell them apart.
      {call("q, emb, docs_score, DESCRIPTOR(vec), 5"),
       "VECTOR_SEARCH: vector table 'docs_score' has a 'score' column, which collides with the emitted score"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The offset is the start of the function's name in each case, not the argument that is wrong.
    EXPECT_EQ(bind_refusal(c.sql), (Refusal{c.message, offset_of(c.sql, "VECTOR_SEARCH(")}));
  }
}

// ---- the positions a lifted clause may stand in

// Each kind of lifted clause with a column of its output to join or compare on.
struct Island {
  std::string kind;  // the construct, as refusals name it
  std::string text;  // the clause as written
  std::string key;   // a BIGINT column of its output
};

class IslandPositions : public TableFunctionBinding {
 protected:
  // The base class has already created q, docs and the models. probe.x is a BIGINT, so it can be
  // compared with the key column of each clause.
  IslandPositions() {
    add_tables(
        "CREATE TABLE trades (ts BIGINT, sym VARCHAR, price DOUBLE PRECISION);"
        "CREATE TABLE probe (x BIGINT);");
  }

  // The order matters to the last test, which takes element 0 as the MATCH_RECOGNIZE clause. The
  // function called in the second entry is the one registered by sessionize_.
  static std::vector<Island> islands() {
    return {
        {"MATCH_RECOGNIZE",
         "trades MATCH_RECOGNIZE (PARTITION BY sym ORDER BY ts MEASURES LAST(a.ts) AS lt PATTERN (a) DEFINE a AS "
         "price > 1)",
         "lt"},
        {"process table function sessionize", "sessionize(TABLE t PARTITION BY k)", "k"},
        {"ML_PREDICT", "ML_PREDICT(TABLE orders, MODEL scorer, DESCRIPTOR(qty, price, id))", "id"},
        {"VECTOR_SEARCH", "VECTOR_SEARCH(TABLE q, emb, docs, DESCRIPTOR(vec), 5)", "id"},
    };
  }

  // pattern with {c} replaced by the clause and {k} by its key column.
  static std::string fill(std::string pattern, const Island& island) {
    // The type of the first pair is written out because the element type of the braced list is
    // deduced from it; the second pair then converts to it.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{c}", island.text}, {"{k}", island.key}}) {
      // The search goes on behind the text just inserted, so a value that contained its own mark
      // could not make the loop run for ever. A pattern may hold a mark several times or not at
      // all.
      for (auto at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark, at + value.size())) {
        pattern.replace(at, mark.size(), value);
      }
    }
    return pattern;
  }

  // The lifted clause's plan node occurs somewhere in plan.
  static bool holds_clause(const LogicalPlan& plan) {
    const std::string kind = plan.kind();
    // These four names are the node kinds of the clauses in islands(); a new kind of clause has to
    // be added in both places.
    if (kind == "MatchRecognize" || kind == "ProcessTableFunction" || kind == "MlPredict" || kind == "VectorSearch") {
      return true;
    }
    // The search goes down through the inputs until one branch finds a node, so the clause may lie
    // under joins, projections or unions.
    for (const LogicalPlan* child : plan.inputs()) {
      if (holds_clause(*child)) return true;
    }
    return false;
  }

  // Registered before the constructor's body runs and removed with the fixture, so the name is
  // known throughout each test. The second column, n, makes the output wider than the key alone.
  ScopedPtf sessionize_{"sessionize", {{"k", col::int64()}, {"n", col::int64()}}};
};

TEST_F(IslandPositions, BindWhereverAQueryOfItsOwnStands) {
  // The clause has a FROM list of its own in each of these. In the joins and the correlated
  // subqueries it is reached through the name w, so the part that needs a table sees only a WITH
  // name.
  const char* positions[] = {
      "SELECT * FROM {c} AS c",
      "SELECT * FROM (SELECT * FROM {c} AS c) AS d",
      "SELECT * FROM probe WHERE x IN (SELECT {k} FROM {c} AS c)",
      "SELECT * FROM probe WHERE x IN (SELECT x FROM probe WHERE x IN (SELECT {k} FROM {c} AS c))",
      "WITH w AS (SELECT * FROM {c} AS c) SELECT * FROM w",
      // The way to join one, or read it from EXISTS or a scalar subquery: name it first.
      "WITH w AS (SELECT * FROM {c} AS c) SELECT * FROM probe JOIN w ON probe.x = w.{k}",
      "WITH w AS (SELECT * FROM {c} AS c) SELECT * FROM probe WHERE EXISTS (SELECT * FROM w WHERE w.{k} = probe.x)",
      "WITH w AS (SELECT * FROM {c} AS c) SELECT * FROM probe WHERE x > (SELECT MAX({k}) FROM w)",
      "SELECT x FROM probe UNION ALL SELECT {k} FROM {c} AS c",
  };
  for (const Island& island : islands()) {
    for (const char* position : positions) {
      const std::string sql = fill(position, island);
      SCOPED_TRACE(sql);
      const PlanPtr plan = bind(sql);
      // Binding without an error is not enough: the node itself has to be in the plan, otherwise a
      // clause that was dropped or replaced would pass.
      EXPECT_TRUE(holds_clause(*plan)) << plan->explain(0);
    }
  }
}

TEST_F(IslandPositions, TheQueriesOfViewsAndMaterializedViewsBind) {
  int n = 0;
  for (const Island& island : islands()) {
    SCOPED_TRACE(island.text);
    // The catalog is shared by the whole loop, so each clause gets its own view name, from v0 to
    // v3. The materialized view can stay mv because only its query is bound and it is not
    // registered.
    const std::string view = "v" + std::to_string(n++);
    ast::Script script = parse(fill("CREATE VIEW " + view + " AS SELECT * FROM {c} AS c;"
                                    "CREATE MATERIALIZED VIEW mv AS SELECT {k} FROM {c} AS c WHERE {k} > 0",
                                    island));
    ASSERT_EQ(script.statements.size(), 2u);
    // A reference into the script, which therefore has to stay alive while the query is bound.
    auto& materialized = std::get<ast::CreateMaterializedViewStmt>(script.statements[1]);
    EXPECT_TRUE(holds_clause(*binder_.bind_select(materialized.query)));

    // A logical view keeps its query and binds it where it is read.
    auto& created = std::get<ast::CreateViewStmt>(script.statements[0]);
    TableDef def;
    def.name = view;
    def.properties["view_kind"] = "logical";
    // The view's columns are taken from a bind of its query, and this has to come first: the
    // registration below moves the query out of the statement.
    const PlanPtr shape = binder_.bind_select(created.query);
    for (const auto& field : shape->schema()->fields()) def.columns.push_back({field->name(), field->type()});
    catalog_.register_logical_view(std::move(def), std::move(created.query));
    // Reading the view has to bring the clause's node into the plan, so the stored query is bound
    // again as part of this one.
    EXPECT_TRUE(holds_clause(*bind("SELECT * FROM " + view)));
  }
}

TEST_F(IslandPositions, RefusedWhereOnlyTablesBindNamingTheClauseAndWhere) {
  struct Case {
    const char* sql;
    std::string position;
  };
  // The clause is tried on either side of a join and at both ends of a chain of two, since it has
  // to be refused wherever it is an operand. The same subqueries bind in the test above once the
  // clause is named in a WITH query.
  const Case cases[] = {
      {"SELECT * FROM probe JOIN {c} AS c ON probe.x = c.{k}", "as a JOIN operand"},
      {"SELECT * FROM {c} AS c LEFT JOIN probe ON probe.x = c.{k}", "as a JOIN operand"},
      {"SELECT * FROM {c} AS c JOIN u ON u.k = c.{k} JOIN probe ON probe.x = u.k", "as a JOIN operand"},
      {"SELECT * FROM probe JOIN u ON probe.x = u.k JOIN {c} AS c ON u.k = c.{k}", "as a JOIN operand"},
      {"SELECT * FROM probe WHERE EXISTS (SELECT * FROM {c} AS c WHERE c.{k} = probe.x)", "in an EXISTS subquery"},
      {"SELECT * FROM probe WHERE x > (SELECT MAX({k}) FROM {c} AS c)", "in a scalar subquery"},
      {"SELECT x, (SELECT COUNT(*) FROM {c} AS c) AS n FROM probe", "in a scalar subquery"},
  };
  for (const Island& island : islands()) {
    for (const auto& c : cases) {
      const std::string sql = fill(c.sql, island);
      SCOPED_TRACE(sql);
      // The message gives the clause's full kind, including the function's name for sessionize,
      // and the offset is where the clause's own text starts, inside the subquery if there is one.
      EXPECT_EQ(bind_refusal(sql),
                (Refusal{island.kind + " is not supported " + c.position +
                             " (v1); name it in a WITH query and use that name there",
                         offset_of(sql, island.text)}));
    }
  }
}

TEST_F(IslandPositions, RefusedOutsideAFromListAtTheClauseAsWritten) {
  // Here the clause stands where an expression or a table name to drop would be. The last pattern
  // has it twice, once where it is allowed and once where it is not, so one good placement must
  // not cover for the other.
  const char* positions[] = {
      "SELECT x, {c} FROM probe",
      "SELECT * FROM probe WHERE x IN (1, {c})",
      "SELECT * FROM probe ORDER BY x, {c} LIMIT 1",
      "DROP TABLE probe, {c}",
      // Placed, but another lifted clause of the script stands in the select list.
      "SELECT * FROM {c} AS c; SELECT 1, {c} FROM probe",
  };
  for (const Island& island : islands()) {
    // The parser's message says "process table function" without the name, so the name is cut off.
    // For the other kinds find returns npos, and substr then keeps the whole text.
    const std::string kind = island.kind.substr(0, island.kind.find(" sessionize"));
    for (const char* position : positions) {
      const std::string sql = fill(position, island);
      SCOPED_TRACE(sql);
      // Looks for a second copy, starting one character after the first. In the two-statement
      // pattern the first is at offset 14, so the search begins at 15. The other patterns have one
      // copy and the result is npos, which is not used.
      const std::size_t second = sql.find(island.text, static_cast<std::size_t>(offset_of(sql, island.text)) + 1);
      const int32_t at = static_cast<int32_t>(std::string_view(position).starts_with("SELECT * FROM {c} AS c;")
                                                  ? second
                                                  : static_cast<std::size_t>(offset_of(sql, island.text)));
      // The refusal comes from the parser, before anything is bound, so these statements need no
      // binder.
      EXPECT_EQ(refusal_of([&] { parse(sql); }),
                (Refusal{kind + " is not supported in this position: it can only stand as an item of a FROM list",
                         at}));
    }
  }
}

TEST_F(IslandPositions, NoPlaceholderReachesAnError) {
  // Wherever the clause stands and whatever goes wrong, the error speaks of
  // the text as written, never of the name that stood in for the clause.
  const char* texts[] = {
      "SELECT * FROM probe JOIN {c} AS c ON probe.x = c.{k}",
      "SELECT * FROM probe, {c} AS c",
      "SELECT * FROM probe WHERE EXISTS (SELECT * FROM {c} AS c WHERE c.{k} = probe.x)",
      "SELECT x, {c} FROM probe",
      "ALTER TABLE probe ADD COLUMN y INT, {c}",
      "SELECT * FROM {c} AS c WHERE",
      "SELECT * FROM {c} AS c AS d",
      "SELECT * FROM probe WHERE x IN (SELECT nope FROM {c} AS c)",
      "CREATE VIEW v AS SELECT * FROM nowhere JOIN {c} AS c ON nowhere.x = c.{k}",
  };
  for (const Island& island : islands()) {
    for (const char* text : texts) {
      const std::string sql = fill(text, island);
      SCOPED_TRACE(sql);
      // The starting value marks a text that raised nothing, so a query that unexpectedly binds
      // fails the first check below and does not slip through the second.
      std::string message = "<no error>";
      try {
        ast::Script script = parse(sql);
        for (const auto& statement : script.statements) {
          // Only SELECT and CREATE VIEW have a query to bind; the other statements have to fail
          // while being parsed.
          if (const auto* select = std::get_if<ast::SelectStmt>(&statement)) binder_.bind_select(*select);
          if (const auto* view = std::get_if<ast::CreateViewStmt>(&statement)) binder_.bind_select(view->query);
        }
      } catch (const std::exception& e) {
        message = e.what();
      }
      EXPECT_NE(message, "<no error>");
      EXPECT_EQ(message.find("__rivul_"), std::string::npos) << message;
    }
  }
  // A syntax error at the stand-in names the clause and points at it as written.
  const std::string sql = "ALTER TABLE probe ADD COLUMN y INT, " + islands()[0].text;
  try {
    parse(sql);
    // Reached only if the parser accepts the text, since otherwise the exception skips it.
    ADD_FAILURE() << "parsed: " << sql;
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "syntax error at or near \"MATCH_RECOGNIZE\"");
    // A ParseError counts positions from 1 and offset_of from 0, hence the added 1. The message
    // names the keyword, but the position is that of trades, because the clause as written begins
    // with its input table.
    EXPECT_EQ(e.position(), offset_of(sql, "trades") + 1);
  }
}

}  // namespace
}  // namespace rivul::sql::testing
