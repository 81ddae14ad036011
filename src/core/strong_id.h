#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace rivul {

struct OperatorIdTag {};
struct CheckpointIdTag {};

namespace detail {

// A 64-bit identifier typed by its tag, so that an operator id is never passed
// where a checkpoint id is expected. Built implicitly from a plain number; the
// number is read back with value().
template <typename Tag>
class StrongId {
 public:
  constexpr StrongId() noexcept = default;
  constexpr StrongId(std::uint64_t v) noexcept : v_(v) {}  // NOLINT(google-explicit-constructor)

  constexpr std::uint64_t value() const noexcept { return v_; }

  constexpr bool operator==(const StrongId&) const noexcept = default;
  constexpr auto operator<=>(const StrongId&) const noexcept = default;

 private:
  std::uint64_t v_ = 0;
};

}  // namespace detail

using OperatorId = detail::StrongId<OperatorIdTag>;
using CheckpointId = detail::StrongId<CheckpointIdTag>;

}  // namespace rivul

template <typename Tag>
struct std::hash<rivul::detail::StrongId<Tag>> {
  std::size_t operator()(rivul::detail::StrongId<Tag> id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value());
  }
};
