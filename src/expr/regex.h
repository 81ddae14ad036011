#pragma once

// Regular expressions of the ECMAScript grammar (without back references and
// lookaround), on UTF-8 characters, run by RE2: the pattern is translated to
// RE2's syntax (".", "[]", "[^]", "\s", "\uXXXX" and the other escapes keep
// their ECMAScript meaning) and matched by automata, so time grows linearly
// with the subject and neither a pattern nor a subject can exhaust the stack.
//
// Where RE2's answer differs from ECMAScript's: a group inside a loop keeps
// its text from an earlier iteration when the last one does not take part
// ((?:(a)|b)+ on "ab" gives group 1 "a", ECMAScript none), and an iteration
// that matches nothing still counts ((a?){1,3}b on "aab" gives group 1 "",
// ECMAScript "a"; (a*)*b on "b" gives "", ECMAScript none).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace rivul::sql {

class Regex {
 public:
  static constexpr std::size_t kMaxPatternBytes = 4096;
  // The memory RE2 may take for one compiled pattern and its automata.
  static constexpr std::int64_t kMaxProgramBytes = std::int64_t{8} << 20;
  static constexpr std::size_t kMaxSubjectBytes = std::size_t{1} << 20;
  static constexpr int kMaxRepeat = 1000;

  enum class Outcome { ok, invalid, too_complex };
  struct Compiled {
    Outcome outcome = Outcome::invalid;
    std::shared_ptr<const Regex> regex;  // set when ok
  };

  // invalid: not in the grammar, or a back reference or lookaround;
  // too_complex: a repetition past kMaxRepeat, or a program past
  // kMaxProgramBytes. The pattern length is the caller's to check.
  static Compiled compile(std::string_view pattern);

  // The pattern in RE2's syntax, or nothing when it is not in the grammar
  // this engine takes.
  static std::optional<std::string> translate(std::string_view pattern);

  // Capture groups including group 0.
  std::size_t group_count() const noexcept { return groups_; }

  // The leftmost match with the grammar's preferences. captures gets two byte
  // offsets per group, -1 for a group that took no part.
  bool search(std::string_view subject, std::vector<std::ptrdiff_t>& captures) const;

  Regex();
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

 private:
  std::unique_ptr<re2::RE2> re_;
  std::size_t groups_ = 1;
};

}  // namespace rivul::sql
