#pragma once

#include <string>
#include <utility>

#include "core/strong_id.h"

namespace rivul::detail {

// The identity the graph gives every source, operator and sink: its operator
// id (0 until the graph assigns one), the user's stable uid (empty when none),
// and the job-graph node id and display name (empty unless the graph came
// from a job graph).
class StageIdentity {
 public:
  OperatorId id() const noexcept { return id_; }
  void set_id(OperatorId id) noexcept { id_ = id; }
  const std::string& uid() const noexcept { return uid_; }
  void set_uid(std::string uid) { uid_ = std::move(uid); }
  const std::string& node_id() const noexcept { return node_id_; }
  void set_node_id(std::string node) { node_id_ = std::move(node); }
  const std::string& display_name() const noexcept { return display_name_; }
  void set_display_name(std::string name) { display_name_ = std::move(name); }

 protected:
  OperatorId id_{};
  std::string uid_;
  std::string node_id_;
  std::string display_name_;
};

}  // namespace rivul::detail
