#pragma once

// The dialect pre-parser. The PostgreSQL grammar does not know the dialect's
// extensions, so they are lifted out of the script text before it is parsed:
// each extension ("island") is handed to its clause grammar and replaced by a
// placeholder the grammar accepts (a table name, a type name or a whole
// CREATE TABLE). After translation the reattach functions find the
// placeholders in the syntax tree and put the lifted values in their place.
//
// Placeholders begin with __rivul_ and are written in lower case; names with
// that prefix are reserved and refused in the user's text.
//
// The scanners work on bytes: keywords compare ASCII case-insensitively as
// whole words, quoted texts and comments are skipped as units.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/front/ast.h"
#include "sql/front/sql_lexer.h"

namespace rivul::sql::preparse {

// Where the bytes of one step's output came from in its input: each step
// copies its input and replaces some stretches (islands, a keyword) by other
// text. A position inside a replacement maps to the start of what it replaced.
class OffsetMap {
 public:
  // From output offset `out` on, the output copies the input from `in` on.
  void copied(std::size_t out, std::size_t in) { add(out, in, true); }
  // From output offset `out` on, the output stands for the input at `in`.
  void replaced(std::size_t out, std::size_t in) { add(out, in, false); }
  // The input offset of an output offset.
  std::size_t input_offset(std::size_t out) const noexcept;

 private:
  struct Piece {
    std::size_t out;
    std::size_t in;
    bool copied;
  };
  void add(std::size_t out, std::size_t in, bool copied);
  std::vector<Piece> pieces_;
};

struct PreparseResult {
  std::string sql;  // the text handed to the PostgreSQL grammar
  std::vector<ast::TypeName> composite_types;                         // __rivul_ctype_N
  std::vector<ast::MatchRecognizeClause> match_recognizes;            // __rivul_mr_N
  std::vector<ast::ProcessTableFunctionClause> process_table_functions;  // __rivul_ptf_N
  std::vector<ast::CreateModelStmt> create_models;                    // __rivul_model_N
  std::vector<ast::MlPredictClause> ml_predicts;                      // __rivul_mlp_N
  std::vector<ast::VectorSearchClause> vector_searches;               // __rivul_vs_N
  bool allow_unbounded_state = false;  // the script ended with ALLOW UNBOUNDED STATE
  std::vector<OffsetMap> steps;        // one per rewriting step, in order

  // The offset in the text as written of an offset in `sql`.
  std::size_t original_offset(std::size_t offset) const noexcept;
};

// Throws TranslationError (location 0) for a reserved name, a malformed
// island and whatever the clause grammars refuse.
PreparseResult preparse(std::string_view sql);

// Each puts the lifted values of one kind back where their placeholders
// stand; a placeholder naming no lifted value is left alone. They run in
// this order: composite types, MATCH_RECOGNIZE, process table functions,
// CREATE MODEL, ML_PREDICT, VECTOR_SEARCH. The clause lists are moved from.
void reattach_composite_types(ast::Script& script, const std::vector<ast::TypeName>& types);
void reattach_match_recognize(ast::Script& script, std::vector<ast::MatchRecognizeClause>& clauses);
void reattach_process_table_functions(ast::Script& script,
                                      std::vector<ast::ProcessTableFunctionClause>& clauses);
void reattach_create_models(ast::Script& script, std::vector<ast::CreateModelStmt>& models);
void reattach_ml_predicts(ast::Script& script, std::vector<ast::MlPredictClause>& clauses);
void reattach_vector_searches(ast::Script& script, std::vector<ast::VectorSearchClause>& clauses);
// All six in that order; then refuses, at its place in the text as written, a
// table clause whose placeholder stood where no FROM item can.
void reattach_islands(ast::Script& script, PreparseResult& pre);
// The message with each placeholder name replaced by the construct it stands
// for: errors of the grammar and the translation quote the rewritten text.
std::string name_placeholders(std::string_view message);

// ------------------------------------------------------------ clause grammars
// Each is defined with its grammar. All throw TranslationError at location 0
// (ParseError at position 0 for a syntax error in a type or condition they
// parse); through preparse() the errors point into the text as written.

// source: the table as written before MATCH_RECOGNIZE; body: the text inside its parentheses.
ast::MatchRecognizeClause parse_match_recognize(std::string_view source, std::string_view body);
// name: the function as written; body: the text inside its parentheses.
ast::ProcessTableFunctionClause parse_process_table_function(std::string_view name, std::string_view body);
ast::MlPredictClause parse_ml_predict(std::string_view body);
ast::VectorSearchClause parse_vector_search(std::string_view body);
// One type, composite (ROW<...>, MAP<...>, ARRAY<...>, MULTISET<...>) or not.
ast::TypeName parse_composite_type(std::string_view text);
// One CREATE MODEL statement without its semicolon.
ast::CreateModelStmt parse_create_model(std::string_view text);

// ------------------------------------------------------ steps of preparse()
// Exposed with their clause grammars as parameters, so the scanning can be
// exercised apart from the grammars. Each records in `map`, when given,
// where its output came from.

// Refuses identifiers (plain or double-quoted) that begin with __rivul_.
void refuse_reserved_names(std::string_view text);

// Removes a trailing ALLOW UNBOUNDED STATE (a final semicolon is kept).
std::string strip_allow_unbounded_state(std::string_view text, bool& found, OffsetMap* map = nullptr);

// ANALYZE TABLE name at a statement start becomes ANALYZE name.
std::string strip_analyze_table_keyword(std::string_view text, OffsetMap* map = nullptr);

using CreateModelGrammar = ast::CreateModelStmt (*)(std::string_view);
// Each CREATE MODEL statement becomes CREATE TABLE __rivul_model_N (...).
std::string rewrite_create_model(std::string_view text, std::vector<ast::CreateModelStmt>& models,
                                 CreateModelGrammar grammar = parse_create_model, OffsetMap* map = nullptr);

using MatchRecognizeGrammar = ast::MatchRecognizeClause (*)(std::string_view, std::string_view);
// t MATCH_RECOGNIZE (...) after FROM, JOIN or a comma becomes __rivul_mr_N.
std::string lift_match_recognize(std::string_view text, std::vector<ast::MatchRecognizeClause>& out,
                                 MatchRecognizeGrammar grammar = parse_match_recognize, OffsetMap* map = nullptr);

struct TableFunctionGrammars {
  ast::ProcessTableFunctionClause (*process_table_function)(std::string_view, std::string_view) =
      parse_process_table_function;
  ast::MlPredictClause (*ml_predict)(std::string_view) = parse_ml_predict;
  ast::VectorSearchClause (*vector_search)(std::string_view) = parse_vector_search;
};
// f(TABLE ...) after FROM, JOIN or a comma becomes __rivul_mlp_N, __rivul_vs_N
// or __rivul_ptf_N.
std::string lift_table_functions(std::string_view text, PreparseResult& out,
                                 const TableFunctionGrammars& grammars = {}, OffsetMap* map = nullptr);

using CompositeTypeGrammar = ast::TypeName (*)(std::string_view);
// Composite column types in CREATE TABLE column lists become __rivul_ctype_N.
std::string lift_composite_types(std::string_view text, std::vector<ast::TypeName>& out,
                                 CompositeTypeGrammar grammar = parse_composite_type, OffsetMap* map = nullptr);

// ----------------------------------------------------------- lexical helpers

using lex::is_space;
// ASCII letter, digit or '_'.
constexpr bool is_ident_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A character of a possibly qualified name.
constexpr bool is_dotted_char(char c) noexcept { return is_ident_char(c) || c == '.'; }

// word (ASCII case-insensitive) stands at pos as a whole word.
bool word_at(std::string_view text, std::size_t pos, std::string_view word) noexcept;

// Just past the quoted string, quoted identifier, dollar-quoted string or
// comment starting at pos; pos itself when none starts there (lex::skip_unit).
std::size_t skip_quote_or_comment(std::string_view text, std::size_t pos) noexcept;
// Just past the block comment whose "/*" is at pos; block comments nest, as
// the grammar's do. The end of the text when it is not closed.
std::size_t block_comment_end(std::string_view text, std::size_t pos) noexcept;
// Just past the whitespace, comments and quoted texts starting at pos.
std::size_t skip_separators(std::string_view text, std::size_t pos) noexcept;
// The first whole-word occurrence of word outside brackets, quotes and comments.
std::optional<std::size_t> find_top_word(std::string_view text, std::string_view word) noexcept;
// Requires the words in order, each after optional separators; returns the
// index past the last. A missing word: clause + ": expected '" + word + "'".
std::size_t expect_words(std::string_view text, std::size_t pos, std::initializer_list<std::string_view> words,
                         std::string_view clause);
// The pieces between commas outside (), <> and [], quotes and comments; untrimmed.
std::vector<std::string_view> split_top_level(std::string_view text);
// pos is an opening parenthesis; returns the index past its closing one.
// Unclosed: clause + ": unbalanced parentheses".
std::size_t match_paren(std::string_view text, std::size_t pos, std::string_view clause);
// When a composite type (keyword, separators, '<' ... '>') starts at pos: the
// index past its closing '>', and *open_angle receives the index of its '<'.
// Unclosed: "pre-parser: unbalanced '<' in composite type".
std::optional<std::size_t> composite_island_end(std::string_view text, std::size_t pos,
                                                std::size_t* open_angle = nullptr);

}  // namespace rivul::sql::preparse
