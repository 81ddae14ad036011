#pragma once

// The process table function "count_per_key": counts the rows of each key and
// second of event time in keyed state, and at the end of each second emits the
// key, that second's end and its count, from an event-time timer of the key,
// which reads and clears that count; at end of input it emits ("flush", null,
// the number of flushes so far). A timer run under another key than its own
// reads another key's count.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/codec.h"
#include "json/json.h"
#include "operators/process_function.h"
#include "sql/rows/row.h"
#include "state/keyed_state.h"

namespace rivul::testing {

class CountPerKey final : public KeyedProcessFunction<std::string, sql::Row, sql::Row> {
 public:
  void process_element(const Record<sql::Row>& record, Context& ctx, Collector<sql::Row>& out) override {
    (void)out;
    if (!record.event_time) return;
    const std::int64_t end = *record.event_time - *record.event_time % 1000 + 999;
    auto counts = counts_of(ctx);
    counts.put(slot(end), counts.get(slot(end)).value_or(0) + 1);
    ctx.register_event_time_timer(end);
  }

  void on_timer(std::int64_t time, OnTimerContext& ctx, Collector<sql::Row>& out) override {
    auto counts = counts_of(ctx);
    sql::Row row;
    row["k"] = config::parse(current_key());
    row["window_end"] = config::JsonValue(time);
    row["n"] = config::JsonValue(counts.get(slot(time)).value_or(0));
    counts.erase(slot(time));
    out.collect(std::move(row));
  }

  void flush(Collector<sql::Row>& out) override {
    sql::Row row;
    row["k"] = config::JsonValue("flush");
    row["window_end"] = config::JsonValue();
    row["n"] = config::JsonValue(++flushes_);
    out.collect(std::move(row));
  }

 private:
  std::string slot(std::int64_t end) const { return current_key() + "@" + std::to_string(end); }
  static KeyedState<std::string, std::int64_t> counts_of(Context& ctx) {
    if (ctx.runtime == nullptr) throw std::runtime_error("count_per_key: no runtime context");
    return ctx.runtime->keyed_state<std::string, std::int64_t>("count", string_codec(), int64_codec());
  }

  std::int64_t flushes_ = 0;
};

}  // namespace rivul::testing
