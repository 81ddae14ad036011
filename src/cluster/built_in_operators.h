#pragma once

// The record-at-a-time operator classes of the built-ins, a map and a filter,
// and the factories of the built-in operators on string and integer streams.
// Until the plugin registry exists the factories are plain functions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "operators/operator_base.h"
#include "plugin/build_context.h"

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

namespace cluster {

// The base-10 integer at the start of `text`: leading white space, then an
// optional sign, then digits up to the first non-digit. None when there are
// no digits or the number lies outside the signed 64-bit range.
std::optional<std::int64_t> parse_leading_int64(std::string_view text) noexcept;

// The built-in operators over strings and integers, by registration name.
// "identity_int64": the value itself.
std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_identity_int64(const plugin::BuildContext& ctx);
// "multiply_int64": the value times the parameter "factor" (the leading
// integer of its text, 1 when there is none), wrapping around on overflow.
std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_multiply_int64(const plugin::BuildContext& ctx);
// "even_filter_int64": keeps the values whose lowest bit is 0.
std::shared_ptr<Operator<std::int64_t, std::int64_t>> make_even_filter_int64(const plugin::BuildContext& ctx);
// "identity_string": the value itself.
std::shared_ptr<Operator<std::string, std::string>> make_identity_string(const plugin::BuildContext& ctx);
// "int64_to_string": the decimal text of the value.
std::shared_ptr<Operator<std::int64_t, std::string>> make_int64_to_string(const plugin::BuildContext& ctx);
// "string_to_int64": parse_leading_int64 of the text, 0 when it gives none.
std::shared_ptr<Operator<std::string, std::int64_t>> make_string_to_int64(const plugin::BuildContext& ctx);
// "filter_string_predicate": keeps the values for which the JSON predicate
// of the parameter "predicate" is true; every column the predicate names
// reads as the whole value. Throws std::runtime_error without a predicate and
// config::ParseError for one that is not JSON; other faults of the predicate
// throw when a record reaches them.
std::shared_ptr<Operator<std::string, std::string>> make_filter_string_predicate(const plugin::BuildContext& ctx);

}  // namespace cluster

}  // namespace rivul
