/*
 * Replaces SQL constructs the main grammar does not take with placeholder names the grammar can
 * read, and later puts the parsed constructs back into the syntax tree. preparse runs a fixed
 * chain of text steps, each reading the previous step's output, storing parsed clauses in the
 * PreparseResult and recording an OffsetMap so that errors point at the text as written. The
 * number in a placeholder is the clause's index in its vector, which is the one link between the
 * two halves. After the grammar has parsed the rewritten text, reattach_islands walks the script,
 * claims each placeholder once and moves the clause into its place.
 */
#include "sql/front/preparse.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "sql/front/errors.h"
#include "sql/front/preparse_islands.h"
#include "sql/front/script_limits.h"
#include "sql/front/sql_lexer.h"

namespace rivul::sql::preparse {

namespace {

// Kept in lower case because Claims compares names byte for byte with what the grammar returns,
// and the grammar lower-cases plain identifiers. Checks on the input text go through istarts_with
// instead, so they also catch other spellings.
constexpr std::string_view kReservedPrefix = "__rivul_";

// Folds ASCII letters only, without a locale: 'A' (65) becomes 'a' (97), and bytes of multi-byte
// characters pass unchanged.
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

[[noreturn]] void refuse_reserved(std::string_view name, int32_t location) {
  throw TranslationError("the name " + std::string(name) +
                             " is reserved: names beginning with __rivul_ stand for clauses the SQL front "
                             "end lifts out of the text; choose another name",
                         location);
}

// The run of identifier characters (and dots, when asked) that ends the text
// once trailing whitespace is ignored: [begin, end), or nothing.
struct Run {
  std::size_t begin;
  std::size_t end;
};

// Longer runs are no table or function name an island can follow.
constexpr std::size_t kMaxIslandNameBytes = 1024;

// Works backwards from the end of the output built so far, so the caller must have copied
// everything before the island already. With dots, "FROM a.b.t " yields a.b.t; without them "FROM
// ns.f" yields just f, which then fails follows_from_join_or_comma because a dot stands before it,
// and the call stays in the text.
std::optional<Run> trailing_name(std::string_view out, bool dots) {
  std::size_t end = out.size();
  while (end > 0 && is_space(out[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && (is_ident_char(out[begin - 1]) || (dots && out[begin - 1] == '.'))) {
    // Tested only when one more name byte follows, so a name of exactly 1024 bytes is accepted and
    // the next byte ends the search. The limit also bounds how far back each call can read.
    if (end - begin == kMaxIslandNameBytes) return std::nullopt;
    --begin;
  }
  if (begin == end) return std::nullopt;
  return Run{begin, end};
}

// An island's name must follow FROM, JOIN or a comma.
bool follows_from_join_or_comma(std::string_view out, std::size_t pos) {
  while (pos > 0 && is_space(out[pos - 1])) --pos;
  if (pos == 0) return false;
  // A comma proves little: it may separate columns of a select list as well as FROM items. Such an
  // island is still lifted, and refuse_unplaced rejects it after parsing, when the tree shows
  // where the placeholder ended up.
  if (out[pos - 1] == ',') return true;
  std::size_t begin = pos;
  while (begin > 0 && is_ident_char(out[begin - 1])) --begin;
  const std::string_view word = out.substr(begin, pos - begin);
  return iequals(word, "FROM") || iequals(word, "JOIN");
}

// The bytes at which a scan has work to do: where a quoted text or comment
// may start, and the first bytes of what the scan looks for. Runs of other
// bytes are copied whole.
class Candidates {
 public:
  // The quote and comment starters are in every set, because a scan that ran past one would take
  // words inside a string or comment for SQL. The argument adds the first bytes of the searched
  // word, in both cases where it is a letter, as in "Mm".
  explicit Candidates(std::string_view also) {
    for (char c : std::string_view("'\"$-/")) set_[static_cast<unsigned char>(c)] = true;
    for (char c : also) set_[static_cast<unsigned char>(c)] = true;
  }
  std::size_t next(std::string_view text, std::size_t i) const noexcept {
    while (i < text.size() && !set_[static_cast<unsigned char>(text[i])]) ++i;
    return i;
  }
  // Copies to `out` what starts at `i` and holds nothing the scan looks for:
  // a run of other bytes, or a whole quoted text or comment. False when the
  // scan must look at text[i] itself.
  bool copy_inert(std::string_view text, std::size_t& i, std::string& out) const {
    // After a false return nothing has been copied and i has not moved, so the caller must consume
    // at least one byte itself or its loop would not end.
    std::size_t end = next(text, i);
    if (end == i) end = skip_quote_or_comment(text, i);
    if (end == i) return false;
    out.append(text, i, end - i);
    i = end;
    return true;
  }

 private:
  std::array<bool, 256> set_{};
};

std::string placeholder(std::string_view prefix, std::size_t index) {
  std::string name(prefix);
  name += std::to_string(index);
  return name;
}

// ------------------------------------------------------------ reattachment

// The placeholders of one list of lifted values. A placeholder met a second
// time can only have been written by hand (the text check refuses the plain
// spellings) and is refused.
class Claims {
 public:
  // The prefix is kept as a view and read again by refuse_unplaced after reattachment has
  // returned, so it has to outlive the object; the callers pass string literals.
  Claims(std::size_t count, std::string_view prefix) : prefix_(prefix), used_(count, false) {}

  // The index the name stands for, or nothing when it names no lifted value.
  std::optional<std::size_t> claim(const std::string& name, int32_t location) {
    // With the prefix __rivul_mr_, the name __rivul_mr_12 leaves "12" and claims index 12,
    // provided at least 13 clauses were lifted. A name equal to the bare prefix has no index and
    // is passed over as an ordinary name.
    if (name.size() <= prefix_.size() || name.compare(0, prefix_.size(), prefix_) != 0) return std::nullopt;
    const std::string rest = name.substr(prefix_.size());
    char* end = nullptr;
    const unsigned long long index = std::strtoull(rest.c_str(), &end, 10);
    // The range check also covers numbers too large for the type, since strtoull then returns its
    // maximum, which is not below the size.
    if (end == rest.c_str() || index >= used_.size()) return std::nullopt;
    // A second claim must not succeed: the placer moves the clause out of its vector on the first
    // one, so another would attach a moved-from object.
    if (used_[index]) refuse_reserved(name, location);
    used_[index] = true;
    return static_cast<std::size_t>(index);
  }

  std::size_t size() const noexcept { return used_.size(); }
  bool used(std::size_t index) const noexcept { return used_[index]; }
  std::string_view prefix() const noexcept { return prefix_; }

 private:
  std::string_view prefix_;
  std::vector<bool> used_;
};

// Puts lifted clauses where their placeholder table references stand: in a
// query's FROM list, in JOIN operands, derived tables, subqueries of
// expressions, set-operation operands and common table expressions.
template <typename Clause>
class IslandPlacer {
 public:
  IslandPlacer(std::vector<Clause>& clauses, Claims& claims) : clauses_(clauses), claims_(claims) {}

  // Visits every place where a nested query can hold a FROM list, and calls itself for
  // set-operation operands and common table expressions. Items are replaced in place, so the FROM
  // list keeps its length and order while it is being iterated; entries are erased only from the
  // separate tables list.
  void query(ast::SelectStmt& query) {
    for (auto& item : query.from) from_item(item, &query.tables);
    for (const auto& target : query.targets) expr(target.expr);
    if (query.where) expr(*query.where);
    for (const auto& e : query.group_by) expr(e);
    if (query.having) expr(*query.having);
    for (const auto& sort : query.order_by) expr(sort.expr);
    if (query.left) this->query(*query.left);
    if (query.right) this->query(*query.right);
    for (auto& cte : query.ctes) {
      if (cte.query) this->query(*cte.query);
    }
  }

 private:
  // tables: the plain table list of the query whose FROM list holds item
  // directly; a placeholder leaves no copy there.
  void from_item(ast::FromItem& item, std::vector<ast::TableRef>* tables) {
    if (auto* ref = std::get_if<ast::TableRef>(&item)) {
      const auto index = claims_.claim(ref->name, ref->loc.offset);
      if (!index) return;
      // Moving leaves an emptied element behind instead of erasing it, because erasing would shift
      // the indexes that the remaining placeholders carry.
      auto clause = std::make_unique<Clause>(std::move(clauses_[*index]));
      // Text after the island's closing parenthesis stays in the script, so an alias written there
      // is parsed as the alias of the placeholder table. It is handed over here, but an alias the
      // clause already has wins.
      if (ref->alias && !clause->alias) clause->alias = ref->alias;
      // Binding refusals point at the FROM item.
      clause->loc = ref->loc;
      // The clause types name their input member differently, source in some and table in others;
      // the compile-time test picks the one that exists, so one placer serves them all.
      if constexpr (requires { clause->source; }) {
        clause->source.loc = ref->loc;
      } else {
        clause->table.loc = ref->loc;
      }
      // The name is copied before the assignment below, which destroys the TableRef that ref
      // points to; the erase afterwards still needs it.
      const std::string name = ref->name;
      item = std::move(clause);
      if (tables != nullptr) std::erase_if(*tables, [&](const ast::TableRef& t) { return t.name == name; });
    } else if (auto* sub = std::get_if<std::unique_ptr<ast::SubqueryItem>>(&item)) {
      if (*sub && (*sub)->query) query(*(*sub)->query);
    } else if (auto* join = std::get_if<std::unique_ptr<ast::JoinClause>>(&item)) {
      if (!*join) return;
      // Join operands pass no table list, so a placeholder found there is replaced in the join
      // without touching the enclosing query's tables.
      from_item((*join)->left, nullptr);
      from_item((*join)->right, nullptr);
      if ((*join)->on) expr(*(*join)->on);
    }
  }

  // The queries of subqueries anywhere in the expression, OVER clauses included.
  void expr(const ast::Expr& root) {
    // The expression is taken as const, yet queries below it are modified: constness does not
    // carry through the owning pointers, so a placeholder inside a subquery can be replaced
    // without rebuilding the expression around it.
    ast::visit(root, [&](const ast::Expr& e) {
      if (const auto* link = std::get_if<std::unique_ptr<ast::SubLink>>(&e)) {
        if (*link && (*link)->subquery) query(*(*link)->subquery);
      } else if (const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&e)) {
        if (*call && (*call)->over) {
          for (const auto& p : (*call)->over->partition_by) expr(p);
          for (const auto& sort : (*call)->over->order_by) expr(sort.expr);
        }
      }
      return true;
    });
  }

  std::vector<Clause>& clauses_;
  Claims& claims_;
};

// Searches every query of the script: SELECT and INSERT sources, the queries
// of views and materialized views, also under EXPLAIN. Returns the claims, so
// the caller can tell the clauses whose placeholder was found nowhere.
template <typename Clause>
Claims reattach_from_islands(ast::Script& script, std::vector<Clause>& clauses, std::string_view prefix) {
  // With no clauses the result has size zero, and refuse_unplaced then has nothing to check, so
  // callers need no special case for an empty list.
  Claims claims(clauses.size(), prefix);
  if (clauses.empty()) return claims;
  IslandPlacer<Clause> placer(clauses, claims);
  for (auto& statement : script.statements) {
    ast::Statement* current = &statement;
    // EXPLAIN can wrap another EXPLAIN, so the wrappers are peeled off until a different statement
    // is reached. An empty wrapper ends the loop and matches none of the kinds below.
    while (auto* explain = std::get_if<std::unique_ptr<ast::ExplainStmt>>(current)) {
      if (!*explain) break;
      current = &(*explain)->statement;
    }
    if (auto* select = std::get_if<ast::SelectStmt>(current)) {
      placer.query(*select);
    } else if (auto* insert = std::get_if<ast::InsertStmt>(current)) {
      placer.query(insert->source);
    } else if (auto* view = std::get_if<ast::CreateViewStmt>(current)) {
      placer.query(view->query);
    } else if (auto* materialized = std::get_if<ast::CreateMaterializedViewStmt>(current)) {
      placer.query(materialized->query);
    }
  }
  return claims;
}

// A lifted clause whose placeholder is not where a FROM item stands (a column
// after a comma of the select list, a name of a DDL statement) is refused at
// the clause as written.
void refuse_unplaced(const PreparseResult& pre, const Claims& claims, std::string_view construct) {
  // Throws for the first unclaimed index, so one misplaced clause is reported per script even if
  // there are more. The search for its position runs only on this failing path.
  for (std::size_t index = 0; index < claims.size(); ++index) {
    if (claims.used(index)) continue;
    const std::string name = placeholder(claims.prefix(), index);
    std::size_t at = 0;
    // Quoted texts and comments are skipped so that a placeholder spelled inside one is not taken
    // for the real one. The whole-word test matters as well: looking for __rivul_mr_1 must not
    // stop at __rivul_mr_10.
    for (std::size_t i = 0; i < pre.sql.size();) {
      if (const std::size_t next = skip_quote_or_comment(pre.sql, i); next != i) {
        i = next;
      } else if (word_at(pre.sql, i, name)) {
        at = pre.original_offset(i);
        break;
      } else {
        ++i;
      }
    }
    throw TranslationError(std::string(construct) +
                               " is not supported in this position: it can only stand as an item of a FROM list",
                           static_cast<int32_t>(std::min<std::size_t>(at, INT32_MAX)));
  }
}

}  // namespace

// ------------------------------------------------------------- offset maps

void OffsetMap::add(std::size_t out, std::size_t in, bool copied) {
  while (!pieces_.empty() && pieces_.back().out >= out) pieces_.pop_back();
  // Older pieces that start at or after the new output offset were dropped just before, since they
  // cover no bytes any more. This happens when two islands touch and the copied run between them
  // is empty. It keeps the starts strictly increasing, which the binary search in input_offset
  // relies on.
  pieces_.push_back(Piece{out, in, copied});
}

// Finds the last piece that starts at or before the output offset. Suppose an island at input 5 to
// 40 became a 12-byte placeholder at output 5: the pieces are (5, 5, replaced) and (17, 40,
// copied). Output 20 then gives 40 + 3 = 43, while output 9 lies inside the placeholder and gives
// 5, the start of the island.
std::size_t OffsetMap::input_offset(std::size_t out) const noexcept {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), out,
                             [](std::size_t offset, const Piece& piece) { return offset < piece.out; });
  // Text before the first piece was copied from the start without change, so its offsets are the
  // same on both sides. A step that changed nothing needs no pieces at all.
  if (it == pieces_.begin()) return out;
  --it;
  return it->copied ? it->in + (out - it->out) : it->in;
}

std::size_t PreparseResult::original_offset(std::size_t offset) const noexcept {
  // The steps are undone from last to first, because each map leads from its step's output to its
  // input, which is the output of the step before. preparse also calls this between steps, when
  // the list holds just the finished ones.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) offset = it->input_offset(offset);
  return offset;
}

// ----------------------------------------------------------- lexical helpers

bool word_at(std::string_view text, std::size_t pos, std::string_view word) noexcept {
  // The first test keeps the unsigned subtraction after it from wrapping when pos lies beyond the
  // end; callers pass positions from skip_separators plus a fixed length without checking them.
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  if (!iequals(text.substr(pos, word.size()), word)) return false;
  // Looks at the byte before pos, so text must be the whole text and not a view cut at pos;
  // otherwise the tail of a longer identifier would count as a word.
  if (pos > 0 && is_ident_char(text[pos - 1])) return false;
  const std::size_t end = pos + word.size();
  return end == text.size() || !is_ident_char(text[end]);
}

std::size_t skip_quote_or_comment(std::string_view text, std::size_t pos) noexcept {
  return lex::skip_unit(text, pos);
}

std::size_t block_comment_end(std::string_view text, std::size_t pos) noexcept {
  return lex::block_comment_end(text, pos);
}

// Takes any mix of whitespace, comments and quoted texts, the latter because it shares
// skip_quote_or_comment with the other scans. It returns pos unchanged when something else stands
// there, and the text size when nothing follows.
std::size_t skip_separators(std::string_view text, std::size_t pos) noexcept {
  while (pos < text.size()) {
    if (is_space(text[pos])) {
      ++pos;
      continue;
    }
    const std::size_t next = skip_quote_or_comment(text, pos);
    if (next == pos) break;
    pos = next;
  }
  return pos;
}

// Finds the first whole-word match outside round and square brackets, quotes and comments. In "f(a
// ORDER BY b) ORDER BY c" a search for ORDER passes over the one inside the parentheses and
// returns 16.
std::optional<std::size_t> find_top_word(std::string_view text, std::string_view word) noexcept {
  int parens = 0;
  int brackets = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next = skip_quote_or_comment(text, i);
    if (next != i) {
      i = next;
      continue;
    }
    switch (text[i]) {
      case '(': ++parens; break;
      case ')': --parens; break;
      case '[': ++brackets; break;
      case ']': --brackets; break;
      default:
        if (parens == 0 && brackets == 0 && word_at(text, i, word)) return i;
    }
    ++i;
  }
  return std::nullopt;
}

// Matches the words in sequence with separators allowed before each, and returns the position
// right after the last one without skipping further. Checking the byte after each word is enough
// to keep them apart: PARTITIONBY fails at PARTITION because an identifier character follows it.
std::size_t expect_words(std::string_view text, std::size_t pos, std::initializer_list<std::string_view> words,
                         std::string_view clause) {
  for (std::string_view word : words) {
    pos = skip_separators(text, pos);
    const std::size_t end = pos + word.size();
    if (pos >= text.size() || end > text.size() || !iequals(text.substr(pos, word.size()), word) ||
        (end < text.size() && is_ident_char(text[end]))) {
      refuse_at(std::string(clause) + ": expected '" + std::string(word) + "'", text, pos);
    }
    pos = end;
  }
  return pos;
}

namespace {

// The pieces between commas outside (), [] and, when angles count, <>.
std::vector<std::string_view> split_commas(std::string_view text, bool angles_count) {
  // The result has at least one piece: empty text gives one empty piece, and "a," gives "a" and an
  // empty one. Pieces are untrimmed views into the text, so a refusal about a piece can still be
  // traced to its position.
  std::vector<std::string_view> pieces;
  int parens = 0;
  int angles = 0;
  int brackets = 0;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next = skip_quote_or_comment(text, i);
    if (next != i) {
      i = next;
      continue;
    }
    switch (text[i]) {
      case '(': ++parens; break;
      case ')': --parens; break;
      case '<': angles += angles_count ? 1 : 0; break;
      case '>': angles -= angles_count ? 1 : 0; break;
      case '[': ++brackets; break;
      case ']': --brackets; break;
      case ',':
        if (parens == 0 && angles == 0 && brackets == 0) {
          pieces.push_back(text.substr(start, i - start));
          start = i + 1;
        }
        break;
      default: break;
    }
    ++i;
  }
  pieces.push_back(text.substr(std::min(start, text.size())));
  return pieces;
}

}  // namespace

// Counting angle brackets keeps "MAP<a, b>, c" at two pieces, as type lists need. In conditions
// '<' and '>' are comparisons, and "a < 1, b > 2" would come out as a single piece here;
// split_mr_commas gives two.
std::vector<std::string_view> split_top_level(std::string_view text) { return split_commas(text, true); }

std::vector<std::string_view> split_mr_commas(std::string_view text) { return split_commas(text, false); }

// Narrows the view without copying, so the result still points into the caller's buffer. offset_in
// depends on such pointers to find where an error lies.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only the end of the word is checked against the next byte, so the caller must pass a view that
// begins where a word begins.
bool starts_with_word(std::string_view text, std::string_view word) noexcept {
  return istarts_with(text, word) && (text.size() == word.size() || !is_ident_char(text[word.size()]));
}

// check_nesting counts its location from the start of the island, whereas a TranslationError
// leaving preparse must carry an offset in the whole script. Passing the refusal on through
// refuse_at ties it to a place in this text, which the step wrapper can then map back. A negative
// location is treated as the island's start.
void check_island_nesting(std::string_view text) {
  try {
    check_nesting(text);
  } catch (const TranslationError& e) {
    refuse_at(e.what(), text, static_cast<std::size_t>(std::max<int32_t>(e.location(), 0)));
  }
}

// The position after the bracket that closes the one at pos, skipping quotes and
// comments; npos when the text ends first.
static std::size_t closing_bracket_end(std::string_view text, std::size_t pos, char open, char close) {
  // Starts at depth one and after pos, so the caller must already know that an opening bracket
  // stands there; it is not checked. Only the given kind of bracket is counted, so other kinds
  // inside have no effect.
  int depth = 1;
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const std::size_t next = skip_quote_or_comment(text, i);
    if (next != i) {
      i = next;
      continue;
    }
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The returned position is one past the closing parenthesis, so callers take the body as (pos + 1,
// end - pos - 2). For "(ab)" at 0 the end is 4 and the body has length 2.
std::size_t match_paren(std::string_view text, std::size_t pos, std::string_view clause) {
  const std::size_t end = closing_bracket_end(text, pos, '(', ')');
  if (end == std::string_view::npos) refuse_at(std::string(clause) + ": unbalanced parentheses", text, pos);
  return end;
}

// For "MAP<A,ROW<b C>> x" at 0 the depth goes 1, 2, 1, 0 and the result is 15, each '>' of ">>"
// being counted on its own. Returns nothing when no keyword or no '<' follows, but throws when the
// '<' is never closed. The byte before pos is not examined; the caller must do that.
std::optional<std::size_t> composite_island_end(std::string_view text, std::size_t pos, std::size_t* open_angle) {
  static constexpr std::string_view kKeywords[] = {"MAP", "ROW", "MULTISET", "ARRAY"};
  std::size_t after = std::string_view::npos;
  for (std::string_view keyword : kKeywords) {
    const std::size_t end = pos + keyword.size();
    if (end <= text.size() && iequals(text.substr(pos, keyword.size()), keyword) &&
        (end == text.size() || !is_ident_char(text[end]))) {
      after = end;
      break;
    }
  }
  if (after == std::string_view::npos) return std::nullopt;
  const std::size_t angle = skip_separators(text, after);
  if (angle >= text.size() || text[angle] != '<') return std::nullopt;
  if (open_angle != nullptr) *open_angle = angle;
  const std::size_t end = closing_bracket_end(text, angle, '<', '>');
  if (end == std::string_view::npos) refuse_at("pre-parser: unbalanced '<' in composite type", text, angle);
  return end;
}

// ------------------------------------------------------------------- steps

void refuse_reserved_names(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // A quoted identifier keeps its case, but the pre-parser's own names
      // are compared exactly after the grammar lower-cases plain ones; refuse
      // every spelling.
      const std::size_t end = skip_quote_or_comment(text, i);
      // The slice runs from after the opening quote to the end of the quoted text, so the closing
      // quote is cut off separately, and only if it is there.
      std::string_view inner = text.substr(i + 1, end - i - 1);
      if (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
      if (istarts_with(inner, kReservedPrefix)) refuse_reserved(inner, static_cast<int32_t>(std::min<std::size_t>(i, INT32_MAX)));
      i = end;
      continue;
    }
    const std::size_t next = skip_quote_or_comment(text, i);
    if (next != i) {
      i = next;
      continue;
    }
    if (is_ident_char(c)) {
      // '$' continues an identifier (x$y), it does not open a dollar quote there.
      const std::size_t start = i;
      while (i < text.size() && (is_ident_char(text[i]) || text[i] == '$')) ++i;
      const std::string_view word = text.substr(start, i - start);
      // The whole identifier has been consumed by now, so only a name that begins with the prefix
      // is refused; x__rivul_y is allowed.
      if (istarts_with(word, kReservedPrefix)) refuse_reserved(word, static_cast<int32_t>(std::min<std::size_t>(start, INT32_MAX)));
      continue;
    }
    ++i;
  }
}

// Reads backwards from the end of the text, because the clause counts only as the script's last
// words, optionally followed by one semicolon. Only whitespace is skipped between the words. In
// every other case the text is returned unchanged, with found false and no pieces in the map.
std::string strip_allow_unbounded_state(std::string_view text, bool& found, OffsetMap* map) {
  found = false;
  std::size_t end = text.size();
  auto trim_back = [&](std::size_t e) {
    while (e > 0 && is_space(text[e - 1])) --e;
    return e;
  };
  auto ends_with_word = [&](std::size_t e, std::string_view word) {
    return e >= word.size() && iequals(text.substr(e - word.size(), word.size()), word);
  };
  end = trim_back(end);
  std::size_t semicolon = std::string_view::npos;
  if (end > 0 && text[end - 1] == ';') {
    semicolon = end - 1;
    end = trim_back(end - 1);
  }
  if (!ends_with_word(end, "STATE")) return std::string(text);
  std::size_t e = trim_back(end - 5);
  if (!ends_with_word(e, "UNBOUNDED")) return std::string(text);
  e = trim_back(e - 9);
  if (!ends_with_word(e, "ALLOW")) return std::string(text);
  const std::size_t start = e - 5;
  if (start > 0 && is_ident_char(text[start - 1])) return std::string(text);
  // Words in a trailing comment or an unterminated quoted text are not the clause.
  static const Candidates starters("");
  // Walks forward over quotes and comments up to the clause. In "SELECT 1 -- ALLOW UNBOUNDED
  // STATE" the clause would start at 12, but the comment that opens at 9 ends beyond it, so the
  // words belong to the comment and the text is kept.
  for (std::size_t i = starters.next(text, 0); i < start; i = starters.next(text, i)) {
    const std::size_t next = skip_quote_or_comment(text, i);
    if (next > start) return std::string(text);
    i = next == i ? i + 1 : next;
  }
  found = true;
  std::string out(text.substr(0, start));
  if (semicolon != std::string_view::npos) {
    // Only the semicolon needs a piece: everything before it is copied from offset zero and maps
    // to itself.
    if (map != nullptr) map->copied(out.size(), semicolon);
    out += ';';
  }
  return out;
}

namespace {

// Copies the text of whole statements and finds the start of each: the
// beginning of the text and the byte after every ';' outside quoted texts and
// comments.
class StatementScanner {
 public:
  // The text is held as a view and must outlive the scanner. Everything before pos_ is already in
  // the output, either copied or replaced, and pos_ never moves back; once next_statement returns
  // false the output is therefore complete.
  explicit StatementScanner(std::string_view text, OffsetMap* map) : text_(text), map_(map) {
    out_.reserve(text.size());
  }

  // Copies up to the next statement start and the separators after it;
  // false at the end of the text.
  bool next_statement() {
    // The first call skips this loop because the text itself begins a statement. Later calls
    // continue from wherever the caller stopped, perhaps in the middle of a statement or on the
    // semicolon after a replaced one.
    if (started_) {
      while (pos_ < text_.size()) {
        const std::size_t next = skip_quote_or_comment(text_, pos_);
        if (next != pos_) {
          copy_to(next);
          continue;
        }
        const char c = text_[pos_];
        copy_to(pos_ + 1);
        if (c == ';') break;
      }
    }
    started_ = true;
    copy_to(skip_separators(text_, pos_));
    return pos_ < text_.size();
  }

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  std::string& out() { return out_; }
  void copy_to(std::size_t end) {
    out_.append(text_, pos_, end - pos_);
    pos_ = end;
  }
  // Writes replacement for the input up to end.
  void replace_to(std::size_t end, std::string_view replacement) {
    // The first entry ties the replacement to the start of the input it stands for, and the second
    // resumes one-to-one copying after it. They must surround the append, since both take their
    // output offset from the current size.
    if (map_ != nullptr) map_->replaced(out_.size(), pos_);
    out_ += replacement;
    pos_ = end;
    if (map_ != nullptr) map_->copied(out_.size(), pos_);
  }

 private:
  std::string_view text_;
  OffsetMap* map_;
  std::string out_;
  std::size_t pos_ = 0;
  bool started_ = false;
};

// The end of the statement starting at pos: the next ';' outside quoted
// texts and comments, or the end of the text.
std::size_t statement_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const std::size_t next = skip_quote_or_comment(text, pos);
    if (next != pos) {
      pos = next;
    } else if (text[pos] == ';') {
      return pos;
    } else {
      ++pos;
    }
  }
  return pos;
}

}  // namespace

// Turns ANALYZE TABLE t into ANALYZE t at statement starts only, so the words are left alone
// elsewhere. Comments between ANALYZE and TABLE are copied, and the keyword itself becomes one
// space.
std::string strip_analyze_table_keyword(std::string_view text, OffsetMap* map) {
  StatementScanner scan(text, map);
  while (scan.next_statement()) {
    const std::size_t at = scan.pos();
    if (!word_at(text, at, "ANALYZE")) continue;
    scan.copy_to(at + 7);
    const std::size_t word = skip_separators(text, scan.pos());
    if (word_at(text, word, "TABLE")) {
      scan.copy_to(word);
      scan.replace_to(word + 5, " ");
    }
  }
  return std::move(scan.out());
}

// Swaps a whole CREATE MODEL statement for a one-column CREATE TABLE that the grammar accepts. The
// replacement ends before the semicolon, which is copied as usual, so the number and order of
// statements stay the same and reattach_create_models can exchange them one for one.
std::string rewrite_create_model(std::string_view text, std::vector<ast::CreateModelStmt>& models,
                                 CreateModelGrammar grammar, OffsetMap* map) {
  StatementScanner scan(text, map);
  while (scan.next_statement()) {
    const std::size_t at = scan.pos();
    if (!word_at(text, at, "CREATE") || !word_at(text, skip_separators(text, at + 6), "MODEL")) continue;
    const std::size_t end = statement_end(text, at);
    const std::string_view statement = text.substr(at, end - at);
    ast::CreateModelStmt model = run_grammar(text, at, [&] {
      check_island_nesting(statement);
      return grammar(statement);
    });
    // models.size() is read before the push, so the number in the name equals the index the model
    // is about to get. The grammar has already run, so a failure there leaves no half-made entry.
    scan.replace_to(end, "CREATE TABLE " + placeholder("__rivul_model_", models.size()) +
                             " (__rivul_model_marker BIGINT)");
    models.push_back(std::move(model));
  }
  return std::move(scan.out());
}

namespace {

// Records in map, when given, that the output from `from` on stands for the
// island of the input [begin, end), and that copying resumes after it.
void record_island(OffsetMap* map, std::size_t from, std::size_t begin, std::size_t placeholder_end,
                   std::size_t end) {
  if (map == nullptr) return;
  // For "FROM t MATCH_RECOGNIZE (...)" whose island spans input 5 to 40, the output from 5 on maps
  // to 5, and the output from 17, after the 12 bytes of __rivul_mr_0, maps to 40 onwards.
  map->replaced(from, begin);
  map->copied(placeholder_end, end);
}

}  // namespace

std::string lift_match_recognize(std::string_view text, std::vector<ast::MatchRecognizeClause>& out,
                                 MatchRecognizeGrammar grammar, OffsetMap* map) {
  constexpr std::string_view kKeyword = "MATCH_RECOGNIZE";
  static const Candidates candidates("Mm");
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (candidates.copy_inert(text, i, result)) continue;
    if (!word_at(text, i, kKeyword)) {
      result.push_back(text[i++]);
      continue;
    }
    const std::size_t keyword_end = i + kKeyword.size();
    const std::size_t open = skip_separators(text, keyword_end);
    // The parenthesis first: looking back for the table name at every
    // keyword would make a run of them (x.MATCH_RECOGNIZE.MATCH_RECOGNIZE...)
    // quadratic.
    const auto name = open < text.size() && text[open] == '(' ? trailing_name(result, true) : std::nullopt;
    // When the keyword has no parenthesis, no table name before it or the wrong word before that
    // name, it is copied as ordinary text and left to the main grammar. The keyword can therefore
    // still serve as a plain identifier.
    if (name && follows_from_join_or_comma(result, name->begin)) {
      const std::string source(std::string_view(result).substr(name->begin, name->end - name->begin));
      // A name that is no placeholder, and what follows it, were copied from
      // the input unchanged.
      const std::size_t name_in = istarts_with(source, kReservedPrefix) ? i : i - (result.size() - name->begin);
      const std::size_t close = match_paren(text, open, kKeyword);
      const std::string_view body = text.substr(open + 1, close - open - 2);
      ast::MatchRecognizeClause clause = run_grammar(text, name_in, [&] {
        if (istarts_with(source, kReservedPrefix)) {
          refuse_at("MATCH_RECOGNIZE: its input must be a table, not the result of another MATCH_RECOGNIZE or "
                    "table function",
                    nullptr);
        }
        check_island_nesting(body);
        return grammar(source, body);
      });
      // The table name was already copied to the output, so it is cut off again before the
      // placeholder is written; source holds its own copy for the grammar.
      result.resize(name->begin);
      result += placeholder("__rivul_mr_", out.size());
      record_island(map, name->begin, name_in, result.size(), close);
      out.push_back(std::move(clause));
      i = close;
      continue;
    }
    result.append(text, i, kKeyword.size());
    i = keyword_end;
  }
  return result;
}

// Scans for "(TABLE" rather than for function names, because any function may be a process table
// function. The name before the parenthesis then selects the grammar and the list that receives
// the clause: ml_predict and vector_search have their own, and all others share one.
std::string lift_table_functions(std::string_view text, PreparseResult& out, const TableFunctionGrammars& grammars,
                                 OffsetMap* map) {
  static const Candidates candidates("(");
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (candidates.copy_inert(text, i, result)) continue;
    if (text[i] == '(' && word_at(text, skip_separators(text, i + 1), "TABLE")) {
      const auto name = trailing_name(result, false);
      if (name && follows_from_join_or_comma(result, name->begin)) {
        const std::string function(std::string_view(result).substr(name->begin, name->end - name->begin));
        const std::size_t name_in =
            istarts_with(function, kReservedPrefix) ? i : i - (result.size() - name->begin);
        const std::size_t close = match_paren(text, i, "process table function");
        const std::string_view body = text.substr(i + 1, close - i - 2);
        std::string lifted;
        run_grammar(text, name_in, [&] {
          // Input names with this prefix were refused before the first step, so one found here was
          // written by an earlier lift. It means that (TABLE ...) directly follows a lifted clause
          // and has no function name of its own.
          if (istarts_with(function, kReservedPrefix)) {
            refuse_at("process table function: a function name must stand before (TABLE ...)", text, i);
          }
          check_island_nesting(body);
          if (iequals(function, "ml_predict")) {
            ast::MlPredictClause clause = grammars.ml_predict(body);
            lifted = placeholder("__rivul_mlp_", out.ml_predicts.size());
            out.ml_predicts.push_back(std::move(clause));
          } else if (iequals(function, "vector_search")) {
            ast::VectorSearchClause clause = grammars.vector_search(body);
            lifted = placeholder("__rivul_vs_", out.vector_searches.size());
            out.vector_searches.push_back(std::move(clause));
          } else {
            ast::ProcessTableFunctionClause clause = grammars.process_table_function(function, body);
            lifted = placeholder("__rivul_ptf_", out.process_table_functions.size());
            out.process_table_functions.push_back(std::move(clause));
          }
          return 0;
        });
        result.resize(name->begin);
        result += lifted;
        record_island(map, name->begin, name_in, result.size(), close);
        i = close;
        continue;
      }
    }
    result.push_back(text[i++]);
  }
  return result;
}

// Only the column list of CREATE TABLE is searched, which matches reattach_composite_types: it
// looks at columns of CREATE TABLE statements and nowhere else. MAP, ROW, MULTISET or ARRAY in
// other statements stay as written.
std::string lift_composite_types(std::string_view text, std::vector<ast::TypeName>& out,
                                 CompositeTypeGrammar grammar, OffsetMap* map) {
  static const Candidates candidates("Cc");
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (candidates.copy_inert(text, i, result)) continue;
    if (!(word_at(text, i, "CREATE") && word_at(text, skip_separators(text, i + 6), "TABLE"))) {
      result.push_back(text[i++]);
      continue;
    }
    // Up to and including the parenthesis that opens the column list.
    std::size_t k = i;
    bool opened = false;
    while (k < text.size()) {
      const std::size_t skipped = skip_quote_or_comment(text, k);
      if (skipped != k) {
        k = skipped;
      } else if (text[k++] == '(') {
        opened = true;
        break;
      }
    }
    // Copies everything through the opening parenthesis, so the loop below starts inside the list
    // at depth one. If there is no parenthesis, k is at the end of the text and the outer loop
    // finishes.
    result.append(text, i, k - i);
    i = k;
    if (!opened) continue;
    int depth = 1;
    while (i < text.size() && depth > 0) {
      const std::size_t skipped = skip_quote_or_comment(text, i);
      if (skipped != i) {
        result.append(text, i, skipped - i);
        i = skipped;
        continue;
      }
      // A type keyword only starts a word; inside one (rowid<...) it is no island.
      if (i == 0 || !is_ident_char(text[i - 1])) {
        // The island is consumed whole, including types nested inside it, so ROW<a MAP<b, c>>
        // gives one placeholder and the grammar handles the inner type. Parentheses inside it
        // never reach the depth count.
        if (const auto end = composite_island_end(text, i)) {
          const std::string_view island = text.substr(i, *end - i);
          ast::TypeName type = run_grammar(text, i, [&] {
            check_island_nesting(island);
            return grammar(island);
          });
          const std::size_t from = result.size();
          result += placeholder("__rivul_ctype_", out.size());
          record_island(map, from, i, result.size(), *end);
          out.push_back(std::move(type));
          i = *end;
          continue;
        }
      }
      const char c = text[i++];
      result.push_back(c);
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
  }
  return result;
}

namespace {

// The grammars of a parse started from inside an island: every island is
// refused there.
[[noreturn]] void refuse_nested(const char* what) {
  refuse_at(std::string(what) +
                ": not supported inside a composite type, a CREATE MODEL column or a MATCH_RECOGNIZE condition or "
                "measure",
            nullptr);
}
// These stand in for the real grammars and share their signatures, so the lifting steps run the
// same way in a nested parse. None of them returns: an island found there ends in a refusal.
ast::MatchRecognizeClause nested_mr(std::string_view, std::string_view) { refuse_nested("MATCH_RECOGNIZE"); }
ast::ProcessTableFunctionClause nested_ptf(std::string_view, std::string_view) {
  refuse_nested("process table function");
}
ast::MlPredictClause nested_mlp(std::string_view) { refuse_nested("ML_PREDICT"); }
ast::VectorSearchClause nested_vs(std::string_view) { refuse_nested("VECTOR_SEARCH"); }
ast::TypeName nested_type(std::string_view) { refuse_nested("a composite type"); }
ast::CreateModelStmt nested_model(std::string_view) { refuse_nested("CREATE MODEL"); }

// The offset of at in text; 0 when it points elsewhere.
std::size_t offset_in(std::string_view text, const char* at) {
  // A pointer just past the last byte is accepted, since an error may concern the end of the text.
  // Null or foreign pointers yield 0, the start of the step's input.
  return at != nullptr && at >= text.data() && at <= text.data() + text.size()
             ? static_cast<std::size_t>(at - text.data())
             : 0;
}

// The 1-based character position of a byte offset of text.
int32_t character_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t characters = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. For a text starting
    // with a two-byte letter, offset 2 gives one character and so position 2.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++characters;
  }
  return static_cast<int32_t>(std::min<std::size_t>(characters + 1, INT32_MAX));
}

}  // namespace

// The reserved-name check comes first because later steps insert such names themselves and take
// any they meet for their own. CREATE MODEL is replaced before the lifting steps, so its text
// reaches its grammar as written. The step order is also the order in which the maps must be
// stored.
PreparseResult preparse(std::string_view sql) {
  IslandSession session;
  refuse_reserved_names(sql);
  PreparseResult result;
  const bool nested = inside_island_parse();

  // Runs one step over input; a refusal inside an island is reported at its
  // position in the text as written.
  const auto step = [&](std::string_view input, const auto& run) {
    OffsetMap map;
    std::string output;
    try {
      output = run(input, &map);
    } catch (const IslandRefusal& e) {
      // The map of the failing step is not in result.steps yet, so the offset, which refers to
      // that step's input, passes through the finished steps only.
      const std::size_t at = result.original_offset(offset_in(input, e.at()));
      throw TranslationError(e.what(), static_cast<int32_t>(std::min<std::size_t>(at, INT32_MAX)));
    } catch (const IslandSyntaxError& e) {
      // ParseError takes a 1-based character position, while TranslationError above takes a byte
      // offset, hence the extra conversion over the original text.
      throw ParseError(e.what(), character_position(sql, result.original_offset(offset_in(input, e.at()))));
    }
    result.steps.push_back(std::move(map));
    return output;
  };

  std::string text = step(sql, [&](std::string_view in, OffsetMap* map) {
    return strip_allow_unbounded_state(in, result.allow_unbounded_state, map);
  });
  text = step(text, [](std::string_view in, OffsetMap* map) { return strip_analyze_table_keyword(in, map); });
  text = step(text, [&](std::string_view in, OffsetMap* map) {
    return rewrite_create_model(in, result.create_models, nested ? nested_model : parse_create_model, map);
  });
  text = step(text, [&](std::string_view in, OffsetMap* map) {
    return lift_match_recognize(in, result.match_recognizes, nested ? nested_mr : parse_match_recognize, map);
  });
  text = step(text, [&](std::string_view in, OffsetMap* map) {
    return lift_table_functions(in, result,
                                nested ? TableFunctionGrammars{nested_ptf, nested_mlp, nested_vs}
                                       : TableFunctionGrammars{},
                                map);
  });
  result.sql = step(text, [&](std::string_view in, OffsetMap* map) {
    return lift_composite_types(in, result.composite_types, nested ? nested_type : parse_composite_type, map);
  });
  return result;
}

// ------------------------------------------------------------ reattachment

void reattach_composite_types(ast::Script& script, const std::vector<ast::TypeName>& types) {
  if (types.empty()) return;
  Claims claims(types.size(), "__rivul_ctype_");
  for (auto& statement : script.statements) {
    auto* create = std::get_if<ast::CreateTableStmt>(&statement);
    if (create == nullptr) continue;
    for (auto& column : create->columns) {
      const auto index = claims.claim(column.type.name, column.loc.offset);
      if (!index) continue;
      // The type is copied because the list is const here, unlike the clause lists, whose elements
      // are moved out.
      ast::TypeName type = types[*index];
      // Array brackets written after the island stay in the text and are parsed onto the
      // placeholder, so their dimensions are added to those of the lifted type.
      type.array_dims += column.type.array_dims;
      column.type = std::move(type);
    }
  }
}

void reattach_match_recognize(ast::Script& script, std::vector<ast::MatchRecognizeClause>& clauses) {
  // The returned claims are dropped here and in the similar functions below, so a clause without a
  // FROM item goes unreported; reattach_islands is the entry that refuses it.
  reattach_from_islands(script, clauses, "__rivul_mr_");
}

void reattach_process_table_functions(ast::Script& script, std::vector<ast::ProcessTableFunctionClause>& clauses) {
  reattach_from_islands(script, clauses, "__rivul_ptf_");
}

void reattach_create_models(ast::Script& script, std::vector<ast::CreateModelStmt>& models) {
  if (models.empty()) return;
  Claims claims(models.size(), "__rivul_model_");
  for (auto& statement : script.statements) {
    auto* create = std::get_if<ast::CreateTableStmt>(&statement);
    if (create == nullptr) continue;
    // The claim reads name and location from the CREATE TABLE before the assignment destroys that
    // statement; create must not be used afterwards. Ordinary tables claim nothing and stay as
    // they are.
    if (const auto index = claims.claim(create->name, create->loc.offset)) {
      statement = std::move(models[*index]);
    }
  }
}

void reattach_ml_predicts(ast::Script& script, std::vector<ast::MlPredictClause>& clauses) {
  reattach_from_islands(script, clauses, "__rivul_mlp_");
}

void reattach_vector_searches(ast::Script& script, std::vector<ast::VectorSearchClause>& clauses) {
  reattach_from_islands(script, clauses, "__rivul_vs_");
}

// Makes error messages readable by putting the construct where its placeholder stands: near
// "__rivul_mr_3" becomes near "MATCH_RECOGNIZE". A message without the prefix comes back
// unchanged.
std::string name_placeholders(std::string_view message) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"mr_", "MATCH_RECOGNIZE"},     {"ptf_", "process table function"}, {"mlp_", "ML_PREDICT"},
      {"vs_", "VECTOR_SEARCH"},       {"ctype_", "composite type"},       {"model_", "CREATE MODEL"},
  };
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t at = message.find(kReservedPrefix, i);
    if (at == std::string_view::npos) break;
    out.append(message, i, at - i);
    std::size_t end = at + kReservedPrefix.size();
    while (end < message.size() && is_ident_char(message[end])) ++end;
    const std::string_view rest = message.substr(at + kReservedPrefix.size(), end - at - kReservedPrefix.size());
    // The marker column of a replaced CREATE MODEL has a word instead of an index, so the digit
    // test below would not recognise it.
    std::string_view construct = rest == "model_marker" ? "CREATE MODEL" : "";
    for (const auto& [prefix, name] : kKinds) {
      // At least one digit and nothing but digits must follow the kind. all_of is true for an
      // empty range, so the size test is what rules out a bare kind such as mr_.
      if (rest.size() > prefix.size() && rest.starts_with(prefix) &&
          std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(prefix.size()), rest.end(),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        construct = name;
      }
    }
    // Anything else (the prefix in a sentence about reserved names) stays.
    if (construct.empty()) {
      out.append(message, at, end - at);
    } else {
      out += construct;
    }
    i = end;
  }
  // Appends what follows the last placeholder, or the whole message when none was found.
  out.append(message, i);
  return out;
}

// Call once, after the grammar has parsed pre.sql into script; the clauses are moved out of pre.
// The kinds do not disturb each other, since no placeholder prefix begins another one.
void reattach_islands(ast::Script& script, PreparseResult& pre) {
  reattach_composite_types(script, pre.composite_types);
  const Claims mr = reattach_from_islands(script, pre.match_recognizes, "__rivul_mr_");
  const Claims ptf = reattach_from_islands(script, pre.process_table_functions, "__rivul_ptf_");
  reattach_create_models(script, pre.create_models);
  const Claims mlp = reattach_from_islands(script, pre.ml_predicts, "__rivul_mlp_");
  const Claims vs = reattach_from_islands(script, pre.vector_searches, "__rivul_vs_");
  // Refusals wait until all kinds are attached. They still need pre.sql and the step maps, to find
  // the lost placeholder and translate its position into the original text.
  refuse_unplaced(pre, mr, "MATCH_RECOGNIZE");
  refuse_unplaced(pre, ptf, "process table function");
  refuse_unplaced(pre, mlp, "ML_PREDICT");
  refuse_unplaced(pre, vs, "VECTOR_SEARCH");
}

}  // namespace rivul::sql::preparse
