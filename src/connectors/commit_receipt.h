#pragma once

// The name of a commit receipt: the file a transactional sink leaves in its
// job's receipt directory once the commit of one subtask's staged
// transaction for one checkpoint has executed.

#include <cstdint>
#include <string>

namespace rivul::connectors {

// "sub<subtask>-<checkpoint>", both in decimal: sub3-17.
inline std::string commit_receipt_file_name(std::uint32_t subtask, std::uint64_t checkpoint) {
  return "sub" + std::to_string(subtask) + "-" + std::to_string(checkpoint);
}

}  // namespace rivul::connectors
