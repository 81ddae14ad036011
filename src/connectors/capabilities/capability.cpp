/*
 * Turns the capability enums into text and back, checks a declaration for contradictions and keeps
 * the declarations of the process in one registry. The name tables serve both directions, so text
 * written by to_string for a known guarantee is read back by delivery_from_string. The registry
 * methods each take the lock and hand out copies, so callers hold no reference into the map.
 * Declaring does not run self_check; that is left to the caller.
 */
#include "connectors/capabilities/capability.h"

#include <atomic>

namespace rivul::connectors {

namespace {

// Indexed by the enum's numeric value, as are the two tables below: a new enumerator needs its
// name at the same position, or the text forms shift.
constexpr std::string_view kGuaranteeNames[] = {
    "at_most_once",
    "at_least_once",
    "effectively_once_idempotent",
    "exactly_once_atomic_publish",
    "exactly_once_two_phase_commit",
    "no_durable_restart_guarantee",
};
constexpr std::string_view kOffsetNames[] = {"none", "file_offset",
                                             "log_offset", "lsn", "timestamp", "opaque_token"};
constexpr std::string_view kBoundednessNames[] = {"bounded", "unbounded", "either"};

template <std::size_t N>
std::string_view name_of(const std::string_view (&names)[N], std::uint8_t v) noexcept {
  // An enum class can hold a value without an enumerator, for instance after a cast, so the index
  // is checked: guarantee 6 gives "?".
  return v < N ? names[v] : std::string_view("?");
}

bool is_exactly_once(DeliveryGuarantee g) {
  return g == DeliveryGuarantee::exactly_once_atomic_publish ||
         g == DeliveryGuarantee::exactly_once_two_phase_commit;
}

// Kept outside the registry object, so setting or reading it needs neither the instance nor its
// lock.
std::atomic<bool> g_sql_frontend_present{false};

}  // namespace

std::string_view to_string(DeliveryGuarantee g) noexcept {
  return name_of(kGuaranteeNames, static_cast<std::uint8_t>(g));
}
std::string_view to_string(OffsetModel m) noexcept {
  return name_of(kOffsetNames, static_cast<std::uint8_t>(m));
}
std::string_view to_string(Boundedness b) noexcept {
  return name_of(kBoundednessNames, static_cast<std::uint8_t>(b));
}

std::optional<DeliveryGuarantee> delivery_from_string(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kGuaranteeNames); ++i) {
    if (text == kGuaranteeNames[i]) return static_cast<DeliveryGuarantee>(i);
  }
  // The old spelling is accepted on input only; to_string writes the full name.
  if (text == "exactly_once") return DeliveryGuarantee::exactly_once_two_phase_commit;
  return std::nullopt;
}

int strength(DeliveryGuarantee g) noexcept {
  // The enum's own numbers are no ranking: no_durable_restart_guarantee is 5 there but 0 here, so
  // guarantees have to be compared through this function. Unknown values also rank 0.
  switch (g) {
    case DeliveryGuarantee::at_most_once: return 1;
    case DeliveryGuarantee::at_least_once: return 2;
    case DeliveryGuarantee::effectively_once_idempotent: return 3;
    case DeliveryGuarantee::exactly_once_atomic_publish:
    case DeliveryGuarantee::exactly_once_two_phase_commit: return 4;
    default: return 0;
  }
}

// The rules are tested independently and all problems are collected: a two-phase-commit sink that
// is neither transactional nor checkpointed gets two messages.
std::vector<std::string> ConnectorCapabilities::self_check() const {
  std::vector<std::string> problems;
  const DeliveryGuarantee g = delivery_guarantee;
  if (name.empty()) problems.emplace_back("name is empty");
  if (!source && !sink) problems.push_back(name + ": declared neither source nor sink");
  if (g == DeliveryGuarantee::exactly_once_two_phase_commit && !transactional) {
    problems.push_back(name + ": claims two-phase-commit delivery but is not marked transactional");
  }
  if (is_exactly_once(g) && !checkpoint_integrated) {
    problems.push_back(name +
                       ": claims exactly-once delivery but does not participate in "
                       "checkpointing; the commit has nothing to be tied to");
  }
  if (g == DeliveryGuarantee::effectively_once_idempotent && idempotency_key_option.empty()) {
    problems.push_back(name +
                       ": claims idempotent effectively-once but names no option carrying the "
                       "key, so nothing can validate that the user supplied one");
  }
  if (source && replayable && offset_model == OffsetModel::none) {
    problems.push_back(name + ": a replayable source must declare the offset model it replays from");
  }
  // Sinks are exempt, and so are sources that claim at_most_once or no_durable_restart_guarantee,
  // since those promise nothing a restart could break.
  if (source && !replayable && !checkpoint_integrated &&
      (g == DeliveryGuarantee::at_least_once ||
       g == DeliveryGuarantee::effectively_once_idempotent || is_exactly_once(g))) {
    problems.push_back(name +
                       ": a source that neither replays from an offset nor defers "
                       "acknowledgement to checkpoint completion cannot offer better than "
                       "at-most-once on restart");
  }
  if (!is_exactly_once(g) && !required_options_for_exactly_once.empty()) {
    problems.push_back(name + ": lists options required for exactly-once but does not claim it");
  }
  return problems;
}

CapabilityRegistry& CapabilityRegistry::instance() {
  // Built on the first call, which C++ makes thread-safe, so a declaration made during static
  // initialisation already finds a registry.
  static CapabilityRegistry registry;
  return registry;
}

void CapabilityRegistry::declare(ConnectorCapabilities caps) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(caps.name);
  if (it == entries_.end()) {
    // The key is a copy of its own because the name inside caps moves into the map along with the
    // rest.
    std::string key = caps.name;
    entries_.emplace(std::move(key), std::move(caps));
  } else {
    it->second = std::move(caps);
  }
}

void CapabilityRegistry::undeclare(std::string_view name) {
  std::lock_guard lock(mu_);
  // Looked up by string_view without building a string, which the map's std::less<> allows. An
  // unknown name changes nothing.
  auto it = entries_.find(name);
  if (it != entries_.end()) entries_.erase(it);
}

std::optional<ConnectorCapabilities> CapabilityRegistry::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<ConnectorCapabilities> CapabilityRegistry::all() const {
  std::lock_guard lock(mu_);
  std::vector<ConnectorCapabilities> out;
  out.reserve(entries_.size());
  // Map order makes the result sorted by name, whatever the order of declaration.
  for (const auto& [_, caps] : entries_) out.push_back(caps);
  return out;
}

std::size_t CapabilityRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void CapabilityRegistry::mark_sql_frontend_present() noexcept {
  // Release here pairs with acquire in the reader: a thread that sees true also sees what was
  // written before the call.
  g_sql_frontend_present.store(true, std::memory_order_release);
}

bool CapabilityRegistry::sql_frontend_present() noexcept {
  return g_sql_frontend_present.load(std::memory_order_acquire);
}

}  // namespace rivul::connectors
