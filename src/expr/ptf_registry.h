#pragma once

// The process-wide registry of process table functions: user code registered
// by plugins or the host, run per partition key over the rows of one table.
// The binder reads the output columns; the operator that runs a function
// makes one instance per operator through the entry's factory.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/rows/row.h"

namespace rivul {
// Defined with the operator that runs it, which the SQL layer does not see.
template <typename Key, typename In, typename Out>
class KeyedProcessFunction;
}  // namespace rivul

namespace rivul::columnar {
class Schema;
}

namespace rivul::sql {

class PtfRegistry {
 public:
  using Function = KeyedProcessFunction<std::string, Row, Row>;
  using Factory = std::function<std::shared_ptr<Function>()>;
  struct Entry {
    Factory factory;
    std::vector<RowColumn> output_columns;
  };

  static PtfRegistry& global();

  // Creates or replaces the entry; an empty factory or an output column
  // without a type is refused with std::invalid_argument.
  void register_function(std::string name, Entry entry);
  std::optional<Entry> lookup(const std::string& name) const;
  bool contains(const std::string& name) const;
  // One nullable field per output column, in registration order; null when
  // the name is not registered.
  std::shared_ptr<columnar::Schema> output_schema(const std::string& name) const;
  // A missing name is no error.
  void remove(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace rivul::sql
