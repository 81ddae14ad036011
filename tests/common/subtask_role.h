#pragma once

// Shared by the test binaries; included as "common/subtask_role.h".

namespace rivul::testing {

// The role of a planned subtask, as the messages the tests build spell it.
inline constexpr const char* kRole = "__rivul_subtask";

}  // namespace rivul::testing
