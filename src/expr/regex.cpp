/*
 * Translates an ECMAScript pattern to RE2 syntax in one left-to-right pass, then compiles and runs
 * it with RE2. The translator keeps a cursor into the pattern and appends to an output string;
 * each step consumes one term or operator and records whether a quantifier may follow. Text
 * outside the grammar stops the pass, whereas an oversized repetition count is only noted and
 * reported once the rest has translated. compile turns these results and RE2's own errors into an
 * outcome, and search converts RE2's matched pieces to byte offsets.
 */
#include "expr/regex.h"

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <utility>

namespace rivul::sql {

namespace {

// ECMAScript white space and line terminators, as ranges of a class.
constexpr std::string_view kSpaceRanges =
    "\\t-\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
// Every other character.
constexpr std::string_view kNonSpaceRanges =
    "\\x00-\\x08\\x0e-\\x1f!-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}"
    "\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}\\x{3001}-\\x{fefe}\\x{ff00}-\\x{10ffff}";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Setting bit 0x20 lowers a letter, so 'F' becomes 'f' and gives 15. The argument must already
// have passed is_hex.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_syntax(char c) { return std::string_view("^$\\.*+?()[]{}|/").find(c) != std::string_view::npos; }

// Writes a character by number, so that none is read as syntax: '.' becomes "\x{2e}". Leading
// zeros are dropped, but the last digit is always written, which makes 0 "\x{0}". Starting at
// shift 20 covers six digits, enough for 10ffff.
std::string code_point(std::uint32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned d = (c >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
  return out + "}";
}

// Good for one run, since run moves the output away. It only views the pattern, which must outlive
// it.
class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  // The RE2 text, or nothing for a pattern outside the grammar; too_complex
  // is set for a repetition count past the bound.
  std::optional<std::string> run(bool& too_complex) {
    while (i_ < p_.size()) {
      if (!step()) return std::nullopt;
    }
    // A group is still open. A pattern that fails here or earlier leaves too_complex untouched, so
    // being invalid outranks an oversized count.
    if (depth_ != 0) return std::nullopt;
    too_complex = too_complex_;
    return std::move(out_);
  }

 private:
  // One term or operator of the pattern outside a class.
  bool step() {
    const char c = p_[i_];
    switch (c) {
      case '(': return group();
      case ')':
        // A closing parenthesis without an open group makes the pattern invalid.
        if (depth_ == 0) return false;
        --depth_;
        ++i_;
        out_ += ')';
        quantifiable_ = true;
        return true;
      case '|':
        ++i_;
        out_ += '|';
        // A new alternative has nothing to repeat yet, so "a|*" is refused.
        quantifiable_ = false;
        return true;
      case '^':
      case '$':
        ++i_;
        out_ += c;
        quantifiable_ = false;
        return true;
      case '.':
        ++i_;
        // Written out because the dot here must skip four line terminators, while RE2's own dot
        // skips only "\n" by default.
        out_ += "[^\\n\\r\\x{2028}\\x{2029}]";
        quantifiable_ = true;
        return true;
      case '[': return char_class();
      case '*':
      case '+':
      case '?':
        // Refuses a quantifier at the start, after an assertion or after another quantifier, such
        // as "^*" or "a**". A '?' after a quantifier never gets here, because lazy() has already
        // consumed it.
        if (!quantifiable_) return false;
        ++i_;
        out_ += c;
        lazy();
        quantifiable_ = false;
        return true;
      case '{': {
        if (auto q = counted(); q) {
          if (!quantifiable_) return false;
          out_ += *q;
          lazy();
          quantifiable_ = false;
          return true;
        }
        // counted() returns nothing both for literal text and for a reversed range. This flag
        // separates "{5,2}", which is an error, from "{x", where the brace stands for itself.
        if (invalid_count_) return false;
        ++i_;
        out_ += "\\{";  // not a repetition: the character itself
        quantifiable_ = true;
        return true;
      }
      case '}':
      case ']':
        ++i_;
        out_ += '\\';
        out_ += c;
        quantifiable_ = true;
        return true;
      case '\\': return escape();
      default:
        ++i_;
        // RE2 reads the result as UTF-8, so a quantifier after the last byte applies to the whole
        // character.
        out_ += c;  // bytes of a multi-byte character are copied as they are
        quantifiable_ = true;
        return true;
    }
  }

  void lazy() {
    if (i_ < p_.size() && p_[i_] == '?') {
      out_ += '?';
      ++i_;
    }
  }

  // {n}, {n,} or {n,m} at i_; nothing (i_ unchanged) for any other text.
  std::optional<std::string> counted() {
    std::size_t j = i_ + 1;
    const auto number = [&](std::int64_t& v) {
      const std::size_t start = j;
      v = 0;
      while (j < p_.size() && is_digit(p_[j])) {
        // The cap stops a long run of digits from overflowing, yet lies far above kMaxRepeat, so
        // the count is still seen as too large.
        v = std::min<std::int64_t>(v * 10 + (p_[j] - '0'), 1000000);
        ++j;
      }
      return j > start;
    };
    std::int64_t low = 0, high = -1;
    if (!number(low)) return std::nullopt;
    bool open = false;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      // number() sets high to 0 even when it finds no digit, so only this flag tells "{3,}" from
      // the reversed "{3,0}".
      if (!number(high)) open = true;
    } else {
      high = low;
    }
    if (j >= p_.size() || p_[j] != '}') return std::nullopt;
    if (!open && high < low) {
      invalid_count_ = true;
      return std::nullopt;
    }
    // Only noted here; the pass continues, so a later syntax error can still make the pattern
    // invalid.
    if (low > Regex::kMaxRepeat || high > Regex::kMaxRepeat) too_complex_ = true;
    std::string text(p_.substr(i_, j + 1 - i_));
    i_ = j + 1;
    return text;
  }

  bool group() {
    if (p_.compare(i_, 3, "(?:") == 0) {
      out_ += "(?:";
      // "(?<=" and "(?<!" begin like a named group but are lookbehind, so they are left to the
      // refusal below.
      i_ += 3;
    } else if (p_.compare(i_, 3, "(?<") == 0 && p_.compare(i_, 4, "(?<=") != 0 && p_.compare(i_, 4, "(?<!") != 0) {
      // A named group: (?<name>...).
      const std::size_t close = p_.find('>', i_ + 3);
      if (close == std::string_view::npos || close == i_ + 3) return false;
      for (std::size_t k = i_ + 3; k < close; ++k) {
        const char n = p_[k];
        // Names take ASCII letters, digits and '_', and may not begin with a digit.
        const bool ok = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '_' || (k > i_ + 3 && is_digit(n));
        if (!ok) return false;
      }
      out_ += "(?P<";
      out_ += p_.substr(i_ + 3, close - i_ - 3);
      out_ += '>';
      i_ = close + 1;
    } else if (p_.compare(i_, 2, "(?") == 0) {
      return false;  // lookaround, or a form the grammar does not have
    } else {
      out_ += '(';
      ++i_;
    }
    ++depth_;
    // Nothing inside the group can be repeated yet, so "(*a)" is refused.
    quantifiable_ = false;
    return true;
  }

  // A character given by an escape at i_ (just past the backslash), for
  // \uXXXX, \xHH, \0, \cX and the control letters; nothing for others.
  std::optional<std::uint32_t> escaped_char() {
    const char e = p_[i_];
    const auto hex = [&](std::size_t at, int digits) -> std::optional<std::uint32_t> {
      if (at + std::size_t(digits) > p_.size()) return std::nullopt;
      std::uint32_t v = 0;
      for (int k = 0; k < digits; ++k) {
        if (!is_hex(p_[at + std::size_t(k)])) return std::nullopt;
        v = v * 16 + std::uint32_t(hex_value(p_[at + std::size_t(k)]));
      }
      return v;
    };
    switch (e) {
      case 'n': ++i_; return 0x0A;
      case 'r': ++i_; return 0x0D;
      case 't': ++i_; return 0x09;
      case 'v': ++i_; return 0x0B;
      case 'f': ++i_; return 0x0C;
      case '0':
        // "\0" is the null character only when no digit follows; "\01" is refused.
        if (i_ + 1 < p_.size() && is_digit(p_[i_ + 1])) return std::nullopt;
        ++i_;
        return 0;
      case 'c':
        if (i_ + 1 < p_.size() && ((p_[i_ + 1] >= 'a' && p_[i_ + 1] <= 'z') || (p_[i_ + 1] >= 'A' && p_[i_ + 1] <= 'Z'))) {
          // The remainder maps both cases to the same control character: 'J' (74) and 'j' (106)
          // both give 10.
          const std::uint32_t v = std::uint32_t(p_[i_ + 1]) % 32;
          i_ += 2;
          return v;
        }
        return std::nullopt;
      case 'x':
        if (auto v = hex(i_ + 1, 2)) {
          i_ += 3;
          return v;
        }
        return std::nullopt;
      case 'u': {
        auto v = hex(i_ + 1, 4);
        if (!v) return std::nullopt;
        i_ += 5;
        // A surrogate pair written as two escapes is one character; a lone
        // surrogate is no character of UTF-8 text.
        if (*v >= 0xD800 && *v <= 0xDBFF && p_.compare(i_, 2, "\\u") == 0) {
          if (auto low = hex(i_ + 2, 4); low && *low >= 0xDC00 && *low <= 0xDFFF) {
            i_ += 6;
            return 0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00);
          }
        }
        if (*v >= 0xD800 && *v <= 0xDFFF) return std::nullopt;
        return v;
      }
      default:
        // An escaped syntax character or '-' stands for itself; any other character reaching this
        // point is refused.
        if (is_syntax(e) || e == '-') {
          ++i_;
          return std::uint32_t(static_cast<unsigned char>(e));
        }
        return std::nullopt;
    }
  }

  bool escape() {
    ++i_;  // the backslash
    if (i_ >= p_.size()) return false;
    const char e = p_[i_];
    switch (e) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
        out_ += '\\';
        out_ += e;
        ++i_;
        quantifiable_ = true;
        return true;
      case 'b':
      case 'B':
        out_ += '\\';
        out_ += e;
        ++i_;
        // A word boundary consumes no text, so a quantifier after it is refused.
        quantifiable_ = false;
        return true;
      case 's':
      case 'S':
        // Spelled out because RE2's own "\s" covers ASCII white space only.
        out_ += e == 's' ? "[" : "[^";
        out_ += kSpaceRanges;
        out_ += ']';
        ++i_;
        quantifiable_ = true;
        return true;
      default:
        break;
    }
    const auto c = escaped_char();
    if (!c) return false;  // back references, \k, and letters without a meaning
    out_ += code_point(*c);
    quantifiable_ = true;
    return true;
  }

  // A class [...] at i_: [] matches nothing, [^] any character.
  bool char_class() {
    ++i_;
    range_pending_ = false;
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    std::string body;
    bool empty = true;
    // A single character that may start a range, or none. A code point takes
    // 21 bits at most, so the sentinel is no character.
    constexpr std::uint32_t kNoPrevious = 0xFFFFFFFF;
    std::uint32_t previous = kNoPrevious;
    while (true) {
      if (i_ >= p_.size()) return false;
      const char c = p_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      empty = false;
      std::optional<std::uint32_t> single;
      std::string set;  // a class escape's ranges
      if (c == '\\') {
        ++i_;
        if (i_ >= p_.size()) return false;
        const char e = p_[i_];
        if (e == 'd' || e == 'D' || e == 'w' || e == 'W') {
          set = std::string("\\") + e;
          ++i_;
        } else if (e == 's') {
          set = kSpaceRanges;
          ++i_;
        } else if (e == 'S') {
          // A negated class cannot be nested inside another class, so the complement is given as
          // ranges.
          set = kNonSpaceRanges;
          ++i_;
        } else if (e == 'b') {
          // Inside a class "\b" is the backspace character, not a word boundary.
          single = 0x08;
          ++i_;
        } else {
          single = escaped_char();
          if (!single) return false;
        }
      } else {
        const auto u = static_cast<unsigned char>(c);
        // The lead byte gives the length of the character. It is decoded because range ends are
        // compared as code points: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        std::size_t n = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
        if (i_ + n > p_.size()) return false;
        std::uint32_t v = n == 1 ? u : n == 2 ? u & 0x1F : n == 3 ? u & 0x0F : u & 0x07;
        for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(p_[i_ + k]) & 0x3F);
        single = v;
        i_ += n;
      }
      // a-b: a range when both ends are single characters.
      if (single && previous != kNoPrevious && range_pending_) {
        // A reversed range such as "[z-a]" makes the pattern invalid.
        if (previous > *single) return false;
        body += "-" + code_point(*single);
        range_pending_ = false;
        // A finished range cannot start another, so in "[a-c-e]" the second '-' is an ordinary
        // character, and so is the 'e'.
        previous = kNoPrevious;
        continue;
      }
      if (range_pending_) {
        // "\d-x" or "x-\d": the '-' is itself (a class escape cannot end a range).
        body += "\\-";
        range_pending_ = false;
      }
      if (single) {
        body += code_point(*single);
      } else {
        body += set;
      }
      previous = single ? *single : kNoPrevious;
      // A '-' right before the closing bracket is left for the next round, which adds it as a
      // plain character.
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        if (single) {
          range_pending_ = true;
        } else {
          body += "\\-";
        }
      }
    }
    if (range_pending_) return false;
    if (empty) {
      // RE2 has no empty class, so "[]" becomes the complement of every code point. "[^]" becomes
      // a dot that also matches newlines.
      out_ += negated ? "(?s:.)" : "[^\\x00-\\x{10ffff}]";
    } else {
      out_ += negated ? "[^" : "[";
      out_ += body;
      out_ += ']';
    }
    quantifiable_ = true;
    return true;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::string out_;
  int depth_ = 0;
  // Whether the last item written may be repeated. Every branch of step() that succeeds must leave
  // it right for the next one.
  bool quantifiable_ = false;
  bool too_complex_ = false;
  bool invalid_count_ = false;
  bool range_pending_ = false;
};

}  // namespace

// Defined here, where RE2 is a complete type; the header only declares it, and unique_ptr needs
// the full type to destroy it.
Regex::Regex() = default;
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// A repetition count past the bound also gives nothing; compile tells the two cases apart.
std::optional<std::string> Regex::translate(std::string_view pattern) {
  bool too_complex = false;
  auto out = Translator(pattern).run(too_complex);
  if (too_complex) return std::nullopt;
  return out;
}

Regex::Compiled Regex::compile(std::string_view pattern) {
  bool too_complex = false;
  const std::optional<std::string> translated = Translator(pattern).run(too_complex);
  if (too_complex) return {Outcome::too_complex, nullptr};
  if (!translated) return {Outcome::invalid, nullptr};
  RE2::Options options;
  // Refused patterns are reported through the outcome, so RE2 need not log them.
  options.set_log_errors(false);
  options.set_max_mem(kMaxProgramBytes);
  auto re = std::make_unique<RE2>(*translated, options);
  if (!re->ok()) {
    // RE2 also limits nested repetition. "(a{100}){100}" passes the translator's check on each
    // count but amounts to 10000 copies, so it ends as too_complex.
    const bool size = re->error_code() == RE2::ErrorPatternTooLarge || re->error_code() == RE2::ErrorRepeatSize;
    return {size ? Outcome::too_complex : Outcome::invalid, nullptr};
  }
  auto regex = std::make_shared<Regex>();
  // Group 0, the whole match, is not in RE2's count. This must be read before re is moved from.
  regex->groups_ = std::size_t(re->NumberOfCapturingGroups()) + 1;
  regex->re_ = std::move(re);
  return {Outcome::ok, std::move(regex)};
}

// Needs a Regex made by compile, as a default-constructed one has no RE2 object. Without a match,
// captures keeps its old contents.
bool Regex::search(std::string_view subject, std::vector<std::ptrdiff_t>& captures) const {
  // One buffer per thread avoids an allocation on each call and keeps concurrent searches apart.
  // It is reset each time, since its pieces point into the previous subject.
  thread_local std::vector<re2::StringPiece> groups;
  groups.assign(groups_, re2::StringPiece());
  const re2::StringPiece text(subject.data(), subject.size());
  if (!re_->Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), int(groups_))) return false;
  captures.assign(2 * groups_, -1);
  for (std::size_t g = 0; g < groups_; ++g) {
    // RE2 leaves a group that took no part with null data, so its offsets stay -1: "(a)|b" on "b"
    // gives 0, 1, -1, -1.
    if (groups[g].data() == nullptr) continue;
    captures[2 * g] = groups[g].data() - subject.data();
    captures[2 * g + 1] = captures[2 * g] + std::ptrdiff_t(groups[g].size());
  }
  return true;
}

}  // namespace rivul::sql
