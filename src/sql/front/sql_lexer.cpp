#include "sql/front/sql_lexer.h"

#include <algorithm>

namespace rivul::sql::lex {

namespace {

bool is_horizontal_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool line_comment_at(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && text[at] == '-' && text[at + 1] == '-';
}

std::size_t line_comment_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !is_newline(text[pos])) ++pos;
  return pos;
}

// After a closing quote at j: the position of the quote that continues the
// string ('a' <line break> 'b' is one string), or j when none does. Only
// white space may stand between, with a line break in it; a comment there
// ends the string.
std::size_t continuation(std::string_view text, std::size_t j) {
  const std::size_t n = text.size();
  std::size_t k = j;
  while (k < n && is_horizontal_space(text[k])) ++k;
  if (k >= n || !is_newline(text[k])) return j;
  while (k < n && is_space(text[k])) ++k;
  return k < n && text[k] == '\'' ? k : j;
}

// The end of the quoted text whose opening quote is at i. A doubled quote
// stands for one; with backslashes a backslash escapes the next byte.
std::size_t quoted_end(std::string_view text, std::size_t i, bool backslashes) {
  const std::size_t n = text.size();
  const char quote = text[i];
  std::size_t j = i + 1;
  while (j < n) {
    const char c = text[j];
    if (backslashes && c == '\\') {
      j += 2;
      continue;
    }
    if (c != quote) {
      ++j;
      continue;
    }
    if (j + 1 < n && text[j + 1] == quote) {
      j += 2;
      continue;
    }
    ++j;
    if (quote != '\'') return j;
    const std::size_t next = continuation(text, j);
    if (next == j) return j;
    j = next + 1;
  }
  return n;
}

// A one-letter prefix word ends just before pos: the letter at pos - 1 with
// no identifier byte before it.
bool prefix_letter(std::string_view text, std::size_t pos, std::string_view letters) {
  if (pos < 1 || letters.find(text[pos - 1]) == std::string_view::npos) return false;
  return pos < 2 || !ident_cont(text[pos - 2]);
}

bool backslash_mode(std::string_view text, std::size_t quote) { return prefix_letter(text, quote, "eE"); }

std::size_t dollar_end(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  if (i > 0 && ident_cont(text[i - 1])) return i;  // x$y is one name
  std::size_t k = i + 1;
  if (k < n && ident_start(text[k])) {
    while (k < n && (ident_start(text[k]) || is_digit(text[k]))) ++k;
  }
  if (k >= n || text[k] != '$') return i;
  const std::string_view delimiter = text.substr(i, k - i + 1);
  const std::size_t close = text.find(delimiter, k + 1);
  return close == std::string_view::npos ? n : close + delimiter.size();
}

// Whether the block comment at pos, which runs to the end of text, is closed
// by its last two bytes.
bool block_comment_closes_at_end(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  long depth = 1;
  std::size_t i = pos + 2;
  while (i < n) {
    if (text[i] == '/' && i + 1 < n && text[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i == n;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

std::size_t block_comment_end(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  int depth = 1;
  std::size_t i = pos + 2;
  while (i < n) {
    if (text[i] == '/' && i + 1 < n && text[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return n;
}

Span unit_at(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  if (pos >= n) return {Unit::none, pos};
  const char c = text[pos];
  switch (c) {
    case '\'':
      return {Unit::string, quoted_end(text, pos, backslash_mode(text, pos))};
    case '"':
      return {Unit::quoted_identifier, quoted_end(text, pos, false)};
    case '$': {
      const std::size_t end = dollar_end(text, pos);
      return end == pos ? Span{Unit::none, pos} : Span{Unit::dollar_string, end};
    }
    case '-':
      if (line_comment_at(text, pos)) return {Unit::line_comment, line_comment_end(text, pos)};
      return {Unit::none, pos};
    case '/':
      if (pos + 1 < n && text[pos + 1] == '*') return {Unit::block_comment, block_comment_end(text, pos)};
      return {Unit::none, pos};
    default:
      return {Unit::none, pos};
  }
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) noexcept {
  while (pos < text.size()) {
    if (is_space(text[pos])) {
      ++pos;
      continue;
    }
    const Span span = unit_at(text, pos);
    if (span.unit != Unit::line_comment && span.unit != Unit::block_comment) break;
    pos = span.end;
  }
  return pos;
}

std::string blank_comments(std::string_view text) {
  std::string out(text);
  // A comment right after a string keeps it from going on in a quote on the
  // next line ('a' -- c <line break> 'b' is two strings); that comment stays,
  // so blanks never join what it separated.
  bool after_string = false;
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    const Span span = c == '\'' || c == '"' || c == '$' || c == '-' || c == '/' ? unit_at(out, i) : Span{Unit::none, i};
    if (span.unit == Unit::none) {
      after_string = false;
      ++i;
      continue;
    }
    if (span.unit == Unit::line_comment || span.unit == Unit::block_comment) {
      // An unclosed one stays whole: the grammar refuses it as written.
      const bool closed = span.unit == Unit::line_comment || span.end < out.size() ||
                          (span.end - i >= 4 && block_comment_closes_at_end(out, i));
      if (!closed) break;
      // The one kept shrinks to its marks ("--" or "/**/"), so a single long
      // or deeply nested comment costs the grammar nothing either.
      std::size_t k = i;
      if (after_string) k += span.unit == Unit::line_comment ? 2 : 4;
      if (after_string && span.unit == Unit::block_comment) out.replace(i, 4, "/**/");
      for (; k < span.end; ++k) {
        if (!is_newline(out[k])) out[k] = ' ';
      }
    }
    after_string = span.unit == Unit::string;
    i = span.end;
  }
  return out;
}

LineColumn line_and_column(std::string_view text, std::size_t at) noexcept {
  at = std::min(at, text.size());
  const std::size_t newline = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
  LineColumn out;
  out.line += static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
  for (std::size_t i = begin; i < at; ++i) out.column += starts_character(text[i]) ? 1 : 0;
  return out;
}

}  // namespace rivul::sql::lex
