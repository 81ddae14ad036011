#pragma once

#include "cluster/built_in_factories.h"
#include "cluster/type_registry.h"

namespace rivul::cluster::test {

// The built-in int64 type's operations, as jobs built by name find them.
inline const TypeOps& int64_ops() {
  ensure_built_ins_registered();
  static const auto ops = TypeRegistry::default_instance().find("int64");
  return *ops;
}

}  // namespace rivul::cluster::test
