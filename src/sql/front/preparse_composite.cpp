// Composite column types (ROW<...>, MAP<...>, ARRAY<...>, MULTISET<...>) and
// the CREATE MODEL statement, parsed from the script text.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sql/front/parse_tree.h"
#include "sql/front/preparse.h"
#include "sql/front/preparse_islands.h"

namespace rivul::sql::preparse {

namespace {

// One composite type text. The brackets of the whole text are matched in one
// pass first, so every level is then cut into its arguments without reading
// the levels inside it again: the work stays linear in the text however
// deeply the types nest.
class CompositeTypeParser {
 public:
  // Only a view is kept, so the text must outlive the parser. The pairs are complete before
  // parse() starts, and close_of() and split() depend on that.
  explicit CompositeTypeParser(std::string_view text) : text_(text) { match_brackets(); }

  // The whole text is the outermost piece, at depth 0; a plain type without brackets goes through
  // here as well.
  ast::TypeName parse() { return piece(0, text_.size(), 0); }

 private:
  static constexpr std::size_t kNone = std::string_view::npos;

  // '(' and '[' always open a bracket; '<' and '>' are brackets only where
  // no '(' or '[' is open (inside them they compare). A closer that does not
  // match the innermost opener is an ordinary byte.
  void match_brackets() {
    // Offsets of the openers still waiting for their closer, innermost last. Openers left here at
    // the end get no pair, so close_of() gives kNone for them.
    std::vector<std::size_t> open;
    std::size_t i = 0;
    while (i < text_.size()) {
      const std::size_t next = skip_quote_or_comment(text_, i);
      if (next != i) {
        i = next;
        continue;
      }
      const char c = text_[i];
      const char top = open.empty() ? '\0' : text_[open.back()];
      if (c == '(' || c == '[' || (c == '<' && (top == '\0' || top == '<'))) {
        open.push_back(i);
      } else if ((c == ')' && top == '(') || (c == ']' && top == '[') || (c == '>' && top == '<')) {
        // Pairs are added in order of their closers, inner before outer: MAP<INT, ROW<a INT>>
        // yields (12, 18) and then (3, 19).
        pairs_.emplace_back(open.back(), i);
        open.pop_back();
      }
      ++i;
    }
    // Sorting puts the openers in ascending order, which the binary search in close_of() needs.
    std::sort(pairs_.begin(), pairs_.end());
  }

  std::size_t close_of(std::size_t open) const {
    // A closer lies after its opener, so its offset is at least 1 and (open, 0) sorts just before
    // the pair of that opener. The search lands on that pair, or on a later one when the opener
    // has none.
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), std::make_pair(open, std::size_t{0}));
    return it != pairs_.end() && it->first == open ? it->second : kNone;
  }

  // The pieces of [begin, end) between commas outside brackets, quotes and
  // comments; an empty range is one empty piece.
  std::vector<std::pair<std::size_t, std::size_t>> split(std::size_t begin, std::size_t end) const {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t start = begin;
    std::size_t i = begin;
    while (i < end) {
      const std::size_t next = skip_quote_or_comment(text_, i);
      if (next != i) {
        i = next;
        continue;
      }
      const char c = text_[i];
      if (c == '(' || c == '[' || c == '<') {
        // Jumping past the closer hides the commas of inner levels and avoids reading them again.
        // An opener without a closer inside this range counts as an ordinary byte, and the commas
        // after it still split.
        if (const std::size_t close = close_of(i); close != kNone && close < end) {
          i = close + 1;
          continue;
        }
      } else if (c == ',') {
        pieces.emplace_back(start, i);
        start = i + 1;
      }
      ++i;
    }
    // The last piece is added even when it is empty, so MAP<INT,> has two arguments and ARRAY<>
    // has one. The argument counts in piece() let both through, and the empty piece is then parsed
    // as a type of its own.
    pieces.emplace_back(start, std::max(start, end));
    return pieces;
  }

  std::string_view view(std::size_t begin, std::size_t end) const { return text_.substr(begin, end - begin); }

  // [begin, end) with the blanks at both ends removed.
  void trim_range(std::size_t& begin, std::size_t& end) const {
    while (begin < end && is_space(text_[begin])) ++begin;
    while (end > begin && is_space(text_[end - 1])) --end;
  }

  // Parses the type in [begin, end) and calls itself for each argument. Offsets stay relative to
  // the whole text at every depth, because pairs_ and the error positions are given in them.
  ast::TypeName piece(std::size_t begin, std::size_t end, int depth) {
    trim_range(begin, end);
    std::size_t angle = 0;
    static constexpr std::string_view kKeywords[] = {"MAP", "ROW", "MULTISET", "ARRAY"};
    std::string_view keyword;
    for (std::string_view k : kKeywords) {
      if (word_at(text_, begin, k)) keyword = k;
    }
    if (!keyword.empty()) {
      angle = skip_separators(text_, begin + keyword.size());
      // Without a '<' inside this range the word is no composite keyword, and the piece is read as
      // a plain type. The comparison with end keeps a '<' beyond the piece from being taken for
      // its own.
      if (angle >= end || text_[angle] != '<') keyword = {};
    }
    if (keyword.empty()) return parse_island_type(view(begin, end));

    // Bounds the recursion. Plain types have returned already, so only composite levels count:
    // depths 0 to kMaxNestingDepth - 1 are accepted.
    if (depth >= kMaxNestingDepth) {
      refuse_at("pre-parser: composite type nested deeper than " + std::to_string(kMaxNestingDepth) + " levels",
                text_, begin);
    }
    const std::size_t close = close_of(angle);
    if (close == kNone || close >= end) refuse_at("pre-parser: unbalanced '<' in composite type", text_, angle);

    // n pairs of [] may follow, written without blanks between them.
    std::size_t rest_begin = close + 1;
    std::size_t rest_end = end;
    trim_range(rest_begin, rest_end);
    const std::string_view rest = view(rest_begin, rest_end);
    int32_t dims = 0;
    for (std::size_t i = 0; i < rest.size(); i += 2, ++dims) {
      // Each round consumes one pair, so [][] gives dims 2. substr shortens at the end of rest, so
      // a lone '[' compares unequal and is refused, as are [3] and the blank in "[] []".
      if (rest.substr(i, 2) != "[]") {
        refuse_at("pre-parser: unexpected text after composite type: " + std::string(rest), text_, rest_begin);
      }
    }

    // For MAP<INT, ROW<a INT>> the range is [4, 19) and the pieces are [4, 7) and [8, 19); the
    // blank at 8 is trimmed by the nested call.
    const auto args = split(angle + 1, close);
    ast::TypeName type;
    if (keyword == "MAP") {
      if (args.size() != 2) refuse_at("pre-parser: MAP<k,v> requires exactly two type arguments", text_, begin);
      type.name = "map";
      for (const auto& [b, e] : args) type.type_args.push_back(piece(b, e, depth + 1));
    } else if (keyword == "MULTISET") {
      if (args.size() != 1) refuse_at("pre-parser: MULTISET<t> requires exactly one type argument", text_, begin);
      type.name = "multiset";
      type.type_args.push_back(piece(args[0].first, args[0].second, depth + 1));
    } else if (keyword == "ARRAY") {
      if (args.size() != 1) refuse_at("pre-parser: ARRAY<t> requires exactly one type argument", text_, begin);
      // An array has no type node of its own: the element type is returned with one more
      // dimension, so ARRAY<MAP<k,v>> is a map with array_dims raised by one.
      type = piece(args[0].first, args[0].second, depth + 1);
      ++type.array_dims;
    } else {
      type.name = "row";
      // The pairs are copied because trim_range() changes its arguments. ROW<> arrives as one
      // empty piece and is refused below for lacking a name.
      for (auto [b, e] : args) {
        trim_range(b, e);
        std::size_t name_end = b;
        while (name_end < e && is_ident_char(text_[name_end])) ++name_end;
        std::size_t type_begin = name_end;
        while (type_begin < e && is_space(text_[type_begin])) ++type_begin;
        if (name_end == b || type_begin == e) {
          refuse_at("pre-parser: ROW field must be 'name TYPE': " + std::string(view(b, e)), text_, b);
        }
        // field_names and type_args grow together, so entry i of one belongs to entry i of the
        // other.
        type.field_names.emplace_back(view(b, name_end));
        type.type_args.push_back(piece(type_begin, e, depth + 1));
      }
    }
    // Added rather than assigned, since the ARRAY branch may have counted dimensions already:
    // ARRAY<ARRAY<INT>>[] reaches 2 inside and 3 here.
    type.array_dims += dims;
    return type;
  }

  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;  // (opener, closer), sorted by opener
};

// The whole word follows the separators at pos: moves pos past it.
bool take_word(std::string_view text, std::size_t& pos, std::string_view word) {
  // pos moves only on success, so a caller can probe for an optional word such as IF or WITH and
  // go on from the same place when it is absent.
  const std::size_t at = skip_separators(text, pos);
  if (!word_at(text, at, word)) return false;
  pos = at + word.size();
  return true;
}

// The parenthesised list that must follow the separators at pos: its inside,
// with pos moved past its closing parenthesis.
std::string_view parenthesised(std::string_view text, std::size_t& pos, std::string_view clause,
                               const std::string& missing) {
  const std::size_t open = skip_separators(text, pos);
  if (open >= text.size() || text[open] != '(') refuse_at(missing, text, open);
  const std::size_t close = match_paren(text, open, clause);
  pos = close;
  // match_paren() returns the index past the closing parenthesis, hence the 2: for "(a)" open is
  // 0, close is 3 and the length is 1.
  return text.substr(open + 1, close - open - 2);
}

}  // namespace

ast::TypeName parse_composite_type(std::string_view text) { return CompositeTypeParser(text).parse(); }

// Works on views into the caller's text throughout, because the errors take their place from the
// data pointer; pieces copied into new strings would lose it.
std::vector<ast::ColumnDef> parse_column_defs(std::string_view text, std::string_view clause) {
  std::vector<ast::ColumnDef> columns;
  // Commas inside brackets do not separate columns, so DECIMAL(10,2) stays in one piece.
  for (std::string_view piece : split_top_level(text)) {
    piece = trim(piece);
    // Empty pieces are skipped, so a trailing comma is accepted; a list with nothing but empty
    // pieces is refused after the loop.
    if (piece.empty()) continue;
    std::size_t name_end = 0;
    while (name_end < piece.size() && is_ident_char(piece[name_end])) ++name_end;
    if (name_end == 0) refuse_at(std::string(clause) + ": expected 'column type'", piece.data());
    ast::ColumnDef column;
    column.name = std::string(piece.substr(0, name_end));
    const std::string_view type = trim(piece.substr(name_end));
    if (type.empty()) refuse_at(std::string(clause) + ": column '" + column.name + "' has no type", piece.data());
    // Two columns of one name would give a prediction two fields of that name.
    for (const auto& earlier : columns) {
      if (earlier.name == column.name) {
        refuse_at(std::string(clause) + ": column '" + column.name + "' is declared more than once", piece.data());
      }
    }
    column.type = parse_composite_type(type);
    columns.push_back(std::move(column));
  }
  if (columns.empty()) refuse_at(std::string(clause) + ": empty column list", text.data());
  return columns;
}

ast::StorageOption parse_kv_option(std::string_view text, std::string_view context) {
  text = trim(text);
  // The first '=' separates key and value, so the value may hold more of them: 'q'='a=b' gives key
  // q and value a=b.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) refuse_at(std::string(context) + ": option must be key='value'", text.data());
  std::string_view key = trim(text.substr(0, equals));
  // Quotes around the key are optional. The size test keeps a single quote character from counting
  // as both the opening and the closing one.
  if (key.size() >= 2 && key.front() == '\'' && key.back() == '\'') key = key.substr(1, key.size() - 2);
  const std::string_view value = trim(text.substr(equals + 1));
  // The size is tested first, so front() and back() are not called on an empty value. '' has size
  // 2 and passes as the empty string.
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') {
    refuse_at(std::string(context) + ": option value must be a quoted string for key '" + std::string(key) + "'",
              value.data());
  }
  ast::StorageOption option;
  option.key = std::string(key);
  option.value = std::string(value.substr(1, value.size() - 2));
  return option;
}

// Reads the statement left to right with pos as the cursor. The clause order is fixed: INPUT, then
// OUTPUT, then an optional WITH.
ast::CreateModelStmt parse_create_model(std::string_view text) {
  std::size_t pos = 0;
  if (!take_word(text, pos, "CREATE")) refuse_at("CREATE MODEL: expected CREATE", text, skip_separators(text, pos));
  if (!take_word(text, pos, "MODEL")) refuse_at("CREATE MODEL: expected MODEL", text, skip_separators(text, pos));
  ast::CreateModelStmt model;
  if (take_word(text, pos, "IF")) {
    if (!take_word(text, pos, "NOT")) {
      refuse_at("CREATE MODEL: expected NOT after IF", text, skip_separators(text, pos));
    }
    if (!take_word(text, pos, "EXISTS")) {
      refuse_at("CREATE MODEL: expected EXISTS after IF NOT", text, skip_separators(text, pos));
    }
    model.if_not_exists = true;
  }
  const std::size_t name_begin = skip_separators(text, pos);
  std::size_t name_end = name_begin;
  while (name_end < text.size() && (is_ident_char(text[name_end]) || text[name_end] == '.')) ++name_end;
  if (name_end == name_begin) refuse_at("CREATE MODEL: expected a model name", text, name_begin);
  const std::string_view name = text.substr(name_begin, name_end - name_begin);
  // ml.fraud becomes schema ml and name fraud; a name without a dot leaves schema as it was
  // constructed.
  if (const std::size_t dot = name.find('.'); dot != std::string_view::npos) {
    model.schema = std::string(name.substr(0, dot));
    model.name = std::string(name.substr(dot + 1));
  } else {
    model.name = std::string(name);
  }
  pos = name_end;
  // Built once the name is known, so the errors from here on can quote the model.
  const std::string head = "CREATE MODEL '" + model.name + "': ";

  if (!take_word(text, pos, "INPUT")) refuse_at(head + "expected INPUT (columns)", text, skip_separators(text, pos));
  // parenthesised() runs first, as an argument of the call, and leaves pos behind the closing
  // parenthesis, where OUTPUT is looked for next.
  model.input_columns = parse_column_defs(
      parenthesised(text, pos, "CREATE MODEL INPUT", head + "INPUT must be followed by (columns)"),
      "CREATE MODEL INPUT");
  if (!take_word(text, pos, "OUTPUT")) refuse_at(head + "expected OUTPUT (columns)", text, skip_separators(text, pos));
  model.output_columns = parse_column_defs(
      parenthesised(text, pos, "CREATE MODEL OUTPUT", head + "OUTPUT must be followed by (columns)"),
      "CREATE MODEL OUTPUT");
  if (take_word(text, pos, "WITH")) {
    const std::string_view options =
        parenthesised(text, pos, "CREATE MODEL WITH", head + "WITH must be followed by (options)");
    for (std::string_view piece : split_top_level(options)) {
      // WITH () and stray commas add no option. Options keep their written order, and a repeated
      // key is stored again.
      if (!trim(piece).empty()) model.options.push_back(parse_kv_option(piece, "CREATE MODEL WITH"));
    }
  }
  // Only separators may follow the last clause; a semicolon left in the text is refused here too.
  if (const std::size_t rest = skip_separators(text, pos); rest < text.size()) {
    refuse_at(head + "unexpected trailing tokens", text, rest);
  }
  return model;
}

}  // namespace rivul::sql::preparse
