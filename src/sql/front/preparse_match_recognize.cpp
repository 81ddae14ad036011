// The MATCH_RECOGNIZE clause: its input table and the text of its body.

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/front/preparse.h"
#include "sql/front/preparse_islands.h"

namespace rivul::sql::preparse {

namespace {

// Turns the text of one MATCH_RECOGNIZE clause into an ast::MatchRecognizeClause. The eight clause
// keywords are located first, and their sorted positions then bound the text of the list clauses,
// so no order among the clauses is enforced. Lists are cut into trimmed items, measures and
// predicates are divided at AS and parsed as a check, and the PATTERN tokens become variables with
// a minimum and maximum count. The pieces stay views into the body until they are stored, because
// refusals point at their bytes.
constexpr std::string_view kClause = "MATCH_RECOGNIZE";

[[noreturn]] void refuse(std::string_view message, const char* at) {
  refuse_at("MATCH_RECOGNIZE: " + std::string(message), at);
}

// The name of a dotted table reference, split at its first dot.
ast::TableRef table_name(std::string_view written) {
  // Only the first dot divides the name: "a.b.c" gives schema "a" and name "b.c", and a name
  // without a dot leaves the schema unset here.
  ast::TableRef ref;
  written = trim(written);
  if (const std::size_t dot = written.find('.'); dot != std::string_view::npos) {
    ref.schema = std::string(written.substr(0, dot));
    ref.name = std::string(written.substr(dot + 1));
  } else {
    ref.name = std::string(written);
  }
  return ref;
}

// Just past the blanks and comments at pos.
std::size_t skip_blanks_and_comments(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (is_space(text[pos])) {
      ++pos;
    } else if (text[pos] == '-' || text[pos] == '/') {
      // Only '-' and '/' are tried as comment starts, so a quote ends the run instead of being
      // skipped. An unchanged position means a lone operator character, which must also end the
      // loop or it would never advance.
      const std::size_t next = skip_quote_or_comment(text, pos);
      if (next == pos) break;
      pos = next;
    } else {
      break;
    }
  }
  return pos;
}

// An unsigned decimal number after optional blanks, as far as digits go.
std::optional<int32_t> read_count(std::string_view text) {
  text = trim(text);
  std::size_t i = 0;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    // Tested after each digit, so value stays far below the int64_t limit however many digits
    // follow.
    if (value > INT32_MAX) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Reads one blank-free PATTERN token as a name and its quantifier. A max of -1 means no upper
// bound: "A" gives 1 to 1, "A*" 0 to -1, "A+" 1 to -1, "A?" 0 to 1.
ast::PatternVar pattern_variable(std::string_view token) {
  if (token.find('(') != std::string_view::npos) {
    refuse("grouped patterns like (A B)+ are not supported in v1", token.data());
  }
  std::size_t name_end = 0;
  while (name_end < token.size() && is_ident_char(token[name_end])) ++name_end;
  if (name_end == 0) refuse("empty pattern variable", token.data());
  ast::PatternVar var;
  var.name = std::string(token.substr(0, name_end));
  const std::string_view quantifier = token.substr(name_end);
  const char* at = quantifier.data();
  if (quantifier.empty()) {
    var.min = 1;
    var.max = 1;
  } else if (quantifier == "*") {
    var.min = 0;
    var.max = -1;
  } else if (quantifier == "+") {
    var.min = 1;
    var.max = -1;
  } else if (quantifier == "?") {
    var.min = 0;
    var.max = 1;
  } else if (quantifier.size() >= 2 && quantifier.front() == '{' && quantifier.back() == '}') {
    const std::string_view inside = quantifier.substr(1, quantifier.size() - 2);
    const std::size_t comma = inside.find(',');
    const auto bad = [&] { refuse("bad quantifier '" + std::string(quantifier) + "'", at); };
    // Without a comma, substr(0, npos) takes all of the braces' content, so {3} gives 3 to 3. {2,}
    // gives 2 to -1 and {2,5} gives 2 to 5, while {,5} is refused because the lower count is
    // required.
    const auto low = read_count(inside.substr(0, comma));
    if (!low) bad();
    var.min = *low;
    var.max = *low;
    if (comma != std::string_view::npos) {
      const std::string_view upper = trim(inside.substr(comma + 1));
      if (upper.empty()) {
        var.max = -1;
      } else {
        const auto high = read_count(upper);
        if (!high) bad();
        var.max = *high;
      }
    }
  } else {
    refuse("unsupported quantifier '" + std::string(quantifier) + "'", at);
  }
  return var;
}

// The items of a list clause: trimmed, empty ones dropped.
std::vector<std::string_view> items(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece : split_mr_commas(text)) {
    piece = trim(piece);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// An item divided at its first top-level AS.
std::optional<std::pair<std::string_view, std::string_view>> split_at_as(std::string_view item) {
  // The lookup is limited to the top level, so the AS in CAST(x AS INT) does not divide the item.
  const auto as = find_top_word(item, "as");
  if (!as) return std::nullopt;
  return std::make_pair(trim(item.substr(0, *as)), trim(item.substr(*as + 2)));
}

}  // namespace

// Throws through refuse or a helper on the first problem met; the clause is returned only when
// every step has passed. PARTITION BY, ORDER BY, PATTERN and DEFINE are required, the other
// clauses optional.
ast::MatchRecognizeClause parse_match_recognize(std::string_view source, std::string_view body) {
  ast::MatchRecognizeClause clause;
  clause.source = table_name(source);

  static constexpr std::string_view kWords[] = {"partition", "order", "measures", "one",
                                                "all",       "after", "pattern",  "define"};
  // Indexed in step with kWords: the references below pick their entries by number, so a word
  // added or moved there must be matched here.
  std::optional<std::size_t> found[std::size(kWords)];
  std::vector<std::size_t> positions;
  for (std::size_t k = 0; k < std::size(kWords); ++k) {
    found[k] = find_top_word(body, kWords[k]);
    // Optional clauses are recorded too, since each keyword found also ends the clause before it:
    // MEASURES text must stop at ONE or AFTER.
    if (found[k]) positions.push_back(*found[k]);
  }
  const auto& partition = found[0];
  const auto& order = found[1];
  const auto& measures = found[2];
  const auto& one = found[3];
  const auto& all = found[4];
  const auto& after = found[5];
  const auto& pattern = found[6];
  const auto& define = found[7];
  if (!partition) refuse("PARTITION BY is required in v1", body.data());
  if (!order) refuse("ORDER BY is required", body.data());
  if (!pattern) refuse("PATTERN clause is required", body.data());
  if (!define) refuse("DEFINE clause is required", body.data());
  // The positions were gathered in kWords order, not text order, and upper_bound needs them
  // ascending.
  std::sort(positions.begin(), positions.end());
  // The text of a clause: from the end of its keywords to the next keyword found.
  const auto clause_text = [&](std::size_t keyword, std::size_t text_begin) {
    // upper_bound finds a position strictly greater than keyword, so a clause never ends at its
    // own keyword. The last clause runs to the end of the body.
    const auto next = std::upper_bound(positions.begin(), positions.end(), keyword);
    const std::size_t end = next == positions.end() ? body.size() : *next;
    // Clamping text_begin to end keeps the unsigned subtraction from wrapping and gives an empty
    // text instead.
    return trim(body.substr(std::min(text_begin, end), end - std::min(text_begin, end)));
  };

  if (all) {
    expect_words(body, *all, {"all", "rows", "per", "match"}, kClause);
    clause.all_rows_per_match = true;
  }

  const std::size_t partition_end = expect_words(body, *partition, {"partition", "by"}, kClause);
  for (std::string_view key : items(clause_text(*partition, partition_end))) clause.partition_by.emplace_back(key);

  const std::size_t order_end = expect_words(body, *order, {"order", "by"}, kClause);
  const std::string_view order_text = clause_text(*order, order_end);
  const auto order_items = split_top_level(order_text);
  if (order_items.size() > 1) refuse("v1 supports a single ORDER BY column", order_items[1].data());
  const std::string_view order_item = trim(order_items[0]);
  std::size_t order_run = 0;
  while (order_run < order_item.size() && is_dotted_char(order_item[order_run])) ++order_run;
  clause.order_by = std::string(order_item.substr(0, order_run));

  if (measures) {
    // 8 is the length of "measures"; the blanks after it are trimmed by clause_text.
    for (std::string_view item : items(clause_text(*measures, *measures + 8))) {
      const auto parts = split_at_as(item);
      if (!parts) refuse("MEASURES item requires 'AS alias': " + std::string(item), item.data());
      std::string_view expression = parts->first;
      // A leading FINAL is dropped before the check and the store: FINAL LAST(B.x) AS y keeps
      // LAST(B.x) under the alias y.
      if (starts_with_word(expression, "final")) {
        expression = trim(expression.substr(5));
      } else if (starts_with_word(expression, "running")) {
        refuse("RUNNING measures are not supported in v1", expression.data());
      }
      // Passed as a view into the body, not as a copy, so that a syntax error inside the measure
      // points at the script's own bytes.
      check_island_expression(expression);
      clause.measures.emplace_back(std::string(expression), std::string(parts->second));
    }
  }

  // Neither of these two clauses stores anything in the result; only their wording is looked at.
  if (one) expect_words(body, *one, {"one", "row", "per", "match"}, kClause);
  if (after) expect_words(body, *after, {"after", "match", "skip", "past", "last", "row"}, kClause);

  const std::size_t open = skip_blanks_and_comments(body, *pattern + 7);
  if (open >= body.size() || body[open] != '(') refuse("PATTERN expects '('", body.data() + open);
  std::size_t close = open + 1;
  // Since ++close also runs after the last ')', close ends one past it. A quote or comment is
  // jumped whole, so parentheses inside it do not count; next - 1 makes up for that same
  // increment.
  for (int depth = 1; depth > 0; ++close) {
    if (close >= body.size()) refuse("unbalanced PATTERN parentheses", body.data() + open);
    const std::size_t next = skip_quote_or_comment(body, close);
    if (next != close) {
      close = next - 1;
    } else if (body[close] == '(') {
      ++depth;
    } else if (body[close] == ')') {
      --depth;
    }
  }
  // Drops both parentheses: for "(A B)" open is 0 and close is 5, so the 3 bytes "A B" remain.
  const std::string_view tokens = body.substr(open + 1, close - open - 2);
  // Blanks alone separate the variables, so a quantifier must touch its name: "A B+" gives two
  // variables, while in "A +" the lone "+" is refused as an empty variable.
  for (std::size_t i = 0; i < tokens.size();) {
    if (is_space(tokens[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < tokens.size() && !is_space(tokens[end])) ++end;
    clause.pattern.push_back(pattern_variable(tokens.substr(i, end - i)));
    i = end;
  }
  if (clause.pattern.empty()) refuse("PATTERN is empty", body.data() + open);

  // 6 is the length of "define".
  const std::string_view define_text = clause_text(*define, *define + 6);
  for (std::string_view item : items(define_text)) {
    const auto parts = split_at_as(item);
    if (!parts) refuse("DEFINE item requires 'var AS predicate': " + std::string(item), item.data());
    check_island_expression(parts->second);
    clause.defines.push_back(ast::MrDefine{std::string(parts->first), std::string(parts->second)});
  }
  // A DEFINE holding nothing but blanks or commas yields no items and is caught here.
  if (clause.defines.empty()) refuse("DEFINE is empty", body.data() + *define);
  return clause;
}

}  // namespace rivul::sql::preparse
