#include "state/restore_discards.h"

#include <stdexcept>

#include "logging/logging.h"
#include "state/checkpoint_integrity.h"
#include "metrics/state_metrics.h"

namespace rivul::state {

namespace {

// The slot of a keyed-state key: the bytes between its key-group byte and
// the first '|'; empty when the key has no such separator.
std::string_view slot_of(std::string_view key) {
  if (key.size() < 2) return {};
  const std::size_t bar = key.find('|', 1);
  return bar == std::string_view::npos ? std::string_view{} : key.substr(1, bar - 1);
}

// Slot names are the operators' own; anything else in them shows escaped.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void RestoreDiscards::add(std::uint64_t op, std::string_view key) {
  ++count_;
  ++per_slot_[{op, std::string(slot_of(key))}];
}

std::string RestoreDiscards::message(const KeyGroupRange& range) const {
  std::string where;
  std::uint64_t last_op = 0;
  bool first = true;
  for (const auto& [at, n] : per_slot_) {
    if (first || at.first != last_op) {
      where += first ? "operator " : "; operator ";
      where += std::to_string(at.first) + ": ";
      last_op = at.first;
    } else {
      where += ", ";
    }
    first = false;
    where += std::to_string(n) + " in slot \"" + printable(at.second) + "\"";
  }
  return "restore discarded " + std::to_string(count_) +
         " keyed entries whose key group falls outside this subtask's assigned range [" + std::to_string(range.first) +
         ", " + std::to_string(range.end) + ") (" + where +
         "). During a rescale that is correct - a subtask keeps only its share of a parent's snapshot. "
         "Outside one it is state LOSS: those entries were written by a subtask that did not own their "
         "key group, so no subtask will restore them, and this job has resumed with a hole in its state. "
         "The usual cause is an operator keeping keyed state on a stream that was never key-partitioned.";
}

void RestoreDiscards::report(const KeyGroupRange& range) const {
  if (count_ == 0) return;
  metrics::state::restore_keys_dropped(label_, count_);
  // No restart can mend such a checkpoint: the job fails at once, saying why.
  if (range.exact) throw RestoreRefusal(message(range));
  log::warn("state.restore", message(range));
}

}  // namespace rivul::state
