#include "json/interned_name.h"

#include <cstring>
#include <new>

#include "json/intern_table.h"

namespace rivul::config {

namespace detail {

RIVUL_EMPTY_NAME_CONSTINIT const EmptyNameStorage empty_name_storage;

std::uint64_t fnv1a64(std::string_view text) noexcept {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// One slot array; the slots follow the header in the same allocation. Arrays
// replaced by growth stay allocated (readers may still probe them) and stay
// linked through `previous`.
struct InternTable::Slots {
  std::size_t length;
  Slots* previous;
  std::atomic<const std::string*>* slots() noexcept {
    return reinterpret_cast<std::atomic<const std::string*>*>(this + 1);
  }
  const std::atomic<const std::string*>* slots() const noexcept {
    return reinterpret_cast<const std::atomic<const std::string*>*>(this + 1);
  }
};

InternTable::Slots* InternTable::make_slots_(std::size_t length, Slots* previous) {
  void* raw = ::operator new(sizeof(Slots) + length * sizeof(std::atomic<const std::string*>));
  auto* s = new (raw) Slots{length, previous};
  auto* slot = s->slots();
  for (std::size_t i = 0; i < length; ++i) new (&slot[i]) std::atomic<const std::string*>(nullptr);
  return s;
}

// Linear probe from the hash. Returns the stored string equal to text, or null;
// in that case *free_slot is the first free slot of the probe (length if none).
const std::string* InternTable::probe_(const Slots* s, std::uint64_t hash, std::string_view text,
                                       std::size_t* free_slot) noexcept {
  const std::size_t mask = s->length - 1;
  const auto* slot = s->slots();
  for (std::size_t j = 0; j < s->length; ++j) {
    const std::size_t i = (hash + j) & mask;
    const std::string* p = slot[i].load(std::memory_order_acquire);
    if (p == nullptr) {
      *free_slot = i;
      return nullptr;
    }
    if (p->size() == text.size() && std::memcmp(p->data(), text.data(), text.size()) == 0) return p;
  }
  *free_slot = s->length;
  return nullptr;
}

InternTable::InternTable() : slots_(make_slots_(initial_slots, nullptr)) {}

InternTable::~InternTable() {
  Slots* s = slots_.load(std::memory_order_relaxed);
  // Every string is in the current array.
  for (std::size_t i = 0; i < s->length; ++i) delete s->slots()[i].load(std::memory_order_relaxed);
  while (s != nullptr) {
    Slots* previous = s->previous;
    ::operator delete(s);
    s = previous;
  }
}

std::size_t InternTable::slot_count() const noexcept {
  return slots_.load(std::memory_order_acquire)->length;
}

const std::string* InternTable::intern(std::string_view text) {
  const std::uint64_t hash = fnv1a64(text);
  std::size_t free_slot = 0;
  if (const std::string* hit = probe_(slots_.load(std::memory_order_acquire), hash, text, &free_slot))
    return hit;

  std::lock_guard lock(mutex_);
  locked_calls_.fetch_add(1, std::memory_order_relaxed);
  Slots* s = slots_.load(std::memory_order_acquire);
  if (const std::string* hit = probe_(s, hash, text, &free_slot)) return hit;

  const std::uint64_t n = count_.load(std::memory_order_relaxed);
  if (free_slot == s->length || 2 * n + 2 >= s->length) {
    Slots* grown = make_slots_(2 * s->length, s);
    const std::size_t mask = grown->length - 1;
    for (std::size_t i = 0; i < s->length; ++i) {
      const std::string* p = s->slots()[i].load(std::memory_order_relaxed);
      if (p == nullptr) continue;
      std::size_t k = fnv1a64(*p) & mask;
      while (grown->slots()[k].load(std::memory_order_relaxed) != nullptr) k = (k + 1) & mask;
      grown->slots()[k].store(p, std::memory_order_release);
    }
    slots_.store(grown, std::memory_order_release);
    s = grown;
    probe_(s, hash, text, &free_slot);
  }
  // Allocated before anything is published, so a failure leaves the table as it was.
  const std::string* stored = new std::string(text);
  s->slots()[free_slot].store(stored, std::memory_order_release);
  count_.fetch_add(1, std::memory_order_relaxed);
  return stored;
}

InternTable& process_intern_table() {
  static InternTable* const table = new InternTable();
  return *table;
}

}  // namespace detail

InternedName InternedName::intern(std::string_view text) {
  if (text.empty()) return InternedName();
  return InternedName(detail::process_intern_table().intern(text));
}

std::size_t InternedName::interned_count() { return detail::process_intern_table().count(); }

}  // namespace rivul::config
