// The clause grammars of the pre-parser, called on their own: what each
// accepts and the message of each refusal. Where the refusals point in a
// script is tested through parse (island_parse_test.cpp).

#include <gtest/gtest.h>

#include "sql/front/errors.h"
#include "sql/front/preparse.h"
#include "support/ast_dump.h"

namespace rivul::sql::preparse {
namespace {

using testing::dump;

// The message of the refusal f throws ("syntax: " before a syntax error's),
// or "accepted". Called directly, a grammar points nowhere.
template <typename F>
std::string grammar_refusal(F f) {
  try {
    f();
  } catch (const TranslationError& e) {
    // A fatal ASSERT would not compile here, since it returns void from a function that returns a
    // string. With EXPECT a nonzero location is recorded as a failure and the message still goes
    // back to the caller's comparison.
    EXPECT_EQ(e.location(), 0) << e.what();
    return e.what();
  } catch (const ParseError& e) {
    // A syntax error's position counts characters from 1, so 0 can't be a real place in the text.
    EXPECT_EQ(e.position(), 0) << e.what();
    // The prefix tells the two exception types apart in a plain string comparison. Without it a
    // row expecting a ParseError would also pass if a TranslationError carried the same words.
    return std::string("syntax: ") + e.what();
  }
  // Reached when f returns normally. A row that expects a refusal then fails by showing "accepted"
  // beside the message it wanted.
  return "accepted";
}

// One row of input and the exact text expected for it. The views point at string literals, which
// outlive the arrays. SqlAnalyzeTable reuses the type with the rewritten SQL in dump instead of a
// printed tree.
struct Accepted {
  std::string_view text;
  std::string_view dump;
};
// One row of input and the whole message expected from grammar_refusal, so a row for a ParseError
// has to include the "syntax: " prefix.
struct Refused {
  std::string_view text;
  std::string_view message;
};

// Takes the text between the parentheses of MATCH_RECOGNIZE, without them. The source is fixed as
// "t", which is why the expected dumps start with "(match-recognize t". The clause is moved into a
// FromItem because that is the form handed to dump.
std::string mr(std::string_view body) {
  return dump(ast::FromItem(std::make_unique<ast::MatchRecognizeClause>(parse_match_recognize("t", body))));
}

TEST(SqlMatchRecognizeGrammar, Clauses) {
  // Quantifiers are dumped as {min,max}, with -1 for no upper limit: B+ is {1,-1}, D? is {0,1}, E*
  // is {0,-1}, A{2} is {2,2} and a bare A is {1,1}. Keywords match in either case, but conditions
  // and measures keep their spelling, so prev and PREV give different dumps. An empty PARTITION BY
  // list is accepted, and so is a pattern variable without a DEFINE. FINAL is dropped as a whole
  // word, while the column final_price stays intact. The comma inside 'a, b' does not split the
  // DEFINE list.
  const Accepted accepted[] = {
      {"partition by sym order by ts measures first(a.price) as p one row per match after match skip past last row "
       "pattern (A B+ C) define B as price > prev(price)",
       "(match-recognize t (partition sym) order ts (measures [first(a.price) as p]) (pattern A{1,1} B{1,-1} C{1,1}) "
       "(define [B: price > prev(price)]))"},
      // Any order of the clauses gives the same clause.
      {"DEFINE B AS price > PREV(price) PATTERN (A B+ C) AFTER MATCH SKIP PAST LAST ROW ONE ROW PER MATCH "
       "ORDER BY ts PARTITION BY sym MEASURES first(a.price) AS p",
       "(match-recognize t (partition sym) order ts (measures [first(a.price) as p]) (pattern A{1,1} B{1,-1} C{1,1}) "
       "(define [B: price > PREV(price)]))"},
      {"PARTITION BY sym, , venue ORDER BY ts DESC PATTERN (A{2} B{1,} C{0,3} D? E*) DEFINE A AS x > 5, B AS x < 7",
       "(match-recognize t (partition sym venue) order ts (pattern A{2,2} B{1,-1} C{0,3} D{0,1} E{0,-1}) "
       "(define [A: x > 5] [B: x < 7]))"},
      {"PARTITION BY ORDER BY t.ts ALL ROWS PER MATCH PATTERN /* c */ ( a ) DEFINE a AS TRUE",
       "(match-recognize t order t.ts (pattern a{1,1}) (define [a: TRUE]) all-rows)"},
      {"PARTITION BY k ORDER BY ts MEASURES FINAL LAST(B.price) AS last_price, final_price AS p, CLASSIFIER() AS c "
       "PATTERN (B) DEFINE B AS price < PREV(price)",
       "(match-recognize t (partition k) order ts (measures [LAST(B.price) as last_price] [final_price as p] "
       "[CLASSIFIER() as c]) (pattern B{1,1}) (define [B: price < PREV(price)]))"},
      // A quantifier reads its numbers as far as digits go.
      {"PARTITION BY k ORDER BY ts PATTERN (A{2x}) DEFINE A AS 'a, b' = x", "(match-recognize t (partition k) order ts "
                                                                              "(pattern A{2,2}) (define [A: 'a, b' = x]))"},
  };
  // The row's text is printed on failure because the rows share this source line. EXPECT lets the
  // remaining rows run after a mismatch.
  for (const auto& c : accepted) EXPECT_EQ(mr(c.text), c.dump) << c.text;

  // The source is the text in front of the clause. It is trimmed and then split at its first dot,
  // so " s.trades " gives "s" and "trades", while "a.b.c" gives schema "a" and keeps "b.c" whole
  // as the name.
  const auto s = parse_match_recognize(" s.trades ", "PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS x");
  EXPECT_EQ(s.source.schema, "s");
  EXPECT_EQ(s.source.name, "trades");
  const auto abc = parse_match_recognize("a.b.c", "PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS x");
  EXPECT_EQ(abc.source.schema, "a");
  EXPECT_EQ(abc.source.name, "b.c");
}

TEST(SqlMatchRecognizeGrammar, Refusals) {
  // The unbalanced case puts PATTERN last, so no later parenthesis can close it. Whatever follows
  // a variable's name is read as its quantifier, which is why A|B reports '|B'; in ^A no name can
  // be read before the first character, so the variable is empty. PERMUTE(A, B) meets the same
  // refusal as a group. A count of 3000000000, above the 32-bit signed maximum of 2147483647, is
  // refused rather than wrapped. For "LAST(B.x) * AS p" the alias is cut off first, so the parser
  // sees "LAST(B.x) *" and reports the end of input.
  const Refused refused[] = {
      {"ORDER BY ts PATTERN (A) DEFINE A AS x", "MATCH_RECOGNIZE: PARTITION BY is required in v1"},
      {"PARTITION BY k PATTERN (A) DEFINE A AS x", "MATCH_RECOGNIZE: ORDER BY is required"},
      {"PARTITION BY k ORDER BY ts DEFINE A AS x", "MATCH_RECOGNIZE: PATTERN clause is required"},
      {"PARTITION BY k ORDER BY ts PATTERN (A)", "MATCH_RECOGNIZE: DEFINE clause is required"},
      {"PARTITION k ORDER BY ts PATTERN (A) DEFINE A AS x", "MATCH_RECOGNIZE: expected 'by'"},
      {"PARTITION BY k ORDER BY ts, id PATTERN (A) DEFINE A AS x", "MATCH_RECOGNIZE: v1 supports a single ORDER BY column"},
      {"PARTITION BY k ORDER BY ts ALL ROWS MATCH PATTERN (A) DEFINE A AS x", "MATCH_RECOGNIZE: expected 'per'"},
      {"PARTITION BY k ORDER BY ts ONE MATCH PATTERN (A) DEFINE A AS x", "MATCH_RECOGNIZE: expected 'row'"},
      {"PARTITION BY k ORDER BY ts AFTER MATCH SKIP TO NEXT ROW PATTERN (A) DEFINE A AS x",
       "MATCH_RECOGNIZE: expected 'past'"},
      {"PARTITION BY k ORDER BY ts MEASURES LAST(B.price) PATTERN (A) DEFINE A AS x",
       "MATCH_RECOGNIZE: MEASURES item requires 'AS alias': LAST(B.price)"},
      {"PARTITION BY k ORDER BY ts MEASURES RUNNING LAST(B.price) AS p PATTERN (A) DEFINE A AS x",
       "MATCH_RECOGNIZE: RUNNING measures are not supported in v1"},
      {"PARTITION BY k ORDER BY ts PATTERN A B DEFINE A AS x", "MATCH_RECOGNIZE: PATTERN expects '('"},
      {"PARTITION BY k ORDER BY ts DEFINE A AS x PATTERN (A", "MATCH_RECOGNIZE: unbalanced PATTERN parentheses"},
      {"PARTITION BY k ORDER BY ts PATTERN ((A B)+) DEFINE A AS x",
       "MATCH_RECOGNIZE: grouped patterns like (A B)+ are not supported in v1"},
      {"PARTITION BY k ORDER BY ts PATTERN (PERMUTE(A, B)) DEFINE A AS x",
       "MATCH_RECOGNIZE: grouped patterns like (A B)+ are not supported in v1"},
      {"PARTITION BY k ORDER BY ts PATTERN (A{,3}) DEFINE A AS x", "MATCH_RECOGNIZE: bad quantifier '{,3}'"},
      {"PARTITION BY k ORDER BY ts PATTERN (A{}) DEFINE A AS x", "MATCH_RECOGNIZE: bad quantifier '{}'"},
      {"PARTITION BY k ORDER BY ts PATTERN (A{3000000000}) DEFINE A AS x",
       "MATCH_RECOGNIZE: bad quantifier '{3000000000}'"},
      {"PARTITION BY k ORDER BY ts PATTERN (A+?) DEFINE A AS x", "MATCH_RECOGNIZE: unsupported quantifier '+?'"},
      {"PARTITION BY k ORDER BY ts PATTERN (A|B) DEFINE A AS x", "MATCH_RECOGNIZE: unsupported quantifier '|B'"},
      {"PARTITION BY k ORDER BY ts PATTERN (^A) DEFINE A AS x", "MATCH_RECOGNIZE: empty pattern variable"},
      {"PARTITION BY k ORDER BY ts PATTERN ( ) DEFINE A AS x", "MATCH_RECOGNIZE: PATTERN is empty"},
      {"PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A price > 1",
       "MATCH_RECOGNIZE: DEFINE item requires 'var AS predicate': A price > 1"},
      {"PARTITION BY k ORDER BY ts PATTERN (A) DEFINE  \n ", "MATCH_RECOGNIZE: DEFINE is empty"},
      // Conditions and measures must parse as the binder will parse them.
      {"PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS price > AND 1", "syntax: syntax error at or near \"AND\""},
      {"PARTITION BY k ORDER BY ts MEASURES LAST(B.x) * AS p PATTERN (A) DEFINE A AS x",
       "syntax: syntax error at end of input"},
      // No island inside an island: it would make the parses recurse.
      {"PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS x IN (SELECT y FROM u MATCH_RECOGNIZE (ORDER BY y))",
       "MATCH_RECOGNIZE: not supported inside a composite type, a CREATE MODEL column or a MATCH_RECOGNIZE "
       "condition or measure"},
      {"PARTITION BY k ORDER BY ts PATTERN (A) DEFINE A AS x IN (SELECT y FROM f(TABLE u))",
       "process table function: not supported inside a composite type, a CREATE MODEL column or a "
       "MATCH_RECOGNIZE condition or measure"},
  };
  for (const auto& c : refused) {
    // The lambda drops the parsed clause, as what matters here is the exception. The message is
    // compared whole, so a change of wording in the grammar has to be made in these rows too.
    EXPECT_EQ(grammar_refusal([&] { parse_match_recognize("t", c.text); }), c.message) << c.text;
  }
}

// The type goes to dump directly, with no FromItem or Statement around it.
std::string type(std::string_view text) { return dump(parse_composite_type(text)); }

TEST(SqlCompositeTypeGrammar, Types) {
  // ARRAY<T> is not a node of its own but adds a dimension to T, just as a [] suffix does:
  // ARRAY<ROW<x INT>>[] becomes row<...>[][]. Names such as INT that the SQL grammar maps to
  // built-in types come out under pg_catalog, while TEXT and STRING stay as lower-case names.
  // Field names keep their case, and a repeated field name is accepted, unlike a repeated CREATE
  // MODEL column. A '>' inside a comment closes nothing, and a plain type such as INTEGER passes
  // too.
  const Accepted accepted[] = {
      {"ROW<a INT, b MAP<STRING, ARRAY<DOUBLE PRECISION>>>",
       "row<a pg_catalog.int4, b map<string, pg_catalog.float8[]>>"},
      {"MAP<INT, ARRAY<ROW<x INT>>[]>", "map<pg_catalog.int4, row<x pg_catalog.int4>[][]>"},
      {"ARRAY<ARRAY<BIGINT>>", "pg_catalog.int8[][]"},
      {" multiset < varchar(5) > ", "multiset<pg_catalog.varchar(5)>"},
      {"ROW<Aa INT, Aa TEXT>", "row<Aa pg_catalog.int4, Aa text>"},
      {"ROW<a INT>[][]", "row<a pg_catalog.int4>[][]"},
      {"ROW<a DECIMAL(10, 2), b ROW<c TIMESTAMP(3) WITH TIME ZONE>>",
       "row<a pg_catalog.numeric(10,2), b row<c pg_catalog.timestamptz(3)>>"},
      {"MAP /* k */ <TEXT, ROW<a VARCHAR(5) /* > */>>", "map<text, row<a pg_catalog.varchar(5)>>"},
      {"INTEGER", "pg_catalog.int4"},
  };
  for (const auto& c : accepted) EXPECT_EQ(type(c.text), c.dump) << c.text;

  // ROW<> and ARRAY<> fail at different stages: the empty ROW field is refused for its shape, with
  // nothing after the colon, while the empty ARRAY argument reaches the type parser and ends as a
  // syntax error. The suffix must be written [] without a space, so [ ] counts as left-over text.
  // In the last row the field's type text is "INT DEFAULT MAP<b, c>", and the composite type
  // inside it is refused as a nested island.
  const Refused refused[] = {
      {"MAP<STRING>", "pre-parser: MAP<k,v> requires exactly two type arguments"},
      {"MAP<STRING, INT, INT>", "pre-parser: MAP<k,v> requires exactly two type arguments"},
      {"MULTISET<INT, INT>", "pre-parser: MULTISET<t> requires exactly one type argument"},
      {"ARRAY<INT, INT>", "pre-parser: ARRAY<t> requires exactly one type argument"},
      {"ROW<>", "pre-parser: ROW field must be 'name TYPE': "},
      {"ROW<a>", "pre-parser: ROW field must be 'name TYPE': a"},
      {"ROW<a INT, \"b\" INT>", "pre-parser: ROW field must be 'name TYPE': \"b\" INT"},
      {"ROW<a INT> NOT NULL", "pre-parser: unexpected text after composite type: NOT NULL"},
      {"ROW<a INT>[ ]", "pre-parser: unexpected text after composite type: [ ]"},
      {"MAP<INT, ROW<x INT>", "pre-parser: unbalanced '<' in composite type"},
      {"ROW<a INT NOT NULL>",
       "pre-parser: a type inside a composite type or a CREATE MODEL column cannot carry a constraint: INT NOT NULL"},
      {"ROW<a FOO BAR>", "syntax: syntax error at or near \"BAR\""},
      {"ARRAY<>", "syntax: syntax error at end of input"},
      {"ROW<a INT DEFAULT MAP<b, c>>",
       "a composite type: not supported inside a composite type, a CREATE MODEL column or a MATCH_RECOGNIZE "
       "condition or measure"},
  };
  for (const auto& c : refused) EXPECT_EQ(grammar_refusal([&] { parse_composite_type(c.text); }), c.message) << c.text;
}

// The two checks pin both sides of the limit, 1000 levels accepted and 1001 refused, so moving it
// by one in either direction fails the test.
TEST(SqlCompositeTypeGrammar, NestingIsBounded) {
  // Builds the type from the outside in: nested(2) gives ARRAY<ARRAY<INT>>.
  const auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "ARRAY<";
    text += "INT";
    text.append(static_cast<size_t>(levels), '>');
    return text;
  };
  // The 1000 levels fold into one INT with 1000 dimensions, so the count also shows that no level
  // was lost.
  EXPECT_EQ(parse_composite_type(nested(1000)).array_dims, 1000);
  EXPECT_EQ(grammar_refusal([&] { parse_composite_type(nested(1001)); }),
            "pre-parser: composite type nested deeper than 1000 levels");
}

TEST(SqlCreateModelGrammar, Statements) {
  // Empty entries from trailing commas are skipped in the column and option lists. Option keys may
  // be bare or quoted, and a doubled quote in a value shows up doubled in the dump. The model
  // named iffy checks that IF is matched as a whole word and not as a prefix; the same row runs
  // INPUT and OUTPUT into their parentheses without spaces.
  const Accepted accepted[] = {
      {"CREATE MODEL IF NOT EXISTS ml.scorer INPUT (f1 DOUBLE PRECISION, f2 DOUBLE PRECISION) OUTPUT (score "
       "DOUBLE PRECISION) WITH ('provider' = 'x')",
       "(create-model if-not-exists ml.scorer (input f1 pg_catalog.float8 f2 pg_catalog.float8) (output score "
       "pg_catalog.float8) (with provider='x'))"},
      {"create /* c */ model m input (a INT,) output (b ROW<x INT, y MAP<TEXT, BIGINT>>, Emb FLOAT4[]) with "
       "(a = 'it''s', 'b'='2',)",
       "(create-model m (input a pg_catalog.int4) (output b row<x pg_catalog.int4, y map<text, pg_catalog.int8>> "
       "Emb float4[]) (with a='it''s' b='2'))"},
      {"CREATE MODEL iffy INPUT(a INT)OUTPUT(b INT)", "(create-model iffy (input a pg_catalog.int4) (output b "
                                                      "pg_catalog.int4))"},
  };
  // The result is wrapped in a Statement, the form in which dump prints a create-model.
  for (const auto& c : accepted) EXPECT_EQ(dump(ast::Statement(parse_create_model(c.text))), c.dump) << c.text;

  // The start of the message shows how far parsing got: plain "CREATE MODEL:" until the name is
  // read, then "CREATE MODEL 'm':", and "CREATE MODEL INPUT:", "OUTPUT:" or "WITH:" for faults
  // inside a list. Keywords need a word boundary, so MODELS is not MODEL and WITHx is trailing
  // text. The list "(, )" counts as empty because its blank entries are skipped first.
  const Refused refused[] = {
      {"MODEL m", "CREATE MODEL: expected CREATE"},
      {"CREATE MODELS m", "CREATE MODEL: expected MODEL"},
      {"CREATE MODEL IF EXISTS m", "CREATE MODEL: expected NOT after IF"},
      {"CREATE MODEL IF NOT m", "CREATE MODEL: expected EXISTS after IF NOT"},
      {"CREATE MODEL (a INT)", "CREATE MODEL: expected a model name"},
      {"CREATE MODEL m OUTPUT (a INT)", "CREATE MODEL 'm': expected INPUT (columns)"},
      {"CREATE MODEL m INPUT a INT", "CREATE MODEL 'm': INPUT must be followed by (columns)"},
      {"CREATE MODEL m INPUT (a INT", "CREATE MODEL INPUT: unbalanced parentheses"},
      {"CREATE MODEL m INPUT (a INT)", "CREATE MODEL 'm': expected OUTPUT (columns)"},
      {"CREATE MODEL m INPUT (a INT) OUTPUT", "CREATE MODEL 'm': OUTPUT must be followed by (columns)"},
      {"CREATE MODEL m INPUT (a INT) OUTPUT (b INT) WITH 'a'='b'", "CREATE MODEL 'm': WITH must be followed by (options)"},
      {"CREATE MODEL m INPUT (x INT) OUTPUT (y INT) extra", "CREATE MODEL 'm': unexpected trailing tokens"},
      {"CREATE MODEL m INPUT (x INT) OUTPUT (y INT) WITHx ('a'='b')", "CREATE MODEL 'm': unexpected trailing tokens"},
      {"CREATE MODEL m INPUT () OUTPUT (y INT)", "CREATE MODEL INPUT: empty column list"},
      {"CREATE MODEL m INPUT (x INT) OUTPUT (, )", "CREATE MODEL OUTPUT: empty column list"},
      {"CREATE MODEL m INPUT (\"x\" INT) OUTPUT (y INT)", "CREATE MODEL INPUT: expected 'column type'"},
      {"CREATE MODEL m INPUT (x) OUTPUT (y INT)", "CREATE MODEL INPUT: column 'x' has no type"},
      {"CREATE MODEL m INPUT (x INT) OUTPUT (score INT, score REAL)",
       "CREATE MODEL OUTPUT: column 'score' is declared more than once"},
      {"CREATE MODEL m INPUT (x ROW<a INT> NOT NULL) OUTPUT (y INT)",
       "pre-parser: unexpected text after composite type: NOT NULL"},
      {"CREATE MODEL m INPUT (x INT NOT NULL) OUTPUT (y INT)",
       "pre-parser: a type inside a composite type or a CREATE MODEL column cannot carry a constraint: INT NOT NULL"},
      {"CREATE MODEL m INPUT (x INT) OUTPUT (y INT) WITH (provider)", "CREATE MODEL WITH: option must be key='value'"},
      {"CREATE MODEL m INPUT (x INT) OUTPUT (y INT) WITH (provider = x)",
       "CREATE MODEL WITH: option value must be a quoted string for key 'provider'"},
  };
  for (const auto& c : refused) EXPECT_EQ(grammar_refusal([&] { parse_create_model(c.text); }), c.message) << c.text;
}

// Covers the step that turns CREATE MODEL statements into ordinary CREATE TABLE text and hands the
// parsed models back through the vector.
TEST(SqlCreateModelGrammar, StatementsBecomePlaceholderTables) {
  std::vector<ast::CreateModelStmt> models;
  // The number in the placeholder's name matches the model's index in the vector: __rivul_model_0
  // stands for models[0]. A statement is rewritten when it begins with CREATE MODEL, in any case,
  // so the one after EXPLAIN and the one in a string literal stay as they are. The line break
  // before the second statement survives, but the blank between its last parenthesis and the
  // semicolon goes with the statement.
  EXPECT_EQ(rewrite_create_model("CREATE MODEL a INPUT (x INT) OUTPUT (y INT); SELECT 1;\n create model b INPUT (x "
                                 "INT) OUTPUT (y INT) ; EXPLAIN CREATE MODEL c; SELECT 'CREATE MODEL d'",
                                 models),
            "CREATE TABLE __rivul_model_0 (__rivul_model_marker BIGINT); SELECT 1;\n CREATE TABLE __rivul_model_1 "
            "(__rivul_model_marker BIGINT); EXPLAIN CREATE MODEL c; SELECT 'CREATE MODEL d'");
  // This has to be a fatal check, because indexing a shorter vector below would be undefined
  // behaviour.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].name, "a");
  EXPECT_EQ(models[1].name, "b");
}

TEST(SqlAnalyzeTable, TheWordTableIsRemoved) {
  // The word TABLE becomes one blank and the blanks around it stay, hence three in the result. The
  // text gets four bytes shorter, so offsets behind it no longer match the input. The rows left
  // unchanged show that TABLE must be a whole word (tablet), that string literals are not touched,
  // and that ANALYZE must start its statement, which it does not after EXPLAIN.
  const Accepted cases[] = {
      {"analyze table t", "analyze   t"},
      {"SELECT 1; ANALYZE /* c */ TABLE s.t (a)", "SELECT 1; ANALYZE /* c */   s.t (a)"},
      {"ANALYZE t", "ANALYZE t"},
      {"ANALYZE tablet", "ANALYZE tablet"},
      {"SELECT 'ANALYZE TABLE t'", "SELECT 'ANALYZE TABLE t'"},
      {"EXPLAIN ANALYZE TABLE t", "EXPLAIN ANALYZE TABLE t"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_analyze_table_keyword(c.text), c.dump) << c.text;
}

// Takes the text between the call's parentheses. The function's name is passed separately, and the
// "f" given here is the one printed after "ptf" in the dumps.
std::string ptf(std::string_view body) {
  return dump(ast::FromItem(std::make_unique<ast::ProcessTableFunctionClause>(parse_process_table_function("f", body))));
}
// Takes the arguments alone, as the ML_PREDICT grammar is not told the function's name.
std::string ml(std::string_view body) {
  return dump(ast::FromItem(std::make_unique<ast::MlPredictClause>(parse_ml_predict(body))));
}
std::string vs(std::string_view body) {
  return dump(ast::FromItem(std::make_unique<ast::VectorSearchClause>(parse_vector_search(body))));
}

TEST(SqlTableFunctionGrammar, Calls) {
  // PARTITION BY and ORDER BY may come in either order and both may be missing, while
  // MATCH_RECOGNIZE requires both. Blank entries between commas are skipped. A second ORDER BY
  // column is accepted here, where MATCH_RECOGNIZE refuses it, and the dump shows the first.
  const Accepted accepted[] = {
      {"TABLE orders PARTITION BY sym, venue", "(ptf f orders (partition sym venue))"},
      {"table orders order by ts partition by sym, , venue", "(ptf f orders (partition sym venue) order ts)"},
      {" TABLE s.orders ORDER BY ts DESC, id", "(ptf f s.orders order ts)"},
      {"TABLE orders", "(ptf f orders)"},
  };
  for (const auto& c : accepted) EXPECT_EQ(ptf(c.text), c.dump) << c.text;
  // The comma inside DESCRIPTOR(a, b) does not separate arguments, so this call has three of them
  // and not four.
  EXPECT_EQ(ml("TABLE t, MODEL m, DESCRIPTOR(a, b)"), "(ml-predict t model m (a b))");
  EXPECT_EQ(ml("table s.t , model  m , descriptor /* c */ ( a , )"), "(ml-predict s.t model m (a))");
  EXPECT_EQ(vs("TABLE q, emb, docs, DESCRIPTOR(vec), 5"), "(vector-search q in docs query emb index vec top 5)");
  // A minus sign is part of the integer literal, so the grammar passes -5 on without a range
  // check. What follows the fifth argument is read as options, where a blank entry is skipped and
  // the key may be bare or quoted.
  EXPECT_EQ(vs("TABLE q, emb, docs, DESCRIPTOR(vec), -5, metric='cosine', , 'corpus_refresh_ms' = '1000'"),
            "(vector-search q in docs query emb index vec top -5 (with metric='cosine' corpus_refresh_ms='1000'))");

  // In TABLE(orders) the word TABLE is recognised, but a parenthesis stands where the name should
  // be. A bare name after the table is not taken as an alias, and a comma there is read as the
  // start of a scalar argument.
  const Refused refused[] = {
      {"orders PARTITION BY k", "process table function: expected a TABLE argument"},
      {"TABLE orders, 10", "process table function: scalar arguments are not supported in v1 (only TABLE t PARTITION "
                           "BY ...)"},
      {"TABLE(orders)", "process table function: TABLE requires a table name"},
      {"TABLE orders o", "process table function: unexpected tokens after the TABLE argument"},
      {"TABLE orders PARTITION sym", "process table function: expected 'by'"},
      {"TABLE orders ORDER ts", "process table function: expected 'by'"},
  };
  for (const auto& c : refused) EXPECT_EQ(grammar_refusal([&] { parse_process_table_function("f", c.text); }), c.message);

  // The number of arguments is checked first, so two or four of them give the usage message
  // whatever they hold. A blank argument still counts: "TABLE , MODEL m, DESCRIPTOR(a)" has three
  // and is refused for its missing table name instead.
  const Refused ml_refused[] = {
      {"TABLE t, MODEL m", "ML_PREDICT: expected ML_PREDICT(TABLE t, MODEL m, DESCRIPTOR(cols))"},
      {"TABLE t, MODEL m, DESCRIPTOR(a), x", "ML_PREDICT: expected ML_PREDICT(TABLE t, MODEL m, DESCRIPTOR(cols))"},
      {"t, MODEL m, DESCRIPTOR(a)", "ML_PREDICT: first argument must be TABLE <name>"},
      {"TABLE , MODEL m, DESCRIPTOR(a)", "ML_PREDICT: TABLE requires a table name"},
      {"TABLE t u, MODEL m, DESCRIPTOR(a)", "ML_PREDICT: unexpected tokens after the TABLE argument"},
      {"TABLE t, m, DESCRIPTOR(a)", "ML_PREDICT: second argument must be MODEL <name>"},
      {"TABLE t, MODEL, DESCRIPTOR(a)", "ML_PREDICT: expected a model name after MODEL"},
      {"TABLE t, MODEL my.model, DESCRIPTOR(a)", "ML_PREDICT: expected a model name after MODEL"},
      {"TABLE t, MODEL m, (a)", "ML_PREDICT: expected DESCRIPTOR(columns)"},
      {"TABLE t, MODEL m, DESCRIPTOR a", "ML_PREDICT: DESCRIPTOR must be followed by (columns)"},
      {"TABLE t, MODEL m, DESCRIPTOR", "ML_PREDICT: DESCRIPTOR must be followed by (columns)"},
      {"TABLE t, MODEL m, DESCRIPTOR(a) x", "ML_PREDICT: unexpected tokens after DESCRIPTOR(...)"},
      {"TABLE t, MODEL m, DESCRIPTOR()", "ML_PREDICT: DESCRIPTOR requires at least one column"},
      {"TABLE t, MODEL m, DESCRIPTOR(t.a)", "ML_PREDICT: DESCRIPTOR columns must be simple identifiers"},
  };
  for (const auto& c : ml_refused) EXPECT_EQ(grammar_refusal([&] { parse_ml_predict(c.text); }), c.message) << c.text;

  // The first row has four arguments, one short of the required five, and gets the usage message.
  // top_k takes digits with an optional minus sign, so 5.0, +5 and a word are refused.
  // 99999999999999999999 gets the same message because it does not fit in 64 bits.
  const Refused vs_refused[] = {
      {"TABLE q, emb, docs, DESCRIPTOR(vec)",
       "VECTOR_SEARCH: expected VECTOR_SEARCH(TABLE t, query_col, vector_table, DESCRIPTOR(index_col), top_k [, "
       "k='v', ...])"},
      {"TABLE q, emb, s.docs, DESCRIPTOR(vec), 5", "VECTOR_SEARCH: expected the vector table name"},
      {"TABLE q, q.emb, docs, DESCRIPTOR(vec), 5", "VECTOR_SEARCH: expected the query vector column"},
      {"TABLE q, emb, docs, DESCRIPTOR(a, b), 5", "VECTOR_SEARCH: DESCRIPTOR must name exactly one index column"},
      {"TABLE q, emb, docs, DESCRIPTOR(vec), 5.0", "VECTOR_SEARCH: top_k must be an integer literal"},
      {"TABLE q, emb, docs, DESCRIPTOR(vec), +5", "VECTOR_SEARCH: top_k must be an integer literal"},
      {"TABLE q, emb, docs, DESCRIPTOR(vec), five", "VECTOR_SEARCH: top_k must be an integer literal"},
      {"TABLE q, emb, docs, DESCRIPTOR(vec), 99999999999999999999", "VECTOR_SEARCH: top_k must be an integer literal"},
      {"TABLE q, emb, docs, DESCRIPTOR(vec), 5, metric=cosine",
       "VECTOR_SEARCH: option value must be a quoted string for key 'metric'"},
      {"TABLE q, emb, docs, DESCRIPTOR(vec), 5, 'metric'", "VECTOR_SEARCH: option must be key='value'"},
  };
  for (const auto& c : vs_refused) EXPECT_EQ(grammar_refusal([&] { parse_vector_search(c.text); }), c.message) << c.text;
}

// Checks the arithmetic that carries an offset in rewritten text back to the text the user wrote.
// Pieces are registered by their starting offset in the output and in the input, in that order.
TEST(SqlPreparseOffsets, StepsMapBackToTheTextAsWritten) {
  OffsetMap map;
  // In a copied piece offsets advance together: an output offset maps to the piece's input start
  // plus the distance into the piece.
  map.copied(0, 0);
  map.replaced(10, 10);  // "__rivul_mr_0" for 40 bytes
  // The copy resumes at 22 in the output, which is 10 plus the placeholder's 12 bytes, and at 50
  // in the input, which is 10 plus the 40 bytes it replaced.
  map.copied(22, 50);
  EXPECT_EQ(map.input_offset(5), 5u);
  EXPECT_EQ(map.input_offset(10), 10u);
  // The last byte of the placeholder still maps to the start of the replaced text, since bytes in
  // a replaced piece have no counterparts of their own.
  EXPECT_EQ(map.input_offset(21), 10u);
  EXPECT_EQ(map.input_offset(22), 50u);
  // The offset lies 8 bytes into the second copied piece, so it maps to 50 + 8 = 58.
  EXPECT_EQ(map.input_offset(30), 58u);
  // A later piece that starts earlier replaces those behind it.
  map.replaced(15, 15);
  // The piece that began at 22 is gone, so offset 30 now falls in the replacement at 15 and maps
  // to its start. Had the old piece stayed, the answer would still be 58.
  EXPECT_EQ(map.input_offset(30), 15u);
}

}  // namespace
}  // namespace rivul::sql::preparse
