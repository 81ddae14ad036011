/*
 * Binds an operator factory and two codecs into a callable that owns them. Each call decodes the
 * captured bytes, loads the optional snapshot into a fresh in-memory backend, and asks the factory
 * for an operator. It then feeds the operator the events in the order read, collecting what it
 * emits through one emitter. Backend, metrics, clock and context live only for that call.
 */
#pragma once

// Runs one operator again, on the caller's thread and outside any job, on the
// input captured for one epoch, and returns the encoded values it emitted as
// lowercase hexadecimal text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "capture/capture.h"
#include "core/hex.h"
#include "metrics/metrics_registry.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "runtime/base/runtime_context.h"
#include "state/in_memory_state_backend.h"

namespace rivul::capture {

// The operator is made by `build` from the parameters its sidecar recorded.
template <typename In, typename Out>
ReplayDriver make_operator_replay(
    std::function<std::shared_ptr<Operator<In, Out>>(const std::map<std::string, std::string>&)> build,
    Codec<In> in_codec, Codec<Out> out_codec) {
  return [build = std::move(build), in_codec = std::move(in_codec), out_codec = std::move(out_codec)](
             unsigned long long op_id, std::span<const std::byte> bytes, const OpSpecSidecar& sidecar,
             std::optional<std::span<const std::byte>> snapshot, unsigned long long snapshot_id,
             bool flush_at_end) -> std::vector<std::string> {
    auto read = read_capture_events<In>(bytes, in_codec);
    if (!read) throw std::runtime_error("replay: not a capture file for op '" + sidecar.op_type + "'");
    auto backend = std::make_unique<InMemoryStateBackend>();
    if (snapshot) {
      backend->restore(Snapshot{CheckpointId(snapshot_id), std::vector<std::byte>(snapshot->begin(), snapshot->end())},
                       KeyGroupRange{});
    }
    std::shared_ptr<Operator<In, Out>> op = build(sidecar.params);
    if (!op) throw std::logic_error("replay: the factory of op '" + sidecar.op_type + "' built no operator");
    if (!sidecar.uid.empty()) op->set_uid(sidecar.uid);

    MetricsRegistry metrics;
    // Stays 0 until the first timer event, then holds that event's processing time, so the
    // operator never sees real time through this context.
    std::int64_t clock = 0;
    RuntimeContext ctx;
    ctx.operator_id = OperatorId(op_id);
    ctx.operator_name = sidecar.op_type;
    ctx.state_backend = backend.get();
    ctx.metrics = &metrics;
    ctx.timers.clock = [&clock] { return clock; };
    op->set_context(&ctx);
    // Declared after the context and the operator, so it runs before either local is destroyed,
    // also when a step below throws. An operator the factory still holds keeps no pointer to the
    // dead context.
    struct Unbind {
      Operator<In, Out>* op;
      ~Unbind() { op->set_context(nullptr); }
    } unbind{op.get()};

    // Runs with the context bound and the snapshot loaded, before open() and the first event.
    op->restore_timers(*backend, OperatorId(op_id), std::string());
    op->open();
    std::vector<std::string> outputs;
    Emitter<Out> out([&](StreamElement<Out> element) {
      if (element.is_data()) {
        for (const auto& r : element.batch().rows()) outputs.push_back(hex_lower(out_codec.encode(r.value)));
      }
      return true;
    });
    for (auto& event : read->second) {
      if (auto* r = std::get_if<0>(&event)) {
        // Each record goes in as a batch of one, keeping its place among watermarks and timers.
        Batch<In> one;
        one.records.push_back(Record<In>{std::move(r->value), r->event_time, std::nullopt});
        op->process(StreamElement<In>::data(std::move(one)), out);
      } else if (const auto* w = std::get_if<1>(&event)) {
        op->process(StreamElement<In>(Watermark{w->event_time, w->idle}), out);
      } else {
        // Set before firing, so a callback that reads the clock sees the time passed here.
        clock = std::get<2>(event).processing_time;
        op->fire_due_timers(out, clock);
      }
    }
    if (flush_at_end) op->flush(out);
    op->close();
    return outputs;
  };
}

}  // namespace rivul::capture
