#pragma once

// The process-wide registry of user-defined aggregates over JSON cells. The
// aggregating operators copy an entry once, when they are built.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "columnar/type.h"
#include "json/json.h"

namespace rivul {

class AggFunctionRegistry {
 public:
  using Accumulator = config::JsonValue;
  using Arguments = std::vector<config::JsonValue>;
  struct Entry {
    std::shared_ptr<columnar::DataType> return_type;  // may be null
    std::function<Accumulator()> init;
    std::function<Accumulator(Accumulator, const Arguments&)> accumulate;
    std::function<config::JsonValue(const Accumulator&)> finalize;
    // May be empty: the aggregate then takes no retracting rows.
    std::function<Accumulator(Accumulator, const Arguments&)> retract;
    // May be empty: the aggregate then cannot merge (SESSION windows need it).
    std::function<Accumulator(Accumulator, Accumulator)> merge;
  };

  static AggFunctionRegistry& global();

  // Creates or replaces the entry; init, accumulate and finalize must be set
  // (std::runtime_error otherwise).
  void register_function(std::string name, Entry entry);
  std::optional<Entry> lookup(const std::string& name) const;
  bool contains(const std::string& name) const;
  // Null when the name is not registered or declares no type.
  std::shared_ptr<columnar::DataType> return_type(const std::string& name) const;
  std::vector<std::string> names() const;
  // A missing name is no error.
  void remove(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace rivul
