#pragma once

// A row operator driven by hand in its asynchronous mode: its records and
// timer firings run as tasks of a controller of the test's, over a backend
// that reads asynchronously and logs every write, so that a test can read
// the timers it registered and the writes it made between the steps.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/async_execution_controller.h"
#include "runtime/base/runtime_context.h"
#include "runtime/emitter_impl.h"
#include "state/in_memory_state_backend.h"
#include "support/registered_ops.h"

namespace rivul::sql_ops::testing {

// Reads asynchronously (completing at once); logs "put <key>" and
// "erase <key>" for every write, keys as stored.
class WriteLoggingBackend final : public InMemoryStateBackend {
 public:
  bool supports_async_get() const override { return true; }
  void put(OperatorId op, std::string_view key, std::string_view value) override {
    log_("put ", key);
    InMemoryStateBackend::put(op, key, value);
  }
  void erase(OperatorId op, std::string_view key) override {
    log_("erase ", key);
    InMemoryStateBackend::erase(op, key);
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  void log_(const char* what, std::string_view key) {
    std::lock_guard lock(mu_);
    writes_.push_back(what + std::string(key));
  }
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

struct AsyncDriven {
  explicit AsyncDriven(RowOp driven) : op(std::move(driven)) {
    ctx.state_backend = &backend;
    ctx.operator_id = OperatorId{93};
    op->set_context(&ctx);
    op->open();
  }
  // One batch of rows, run until every task it made finished.
  void rows(const std::vector<std::string>& json) {
    Batch<sql::Row> batch;
    for (const std::string& j : json) batch.emplace(row_from(j));
    op->process_async(StreamElement<sql::Row>::data(std::move(batch)), out, controller);
    drain();
  }
  // What the stage does with a watermark: the operator sees it, then its
  // due timers fire as one task per key with that key's times, keys in the
  // order of their earliest time, and then the operator takes it.
  void watermark(std::int64_t t, bool idle = false) {
    op->on_watermark_observed(Watermark{t, idle});
    if (!idle) fire_due(t);
    op->on_watermark(Watermark{t, idle}, out);
  }
  void fire_due(std::int64_t t) {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> due;
    ctx.timers.poll_due_event_time(t, [&](std::int64_t time, const std::string& key) {
      const auto it = std::find_if(due.begin(), due.end(), [&](const auto& d) { return d.first == key; });
      if (it == due.end()) {
        due.emplace_back(key, std::vector<std::int64_t>{time});
      } else {
        it->second.push_back(time);
      }
    });
    for (const auto& [key, times] : due) fire(times, key);
  }
  // The timer task of `key` for `times`, run to its end.
  void fire(std::vector<std::int64_t> times, const std::string& key) {
    EXPECT_TRUE(controller.submit(key, [this, times, key] { return op->on_event_time_timers_async(times, key, out); }));
    drain();
  }
  void drain() { EXPECT_TRUE(controller.drain()); }
  // The registered event-time timers, "<time> <key>".
  std::vector<std::string> timers() const {
    std::vector<std::string> out_timers;
    for (const auto& [time, key] : ctx.timers.event_timers()) out_timers.push_back(std::to_string(time) + " " + key);
    return out_timers;
  }

  WriteLoggingBackend backend;
  RuntimeContext ctx;
  RowOp op;
  AsyncExecutionController controller{64};
  std::vector<std::string> lines;  // "@<time> <row>" per emitted record
  std::size_t batches = 0;         // emitted
  Emitter<sql::Row> out{[this](StreamElement<sql::Row> e) {
    if (e.is_data()) {
      ++batches;
      for (const auto& r : e.batch().rows()) {
        lines.push_back("@" + std::to_string(r.event_time.value_or(0)) + " " + text(r.value));
      }
    }
    return true;
  }};
};

}  // namespace rivul::sql_ops::testing
