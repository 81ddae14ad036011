#pragma once

// A sink that hands each record's value, in batch order, to a function.

#include <functional>
#include <string>
#include <utility>

#include "operators/sink_operator.h"

namespace rivul {

template <typename T>
class FunctionSink final : public Sink<T> {
 public:
  using Function = std::function<void(const T&)>;

  FunctionSink(Function function, std::string name) : function_(std::move(function)), name_(std::move(name)) {}

  void on_data(const Batch<T>& batch) override {
    for (const Record<T>& record : batch.rows()) function_(record.value);
  }
  std::string name() const override { return name_; }

 private:
  Function function_;
  std::string name_;
};

}  // namespace rivul
