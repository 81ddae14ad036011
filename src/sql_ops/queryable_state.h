#pragma once

// The process-wide registry through which readers on other threads find the
// state a running operator serves: per endpoint name a lookup of one key and
// a scan of up to a number of entries, each answering JSON texts. Operators
// register in open and remove their own registration in close; a reader calls
// a function while it holds the registry's shared lock, so the function
// stays valid for the call. An operator never takes this lock while it holds
// its own, so the two locks are always taken in one order.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/string_hash.h"

namespace rivul::queryable_state {

struct JsonScanResult {
  std::vector<std::pair<std::string, std::string>> entries;  // key text, row JSON text
  bool truncated = false;  // the limit stopped the scan while entries remained
};

using JsonSlot = std::function<std::optional<std::string>(const std::string& key)>;
using JsonScan = std::function<JsonScanResult(std::size_t limit)>;

// "<prefix>:<subtask>:<slot>".
inline std::string compose_subtask_slot(std::string_view prefix, std::uint32_t subtask, std::string_view slot) {
  std::string out(prefix);
  out += ':';
  out += std::to_string(subtask);
  out += ':';
  out += slot;
  return out;
}

class Registry {
 public:
  static Registry& global() {
    static Registry registry;
    return registry;
  }

  // Throws std::runtime_error "queryable_state: endpoint '<name>' is already
  // registered" when the name holds a function: one operator can never take
  // over or remove another's endpoint. `owner` is what unregister must name.
  void register_json_slot(const std::string& name, JsonSlot fn, const void* owner) {
    register_(slots_, name, std::move(fn), owner);
  }
  void register_json_scan(const std::string& name, JsonScan fn, const void* owner) {
    register_(scans_, name, std::move(fn), owner);
  }
  // Removes the name only when `owner` registered it; waits for the calls
  // readers are making into it.
  void unregister_json_slot(const std::string& name, const void* owner) { unregister_(slots_, name, owner); }
  void unregister_json_scan(const std::string& name, const void* owner) { unregister_(scans_, name, owner); }

  // Readers. Nothing when no function is registered under the name.
  std::optional<std::string> lookup(const std::string& name, const std::string& key) const {
    std::shared_lock lock(mutex_);
    const auto it = slots_.find(name);
    if (it == slots_.end()) return std::nullopt;
    return it->second.fn(key);
  }
  std::optional<JsonScanResult> scan(const std::string& name, std::size_t limit) const {
    std::shared_lock lock(mutex_);
    const auto it = scans_.find(name);
    if (it == scans_.end()) return std::nullopt;
    return it->second.fn(limit);
  }

  // The scans of every subtask's "<prefix>:<n>:<slot>", in subtask order,
  // together holding at most `limit` entries; truncated when the limit
  // stopped one of them or left a subtask unread. Nothing when no subtask
  // serves that slot.
  std::optional<JsonScanResult> scan_subtasks(std::string_view prefix, std::string_view slot,
                                              std::size_t limit) const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<std::uint32_t, const JsonScan*>> found;
    for (const auto& [name, entry] : scans_) {
      if (auto subtask = subtask_of_(name, prefix, slot)) found.emplace_back(*subtask, &entry.fn);
    }
    if (found.empty()) return std::nullopt;
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    JsonScanResult out;
    for (const auto& [subtask, fn] : found) {
      const std::size_t room = limit - out.entries.size();
      JsonScanResult part = (*fn)(room);
      for (auto& entry : part.entries) {
        if (out.entries.size() == limit) {
          part.truncated = true;
          break;
        }
        out.entries.push_back(std::move(entry));
      }
      if (part.truncated) {
        out.truncated = true;
        break;
      }
    }
    return out;
  }

 private:
  template <typename Fn>
  struct Entry {
    Fn fn;
    const void* owner;
  };
  template <typename Fn>
  using Map = std::unordered_map<std::string, Entry<Fn>, TransparentStringHash, std::equal_to<>>;

  template <typename Fn>
  void register_(Map<Fn>& map, const std::string& name, Fn fn, const void* owner) {
    std::unique_lock lock(mutex_);
    if (map.contains(name)) {
      throw std::runtime_error("queryable_state: endpoint '" + name + "' is already registered");
    }
    map.emplace(name, Entry<Fn>{std::move(fn), owner});
  }
  template <typename Fn>
  void unregister_(Map<Fn>& map, const std::string& name, const void* owner) {
    Fn dropped;  // destroyed outside the lock
    {
      std::unique_lock lock(mutex_);
      const auto it = map.find(name);
      if (it == map.end() || it->second.owner != owner) return;
      dropped = std::move(it->second.fn);
      map.erase(it);
    }
  }
  // n when name is exactly "<prefix>:<n>:<slot>" with n in decimal.
  static std::optional<std::uint32_t> subtask_of_(std::string_view name, std::string_view prefix,
                                                  std::string_view slot) {
    if (name.size() < prefix.size() + slot.size() + 3 || !name.starts_with(prefix) || !name.ends_with(slot)) {
      return std::nullopt;
    }
    name.remove_prefix(prefix.size());
    name.remove_suffix(slot.size());
    if (name.front() != ':' || name.back() != ':') return std::nullopt;
    name = name.substr(1, name.size() - 2);
    std::uint32_t n = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (error != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
    return n;
  }

  mutable std::shared_mutex mutex_;
  Map<JsonSlot> slots_;
  Map<JsonScan> scans_;
};

}  // namespace rivul::queryable_state
