#include "sql/front/script_limits.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/memory_budget.h"
#include "sql/front/errors.h"
#include "sql/front/preparse.h"

namespace rivul::sql {

// ------------------------------------------------------------------ size

std::size_t max_script_bytes() {
  const char* text = std::getenv(kMaxScriptBytesVariable.data());
  if (text == nullptr) return kDefaultMaxScriptBytes;
  std::uint64_t value = 0;
  try {
    value = parse_memory_limit_bytes(text);
  } catch (const std::invalid_argument&) {
  }
  if (value == 0 || value > SIZE_MAX) {
    throw std::invalid_argument(std::string(kMaxScriptBytesVariable) +
                                " must be a positive decimal number of bytes, not '" + text + "'");
  }
  return static_cast<std::size_t>(value);
}

void check_script_size(std::string_view sql) {
  const std::size_t limit = max_script_bytes();
  if (sql.size() <= limit) return;
  throw TranslationError("SQL text of " + std::to_string(sql.size()) + " bytes is longer than the limit of " +
                             std::to_string(limit) + " bytes (" + std::string(kMaxScriptBytesVariable) + ")",
                         0);
}

// -------------------------------------------------------------- encoding

namespace {

// The length of a well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return lead == 0 ? 0 : 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// The length the lead byte announces, as the server shows the bad bytes.
std::size_t announced_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

void check_encoding(std::string_view text) {
  std::size_t i = 0;
  int32_t position = 1;
  while (i < text.size()) {
    // Plain ASCII first, eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::copy_n(text.data() + i, 8, reinterpret_cast<char*>(&word));
      const std::uint64_t has_zero = (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
      if ((word & 0x8080808080808080ULL) != 0 || has_zero != 0) break;
      i += 8;
      position += 8;
    }
    if (i >= text.size()) break;
    const std::size_t length = utf8_sequence(text, i);
    if (length == 0) {
      const std::size_t shown = std::min(announced_length(static_cast<unsigned char>(text[i])), text.size() - i);
      std::string message = "invalid byte sequence for encoding \"UTF8\":";
      static constexpr char kHex[] = "0123456789abcdef";
      for (std::size_t k = 0; k < shown; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        message += " 0x";
        message += kHex[b >> 4];
        message += kHex[b & 15];
      }
      throw ParseError(message, position);
    }
    i += length;
    ++position;
  }
}

// --------------------------------------------------------------- nesting

namespace {

// Tree levels a bracket may add beyond the tokens inside it: the node the
// bracket makes (sub-link, derived table, query, CASE with its branch) and
// the flattened OR and AND over its operands.
constexpr long kBracketLevels = 6;

using preparse::is_space;
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ident_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
// '$' continues an identifier (a$b is one name), it opens no dollar quote there.
bool ident_char(char c) { return ident_start(c) || is_digit(c) || c == '$'; }
bool newline(char c) { return c == '\n' || c == '\r'; }

bool ieq(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != keyword[i]) return false;
  }
  return true;
}

// The lexical structure of the grammar's scanner, as far as the extent of
// tokens goes: where comments, quoted strings, quoted identifiers and
// dollar-quoted strings begin and end. A text the scanner reads otherwise
// than this would hide tokens from the estimate.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The end of the comment at i, or i when none starts there.
  std::size_t comment_end(std::size_t i) const {
    const std::size_t n = text_.size();
    if (i + 1 >= n) return i;
    if (text_[i] == '-' && text_[i + 1] == '-') {
      while (i < n && !newline(text_[i])) ++i;
      return i;
    }
    if (text_[i] == '/' && text_[i + 1] == '*') return preparse::block_comment_end(text_, i);
    return i;
  }

  // The end of the quoted text whose opening quote is at i. A doubled quote
  // stands for one; with backslashes (E'...') a backslash escapes the next
  // byte. A string followed by white space holding a line break and another
  // quote goes on in that quote, in the same mode.
  std::size_t quoted_end(std::size_t i, bool backslashes) const {
    const std::size_t n = text_.size();
    const char quote = text_[i];
    std::size_t j = i + 1;
    while (j < n) {
      const char c = text_[j];
      if (backslashes && c == '\\') {
        j += 2;
        continue;
      }
      if (c != quote) {
        ++j;
        continue;
      }
      if (j + 1 < n && text_[j + 1] == quote) {
        j += 2;
        continue;
      }
      ++j;
      if (quote != '\'') return j;
      const std::size_t next = continuation(j);
      if (next == j) return j;
      j = next + 1;
    }
    return n;
  }

  // The end of the dollar-quoted string at i ($$...$$ or $tag$...$tag$), or i.
  std::size_t dollar_end(std::size_t i) const {
    const std::size_t n = text_.size();
    std::size_t k = i + 1;
    if (k < n && ident_start(text_[k])) {
      while (k < n && (ident_start(text_[k]) || is_digit(text_[k]))) ++k;
    }
    if (k >= n || text_[k] != '$') return i;
    const std::string_view delimiter = text_.substr(i, k - i + 1);
    const std::size_t close = text_.find(delimiter, k + 1);
    return close == std::string_view::npos ? n : close + delimiter.size();
  }

 private:
  // After a closing quote at j: the position of the quote that continues the
  // string, or j when none does.
  std::size_t continuation(std::size_t j) const {
    const std::size_t n = text_.size();
    std::size_t k = j;
    auto line_comment = [&](std::size_t at) { return at + 1 < n && text_[at] == '-' && text_[at + 1] == '-'; };
    while (k < n) {
      if (text_[k] == ' ' || text_[k] == '\t' || text_[k] == '\f') {
        ++k;
      } else if (line_comment(k)) {
        while (k < n && !newline(text_[k])) ++k;
      } else {
        break;
      }
    }
    if (k >= n || !newline(text_[k])) return j;
    ++k;
    while (k < n) {
      if (is_space(text_[k])) {
        ++k;
      } else if (line_comment(k)) {
        while (k < n && !newline(text_[k])) ++k;
      } else {
        break;
      }
    }
    return k < n && text_[k] == '\'' ? k : j;
  }

  std::string_view text_;
};

// One bracket level: a parenthesis, a square bracket or a CASE ... END.
struct Level {
  char kind;       // '(', '[' or 'c' (CASE); the outermost level is ' '
  long base;       // tree levels above this one along the current path
  long chain = 0;  // JOIN, UNION, INTERSECT, EXCEPT: chains that span the separators
  long best = 0;   // deepest finished stretch
  long run = 0;    // tokens of the current stretch
  long inner = 0;  // deepest bracket closed in the current stretch
  bool between = false;  // a BETWEEN waits for its AND

  long bound() const { return chain + std::max(best, run + inner) + kBracketLevels; }
};

// Words that end a stretch: what precedes and what follows them are siblings
// in the tree, never operands of one chain. All are reserved words, so they
// cannot stand for names unless after '.' or AS (then they are names).
bool separator_word(std::string_view w) {
  for (std::string_view k : {"and", "or", "when", "then", "else", "on", "where", "select", "from", "having",
                             "group", "order", "limit", "offset"}) {
    if (ieq(w, k)) return true;
  }
  return false;
}

bool chain_word(std::string_view w) {
  return ieq(w, "join") || ieq(w, "union") || ieq(w, "intersect") || ieq(w, "except");
}

class NestingEstimate {
 public:
  explicit NestingEstimate(std::string_view text) : text_(text), lexer_(text) {
    levels_.push_back(Level{' ', 0});
  }

  void run() {
    const std::size_t n = text_.size();
    std::size_t i = 0;
    while (i < n) {
      const char c = text_[i];
      if (is_space(c)) {
        ++i;
        continue;
      }
      if (const std::size_t end = lexer_.comment_end(i); end != i) {
        i = end;
        continue;
      }
      at_ = i;
      const bool name_position = name_next_;
      name_next_ = false;
      const bool after_distinct = after_distinct_;
      after_distinct_ = false;
      if (c == '\'' || c == '"') {
        i = lexer_.quoted_end(i, false);
        token();
      } else if (ident_start(c)) {
        i = word(i, name_position, after_distinct);
      } else if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(text_[i + 1]))) {
        i = number_end(i);
        token();
      } else if (c == '$') {
        if (i + 1 < n && is_digit(text_[i + 1])) {
          i = number_end(i + 1);
        } else {
          const std::size_t end = lexer_.dollar_end(i);
          i = end == i ? i + 1 : end;
        }
        token();
      } else if (c == '(') {
        push('(');
        ++i;
      } else if (c == '[') {
        token();  // a subscript nests its base one level deeper
        push('[');
        ++i;
      } else if (c == ')' || c == ']') {
        close(c == ')' ? '(' : '[');
        ++i;
      } else if (c == ',') {
        separate();
        ++i;
      } else if (c == ';') {
        Level& level = levels_.back();
        level = Level{level.kind, level.base};
        ++i;
      } else {
        // Operator characters one by one: the scanner splits some runs of them.
        name_next_ = c == '.';
        token();
        ++i;
      }
    }
  }

  // The largest estimate met, for the deepest place of the text.
  long deepest() const { return deepest_; }

 private:
  std::size_t word(std::size_t i, bool name_position, bool after_distinct) {
    const std::size_t n = text_.size();
    std::size_t j = i;
    while (j < n && ident_char(text_[j])) ++j;
    const std::string_view w = text_.substr(i, j - i);
    // String prefixes: E'...' (with backslash escapes), B'', X'', N'', U&'' and U&"".
    if (w.size() == 1 && j < n && text_[j] == '\'' && std::string_view("eEbBxXnN").find(w[0]) != std::string_view::npos) {
      const std::size_t end = lexer_.quoted_end(j, w[0] == 'e' || w[0] == 'E');
      token();
      return end;
    }
    if (w.size() == 1 && (w[0] == 'u' || w[0] == 'U') && j + 1 < n && text_[j] == '&' &&
        (text_[j + 1] == '\'' || text_[j + 1] == '"')) {
      const std::size_t end = lexer_.quoted_end(j + 1, false);
      token();
      return end;
    }
    if (name_position) {
      token();
      return j;
    }
    Level& level = levels_.back();
    if (ieq(w, "as")) {
      name_next_ = true;
      token();
    } else if (ieq(w, "distinct")) {
      after_distinct_ = true;
      token();
    } else if (ieq(w, "between")) {
      level.between = true;
      token();
    } else if (ieq(w, "and") && level.between) {
      level.between = false;
      token();
    } else if (ieq(w, "from") && after_distinct) {
      token();  // IS DISTINCT FROM: an operator, not a clause
    } else if (separator_word(w)) {
      separate();
    } else if (chain_word(w)) {
      ++level.chain;
      check(levels_.size() - 1);
    } else if (ieq(w, "case")) {
      token();
      push('c');
    } else if (ieq(w, "end") && level.kind == 'c') {
      close('c');
    } else {
      token();
    }
    return j;
  }

  std::size_t number_end(std::size_t i) const {
    const std::size_t n = text_.size();
    while (i < n && is_digit(text_[i])) ++i;
    if (i < n && text_[i] == '.') {
      ++i;
      while (i < n && is_digit(text_[i])) ++i;
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t k = i + 1;
      if (k < n && (text_[k] == '+' || text_[k] == '-')) ++k;
      if (k < n && is_digit(text_[k])) {
        while (k < n && is_digit(text_[k])) ++k;
        i = k;
      }
    }
    return i;
  }

  void token() {
    ++levels_.back().run;
    check(levels_.size() - 1);
  }

  void separate() {
    Level& level = levels_.back();
    level.best = std::max(level.best, level.run + level.inner);
    level.run = 0;
    level.inner = 0;
  }

  void push(char kind) {
    const Level& parent = levels_.back();
    levels_.push_back(Level{kind, parent.base + parent.chain + parent.run + kBracketLevels});
    check(levels_.size() - 1);
  }

  // Closes the innermost level of that kind with the levels opened inside it;
  // a closer without an opener is left to the grammar.
  void close(char kind) {
    auto open = std::find_if(levels_.rbegin(), levels_.rend() - 1, [&](const Level& l) { return l.kind == kind; });
    if (open == levels_.rend() - 1) return;
    const std::size_t keep = levels_.size() - 1 - static_cast<std::size_t>(open - levels_.rbegin());
    while (levels_.size() > keep) {
      const long depth = levels_.back().bound();
      levels_.pop_back();
      Level& parent = levels_.back();
      parent.inner = std::max(parent.inner, depth);
    }
    check(levels_.size() - 1);
  }

  void check(std::size_t index) {
    const Level& level = levels_[index];
    deepest_ = std::max(deepest_, level.base + level.bound());
    if (level.base + level.bound() <= kMaxTextNesting) return;
    unsupported("expression or query nested too deeply (more than " + std::to_string(kMaxTextNesting) +
                    " levels of operators, joins, set operations and brackets)",
                static_cast<int32_t>(std::min<std::size_t>(at_, INT32_MAX)));
  }

  std::string_view text_;
  Lexer lexer_;
  std::vector<Level> levels_;
  std::size_t at_ = 0;       // start of the current token
  bool name_next_ = false;   // the next word is a name (after '.' or AS)
  bool after_distinct_ = false;
  long deepest_ = kBracketLevels;
};

}  // namespace

long check_nesting(std::string_view text) {
  NestingEstimate estimate(text);
  estimate.run();
  return estimate.deepest();
}

}  // namespace rivul::sql
