#pragma once

#include <string>
#include <utility>

#include "core/strong_id.h"

namespace rivul::detail {

// The identity the graph gives every source, operator and sink: its operator
// id (0 until the graph assigns one), the user's stable uid (empty when none)
// and the job-graph node id (empty unless the graph came from a job graph).
class StageIdentity {
 public:
  OperatorId id() const noexcept { return id_; }
  void set_id(OperatorId id) noexcept { id_ = id; }
  const std::string& uid() const noexcept { return uid_; }
  void set_uid(std::string uid) { uid_ = std::move(uid); }
  const std::string& node_id() const noexcept { return node_id_; }
  void set_node_id(std::string node) { node_id_ = std::move(node); }

 protected:
  OperatorId id_{};
  std::string uid_;
  std::string node_id_;
};

}  // namespace rivul::detail
