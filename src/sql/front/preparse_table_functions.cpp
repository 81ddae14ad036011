// The table-function clauses: a process table function over TABLE t,
// ML_PREDICT and VECTOR_SEARCH.

#include <charconv>
#include <string>
#include <vector>

#include "sql/front/preparse.h"
#include "sql/front/preparse_islands.h"

namespace rivul::sql::preparse {

namespace {

// Parses the arguments of three table-function forms into their AST clauses, and supplies the
// TABLE, identifier and DESCRIPTOR sub-parsers they draw on. ML_PREDICT and VECTOR_SEARCH split
// their body at top-level commas and hand each piece to a sub-parser by position. The process
// table function instead locates the words TABLE, PARTITION and ORDER and slices the text between
// them. Each refusal carries the caller's context as its prefix and a pointer into the text it was
// handed, so pieces must remain views until they are stored.
[[noreturn]] void refuse(std::string_view context, std::string_view message, const char* at) {
  refuse_at(std::string(context) + ": " + std::string(message), at);
}

// Returns pos itself when no character matches, which callers use as the test for a missing name.
// With dots set, the run may span a dotted name.
std::size_t run_end(std::string_view text, std::size_t pos, bool dots) {
  while (pos < text.size() && (dots ? is_dotted_char(text[pos]) : is_ident_char(text[pos]))) ++pos;
  return pos;
}

ast::TableRef dotted_table(std::string_view name) {
  ast::TableRef ref;
  if (const std::size_t dot = name.find('.'); dot != std::string_view::npos) {
    ref.schema = std::string(name.substr(0, dot));
    ref.name = std::string(name.substr(dot + 1));
  } else {
    ref.name = std::string(name);
  }
  return ref;
}

}  // namespace

// Accepts exactly TABLE and one name, which may be dotted: "TABLE s.t" gives schema "s" and name
// "t", while "TABLE t x" is refused at the text after the name.
ast::TableRef parse_table_arg(std::string_view text, std::string_view context) {
  text = trim(text);
  if (!starts_with_word(text, "table")) refuse(context, "first argument must be TABLE <name>", text.data());
  // 5 is the length of "table"; starts_with_word has already ruled out a longer word such as
  // "tables".
  std::size_t pos = 5;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  const std::size_t end = run_end(text, pos, true);
  if (end == pos) refuse(context, "TABLE requires a table name", text.data() + pos);
  if (!trim(text.substr(end)).empty()) refuse(context, "unexpected tokens after the TABLE argument", text.data() + end);
  return dotted_table(text.substr(pos, end - pos));
}

// The whole trimmed text must be one run of identifier characters, so quoted names and expressions
// are refused. The parameter what only words the message.
std::string parse_bare_ident(std::string_view text, std::string_view context, std::string_view what) {
  text = trim(text);
  if (text.empty() || run_end(text, 0, false) != text.size()) {
    refuse(context, "expected " + std::string(what), text.data());
  }
  return std::string(text);
}

// Returns the column names in the order written, and at least one. Callers that need an exact
// number check the size themselves, as parse_vector_search does.
std::vector<std::string> parse_descriptor(std::string_view text, std::string_view context) {
  text = trim(text);
  if (!starts_with_word(text, "descriptor")) refuse(context, "expected DESCRIPTOR(columns)", text.data());
  // Starts just past the 10 letters of "descriptor" and steps over blanks and comments.
  // skip_quote_or_comment also moves past quotes, so the first character is tested as well: a
  // quoted string here must stop the loop and be refused as not '('.
  std::size_t open = 10;
  while (open < text.size()) {
    if (is_space(text[open])) {
      ++open;
    } else if (const std::size_t next = skip_quote_or_comment(text, open);
               next != open && (text[open] == '-' || text[open] == '/')) {
      open = next;
    } else {
      break;
    }
  }
  if (open >= text.size() || text[open] != '(') {
    refuse(context, "DESCRIPTOR must be followed by (columns)", text.data() + open);
  }
  // close is one past the matching parenthesis, so the rest of the text starts at close and the
  // column list is close - open - 2 bytes long.
  const std::size_t close = match_paren(text, open, context);
  if (!trim(text.substr(close)).empty()) {
    refuse(context, "unexpected tokens after DESCRIPTOR(...)", text.data() + close);
  }
  std::vector<std::string> columns;
  for (std::string_view piece : split_top_level(text.substr(open + 1, close - open - 2))) {
    piece = trim(piece);
    // Empty pieces are passed over: DESCRIPTOR(a,,b) gives a and b, and DESCRIPTOR( ) gives none
    // and is refused below.
    if (piece.empty()) continue;
    if (run_end(piece, 0, false) != piece.size()) {
      refuse(context, "DESCRIPTOR columns must be simple identifiers", piece.data());
    }
    columns.emplace_back(piece);
  }
  if (columns.empty()) refuse(context, "DESCRIPTOR requires at least one column", text.data() + open);
  return columns;
}

// Takes the function name and the body between its parentheses. TABLE is required; PARTITION BY
// and ORDER BY are optional, and their fields are left as constructed when absent.
ast::ProcessTableFunctionClause parse_process_table_function(std::string_view name, std::string_view body) {
  constexpr std::string_view kContext = "process table function";
  ast::ProcessTableFunctionClause clause;
  clause.function = std::string(trim(name));
  const auto table = find_top_word(body, "table");
  const auto partition = find_top_word(body, "partition");
  const auto order = find_top_word(body, "order");
  if (!table) refuse(kContext, "expected a TABLE argument", body.data());

  std::size_t table_end = body.size();
  // The nearest keyword after TABLE ends its argument; one standing before TABLE must not, or the
  // length below would wrap. In "TABLE t PARTITION BY k ORDER BY ts" the positions are 0, 8 and
  // 23, so table_end is 8 and the 3 bytes after TABLE trim to "t".
  for (const auto& at : {partition, order}) {
    if (at && *at > *table) table_end = std::min(table_end, *at);
  }
  const std::string_view argument = trim(body.substr(*table + 5, table_end - *table - 5));
  // Tested before the name so that a scalar argument gets its own message; "TABLE t, 5" would
  // otherwise be refused as unexpected tokens.
  if (const std::size_t comma = argument.find(','); comma != std::string_view::npos) {
    refuse(kContext, "scalar arguments are not supported in v1 (only TABLE t PARTITION BY ...)", argument.data() + comma);
  }
  const std::size_t name_end = run_end(argument, 0, true);
  if (name_end == 0) refuse(kContext, "TABLE requires a table name", argument.data());
  if (!trim(argument.substr(name_end)).empty()) {
    refuse(kContext, "unexpected tokens after the TABLE argument", argument.data() + name_end);
  }
  clause.table = dotted_table(argument.substr(0, name_end));

  if (partition) {
    const std::size_t keys_begin = expect_words(body, *partition, {"partition", "by"}, kContext);
    // The keys run up to ORDER only when it follows PARTITION; otherwise they take the rest of the
    // body.
    const std::size_t keys_end = order && *order > *partition ? *order : body.size();
    for (std::string_view key : split_mr_commas(trim(body.substr(keys_begin, keys_end - std::min(keys_begin, keys_end))))) {
      key = trim(key);
      if (!key.empty()) clause.partition_by.emplace_back(key);
    }
  }
  if (order) {
    const std::size_t items_begin = expect_words(body, *order, {"order", "by"}, kContext);
    const std::string_view first = trim(split_top_level(body.substr(items_begin)).front());
    clause.order_by = std::string(first.substr(0, run_end(first, 0, true)));
  }
  return clause;
}

// Needs exactly three arguments, in the order table, model, descriptor. With too many, the refusal
// points at the fourth one, otherwise at the start of the body.
ast::MlPredictClause parse_ml_predict(std::string_view body) {
  constexpr std::string_view kContext = "ML_PREDICT";
  const auto pieces = split_top_level(body);
  if (pieces.size() != 3) {
    refuse(kContext, "expected ML_PREDICT(TABLE t, MODEL m, DESCRIPTOR(cols))",
           pieces.size() > 3 ? pieces[3].data() : body.data());
  }
  ast::MlPredictClause clause;
  clause.table = parse_table_arg(pieces[0], kContext);
  const std::string_view model = trim(pieces[1]);
  if (!starts_with_word(model, "model")) refuse(kContext, "second argument must be MODEL <name>", model.data());
  // A bare MODEL leaves an empty text after its 5 letters, which parse_bare_ident refuses.
  clause.model = parse_bare_ident(model.substr(5), kContext, "a model name after MODEL");
  clause.columns = parse_descriptor(pieces[2], kContext);
  return clause;
}

// The first five arguments are positional and required; whatever follows is read as key-value
// options. The count is checked first because pieces[0] to pieces[4] are indexed without further
// tests.
ast::VectorSearchClause parse_vector_search(std::string_view body) {
  constexpr std::string_view kContext = "VECTOR_SEARCH";
  const auto pieces = split_top_level(body);
  if (pieces.size() < 5) {
    refuse(kContext,
           "expected VECTOR_SEARCH(TABLE t, query_col, vector_table, DESCRIPTOR(index_col), top_k [, k='v', ...])",
           body.data());
  }
  ast::VectorSearchClause clause;
  clause.table = parse_table_arg(pieces[0], kContext);
  clause.query_column = parse_bare_ident(pieces[1], kContext, "the query vector column");
  clause.vector_table = parse_bare_ident(pieces[2], kContext, "the vector table name");
  const auto index = parse_descriptor(pieces[3], kContext);
  // parse_descriptor has already refused an empty list, so this catches two or more columns.
  if (index.size() != 1) refuse(kContext, "DESCRIPTOR must name exactly one index column", trim(pieces[3]).data());
  clause.index_column = index.front();
  const std::string_view top_k = trim(pieces[4]);
  const char* const top_k_end = top_k.data() + top_k.size();
  // Base 10, an optional minus and digits only: from_chars takes no plus sign or blanks.
  const auto [stop, error] = std::from_chars(top_k.data(), top_k_end, clause.top_k);
  // The conversion must use up the whole argument: "10x" stops at the x and is refused, and a
  // number too large for the field comes back as an error.
  if (top_k.empty() || error != std::errc() || stop != top_k_end) {
    refuse(kContext, "top_k must be an integer literal", top_k.data());
  }
  // Blank pieces are skipped, so a trailing comma after top_k or an option is accepted.
  for (std::size_t i = 5; i < pieces.size(); ++i) {
    if (!trim(pieces[i]).empty()) clause.options.push_back(parse_kv_option(pieces[i], kContext));
  }
  return clause;
}

}  // namespace rivul::sql::preparse
