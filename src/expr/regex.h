#pragma once

// Regular expressions of the ECMAScript grammar (without back references and
// lookaround), on UTF-8 characters. Matching runs a breadth-first machine over
// the compiled program: time grows with subject length times program size and
// no call recursion happens while matching, so neither a pattern nor a subject
// can exhaust the stack or take exponential time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::sql {

class Regex {
 public:
  static constexpr std::size_t kMaxPatternBytes = 4096;
  static constexpr std::size_t kMaxProgramSize = 10000;
  static constexpr std::size_t kMaxSubjectBytes = std::size_t{1} << 20;
  static constexpr int kMaxNesting = 200;
  static constexpr int kMaxRepeat = 1000;

  enum class Outcome { ok, invalid, too_complex };
  struct Compiled {
    Outcome outcome = Outcome::invalid;
    std::shared_ptr<const Regex> regex;  // set when ok
  };

  // invalid: not in the grammar, or a back reference or lookaround;
  // too_complex: the program would pass kMaxProgramSize instructions.
  // The pattern length is the caller's to check.
  static Compiled compile(std::string_view pattern);

  // Capture groups including group 0.
  std::size_t group_count() const noexcept { return groups_; }

  // The leftmost match with the grammar's preferences. captures gets two byte
  // offsets per group, -1 for a group that took no part.
  bool search(std::string_view subject, std::vector<std::ptrdiff_t>& captures) const;

  struct Inst;
  struct CharClass;

  Regex();
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

 private:
  std::vector<Inst> program_;
  std::vector<CharClass> classes_;
  std::size_t groups_ = 1;
  std::size_t max_stack_ = 1;  // frames one position's search can leave pending

  friend class RegexCompiler;
};

}  // namespace rivul::sql
