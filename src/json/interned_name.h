#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace rivul::config {

namespace detail {
// Storage of the empty name. It is constant-initialized and never destroyed, so
// default-constructed handles are valid during static initialization and at exit.
#if defined(__clang__) && __clang_major__ < 15
// clang 14 cannot constant-evaluate this std::string constructor; those builds
// (the fuzz targets) initialize the storage dynamically instead.
#define RIVUL_EMPTY_NAME_CONSTINIT
#else
#define RIVUL_EMPTY_NAME_CONSTINIT constinit
#endif
struct EmptyNameStorage {
  union {
    std::string text;
  };
  constexpr EmptyNameStorage() : text() {}
  ~EmptyNameStorage() {}
};
extern RIVUL_EMPTY_NAME_CONSTINIT const EmptyNameStorage empty_name_storage;
}  // namespace detail

// A handle to a process-wide interned string. Equal texts give the identical
// handle, so equality is a pointer comparison; the strings are never freed.
class InternedName {
 public:
  // The empty name.
  constexpr InternedName() noexcept : text_(empty_()) {}

  // The unique handle of text; the empty text gives the empty name.
  static InternedName intern(std::string_view text);
  // The shared constant string every empty name refers to.
  static constexpr const std::string* empty_() noexcept { return &detail::empty_name_storage.text; }
  // Distinct non-empty names interned so far in this process.
  static std::size_t interned_count();

  std::string_view view() const noexcept { return *text_; }
  const std::string& str() const noexcept { return *text_; }
  const std::string* get() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_->size(); }
  bool empty() const noexcept { return text_->empty(); }

  friend bool operator==(InternedName a, InternedName b) noexcept { return a.text_ == b.text_; }
  // Byte order of the texts.
  friend std::strong_ordering operator<=>(InternedName a, InternedName b) noexcept {
    if (a.text_ == b.text_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }

 private:
  explicit InternedName(const std::string* text) noexcept : text_(text) {}
  const std::string* text_;
};

}  // namespace rivul::config

template <>
struct std::hash<rivul::config::InternedName> {
  std::size_t operator()(rivul::config::InternedName n) const noexcept {
    return std::hash<const void*>{}(n.get());
  }
};
