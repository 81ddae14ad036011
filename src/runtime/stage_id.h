#pragma once

// Operator ids of dataflow stages. An id is stored in checkpoints and labels
// metrics, so it is a fixed function of the stage's uid, or of its position
// and name: the hash below must give the same value in every build.

#include <cstdint>
#include <string_view>

#include "core/strong_id.h"

namespace rivul {

namespace detail {

// 0 is never an operator id: hashes 0 and 1 both give 1.
constexpr OperatorId operator_id_from_hash(std::uint64_t h) noexcept { return OperatorId(h <= 1 ? 1 : h); }

// The id of the stage at runner index `index` named `name`: "stage<index>/<name>".
OperatorId derive_stage_id(std::uint64_t index, std::string_view name);

}  // namespace detail

// The id of a stage with a uid: "uid/<uid>". Independent of the stage's
// position, so it survives graph edits.
OperatorId operator_id_from_uid(std::string_view uid);

}  // namespace rivul
