#pragma once

// Asynchronous row functions, called by asynchronous lookups and lookup joins.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/task.h"
#include "sql/rows/row.h"

namespace rivul::sql {

class AsyncFunctionRegistry {
 public:
  using Function = std::function<async::Task<Row>(const Row&)>;

  static AsyncFunctionRegistry& global();

  // Creates or replaces the entry; an empty function is refused with std::invalid_argument.
  void register_function(std::string name, Function function);
  // Empty when the name is not registered.
  Function lookup(const std::string& name) const;
  bool contains(const std::string& name) const;
  // Sorted by bytes.
  std::vector<std::string> names() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Function> functions_;
};

}  // namespace rivul::sql
