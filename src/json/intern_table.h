#pragma once

// The open-addressing table behind InternedName. Lookups of stored names are
// lock-free; inserts and growth take one mutex. Only the process-wide table
// (process_intern_table) hands out InternedName handles; tests make their own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace rivul::config::detail {

std::uint64_t fnv1a64(std::string_view text) noexcept;

class InternTable {
 public:
  static constexpr std::size_t initial_slots = 1024;

  InternTable();
  // Frees every array and string. The process-wide table is never destroyed.
  ~InternTable();
  InternTable(const InternTable&) = delete;
  InternTable& operator=(const InternTable&) = delete;

  // The stored copy of a non-empty text, inserted on first use.
  const std::string* intern(std::string_view text);

  std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  // Slot count of the current array.
  std::size_t slot_count() const noexcept;
  // How many interns took the mutex; a hit on a stored name never does.
  std::uint64_t locked_calls() const noexcept { return locked_calls_.load(std::memory_order_relaxed); }

 private:
  struct Slots;
  static Slots* make_slots_(std::size_t length, Slots* previous);
  static const std::string* probe_(const Slots* s, std::uint64_t hash, std::string_view text,
                                   std::size_t* free_slot) noexcept;

  std::atomic<Slots*> slots_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> locked_calls_{0};
};

// The one table of the process, created on first use and never destroyed.
InternTable& process_intern_table();

}  // namespace rivul::config::detail
