#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rivul {

namespace columnar {
class Schema;
}  // namespace columnar

// The process-wide catalogue of how stored state of one schema version becomes
// another: migration functions (directed edges between versions of a state
// type, each rewriting one stored value) and Arrow schemas per version, between
// which values that are Arrow IPC streams migrate on their own when the newer
// schema only adds nullable columns or widens integers. Job code registers;
// the library registers nothing itself.
class StateMigrationRegistry {
 public:
  using Bytes = std::vector<std::byte>;
  using MigrationFn = std::function<Bytes(std::span<const std::byte>)>;

  struct Key {
    std::string state_type;
    std::uint32_t from_version = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Edge_ {
    std::uint32_t to_version = 0;
    MigrationFn fn;
  };
  struct ArrowKey {
    std::string state_type;
    std::uint32_t version = 0;
    bool operator==(const ArrowKey&) const = default;
  };
  struct ArrowKeyHash {
    std::size_t operator()(const ArrowKey& k) const noexcept;
  };

  static StateMigrationRegistry& global();

  // Registering an edge again replaces its function in place (std::invalid_argument
  // for from == to or an empty function).
  void register_migration(std::string state_type, std::uint32_t from_version, std::uint32_t to_version,
                          MigrationFn fn);
  void register_arrow_schema(std::string state_type, std::uint32_t version, std::shared_ptr<columnar::Schema> schema);
  std::shared_ptr<columnar::Schema> arrow_schema_for(std::string_view state_type, std::uint32_t version) const;
  // (from, to) of every edge of the state type, in no particular order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_for(std::string_view state_type) const;

  // A chain of edges, or else additively compatible schemas.
  bool has_path(std::string_view state_type, std::uint32_t from_version, std::uint32_t to_version) const;
  // Additively compatible schemas only; edges play no part.
  bool can_auto_arrow_migrate(std::string_view state_type, std::uint32_t from_version,
                              std::uint32_t to_version) const;
  // One stored value rewritten along the shortest chain of edges, or by the
  // automatic Arrow migration when there is none. Runs entirely under the
  // registry's lock, so migration functions must not call the registry.
  Bytes migrate(std::string_view state_type, std::uint32_t from_version, std::uint32_t to_version,
                std::span<const std::byte> bytes) const;

 private:
  // The versions after `from` up to `to`; empty when no chain exists.
  std::vector<std::uint32_t> plan_path_unlocked(std::string_view state_type, std::uint32_t from_version,
                                                std::uint32_t to_version) const;
  std::shared_ptr<columnar::Schema> arrow_schema_unlocked(std::string_view state_type, std::uint32_t version) const;
  bool auto_arrow_unlocked(std::string_view state_type, std::uint32_t from_version, std::uint32_t to_version) const;

  mutable std::mutex mutex_;
  std::unordered_map<Key, std::vector<Edge_>, KeyHash> edges_;
  std::unordered_map<ArrowKey, std::shared_ptr<columnar::Schema>, ArrowKeyHash> schemas_;
};

namespace detail {

// Every field of `from` is in `to` (by unique name) with an equal type or an
// integer of the same signedness at least as wide, and every field of `to`
// missing from `from` is nullable.
bool schemas_additively_compatible(const columnar::Schema& from, const columnar::Schema& to);

// Rewrites one Arrow IPC stream of `from` as a stream of `to`: added columns
// all null, widened integers cast, other columns reused. Zero bytes become a
// stream of the schema alone.
std::vector<std::byte> arrow_migrate_bytes(std::span<const std::byte> bytes,
                                           const std::shared_ptr<columnar::Schema>& from,
                                           const std::shared_ptr<columnar::Schema>& to);

}  // namespace detail

}  // namespace rivul
