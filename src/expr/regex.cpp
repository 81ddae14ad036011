#include "expr/regex.h"

#include <algorithm>
#include <utility>

#include "config/utf8.h"

namespace rivul::sql {

namespace {

// Ill-formed UTF-8 bytes of a pattern or subject become values above every
// code point, so they match only themselves, '.' and negated classes.
constexpr std::uint32_t kStrayByteBase = 0x110000;
constexpr std::size_t kMaxGroups = 100;
// Capture slots of all threads of one position (program size times slots per thread).
constexpr std::size_t kMaxCaptureSlots = std::size_t{1} << 20;

std::uint32_t char_at(std::string_view text, std::size_t i, std::size_t* length) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    *length = 1;
    return c;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const int n = config::utf8_sequence(p + i, p + text.size());
  if (n <= 0) {
    *length = 1;
    return kStrayByteBase + c;
  }
  *length = std::size_t(n);
  return config::utf8_code_point(text, i, *length);
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_line_terminator(std::uint32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

enum Builtin : std::uint8_t { kDigit = 1, kNotDigit = 2, kWord = 4, kNotWord = 8, kSpace = 16, kNotSpace = 32 };

bool builtin_matches(std::uint8_t builtins, std::uint32_t c) {
  const bool digit = c >= '0' && c <= '9';
  const bool word = c < 0x80 && is_word_byte(static_cast<unsigned char>(c));
  const bool space = is_space(c);
  return ((builtins & kDigit) && digit) || ((builtins & kNotDigit) && !digit) || ((builtins & kWord) && word) ||
         ((builtins & kNotWord) && !word) || ((builtins & kSpace) && space) || ((builtins & kNotSpace) && !space);
}

enum class Assertion : std::uint32_t { line_start, line_end, word_boundary, not_word_boundary };

struct Invalid {};
struct TooComplex {};

}  // namespace

struct Regex::CharClass {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::uint8_t builtins = 0;
  bool negated = false;

  bool matches(std::uint32_t c) const {
    bool in = builtin_matches(builtins, c);
    for (std::size_t i = 0; !in && i < ranges.size(); ++i) in = c >= ranges[i].first && c <= ranges[i].second;
    return in != negated;
  }
};

struct Regex::Inst {
  enum Op : std::uint8_t { kChar, kAny, kClass, kSplit, kJmp, kSave, kReset, kAssert, kMatch };
  Op op;
  std::uint32_t arg = 0;  // code point, class, save slot, first reset slot or assertion
  std::uint32_t x = 0;    // preferred branch of a split; jump target; end of a reset
  std::uint32_t y = 0;    // other branch of a split
};

Regex::Regex() = default;
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Parses the pattern into a tree and emits the program from it.
class RegexCompiler {
 public:
  explicit RegexCompiler(std::string_view pattern) : p_(pattern) {}

  Regex::Compiled run() {
    Regex::Compiled out;
    auto re = std::make_shared<Regex>();
    re_ = re.get();
    try {
      Node root = parse_alternation(0);
      if (i_ != p_.size()) throw Invalid{};  // an unmatched ')'
      re_->groups_ = std::size_t(groups_) + 1;
      emit_inst({Regex::Inst::kSave, 0});
      emit(root);
      emit_inst({Regex::Inst::kSave, 1});
      emit_inst({Regex::Inst::kMatch});
      // Every instruction is followed at most once per position: a split or
      // save leaves one frame, a reset one per slot.
      if (re_->program_.size() * 2 * re_->groups_ > kMaxCaptureSlots) throw TooComplex{};
      std::size_t frames = 1;
      for (const auto& inst : re_->program_) {
        if (inst.op == Regex::Inst::kSplit || inst.op == Regex::Inst::kSave) ++frames;
        if (inst.op == Regex::Inst::kReset) frames += inst.x - inst.arg + 1;
      }
      re_->max_stack_ = frames;
      out.outcome = Regex::Outcome::ok;
      out.regex = std::move(re);
    } catch (const Invalid&) {
      out.outcome = Regex::Outcome::invalid;
    } catch (const TooComplex&) {
      out.outcome = Regex::Outcome::too_complex;
    }
    return out;
  }

 private:
  struct Node {
    enum Kind { kEmpty, kChar, kAny, kClass, kConcat, kAlt, kGroup, kRepeat, kAssert } kind = kEmpty;
    std::uint32_t value = 0;  // code point, class index, group number or assertion
    int min = 0, max = 0;     // repeat bounds; max -1 for no bound
    bool greedy = true;
    int first_group = 0, last_group = -1;  // capture groups inside, for the per-iteration reset
    std::vector<Node> children;
  };

  static Node make(Node::Kind kind) {
    Node n;
    n.kind = kind;
    return n;
  }

  bool at_end() const { return i_ >= p_.size(); }
  char peek() const { return p_[i_]; }

  Node parse_alternation(int depth) {
    if (depth > Regex::kMaxNesting) throw TooComplex{};
    std::vector<Node> alternatives;
    alternatives.push_back(parse_sequence(depth));
    while (!at_end() && peek() == '|') {
      ++i_;
      alternatives.push_back(parse_sequence(depth));
    }
    if (alternatives.size() == 1) return std::move(alternatives[0]);
    Node n = make(Node::kAlt);
    n.children = std::move(alternatives);
    return n;
  }

  Node parse_sequence(int depth) {
    Node n = make(Node::kConcat);
    while (!at_end() && peek() != '|' && peek() != ')') n.children.push_back(parse_quantified(depth));
    return n;
  }

  Node parse_quantified(int depth) {
    const int groups_before = groups_;
    Node atom = parse_atom(depth);
    if (at_end()) return atom;
    int min = 0, max = 0;
    const char c = peek();
    if (c == '*') {
      min = 0, max = -1;
      ++i_;
    } else if (c == '+') {
      min = 1, max = -1;
      ++i_;
    } else if (c == '?') {
      min = 0, max = 1;
      ++i_;
    } else if (c == '{') {
      parse_braces(&min, &max);
    } else {
      return atom;
    }
    if (atom.kind == Node::kAssert) throw Invalid{};
    Node n = make(Node::kRepeat);
    n.min = min;
    n.max = max;
    if (!at_end() && peek() == '?') {
      n.greedy = false;
      ++i_;
    }
    n.first_group = groups_before + 1;
    n.last_group = groups_;
    n.children.push_back(std::move(atom));
    if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) throw Invalid{};
    return n;
  }

  int parse_number() {
    const std::size_t start = i_;
    long long v = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      v = std::min<long long>(v * 10 + (peek() - '0'), 1LL << 40);
      ++i_;
    }
    if (i_ == start) throw Invalid{};
    if (v > Regex::kMaxRepeat) throw TooComplex{};
    return int(v);
  }

  void parse_braces(int* min, int* max) {
    ++i_;  // '{'
    *min = parse_number();
    *max = *min;
    if (!at_end() && peek() == ',') {
      ++i_;
      *max = (!at_end() && peek() == '}') ? -1 : parse_number();
    }
    if (at_end() || peek() != '}') throw Invalid{};
    ++i_;
    if (*max != -1 && *max < *min) throw Invalid{};
  }

  Node parse_atom(int depth) {
    const char c = peek();
    switch (c) {
      case '(': {
        ++i_;
        bool capture = true;
        if (!at_end() && peek() == '?') {
          if (i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
            capture = false;
            i_ += 2;
          } else {
            throw Invalid{};  // lookaround and named groups
          }
        }
        Node group = make(Node::kGroup);
        if (capture) {
          if (std::size_t(groups_) + 1 >= kMaxGroups) throw TooComplex{};
          group.value = std::uint32_t(++groups_);
        }
        Node inner = parse_alternation(depth + 1);
        if (at_end() || peek() != ')') throw Invalid{};
        ++i_;
        if (!capture) return inner;
        group.children.push_back(std::move(inner));
        return group;
      }
      case '[':
        return parse_class();
      case '.':
        ++i_;
        return make(Node::kAny);
      case '^':
      case '$': {
        ++i_;
        Node n = make(Node::kAssert);
        n.value = std::uint32_t(c == '^' ? Assertion::line_start : Assertion::line_end);
        return n;
      }
      case '\\':
        return parse_escape();
      case '*':
      case '+':
      case '?':
      case '{':
        throw Invalid{};  // nothing to repeat
      default:
        return literal(next_char());
    }
  }

  static Node literal(std::uint32_t cp) {
    Node n = make(Node::kChar);
    n.value = cp;
    return n;
  }

  std::uint32_t next_char() {
    std::size_t length = 1;
    const std::uint32_t cp = char_at(p_, i_, &length);
    i_ += length;
    return cp;
  }

  Node class_node(Regex::CharClass cls) {
    Node n = make(Node::kClass);
    n.value = std::uint32_t(re_->classes_.size());
    re_->classes_.push_back(std::move(cls));
    return n;
  }

  static std::uint8_t builtin_of(char c) {
    switch (c) {
      case 'd': return kDigit;
      case 'D': return kNotDigit;
      case 'w': return kWord;
      case 'W': return kNotWord;
      case 's': return kSpace;
      case 'S': return kNotSpace;
      default: return 0;
    }
  }

  std::uint32_t hex_digits(int count) {
    std::uint32_t v = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end()) throw Invalid{};
      const char h = peek();
      int d;
      if (h >= '0' && h <= '9') d = h - '0';
      else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
      else throw Invalid{};
      v = v * 16 + std::uint32_t(d);
      ++i_;
    }
    return v;
  }

  // The character of an escape that stands for one character (shared by classes).
  std::uint32_t escaped_char(char e, bool in_class) {
    switch (e) {
      case 't': return 0x09;
      case 'n': return 0x0A;
      case 'v': return 0x0B;
      case 'f': return 0x0C;
      case 'r': return 0x0D;
      case 'b':
        if (in_class) return 0x08;
        break;
      case '0':
        if (at_end() || peek() < '0' || peek() > '9') return 0;
        throw Invalid{};
      case 'c': {
        if (at_end()) throw Invalid{};
        const char l = peek();
        if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) throw Invalid{};
        ++i_;
        return std::uint32_t(l) % 32;
      }
      case 'x': return hex_digits(2);
      case 'u': return hex_digits(4);
      default: break;
    }
    const auto u = static_cast<unsigned char>(e);
    // Letters and digits without a meaning (back references among them) are refused.
    if (u < 0x80 && is_word_byte(u)) throw Invalid{};
    return u;
  }

  Node parse_escape() {
    ++i_;  // '\'
    if (at_end()) throw Invalid{};
    const char e = peek();
    if (const std::uint8_t b = builtin_of(e)) {
      ++i_;
      Regex::CharClass cls;
      cls.builtins = b;
      return class_node(std::move(cls));
    }
    if (e == 'b' || e == 'B') {
      ++i_;
      Node n = make(Node::kAssert);
      n.value = std::uint32_t(e == 'b' ? Assertion::word_boundary : Assertion::not_word_boundary);
      return n;
    }
    if (static_cast<unsigned char>(e) >= 0x80) return literal(next_char());
    ++i_;
    return literal(escaped_char(e, false));
  }

  Node parse_class() {
    ++i_;  // '['
    Regex::CharClass cls;
    if (!at_end() && peek() == '^') {
      cls.negated = true;
      ++i_;
    }
    while (true) {
      if (at_end()) throw Invalid{};
      if (peek() == ']') {
        ++i_;
        break;
      }
      std::uint8_t builtin = 0;
      const std::uint32_t lo = class_atom(&builtin);
      if (builtin != 0) {
        cls.builtins |= builtin;
        if (!at_end() && peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') throw Invalid{};
        continue;
      }
      if (!at_end() && peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        std::uint8_t hi_builtin = 0;
        const std::uint32_t hi = class_atom(&hi_builtin);
        if (hi_builtin != 0 || hi < lo) throw Invalid{};
        cls.ranges.emplace_back(lo, hi);
      } else {
        cls.ranges.emplace_back(lo, lo);
      }
    }
    return class_node(std::move(cls));
  }

  std::uint32_t class_atom(std::uint8_t* builtin) {
    if (peek() != '\\') return next_char();
    ++i_;
    if (at_end()) throw Invalid{};
    const char e = peek();
    if ((*builtin = builtin_of(e)) != 0) {
      ++i_;
      return 0;
    }
    if (static_cast<unsigned char>(e) >= 0x80) return next_char();
    ++i_;
    if (e == '-') return '-';
    return escaped_char(e, true);
  }

  // ---- emission ----

  std::uint32_t here() const { return std::uint32_t(re_->program_.size()); }

  std::uint32_t emit_inst(Regex::Inst inst) {
    if (re_->program_.size() >= Regex::kMaxProgramSize) throw TooComplex{};
    re_->program_.push_back(inst);
    return here() - 1;
  }

  void emit_iteration(const Node& n) {
    if (n.last_group >= n.first_group) {
      emit_inst({Regex::Inst::kReset, std::uint32_t(2 * n.first_group), std::uint32_t(2 * n.last_group + 1)});
    }
    emit(n.children[0]);
  }

  void emit(const Node& n) {
    using I = Regex::Inst;
    switch (n.kind) {
      case Node::kEmpty:
        return;
      case Node::kChar:
        emit_inst({I::kChar, n.value});
        return;
      case Node::kAny:
        emit_inst({I::kAny});
        return;
      case Node::kClass:
        emit_inst({I::kClass, n.value});
        return;
      case Node::kAssert:
        emit_inst({I::kAssert, n.value});
        return;
      case Node::kConcat:
        for (const Node& c : n.children) emit(c);
        return;
      case Node::kGroup:
        emit_inst({I::kSave, 2 * n.value});
        emit(n.children[0]);
        emit_inst({I::kSave, 2 * n.value + 1});
        return;
      case Node::kAlt: {
        std::vector<std::uint32_t> jumps;
        for (std::size_t k = 0; k < n.children.size(); ++k) {
          std::uint32_t split = 0;
          if (k + 1 < n.children.size()) split = emit_inst({I::kSplit});
          emit(n.children[k]);
          if (k + 1 < n.children.size()) {
            jumps.push_back(emit_inst({I::kJmp}));
            re_->program_[split].x = split + 1;
            re_->program_[split].y = here();
          }
        }
        for (std::uint32_t j : jumps) re_->program_[j].x = here();
        return;
      }
      case Node::kRepeat: {
        for (int k = 0; k < n.min; ++k) emit_iteration(n);
        if (n.max == -1) {
          const std::uint32_t loop = emit_inst({I::kSplit});
          emit_iteration(n);
          emit_inst({I::kJmp, 0, loop});
          set_split(loop, loop + 1, here(), n.greedy);
          return;
        }
        std::vector<std::uint32_t> splits;
        for (int k = n.min; k < n.max; ++k) {
          splits.push_back(emit_inst({I::kSplit}));
          emit_iteration(n);
        }
        for (std::uint32_t s : splits) set_split(s, s + 1, here(), n.greedy);
        return;
      }
    }
  }

  void set_split(std::uint32_t at, std::uint32_t body, std::uint32_t out, bool greedy) {
    re_->program_[at].x = greedy ? body : out;
    re_->program_[at].y = greedy ? out : body;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  int groups_ = 0;
  Regex* re_ = nullptr;
};

Regex::Compiled Regex::compile(std::string_view pattern) { return RegexCompiler(pattern).run(); }

namespace {

// The threads of one position: program counters in preference order, each
// with its captures (ncap slots).
struct ThreadList {
  std::uint32_t* pcs;
  std::ptrdiff_t* caps;
  std::size_t count;
};

struct Frame {
  std::uint32_t pc;
  std::int32_t restore_slot;  // -1: resume at pc; else restore the slot to old
  std::ptrdiff_t old;
};

// Buffers reused by every search on a thread, sized by the largest program seen.
struct Scratch {
  std::vector<std::uint32_t> pcs[2];
  std::vector<std::ptrdiff_t> caps[2];
  // Stamps only grow on a thread, so marks never need clearing.
  std::vector<std::uint64_t> marks;
  std::uint64_t stamp_base = 0;
  std::vector<Frame> stack;
  std::vector<std::ptrdiff_t> working;
};

}  // namespace

bool Regex::search(std::string_view subject, std::vector<std::ptrdiff_t>& captures) const {
  thread_local Scratch scratch;
  const std::size_t ncap = 2 * groups_;
  const std::size_t n = subject.size();
  const std::size_t np = program_.size();
  if (scratch.marks.size() < np) scratch.marks.resize(np, 0);
  if (scratch.stack.size() < max_stack_) scratch.stack.resize(max_stack_);
  if (scratch.working.size() < ncap) scratch.working.resize(ncap);
  for (int k = 0; k < 2; ++k) {
    if (scratch.pcs[k].size() < np) scratch.pcs[k].resize(np);
    if (scratch.caps[k].size() < np * ncap) scratch.caps[k].resize(np * ncap);
  }
  std::uint64_t* const marks = scratch.marks.data();
  Frame* const stack = scratch.stack.data();
  std::ptrdiff_t* const working = scratch.working.data();
  const std::uint64_t base = scratch.stamp_base;
  scratch.stamp_base += n + 2;
  ThreadList lists[2] = {{scratch.pcs[0].data(), scratch.caps[0].data(), 0},
                         {scratch.pcs[1].data(), scratch.caps[1].data(), 0}};
  ThreadList* clist = &lists[0];
  ThreadList* nlist = &lists[1];
  captures.assign(ncap, -1);
  bool matched = false;

  const auto holds = [&](Assertion a, std::size_t pos) {
    switch (a) {
      case Assertion::line_start: return pos == 0;
      case Assertion::line_end: return pos == n;
      default: {
        const bool before = pos > 0 && is_word_byte(static_cast<unsigned char>(subject[pos - 1]));
        const bool after = pos < n && is_word_byte(static_cast<unsigned char>(subject[pos]));
        return (before != after) == (a == Assertion::word_boundary);
      }
    }
  };

  // Follows the non-consuming instructions from pc depth first, in preference
  // order, and queues the consuming ones (and the match) with their captures.
  // Each instruction is visited once per position, which bounds the stack.
  const auto add = [&](ThreadList& list, std::uint32_t pc, std::size_t pos) {
    const std::uint64_t stamp = base + pos + 1;
    std::size_t top = 0;
    while (true) {
      if (marks[pc] != stamp) {
        marks[pc] = stamp;
        const Inst& inst = program_[pc];
        switch (inst.op) {
          case Inst::kJmp:
            pc = inst.x;
            continue;
          case Inst::kSplit:
            stack[top++] = {inst.y, -1, 0};
            pc = inst.x;
            continue;
          case Inst::kSave:
            stack[top++] = {0, std::int32_t(inst.arg), working[inst.arg]};
            working[inst.arg] = std::ptrdiff_t(pos);
            ++pc;
            continue;
          case Inst::kReset:
            for (std::uint32_t slot = inst.arg; slot <= inst.x; ++slot) {
              stack[top++] = {0, std::int32_t(slot), working[slot]};
              working[slot] = -1;
            }
            ++pc;
            continue;
          case Inst::kAssert:
            if (holds(Assertion(inst.arg), pos)) {
              ++pc;
              continue;
            }
            break;
          default:
            list.pcs[list.count] = pc;
            std::copy(working, working + ncap, list.caps + list.count * ncap);
            ++list.count;
            break;
        }
      }
      // This chain ended: undo its saves and resume the latest pending branch.
      while (true) {
        if (top == 0) return;
        const Frame f = stack[--top];
        if (f.restore_slot < 0) {
          pc = f.pc;
          break;
        }
        working[f.restore_slot] = f.old;
      }
    }
  };

  std::size_t pos = 0;
  while (true) {
    if (!matched) {
      std::fill(working, working + ncap, -1);
      add(*clist, 0, pos);
    }
    if (clist->count == 0 && (matched || pos >= n)) break;
    std::size_t length = 1;
    const std::uint32_t c = pos < n ? char_at(subject, pos, &length) : 0;
    for (std::size_t t = 0; t < clist->count; ++t) {
      const Inst& inst = program_[clist->pcs[t]];
      const std::ptrdiff_t* caps = clist->caps + t * ncap;
      if (inst.op == Inst::kMatch) {
        matched = true;
        captures.assign(caps, caps + ncap);
        break;  // threads of lower preference are cut
      }
      if (pos >= n) continue;
      bool ok;
      switch (inst.op) {
        case Inst::kChar: ok = c == inst.arg; break;
        case Inst::kAny: ok = !is_line_terminator(c); break;
        default: ok = classes_[inst.arg].matches(c); break;
      }
      if (!ok) continue;
      std::copy(caps, caps + ncap, working);
      add(*nlist, clist->pcs[t] + 1, pos + length);
    }
    if (pos >= n) break;
    std::swap(clist, nlist);
    nlist->count = 0;
    pos += length;
  }
  return matched;
}

}  // namespace rivul::sql
