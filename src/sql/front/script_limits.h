#pragma once

// Private to the SQL front end: the checks a script passes before the
// PostgreSQL grammar sees it, so that no text, however hostile, can make the
// grammar, its JSON writer or the translation run out of stack.
//
// The grammar bounds bracketed and prefix nesting itself (its own parse stack
// holds 10000 entries), but left-recursive chains (a + b + c ..., x::t::t ...,
// t JOIN u ... JOIN v, q UNION q UNION ...) nest its tree without limit, and
// the library writes that tree recursively. check_nesting estimates the depth
// of the tree from the tokens before parsing; the estimate is never below the
// depth of the tree the grammar builds (counted in nodes), and it is refused
// above kMaxTextNesting. The parse tree's JSON is then at most
// kMaxParseTreeJsonDepth deep, and the whole parse runs on a thread whose
// stack is sized for that.

#include <cstddef>
#include <string_view>

#include "sql/front/parse_tree.h"

namespace rivul::sql {

// Upper bound of the token estimate. Well above what the translator's own
// bound of kMaxNestingDepth levels lets through (it counts one level per
// expression, FROM item or query, the estimate at most about ten tokens for
// one), so that a tree just past the translator's bound gets the translator's
// error with its location.
inline constexpr long kMaxTextNesting = 16L * kMaxNestingDepth;

// The parse tree's JSON needs at most three levels per node of the tree.
inline constexpr std::size_t kMaxParseTreeJsonDepth = 4 * kMaxTextNesting + 1024;

// Bounds of the parse tree, checked on the tokens before the grammar builds
// it: the tree, its JSON and the syntax tree take some hundreds of bytes per
// token, so the text bound alone would let a script of short tokens (an IN
// list of millions of items) take gigabytes.
inline constexpr long kMaxScriptTokens = 1000000;
inline constexpr long kMaxListItems = 100000;
inline constexpr long kMaxScriptStatements = 10000;

// The default bound of the script text, and the environment variable that
// replaces it (a positive decimal number of bytes).
inline constexpr std::size_t kDefaultMaxScriptBytes = std::size_t{16} << 20;
inline constexpr std::string_view kMaxScriptBytesVariable = "RIVUL_SQL_MAX_TEXT_BYTES";

// The bound in force: the environment variable, read on every call, or the
// default. std::invalid_argument for a value that is not a positive number.
std::size_t max_script_bytes();

// TranslationError (location 0) for a text longer than max_script_bytes().
void check_script_size(std::string_view sql);

// ParseError for a NUL byte or a byte sequence that is not UTF-8, at the
// 1-based character position of the offending sequence, as the grammar
// reports its own errors. The grammar reads a NUL-terminated text, and its
// JSON output would carry invalid bytes to a reader that refuses them.
void check_encoding(std::string_view text);

// TranslationError at the offset of the token where the estimated nesting of
// text passes kMaxTextNesting, where the tokens, the items of one list or the
// statements pass their bounds above, or at an identifier longer than the
// grammar keeps; otherwise the estimate of the deepest place.
long check_nesting(std::string_view text);

}  // namespace rivul::sql
