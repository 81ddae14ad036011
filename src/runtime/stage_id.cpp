/*
 * Hashes a prefixed text into a nonzero operator id.
 */
#include "runtime/stage_id.h"

#include <string>

#include "core/string_key_hash.h"

namespace rivul {

namespace detail {

OperatorId derive_stage_id(std::uint64_t index, std::string_view name) {
  std::string text = "stage";
  text += std::to_string(index);
  // Without the slash, index 1 with name 2x and index 12 with name x would both hash stage12x.
  text += '/';
  text += name;
  return operator_id_from_hash(string_key_hash(text));
}

}  // namespace detail

OperatorId operator_id_from_uid(std::string_view uid) {
  std::string text = "uid/";
  text += uid;
  return detail::operator_id_from_hash(string_key_hash(text));
}

}  // namespace rivul
