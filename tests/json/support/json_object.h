#pragma once

#include <utility>

#include "json/json.h"

namespace rivul::config::test {

// A JSON object value of the given members, in their order.
inline JsonValue object(JsonValue::Object::container_type entries) {
  return JsonValue(JsonValue::Object::from_entries(std::move(entries)));
}

}  // namespace rivul::config::test
