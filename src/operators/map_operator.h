#pragma once

// One output record per input record: a function of the value, the event
// time and source partition kept. Barriers pass; a watermark fires due
// event-time timers and passes. Every batch, an empty one too, gives one
// row-form batch; a columnar batch is materialized first.

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "operators/operator_base.h"

namespace rivul {

template <typename In, typename Out>
class MapOperator : public Operator<In, Out> {
 public:
  using Input = typename Operator<In, Out>::Input;
  using Output = typename Operator<In, Out>::Output;
  using Function = std::function<Out(const In&)>;

  MapOperator(Function fn, std::string name) : fn_(std::move(fn)), name_(std::move(name)) {}

  void process(const Input& element, Output& out) override {
    switch (element.kind()) {
      case Input::kBarrier:
        out.emit_barrier(element.barrier());
        return;
      case Input::kWatermark:
        this->on_watermark(element.watermark(), out);
        return;
      case Input::kData: {
        const auto& records = element.batch().rows();
        Batch<Out> result;
        result.records.reserve(records.size());
        for (const auto& r : records) result.records.push_back(Record<Out>{fn_(r.value), r.event_time, r.partition});
        out.emit_data(std::move(result));
        return;
      }
      default:
        throw std::bad_variant_access();
    }
  }
  std::string name() const override { return name_; }

 private:
  Function fn_;
  std::string name_;
};

}  // namespace rivul
