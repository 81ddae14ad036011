#include "sql/front/script_limits.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/memory_budget.h"
#include "sql/front/errors.h"
#include "sql/front/sql_lexer.h"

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

using lex::ident_cont;
using lex::ident_start;
using lex::is_digit;
using lex::is_space;

bool ieq(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != keyword[i]) return false;
  }
  return true;
}

// One bracket level: a parenthesis, a square bracket or a CASE ... END.
struct Level {
  char kind;       // '(', '[' or 'c' (CASE); the outermost level is ' '
  long base;       // tree levels above this one along the current path
  long chain = 0;  // JOIN, UNION, INTERSECT, EXCEPT: chains that span the separators
  long best = 0;   // deepest finished stretch
  long run = 0;    // tokens of the current stretch
  long inner = 0;  // deepest bracket closed in the current stretch
  bool between = false;  // a BETWEEN waits for its AND
  long items = 0;        // commas met at this level since the last ';'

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
  explicit NestingEstimate(std::string_view text) : text_(text) { levels_.push_back(Level{' ', 0}); }

  void run() {
    const std::size_t n = text_.size();
    std::size_t i = 0;
    while (i < n) {
      const char c = text_[i];
      if (is_space(c)) {
        ++i;
        continue;
      }
      const lex::Span unit = lex::unit_at(text_, i);
      if (unit.unit == lex::Unit::line_comment || unit.unit == lex::Unit::block_comment) {
        i = unit.end;
        continue;
      }
      at_ = i;
      count_token(c);
      const bool name_position = name_next_;
      name_next_ = false;
      const bool after_distinct = after_distinct_;
      after_distinct_ = false;
      if (unit.unit != lex::Unit::none) {
        if (unit.unit == lex::Unit::quoted_identifier) check_quoted_identifier(i, unit.end);
        i = unit.end;
        token();
      } else if (ident_start(c)) {
        i = word(i, name_position, after_distinct);
      } else if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(text_[i + 1]))) {
        i = number_end(i);
        token();
      } else if (c == '$') {
        i = i + 1 < n && is_digit(text_[i + 1]) ? number_end(i + 1) : i + 1;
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
        Level& level = levels_.back();
        if (++level.items >= kMaxListItems) {
          refuse("list of more than " + std::to_string(kMaxListItems) +
                 " items (select list, IN list, VALUES or arguments); split it or read the values from a table");
        }
        separate();
        ++i;
      } else if (c == ';') {
        Level& level = levels_.back();
        level = Level{level.kind, level.base};
        statement_open_ = false;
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
    while (j < n && ident_cont(text_[j])) ++j;
    const std::string_view w = text_.substr(i, j - i);
    // String prefixes: E'...', B'', X'', N'', U&'' and U&"": the lexer reads the
    // quote in the prefix's mode.
    if (w.size() == 1 && j < n && text_[j] == '\'' && std::string_view("eEbBxXnN").find(w[0]) != std::string_view::npos) {
      token();
      return lex::skip_unit(text_, j);
    }
    if (w.size() == 1 && (w[0] == 'u' || w[0] == 'U') && j + 1 < n && text_[j] == '&' &&
        (text_[j + 1] == '\'' || text_[j + 1] == '"')) {
      token();
      return lex::skip_unit(text_, j + 1);
    }
    if (w.size() > lex::kMaxIdentifierBytes) refuse_long_identifier(w);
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

  void count_token(char c) {
    if (++tokens_ > kMaxScriptTokens) {
      refuse("script of more than " + std::to_string(kMaxScriptTokens) +
             " tokens (words, numbers, strings and operators); split it into smaller scripts");
    }
    if (c != ';' && !statement_open_) {
      statement_open_ = true;
      if (++statements_ > kMaxScriptStatements) {
        refuse("script of more than " + std::to_string(kMaxScriptStatements) +
               " statements; split it into smaller scripts");
      }
    }
  }

  // "..." holds its name with each doubled quote standing for one.
  void check_quoted_identifier(std::size_t begin, std::size_t end) {
    std::string name;
    for (std::size_t k = begin + 1; k < end; ++k) {
      if (text_[k] == '"') {
        if (k + 1 == end) break;
        ++k;
      }
      name += text_[k];
    }
    if (name.size() > lex::kMaxIdentifierBytes) refuse_long_identifier(name);
  }

  [[noreturn]] void refuse_long_identifier(std::string_view name) {
    refuse("identifier longer than " + std::to_string(lex::kMaxIdentifierBytes) + " bytes: " + std::string(name));
  }

  [[noreturn]] void refuse(const std::string& message) {
    throw TranslationError(message, static_cast<int32_t>(std::min<std::size_t>(at_, INT32_MAX)));
  }

  std::string_view text_;
  std::vector<Level> levels_;
  long tokens_ = 0;
  long statements_ = 0;
  bool statement_open_ = false;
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
