#pragma once

// Stored state planted in a backend as an earlier run's checkpoint would
// hold it, for the tests of what an operator refuses to restore, and looked
// for in a checkpoint.

#include <string>

#include "core/codec.h"
#include "state/keyed_state.h"
#include "state/state_backend.h"

namespace rivul::sql_ops::testing {

// `bytes` under `key` of the keyed slot `slot`.
inline void plant_slot(StateBackend& backend, OperatorId op, const std::string& slot, const std::string& key,
                       const std::string& bytes) {
  KeyedState<std::string, std::string>(backend, op, slot, string_codec(), string_codec()).put(key, bytes);
}

// The operator-state record `name` a partitioned list leaves as its format marker.
inline void plant_marker(StateBackend& backend, OperatorId op, const std::string& name) {
  backend.put(op, StateBackend::prefix_operator_key_(name), "1");
}

// Whether the keyed slot `slot` of `op` holds an entry.
inline bool slot_holds(StateBackend& stored, OperatorId op, const std::string& slot) {
  bool found = false;
  KeyedState<std::string, std::string>(stored, op, slot, string_codec(), string_codec())
      .scan([&](const std::string&, const std::string&) { found = true; });
  return found;
}

}  // namespace rivul::sql_ops::testing
