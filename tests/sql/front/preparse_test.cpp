#include "sql/front/preparse.h"

#include <gtest/gtest.h>

#include "sql/front/errors.h"
#include "sql/front/parse_tree.h"
#include "support/ast_dump.h"
#include "support/fixtures.h"

namespace rivul::sql::preparse {
namespace {

using testing::dump;

// Runs f and hands back the message of the TranslationError it throws, so one EXPECT_EQ covers
// both the refusal and its wording. The location is checked on the way; the default 0 suits
// helpers that report no position. An exception of another type passes through and fails the test.
template <typename F>
std::string refusal(F f, int32_t location = 0) {
  try {
    f();
  } catch (const TranslationError& e) {
    EXPECT_EQ(e.location(), location);
    return e.what();
  }
  // Reached when nothing was thrown. The word differs from the messages expected here, so an
  // unexpected acceptance shows up as a plain mismatch, and tests of accepted input can compare
  // against it.
  return "accepted";
}

TEST(SqlPreparseLexical, QuotesAndComments) {
  struct Case {
    std::string_view text;
    size_t pos;
    size_t end;
  };
  const Case cases[] = {
      {"'abc' x", 0, 5},          {"'it''s' x", 0, 7},       {"\"a\"\"b\" x", 0, 6},
      {"'a\\' x'", 0, 4},         {"'open", 0, 5},           {"$$ a $ b $$ x", 0, 11},
      {"$tag$ $$ $tag$x", 0, 14}, {"$tag$ open", 0, 10},     {"$1 + $2", 0, 0},
      {"$a b$", 0, 0},            {"-- c\nx", 0, 4},         {"-- end", 0, 6},
      {"/* a /* b */ c */x", 0, 17}, {"/* open /* */", 0, 13}, {"- -", 0, 0},
      {"x 'a'", 1, 1},            {"abc", 3, 3},             {"abc", 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_quote_or_comment(c.text, c.pos), c.end) << c.text;
  }
}

TEST(SqlPreparseLexical, WordsAndPieces) {
  // The match ignores case and needs word boundaries: the words in parentheses, quotes, comment
  // and brackets are passed over, xorder is a different word, and ORDER at offset 45 is the first
  // hit.
  EXPECT_EQ(find_top_word("a (order) 'order' /* order */ [order] xorder ORDER", "order"), 45u);
  // An unmatched closer hides words until its depth is back at zero.
  EXPECT_EQ(find_top_word(") order ( order", "order"), 10u);
  // The depth drops below zero at the stray bracket and nothing brings it back, so the word after
  // it stays hidden.
  EXPECT_EQ(find_top_word("] order", "order"), std::nullopt);
  EXPECT_EQ(find_top_word("orders", "order"), std::nullopt);

  // Blanks and comments may stand before and between the words. The result is the offset just past
  // the last one: By covers 20 and 21, giving 22.
  EXPECT_EQ(expect_words("  PARTITION /* c */ By x", 0, {"partition", "by"}, "MATCH_RECOGNIZE"), 22u);
  EXPECT_EQ(refusal([] { expect_words("PARTITION x", 0, {"partition", "by"}, "MATCH_RECOGNIZE"); }),
            "MATCH_RECOGNIZE: expected 'by'");
  // A longer word that merely starts with the expected one does not match, and the message names
  // the first word that failed, prefixed by the caller's context.
  EXPECT_EQ(refusal([] { expect_words("PARTITIONS BY", 0, {"partition", "by"}, "process table function"); }),
            "process table function: expected 'partition'");
  EXPECT_EQ(refusal([] { expect_words("ORDER", 0, {"order", "by"}, "X"); }), "X: expected 'by'");

  // Brackets each piece so that blanks kept at its edges and empty pieces can be seen in the
  // expected string.
  auto pieces = [](std::string_view text) {
    std::string out;
    for (auto p : split_top_level(text)) out += "[" + std::string(p) + "]";
    return out;
  };
  // Commas inside angle, round or square brackets, quotes and comments do not split. Pieces keep
  // their surrounding blanks, so callers get the text as written.
  EXPECT_EQ(pieces("a, MAP<b, c>, f(d, e), x[1, 2], 'g,h' /* , */"), "[a][ MAP<b, c>][ f(d, e)][ x[1, 2]][ 'g,h' /* , */]");
  // There is one more piece than there are separating commas, even when a piece is empty: empty
  // text yields one empty piece and a trailing comma yields an empty last one.
  EXPECT_EQ(pieces(""), "[]");
  EXPECT_EQ(pieces("a,"), "[a][]");

  // The result is one past the matching parenthesis. The ones at 8 and 14 sit in a quote and a
  // comment, so the match is at 18 and the answer 19.
  EXPECT_EQ(match_paren("(a (b) ')' /* ) */) x", 0, "C"), 19u);
  EXPECT_EQ(refusal([] { match_paren("(a (b)", 0, "CREATE MODEL INPUT"); }),
            "CREATE MODEL INPUT: unbalanced parentheses");
  EXPECT_EQ(refusal([] { match_paren("x(", 1, "C"); }), "C: unbalanced parentheses");
}

TEST(SqlPreparseLexical, CompositeTypeExtent) {
  size_t angle = 0;
  // The end is one past the '>' that balances the first '<', so the nested MAP does not stop the
  // scan at 15. The optional third argument receives the offset of that first '<', here 3.
  EXPECT_EQ(composite_island_end("ROW<a MAP<k, v>> x", 0, &angle), 16u);
  EXPECT_EQ(angle, 3u);
  EXPECT_EQ(composite_island_end("array /* c */ <int>", 0, &angle), 19u);
  EXPECT_EQ(angle, 14u);
  // The '>' at offset 5 is quoted and does not close the type; the one at 10 does.
  EXPECT_EQ(composite_island_end("MAP<'>', x>", 0), 11u);
  // Without a '<' after the type word there is no island. That keeps a ROW constructor, an ARRAY
  // subscript and a column named map as ordinary text, and rows is simply another word.
  EXPECT_EQ(composite_island_end("ROW(a, b)", 0), std::nullopt);
  EXPECT_EQ(composite_island_end("ARRAY[1]", 0), std::nullopt);
  EXPECT_EQ(composite_island_end("map INT", 0), std::nullopt);
  EXPECT_EQ(composite_island_end("rows<a>", 0), std::nullopt);
  // One '>' closes MAP and leaves ROW open. Once a '<' has been seen, a missing closer is an error
  // rather than a nullopt.
  EXPECT_EQ(refusal([] { composite_island_end("ROW<a MAP<b, c>", 0); }),
            "pre-parser: unbalanced '<' in composite type");
}

TEST(SqlPreparse, AllowUnboundedState) {
  struct Case {
    std::string_view text;
    std::string_view rewritten;
    bool found;
  };
  // The clause counts just at the end of the script, with at most one semicolon after it; a second
  // semicolon or another statement leaves the text untouched. Blanks between the words are
  // optional, and so is the statement before them. The semicolon survives the removal, while
  // blanks around it at the end go: "SELECT 1 allow unbounded state ;" followed by blanks becomes
  // "SELECT 1 ;".
  const Case cases[] = {
      {"SELECT 1 ALLOW UNBOUNDED STATE", "SELECT 1 ", true},
      {"SELECT 1 allow unbounded state ;   \n", "SELECT 1 ;", true},
      {"INSERT INTO s SELECT a FROM t; ALLOW UNBOUNDED STATE", "INSERT INTO s SELECT a FROM t; ", true},
      {"SELECT 1;\nALLOW\tUNBOUNDED\nSTATE;", "SELECT 1;\n;", true},
      {"ALLOWUNBOUNDEDSTATE", "", true},
      // Commented out or inside an unterminated text, the words are no clause.
      {"SELECT 1 -- ALLOW UNBOUNDED STATE", "SELECT 1 -- ALLOW UNBOUNDED STATE", false},
      {"SELECT 1 /* ALLOW UNBOUNDED STATE", "SELECT 1 /* ALLOW UNBOUNDED STATE", false},
      {"SELECT 'ALLOW UNBOUNDED STATE", "SELECT 'ALLOW UNBOUNDED STATE", false},
      {"SELECT 1 /* note */ ALLOW UNBOUNDED STATE", "SELECT 1 /* note */ ", true},
      {"SELECT xallow unbounded state", "SELECT xallow unbounded state", false},
      {"SELECT 1 ALLOW UNBOUNDED STATE; SELECT 2", "SELECT 1 ALLOW UNBOUNDED STATE; SELECT 2", false},
      {"SELECT 1 ALLOW UNBOUNDED STATE;;", "SELECT 1 ALLOW UNBOUNDED STATE;;", false},
      {"UNBOUNDED STATE", "UNBOUNDED STATE", false},
      {"  ", "  ", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // Starts with the opposite of the expected answer, so the call must write the flag in both
    // outcomes to pass.
    bool found = !c.found;
    EXPECT_EQ(strip_allow_unbounded_state(c.text, found), c.rewritten) << c.text;
    EXPECT_EQ(found, c.found) << c.text;
  }
}

TEST(SqlPreparse, PlaceholderNamesAreReserved) {
  // Refused where the name is written (its quote, when quoted).
  const std::pair<std::string_view, int32_t> refused[] = {
      {"SELECT * FROM __rivul_mr_0", 14},
      {"SELECT * FROM __RIVUL_MR_0", 14},
      {"SELECT * FROM s.__rivul_x", 16},
      {"SELECT \"__rivul_x\" FROM t", 7},
      {"SELECT \"__Rivul_ \"\"x\" FROM t", 7},
      {"CREATE TABLE t (a __rivul_ctype_0)", 18},
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY __rivul_k)", 46},
  };
  // The check ignores case, even for quoted names, and also looks inside clause bodies: the last
  // case is refused at 46, within the parentheses of MATCH_RECOGNIZE. Just part of the message is
  // compared because it begins with the offending name.
  for (auto [text, at] : refused) {
    EXPECT_NE(refusal([&] { refuse_reserved_names(text); }, at).find("is reserved: names beginning with __rivul_"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(refusal([] { refuse_reserved_names("SELECT \"__rivul_mr_0\""); }, 7),
            "the name __rivul_mr_0 is reserved: names beginning with __rivul_ stand for clauses the SQL front end "
            "lifts out of the text; choose another name");
  // Strings, comments and names that merely contain the prefix are the user's.
  const std::string_view accepted[] = {
      "SELECT '__rivul_mr_0', $$__rivul_x$$, $t$ __rivul_ $t$ FROM t -- __rivul_\n",
      "SELECT a__rivul_x, \"a __rivul_\", x$__rivul_y FROM t /* __rivul_ */",
      "SELECT _rivul_type_probe FROM t",
  };
  // A match must start the identifier. In a__rivul_x the prefix comes too late, in x$__rivul_y the
  // '$' belongs to the name, and _rivul_type_probe has a single leading underscore.
  for (auto text : accepted) EXPECT_EQ(refusal([&] { refuse_reserved_names(text); }), "accepted") << text;

  // Goes through preparse itself to show that the check is wired into the real entry point, not
  // just callable on its own.
  EXPECT_NE(refusal([] { preparse("SELECT * FROM __rivul_mr_7"); }, 14).find("__rivul_mr_7 is reserved"),
            std::string::npos);
}

// Stand-in grammars that keep the text they were handed.
ast::MatchRecognizeClause fake_mr(std::string_view source, std::string_view body) {
  // The body goes into order_by as raw text because dump prints that field. This is why expected
  // dumps later read "order ORDER BY ts": the first word is the dump's, the rest is the body.
  ast::MatchRecognizeClause clause;
  clause.source.name = std::string(source);
  clause.order_by = std::string(body);
  return clause;
}
ast::ProcessTableFunctionClause fake_ptf(std::string_view name, std::string_view body) {
  ast::ProcessTableFunctionClause clause;
  clause.function = std::string(name);
  clause.table.name = std::string(body);
  return clause;
}
ast::MlPredictClause fake_mlp(std::string_view body) {
  ast::MlPredictClause clause;
  clause.table.name = "mlp";
  clause.model = std::string(body);
  return clause;
}
ast::VectorSearchClause fake_vs(std::string_view body) {
  ast::VectorSearchClause clause;
  clause.table.name = "vs";
  clause.vector_table = std::string(body);
  return clause;
}
ast::TypeName fake_type(std::string_view text) {
  ast::TypeName type;
  type.name = std::string(text);
  // Text starting with upper-case ARRAY counts as one dimension, so the reattach test can tell
  // whether dimensions written after the type are added to its own or replace them.
  type.array_dims = text.find("ARRAY") == 0 ? 1 : 0;
  return type;
}

PreparseResult lift(std::string_view text) {
  PreparseResult result;
  std::string sql = lift_match_recognize(text, result.match_recognizes, fake_mr);
  sql = lift_table_functions(sql, result, {fake_ptf, fake_mlp, fake_vs});
  result.sql = lift_composite_types(sql, result.composite_types, fake_type);
  return result;
}

// The lifted text through the grammar and translation, clauses put back.
std::string parse_lifted(std::string_view text) {
  // The lifted values must outlive translation: the script at first holds just placeholder names,
  // and each reattach call looks up its own list by number.
  PreparseResult lifted = lift(text);
  ast::Script script = translate_script(testing::parse_live(lifted.sql));
  reattach_composite_types(script, lifted.composite_types);
  reattach_match_recognize(script, lifted.match_recognizes);
  reattach_process_table_functions(script, lifted.process_table_functions);
  reattach_create_models(script, lifted.create_models);
  reattach_ml_predicts(script, lifted.ml_predicts);
  reattach_vector_searches(script, lifted.vector_searches);
  return dump(script);
}

TEST(SqlPreparse, FromListIslands) {
  struct Case {
    std::string_view text;
    std::string_view rewritten;
  };
  // Numbers start at 0 for each kind and rise from left to right, so my_fn and ML_Predict both get
  // 0. A MATCH_RECOGNIZE placeholder replaces the source table along with the clause, including a
  // qualified db.t, and a following alias stays in the text. Text is left alone when it is quoted
  // or commented out, when an alias precedes MATCH_RECOGNIZE, when no parenthesis follows, or when
  // a function is schema-qualified, outside FROM, or lacks TABLE as a separate word.
  const Case cases[] = {
      {"SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY k) AS m", "SELECT * FROM __rivul_mr_0 AS m"},
      {"SELECT * FROM db.t match_recognize\n( a (b) ')' ), u", "SELECT * FROM __rivul_mr_0, u"},
      {"SELECT * FROM a MATCH_RECOGNIZE (x), b MATCH_RECOGNIZE (y) JOIN c MATCH_RECOGNIZE (z) ON p",
       "SELECT * FROM __rivul_mr_0, __rivul_mr_1 JOIN __rivul_mr_2 ON p"},
      {"SELECT * FROM my_fn(TABLE t PARTITION BY k) AS p, ML_Predict( /* c */ TABLE t, MODEL m)",
       "SELECT * FROM __rivul_ptf_0 AS p, __rivul_mlp_0"},
      {"SELECT * FROM vector_search(TABLE q, v, DESCRIPTOR(e), 3) JOIN f(table u) ON x",
       "SELECT * FROM __rivul_vs_0 JOIN __rivul_ptf_0 ON x"},
      // Look-alikes stay in the text for the grammar to judge.
      {"SELECT 'FROM t MATCH_RECOGNIZE (', \"FROM t MATCH_RECOGNIZE (\", $$FROM t MATCH_RECOGNIZE ($$ FROM u",
       "SELECT 'FROM t MATCH_RECOGNIZE (', \"FROM t MATCH_RECOGNIZE (\", $$FROM t MATCH_RECOGNIZE ($$ FROM u"},
      {"SELECT * FROM t /* a /* b */ MATCH_RECOGNIZE (x) */", "SELECT * FROM t /* a /* b */ MATCH_RECOGNIZE (x) */"},
      {"SELECT * FROM t AS x MATCH_RECOGNIZE (y)", "SELECT * FROM t AS x MATCH_RECOGNIZE (y)"},
      {"SELECT * FROM t MATCH_RECOGNIZE x", "SELECT * FROM t MATCH_RECOGNIZE x"},
      {"SELECT MATCH_RECOGNIZE (x)", "SELECT MATCH_RECOGNIZE (x)"},
      {"SELECT * FROM s.f(TABLE t)", "SELECT * FROM s.f(TABLE t)"},
      {"SELECT f(TABLE t) FROM u", "SELECT f(TABLE t) FROM u"},
      {"SELECT * FROM f(TABLEt)", "SELECT * FROM f(TABLEt)"},
  };
  for (const auto& c : cases) EXPECT_EQ(lift(c.text).sql, c.rewritten) << c.text;

  const PreparseResult r = lift("SELECT * FROM db.t MATCH_RECOGNIZE ( body ) , f(TABLE t ORDER BY x)");
  ASSERT_EQ(r.match_recognizes.size(), 1u);
  EXPECT_EQ(r.match_recognizes[0].source.name, "db.t");
  // The body is passed on without its parentheses but with its blanks, exactly as written.
  EXPECT_EQ(r.match_recognizes[0].order_by, " body ");
  ASSERT_EQ(r.process_table_functions.size(), 1u);
  EXPECT_EQ(r.process_table_functions[0].function, "f");
  EXPECT_EQ(r.process_table_functions[0].table.name, "TABLE t ORDER BY x");

  EXPECT_EQ(refusal([] { lift("SELECT * FROM t MATCH_RECOGNIZE (PATTERN (a)"); }),
            "MATCH_RECOGNIZE: unbalanced parentheses");
  EXPECT_EQ(refusal([] { lift("SELECT * FROM f(TABLE t"); }), "process table function: unbalanced parentheses");
}

TEST(SqlPreparse, CompositeTypeIslands) {
  const PreparseResult r =
      lift("CREATE TABLE t (a ROW<x INT, y STRING>, map INT, b MAP<STRING, ARRAY<INT>>[] NOT NULL, c NUMERIC(5, 2), "
           "rowid<x>) WITH ('k' = 'v'); create /* c */ table u (m multiset <int>)");
  // The island stops at its closing '>', so [] and NOT NULL stay for the grammar. A nested ARRAY
  // belongs to the enclosing MAP and gets no number, and numbering runs on into the second CREATE
  // TABLE.
  EXPECT_EQ(r.sql,
            "CREATE TABLE t (a __rivul_ctype_0, map INT, b __rivul_ctype_1[] NOT NULL, c NUMERIC(5, 2), "
            "rowid<x>) WITH ('k' = 'v'); create /* c */ table u (m __rivul_ctype_2)");
  ASSERT_EQ(r.composite_types.size(), 3u);
  EXPECT_EQ(r.composite_types[0].name, "ROW<x INT, y STRING>");
  EXPECT_EQ(r.composite_types[1].name, "MAP<STRING, ARRAY<INT>>");
  EXPECT_EQ(r.composite_types[2].name, "multiset <int>");

  // Only column lists of CREATE TABLE are searched.
  EXPECT_EQ(lift("SELECT CAST(a AS MAP<int, int>) FROM t WITH (x = MAP<y>)").sql,
            "SELECT CAST(a AS MAP<int, int>) FROM t WITH (x = MAP<y>)");
  // A bare '<' is a comparison here: no type word precedes it in the CHECK, and the row in the
  // second statement lies outside a column list.
  EXPECT_EQ(lift("CREATE TABLE t (a INT CHECK (a < 5)); SELECT row < 3").sql,
            "CREATE TABLE t (a INT CHECK (a < 5)); SELECT row < 3");
  EXPECT_EQ(refusal([] { lift("CREATE TABLE t (a ROW<x INT)"); }), "pre-parser: unbalanced '<' in composite type");
}

TEST(SqlPreparse, ReattachFromListIslands) {
  struct Case {
    std::string_view text;
    std::string_view script;
  };
  // The placeholder's alias must move to the clause that replaces it, and neighbours in the FROM
  // list must keep their order. The cases also place islands under INSERT, EXPLAIN, WITH, set
  // operations, joins, views and expression subqueries, because a placeholder the walk missed
  // would remain as a table name.
  const Case cases[] = {
      {"SELECT * FROM t MATCH_RECOGNIZE (ORDER BY ts) AS m", "(select * from (match-recognize t order ORDER BY ts as m))"},
      {"SELECT * FROM a MATCH_RECOGNIZE (x), b, c MATCH_RECOGNIZE (y) AS z, my_fn(TABLE t)",
       "(select * from (match-recognize a order x) b (match-recognize c order y as z) (ptf my_fn TABLE t))"},
      {"INSERT INTO s SELECT * FROM ml_predict(TABLE t, MODEL m) AS p",
       "(insert s (select * from (ml-predict mlp model TABLE t, MODEL m as p)))"},
      {"EXPLAIN SELECT * FROM (SELECT * FROM vector_search(TABLE q)) s",
       "(explain (select * from (subquery s (select * from (vector-search vs in TABLE q)))))"},
      {"WITH c AS (SELECT * FROM t MATCH_RECOGNIZE (x)) SELECT * FROM c UNION ALL SELECT * FROM f(TABLE u)",
       "(union-all (with c (select * from (match-recognize t order x))) (select * from c) (select * from (ptf f "
       "TABLE u)))"},
      // Join operands, views, materialized views and subqueries in expressions.
      {"SELECT * FROM a JOIN b MATCH_RECOGNIZE (x) ON p",
       "(select * from (inner-join a (match-recognize b order x) on p))"},
      {"CREATE VIEW v AS SELECT * FROM f(TABLE t)", "(create-view v (select * from (ptf f TABLE t)))"},
      {"CREATE MATERIALIZED VIEW v AS SELECT * FROM f(TABLE t)", "(create-matview v (select * from (ptf f TABLE t)))"},
      {"SELECT * FROM a WHERE k IN (SELECT k FROM f(TABLE t)) OR EXISTS (SELECT 1 FROM b MATCH_RECOGNIZE (x))",
       "(select * from a where (or (in k (select k from (ptf f TABLE t))) (exists (select 1 from (match-recognize b "
       "order x)))))"},
      {"SELECT (SELECT max(k) FROM vector_search(TABLE q)) AS m, "
       "sum(k) OVER (PARTITION BY (SELECT 1 FROM ml_predict(TABLE t))) FROM a",
       "(select (scalar (select (call max k) from (vector-search vs in TABLE q))) as m (call sum k (over (partition "
       "(scalar (select 1 from (ml-predict mlp model TABLE t)))) unbounded)) from a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lifted(c.text), c.script) << c.text;

  // The placeholder leaves no copy in the plain table list.
  PreparseResult lifted = lift("SELECT * FROM t MATCH_RECOGNIZE (x) AS m, u");
  ast::Script script = translate_script(testing::parse_live(lifted.sql));
  reattach_match_recognize(script, lifted.match_recognizes);
  const auto& select = std::get<ast::SelectStmt>(script.statements[0]);
  ASSERT_EQ(select.tables.size(), 1u);
  EXPECT_EQ(select.tables[0].name, "u");
  // Checks which kind of FROM item replaced the placeholder by its position among the
  // alternatives, so reordering those alternatives changes this number.
  EXPECT_EQ(select.from[0].index(), 3u);
}

TEST(SqlPreparse, ReattachCompositeTypesAndModels) {
  EXPECT_EQ(parse_lifted("CREATE TABLE t (a ARRAY<INT>[][], b ROW<x INT> NOT NULL, c INT)"),
            "(create-table t (a ARRAY<INT>[][][], b ROW<x INT> [NOT NULL CONSTR_NOTNULL], c pg_catalog.int4))");

  // A lifted CREATE MODEL travels through the grammar as a table with a marker column. The third
  // table has neither that column nor a model at index 9, so it must stay a table.
  ast::Script script = translate_script(
      testing::parse_live("CREATE TABLE __rivul_model_0 (__rivul_model_marker BIGINT); CREATE TABLE __rivul_model_1 "
                          "(__rivul_model_marker BIGINT); CREATE TABLE __rivul_model_9 (a INT)"));
  std::vector<ast::CreateModelStmt> models(2);
  models[0].name = "first";
  models[1].name = "second";
  models[1].schema = "ml";
  models[1].if_not_exists = true;
  // The whole statement is replaced in its place; name, schema and if_not_exists come from the
  // lifted model.
  reattach_create_models(script, models);
  EXPECT_EQ(dump(script),
            "(create-model first (input) (output)); (create-model if-not-exists ml.second (input) (output)); "
            "(create-table __rivul_model_9 (a pg_catalog.int4))");
}

TEST(SqlPreparse, PlaceholderNumbers) {
  // A placeholder naming no lifted value stays a plain name; one met twice is refused.
  std::vector<ast::MatchRecognizeClause> clauses(1);
  // With one clause in the list, just number 0 exists. A number out of range, missing, non-numeric
  // or negative leaves the name alone, and so does upper-case MR: unlike the reserved-name check,
  // this lookup respects case.
  ast::Script script = translate_script(testing::parse_live(
      "SELECT * FROM __rivul_mr_7, __rivul_mr_, __rivul_mr_x, \"__rivul_mr_-1\", \"__rivul_MR_0\""));
  reattach_match_recognize(script, clauses);
  EXPECT_EQ(dump(script), "(select * from __rivul_mr_7 __rivul_mr_ __rivul_mr_x __rivul_mr_-1 __rivul_MR_0)");

  clauses.resize(2);
  // A blank or plus sign before the digits and letters after them do not stop the number from
  // being read, so these names mean clauses 1 and 0. They are distinct, hence no refusal.
  script = translate_script(testing::parse_live("SELECT * FROM \"__rivul_mr_ 1\", \"__rivul_mr_+0abc\""));
  reattach_match_recognize(script, clauses);
  EXPECT_EQ(dump(script), "(select * from (match-recognize ) (match-recognize ))");

  clauses.resize(1);
  // 0 and 00 are the same number, so the second name asks for a clause already placed. The refusal
  // points at 28, where that second name starts.
  script = translate_script(testing::parse_live("SELECT * FROM __rivul_mr_0, __rivul_mr_00"));
  EXPECT_EQ(refusal([&] { reattach_match_recognize(script, clauses); }, 28).substr(0, 38),
            "the name __rivul_mr_00 is reserved: na");
}

}  // namespace
}  // namespace rivul::sql::preparse
