#pragma once

// Machine-learning models that ML_PREDICT calls, registered by plugins or the
// host under a provider name; a model's CREATE MODEL options name the
// provider and are handed to it.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/rows/row.h"

namespace rivul::sql {

// One model. A failed prediction throws an exception derived from
// std::exception.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;

  // The output row of one feature row.
  virtual Row predict(const Row& features) = 0;
  // predict may run on several threads at once.
  virtual bool supports_async() const { return false; }
  // Rows the model prefers to be given at once; 0 or 1: one at a time.
  virtual std::size_t preferred_batch_size() const { return 0; }
  // The i-th output row for the i-th feature row.
  virtual std::vector<Row> predict_batch(const std::vector<Row>& features) {
    std::vector<Row> out;
    out.reserve(features.size());
    for (const Row& row : features) out.push_back(predict(row));
    return out;
  }
};

class ModelProviderRegistry {
 public:
  // The model options: the model's WITH options, and its feature and output
  // columns.
  using Options = std::map<std::string, std::string>;
  using Factory = std::function<std::shared_ptr<ModelProvider>(const Options&)>;

  static ModelProviderRegistry& global();

  // Creates or replaces the entry; an empty factory is refused with std::invalid_argument.
  void register_provider(std::string name, Factory factory);
  // A new provider made by the factory of `name`, which runs outside the
  // registry's lock. An unregistered name throws std::runtime_error.
  std::shared_ptr<ModelProvider> create(const std::string& name, const Options& options) const;
  bool contains(const std::string& name) const;
  // A missing name is no error.
  void remove(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Factory> factories_;
};

}  // namespace rivul::sql
