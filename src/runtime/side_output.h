#pragma once

// Tagged side outputs: a second, named output stream of an operator stage
// with an element type of its own. The graph makes the side channel
// (Dag::side_output_by_index); the stage feeds it its barriers and watermarks
// and closes it; the operator writes its data through side_output_emitter.

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/base/emitter.h"
#include "runtime/base/runtime_context.h"

namespace rivul {

// The typed name of a side output; tags are compared by name.
template <typename T>
struct OutputTag {
  std::string id;

  bool operator==(const OutputTag& other) const { return id == other.id; }
};

// The emitter through which the running stage's operator writes the side
// output `tag`: it counts records as side-output records and sets no
// watermark gauge. Valid while the stage runs. Throws std::invalid_argument
// when the stage has no such side output or it carries another element type.
template <typename T>
Emitter<T> side_output_emitter(const RuntimeContext& ctx, const OutputTag<T>& tag) {
  auto it = ctx.side_outputs.find(tag.id);
  if (it == ctx.side_outputs.end()) {
    throw std::invalid_argument("side output '" + tag.id + "' is not registered on stage '" + ctx.operator_name + "'");
  }
  if (it->second.element_type == nullptr || *it->second.element_type != typeid(T)) {
    throw std::invalid_argument("side output '" + tag.id + "' carries another element type");
  }
  Emitter<T> out(static_cast<BoundedChannel<StreamElement<T>>*>(it->second.channel.get()));
  out.op_id = ctx.operator_id.value();
  out.metrics = ctx.metrics;
  out.side_output = true;
  return out;
}

namespace detail {

using SideOutputMap = std::unordered_map<std::string, SideOutputChannelEntry>;

template <typename T>
SideOutputChannelEntry make_side_output_entry(std::shared_ptr<BoundedChannel<StreamElement<T>>> channel) {
  SideOutputChannelEntry entry;
  entry.channel = channel;
  entry.close = [channel](bool aborted) { channel->close(aborted); };
  entry.barrier_fanout = [channel](CheckpointBarrier b) { (void)channel->push(StreamElement<T>(b)); };
  entry.watermark_fanout = [channel](Watermark w) { (void)channel->push(StreamElement<T>(w)); };
  entry.element_type = &typeid(T);
  return entry;
}

// Every barrier and watermark `out` emits goes on into each side output,
// after the main output, in the map's order.
template <typename T>
void attach_side_outputs(const SideOutputMap& side_outputs, Emitter<T>& out) {
  for (const auto& [tag, entry] : side_outputs) {
    if (entry.barrier_fanout && entry.watermark_fanout) out.add_control_fanout(entry.barrier_fanout, entry.watermark_fanout);
  }
}

// Closes every side output with the mark the stage closes its main output
// with, so a cancelled run never looks complete downstream.
inline void close_side_outputs(const SideOutputMap& side_outputs, bool aborted) {
  for (const auto& [tag, entry] : side_outputs) {
    if (entry.close) entry.close(aborted);
  }
}

}  // namespace detail

}  // namespace rivul
