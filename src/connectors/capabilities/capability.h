#pragma once

// What a connector declares about itself, and the process-wide registry of
// those declarations. Plugins compile against this header.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::connectors {

enum class DeliveryGuarantee : std::uint8_t {
  at_most_once = 0,
  at_least_once = 1,
  effectively_once_idempotent = 2,
  exactly_once_atomic_publish = 3,
  exactly_once_two_phase_commit = 4,
  no_durable_restart_guarantee = 5,
};

// From what kind of position a replayable source resumes.
enum class OffsetModel : std::uint8_t {
  none = 0,
  file_offset = 1,
  log_offset = 2,
  lsn = 3,
  timestamp = 4,
  opaque_token = 5,
};

enum class Boundedness : std::uint8_t { bounded = 0, unbounded = 1, either = 2 };

// Text forms; "?" for a value outside the enumeration.
std::string_view to_string(DeliveryGuarantee g) noexcept;
std::string_view to_string(OffsetModel m) noexcept;
std::string_view to_string(Boundedness b) noexcept;

// Exact, case-sensitive; the legacy "exactly_once" means two-phase commit.
std::optional<DeliveryGuarantee> delivery_from_string(std::string_view text) noexcept;

// Ranking of guarantees: the two exactly-once forms are equally strong, and
// no_durable_restart_guarantee ranks below at_most_once.
int strength(DeliveryGuarantee g) noexcept;

struct ConnectorCapabilities {
  std::string name;
  std::string version;
  bool source = false;
  bool sink = false;
  std::vector<std::string> build_dependencies;
  std::vector<std::string> runtime_dependencies;
  std::vector<std::string> formats;
  Boundedness boundedness = Boundedness::unbounded;
  bool replayable = false;
  OffsetModel offset_model = OffsetModel::none;
  bool checkpoint_integrated = false;
  DeliveryGuarantee delivery_guarantee = DeliveryGuarantee::no_durable_restart_guarantee;
  bool transactional = false;
  bool commit_confirmation_exempt = true;
  std::string idempotency_key_option;
  bool schema_evolution = false;
  bool partition_discovery = false;
  std::vector<std::string> auth_methods;
  bool tls = false;
  bool backpressure = false;
  bool retries = false;
  std::vector<std::string> timeout_options;
  std::uint64_t max_message_bytes = 0;
  bool available_in_sql = false;
  bool available_in_cpp = true;
  std::vector<std::string> limitations;
  // One entry may name alternatives separated by '|' ("dir|path").
  std::vector<std::string> required_options_for_exactly_once;

  // Consistency problems of the declaration, empty when it is consistent.
  std::vector<std::string> self_check() const;
};

class CapabilityRegistry {
 public:
  static CapabilityRegistry& instance();

  // Replaces an earlier declaration of the same name whole.
  void declare(ConnectorCapabilities caps);
  void undeclare(std::string_view name);
  // A copy: another thread may replace or remove the declaration at any time.
  std::optional<ConnectorCapabilities> find(std::string_view name) const;
  std::vector<ConnectorCapabilities> all() const;
  std::size_t size() const;

  // Set once by the SQL layer's installation; read by the capability manifest.
  static void mark_sql_frontend_present() noexcept;
  static bool sql_frontend_present() noexcept;

 private:
  CapabilityRegistry() = default;

  mutable std::mutex mu_;
  std::map<std::string, ConnectorCapabilities, std::less<>> entries_;
};

}  // namespace rivul::connectors
