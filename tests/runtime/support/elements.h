#pragma once

// Stream elements written and read as short texts, for tests that compare
// what stages emit:
//   d1,2 batch | w5 watermark | wi5 idle | wmax | b7 aligned barrier |
//   b7u unaligned | bmaxt terminal | m0 drain marker of subtask 0 |
//   m1/5 drain marker of subtask 1 for the drain request 5

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "core/stream_element.h"

namespace rivul::testing {

inline StreamElement<std::int64_t> data(std::initializer_list<std::int64_t> values) {
  Batch<std::int64_t> batch;
  for (std::int64_t v : values) batch.emplace(v);
  return StreamElement<std::int64_t>::data(std::move(batch));
}
inline StreamElement<std::int64_t> wm(std::int64_t ts, bool idle = false) {
  return StreamElement<std::int64_t>(Watermark{ts, idle});
}
inline StreamElement<std::int64_t> barrier(std::uint64_t id,
                                           CheckpointBarrier::Mode mode = CheckpointBarrier::Mode::Aligned,
                                           bool terminal = false) {
  return StreamElement<std::int64_t>(CheckpointBarrier{id, terminal, mode});
}
inline StreamElement<std::int64_t> drain(std::uint32_t lo) { return StreamElement<std::int64_t>(DrainMarker{lo, 0}); }

inline std::string value_text(std::int64_t v) { return std::to_string(v); }
inline std::string value_text(const std::string& v) { return v; }

template <typename T>
std::string describe(const Batch<T>& batch) {
  std::string s = "d";
  for (const auto& r : batch.rows()) s += (s.size() > 1 ? "," : "") + value_text(r.value);
  return s;
}

template <typename T>
std::string describe(const StreamElement<T>& e) {
  auto number = [](auto v, auto max) { return v == max ? std::string("max") : std::to_string(v); };
  switch (e.kind()) {
    case StreamElement<T>::kData:
      return describe(e.batch());
    case StreamElement<T>::kWatermark:
      return (e.watermark().idle ? "wi" : "w") +
             number(e.watermark().timestamp, std::numeric_limits<std::int64_t>::max());
    case StreamElement<T>::kBarrier:
      return "b" + number(e.barrier().checkpoint_id, CheckpointBarrier::kTerminalId) +
             (e.barrier().mode == CheckpointBarrier::Mode::Unaligned ? "u" : "") + (e.barrier().terminal ? "t" : "");
    default:
      return "m" + std::to_string(e.drain().lo) + (e.drain().hi != 0 ? "/" + std::to_string(e.drain().hi) : "");
  }
}

}  // namespace rivul::testing
