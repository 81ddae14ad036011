#pragma once

// The process-wide registry of user-defined scalar functions, which value
// expressions call by name. Entries are copied out under the registry's mutex
// and called without it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "columnar/type.h"
#include "json/json.h"

namespace rivul {

class ScalarFunctionRegistry {
 public:
  using Function = std::function<config::JsonValue(const std::vector<config::JsonValue>&)>;
  // A function that is one value expression over its named parameters: its
  // program, which columnar programs compile in place of the call.
  struct Body {
    config::JsonValue program;
    std::vector<std::string> params;
  };
  struct Entry {
    std::shared_ptr<columnar::DataType> return_type;
    Function function;
    std::shared_ptr<const Body> body;  // null for a function of native code
  };

  static ScalarFunctionRegistry& global();

  // Creates or replaces the entry; an empty function is refused with std::runtime_error.
  void register_function(std::string name, std::shared_ptr<columnar::DataType> return_type, Function function,
                         std::shared_ptr<const Body> body = nullptr);
  std::optional<Entry> lookup(const std::string& name) const;
  // The entry together with the generation it belongs to, read under one lock.
  std::pair<std::optional<Entry>, std::uint64_t> lookup_current(const std::string& name) const;
  // Null when the name is not registered.
  std::shared_ptr<columnar::DataType> return_type(const std::string& name) const;
  // In the map's own order.
  std::vector<std::string> names() const;
  // False when the name was not registered.
  bool remove(const std::string& name);
  // Moves on with every registration and removal, so a caller that keeps an
  // entry can tell cheaply whether it may still use it.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<std::uint64_t> generation_{1};
};

}  // namespace rivul
