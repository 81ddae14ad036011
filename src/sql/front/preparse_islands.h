#pragma once

// Private to the pre-parser and its clause grammars: refusals that know where
// in an island they arose, the bounds on the work an island may cause, and
// the sub-parsers several grammars share.
//
// A grammar is handed views into the script text. Its refusals carry a
// pointer to the offending bytes of those views; preparse() turns the
// pointer into a position in the text as written. Called directly, a grammar
// refuses with location (or position) 0, like every pre-parser refusal.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/front/ast.h"
#include "sql/front/errors.h"
#include "sql/front/parse_tree.h"

namespace rivul::sql::preparse {

// The bytes a refusal points at: inside the text a grammar was handed.
class IslandSpot {
 public:
  explicit IslandSpot(const char* at) noexcept : at_(at) {}
  const char* at() const noexcept { return at_; }
  // Points the refusal at `fallback` unless it already points into `text`.
  void keep_inside(std::string_view text, const char* fallback) noexcept {
    if (at_ == nullptr || at_ < text.data() || at_ > text.data() + text.size()) at_ = fallback;
  }

 private:
  const char* at_;
};

// A clause grammar refused its text.
class IslandRefusal : public TranslationError, public IslandSpot {
 public:
  IslandRefusal(const std::string& message, const char* at) : TranslationError(message, 0), IslandSpot(at) {}
};

// A type or condition inside an island does not parse.
class IslandSyntaxError : public ParseError, public IslandSpot {
 public:
  IslandSyntaxError(const std::string& message, const char* at) : ParseError(message, 0), IslandSpot(at) {}
};

[[noreturn]] inline void refuse_at(const std::string& message, const char* at) { throw IslandRefusal(message, at); }
[[noreturn]] inline void refuse_at(const std::string& message, std::string_view text, std::size_t pos) {
  throw IslandRefusal(message, text.data() + (pos < text.size() ? pos : text.size()));
}

// Runs an island's grammar; a refusal that points nowhere in `text` is
// pointed at the island's first byte, `text[start]`, and a refusal of any
// other kind becomes one that does.
template <typename Grammar>
auto run_grammar(std::string_view text, std::size_t start, Grammar&& grammar) {
  const char* island = text.data() + start;
  try {
    return grammar();
  } catch (IslandRefusal& e) {
    e.keep_inside(text, island);
    throw;
  } catch (IslandSyntaxError& e) {
    e.keep_inside(text, island);
    throw;
  } catch (const ParseError& e) {
    throw IslandSyntaxError(e.what(), island);
  } catch (const TranslationError& e) {
    throw IslandRefusal(e.what(), island);
  }
}

// Refuses an island text whose nesting passes the bound the script text
// itself must keep (the token estimate of check_nesting).
void check_island_nesting(std::string_view text);

// ---- parses started from inside an island

// Types and conditions inside islands are parsed with the whole front end.
// Such a parse may not hold islands of its own (it would recurse without
// bound), and one script may start at most as many of them (different type
// texts, conditions and measures) as expressions may nest levels deep: each
// costs a parse of its own.
inline constexpr std::size_t kMaxIslandParses = kMaxNestingDepth;

// True while a parse started from an island runs on this thread.
bool inside_island_parse() noexcept;

// For the duration of one top-level pre-parse: the count of parses started
// from its islands and the types they found, by text.
class IslandSession {
 public:
  IslandSession();
  ~IslandSession();
  IslandSession(const IslandSession&) = delete;
  IslandSession& operator=(const IslandSession&) = delete;

 private:
  bool owner_;
};

// The type written as `text` (not composite) inside an island, with the
// errors pointing into text; refuses a type that carries a constraint.
ast::TypeName parse_island_type(std::string_view text);

// Parses "SELECT " + text as a condition or measure of an island would be
// parsed when bound; errors point into text.
void check_island_expression(std::string_view text);

// ---- sub-parsers shared by the grammars

// Blanks (space, tab, line feed, vertical tab, form feed, carriage return) removed at both ends.
std::string_view trim(std::string_view text) noexcept;
// The word stands at the start of text, followed by the end or a byte that
// is no letter, digit or '_' (ASCII case-insensitive).
bool starts_with_word(std::string_view text, std::string_view word) noexcept;

// The pieces between commas outside (), [], quotes and comments; "<" and ">"
// are no brackets here. Untrimmed views into text.
std::vector<std::string_view> split_mr_commas(std::string_view text);

ast::TableRef parse_table_arg(std::string_view text, std::string_view context);
std::string parse_bare_ident(std::string_view text, std::string_view context, std::string_view what);
std::vector<std::string> parse_descriptor(std::string_view text, std::string_view context);
ast::StorageOption parse_kv_option(std::string_view text, std::string_view context);
// The columns between the parentheses of a CREATE MODEL column list.
std::vector<ast::ColumnDef> parse_column_defs(std::string_view text, std::string_view clause);

}  // namespace rivul::sql::preparse
