#pragma once

// A two-phase sink connector whose commits must be confirmed, declared for a
// coordinator test: the sink type "<name>_sink" of int64 records plans as a
// commit participant while the object lives.

#include <string>
#include <utility>

#include "cluster/operator_registry.h"
#include "connectors/capabilities/capability.h"

namespace rivul::testing {

class ConfirmingSink {
 public:
  ConfirmingSink(std::string name, cluster::OperatorRegistry& operators) : name_(std::move(name)) {
    connectors::ConnectorCapabilities caps;
    caps.name = name_;
    caps.sink = true;
    caps.delivery_guarantee = connectors::DeliveryGuarantee::exactly_once_two_phase_commit;
    caps.commit_confirmation_exempt = false;
    connectors::CapabilityRegistry::instance().declare(caps);
    operators.register_sink(type(), {"int64", nullptr});
  }
  ~ConfirmingSink() { connectors::CapabilityRegistry::instance().undeclare(name_); }
  ConfirmingSink(const ConfirmingSink&) = delete;
  ConfirmingSink& operator=(const ConfirmingSink&) = delete;

  std::string type() const { return name_ + "_sink"; }

 private:
  std::string name_;
};

}  // namespace rivul::testing
