#pragma once

// The one reading of the grammar's token boundaries that every scan of SQL
// text in the front end shares: where comments, quoted strings (with the
// E'...' backslash mode and the continuation of a string on the next line),
// quoted identifiers and dollar-quoted strings begin and end. The pre-parser,
// the nesting and size check, the repair of negative constants and the
// blanking of comments all step over these units with it, so none of them can
// see a token the grammar does not, or miss one it does.

#include <cstddef>
#include <string>
#include <string_view>

namespace rivul::sql::lex {

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_newline(char c) noexcept { return c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// The first byte of an identifier: an ASCII letter, '_' or any byte of a
// multi-byte character.
constexpr bool ident_start(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
// A later byte of an identifier: '$' continues one (a$b is one name).
constexpr bool ident_cont(char c) noexcept { return ident_start(c) || is_digit(c) || c == '$'; }

// The grammar keeps identifiers to this many bytes and cuts longer ones; the
// front end refuses them instead, so two names never bind as one.
inline constexpr std::size_t kMaxIdentifierBytes = 63;

enum class Unit : unsigned char {
  none,
  line_comment,
  block_comment,
  string,             // '...', E'...', B'...', X'...', N'...', U&'...'
  quoted_identifier,  // "..." and U&"..."
  dollar_string,      // $$...$$ and $tag$...$tag$
};

// The unit that starts at pos and the position just past it (the end of the
// text when it is not closed); {none, pos} when none starts there. A quote
// preceded by a one-letter prefix (E, B, X, N, U&) is read in that prefix's
// mode; a '$' that continues an identifier opens nothing.
struct Span {
  Unit unit = Unit::none;
  std::size_t end = 0;
};
Span unit_at(std::string_view text, std::size_t pos) noexcept;

// Just past the unit at pos, or pos when none starts there.
inline std::size_t skip_unit(std::string_view text, std::size_t pos) noexcept { return unit_at(text, pos).end; }

// Just past the block comment whose "/*" is at pos; block comments nest.
std::size_t block_comment_end(std::string_view text, std::size_t pos) noexcept;

// Just past the white space and comments starting at pos.
std::size_t skip_blanks(std::string_view text, std::size_t pos) noexcept;

// The text with every comment replaced by blanks of the same length (line
// breaks kept), so offsets into it are offsets into the text.
std::string blank_comments(std::string_view text);

// Whether the byte begins a character (is no UTF-8 continuation byte).
constexpr bool starts_character(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Where a byte offset of the text stands as a person counts: 1-based lines
// (after each line feed) and columns in characters.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
LineColumn line_and_column(std::string_view text, std::size_t at) noexcept;

}  // namespace rivul::sql::lex
