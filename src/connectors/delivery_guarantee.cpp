#include "connectors/delivery_guarantee.h"

#include "connectors/capability.h"

namespace rivul::cluster {

std::string connector_name_for_op_type(const std::string& op_type) {
  std::string best;
  for (const auto& c : connectors::CapabilityRegistry::instance().all()) {
    if (c.name.size() > best.size() && op_type.starts_with(c.name)) best = c.name;
  }
  return best;
}

bool op_type_needs_commit_confirmation(const std::string& op_type) {
  const std::string name = connector_name_for_op_type(op_type);
  if (name.empty()) return false;
  const auto* c = connectors::CapabilityRegistry::instance().find(name);
  if (c == nullptr) return false;
  using connectors::DeliveryGuarantee;
  return c->sink &&
         (c->delivery_guarantee == DeliveryGuarantee::exactly_once_atomic_publish ||
          c->delivery_guarantee == DeliveryGuarantee::exactly_once_two_phase_commit) &&
         !c->commit_confirmation_exempt;
}

}  // namespace rivul::cluster
