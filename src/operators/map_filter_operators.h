#pragma once

// The record-at-a-time operators that apply a function: a map and a filter.
// Definitions in operators/map_filter_operators_impl.h; the integer and
// string instances are compiled once in the library.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "operators/operator_base.h"

namespace rivul {

// Applies its function to the value of every record. Each output record
// keeps the event time and source partition of its input record; an empty
// input batch gives an empty output batch. Watermarks fire the due
// event-time timers, then pass on; barriers pass on.
template <typename In, typename Out>
class MapOperator final : public Operator<In, Out> {
 public:
  using typename Operator<In, Out>::Input;
  using typename Operator<In, Out>::Output;

  MapOperator(std::function<Out(const In&)> fn, std::string name) : fn_(std::move(fn)), name_(std::move(name)) {}

  void process(const Input& element, Output& out) override;
  std::string name() const override { return name_; }

 private:
  std::function<Out(const In&)> fn_;
  std::string name_;
};

// Passes on, whole, the records whose value satisfies its predicate; a batch
// none of whose records pass sends nothing. Dropped records are counted
// under "records_dropped_total" of the operator. Watermarks and barriers as
// for the map operator.
template <typename T>
class FilterOperator final : public Operator<T, T> {
 public:
  using typename Operator<T, T>::Input;
  using typename Operator<T, T>::Output;

  FilterOperator(std::function<bool(const T&)> predicate, std::string name)
      : predicate_(std::move(predicate)), name_(std::move(name)) {}

  void process(const Input& element, Output& out) override;
  std::string name() const override { return name_; }

 private:
  std::function<bool(const T&)> predicate_;
  std::string name_;
};

extern template class MapOperator<std::int64_t, std::int64_t>;
extern template class MapOperator<std::string, std::string>;
extern template class MapOperator<std::int64_t, std::string>;
extern template class MapOperator<std::string, std::int64_t>;
extern template class FilterOperator<std::int64_t>;
extern template class FilterOperator<std::string>;

}  // namespace rivul
