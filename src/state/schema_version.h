#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rivul {

namespace detail {
// One or more ASCII digits and nothing else.
bool all_digits(std::string_view s) noexcept;

// The pieces of the line-oriented state texts, shared by their readers and
// writers. Decimals: one or more digits that fit, leading zeros allowed.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) noexcept;
std::optional<std::uint32_t> parse_decimal_u32(std::string_view s) noexcept;
// 1 to 16 hexadecimal digits of either case and nothing else.
std::optional<std::uint64_t> parse_fingerprint_hex(std::string_view s) noexcept;
// Exactly 16 lower-case hexadecimal digits.
void append_fingerprint_hex(std::string& out, std::uint64_t fingerprint);
// Calls fn with every non-empty LF-separated line; nothing is trimmed.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& fn);
}  // namespace detail

struct StateVersionEntry {
  std::uint64_t op_id = 0;
  std::string state_type;
  std::uint32_t version = 0;
  std::string slot;

  bool operator==(const StateVersionEntry&) const = default;
};

// Per operator and state type: the declared schema version and the keyed-state
// slot the state lives in. Its packed text travels in snapshots and job graphs
// and is therefore a persisted format.
class StateVersionMap {
 public:
  struct Key {
    std::uint64_t op_id = 0;
    std::string state_type;
    bool operator==(const Key&) const = default;
  };
  struct Stamp {
    std::uint32_t version = 0;
    std::string slot;
    bool operator==(const Stamp&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };

  // Refuses '|' and LF in both names, and rebinding a state type that already
  // has a non-empty slot to a different non-empty slot (std::invalid_argument).
  void set(std::uint64_t op_id, std::string state_type, std::uint32_t version, std::string slot = {});
  std::optional<std::uint32_t> get(std::uint64_t op_id, std::string_view state_type) const;

  // Ascending by operator id, then by state type bytewise.
  std::vector<StateVersionEntry> entries() const;
  std::string pack() const;
  static StateVersionMap unpack(std::string_view text);

  bool empty() const noexcept { return map_.empty(); }
  std::size_t size() const noexcept { return map_.size(); }
  bool operator==(const StateVersionMap&) const = default;

 private:
  std::unordered_map<Key, Stamp, KeyHash> map_;
};

struct StateFingerprintEntry {
  std::uint64_t op_id = 0;
  std::string slot;
  std::uint64_t fingerprint = 0;

  bool operator==(const StateFingerprintEntry&) const = default;
};

// Per operator and keyed-state slot: an opaque 64-bit fingerprint of what the
// slot stores. Packed text is a persisted format like the version text.
class StateFingerprintMap {
 public:
  struct Key {
    std::uint64_t op_id = 0;
    std::string slot;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };

  void set(std::uint64_t op_id, const std::string& slot, std::uint64_t fingerprint);
  std::optional<std::uint64_t> get(std::uint64_t op_id, std::string_view slot) const;
  // A non-empty slot removes that entry; an empty slot removes every entry of
  // the operator.
  void clear_for(std::uint64_t op_id, std::string_view slot);

  std::vector<StateFingerprintEntry> entries() const;
  std::string pack() const;
  static StateFingerprintMap unpack(std::string_view text);

  bool empty() const noexcept { return map_.empty(); }
  std::size_t size() const noexcept { return map_.size(); }
  bool operator==(const StateFingerprintMap&) const = default;

 private:
  std::unordered_map<Key, std::uint64_t, KeyHash> map_;
};

}  // namespace rivul
