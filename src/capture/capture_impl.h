/*
 * Collects a stage's input events in memory, writes them out at each checkpoint barrier, and reads
 * such files back. Records, watermarks and clock events go into one vector, which keeps their
 * arrival order; on_barrier picks the file name, and flush_ encodes, writes and starts the next
 * epoch. The writing and reading functions mirror each other byte for byte, so a change of layout
 * has to be made on both sides. The buffer takes no lock, so its calls must not overlap.
 */
#pragma once

// Template definitions of record capture; include only where a value type is
// explicitly instantiated.

#include <exception>
#include <limits>
#include <string>

#include "capture/capture.h"

namespace rivul::capture {

namespace detail {

// Writes the low byte first whatever the host's byte order: 258 as a 32-bit value becomes 02 01 00
// 00. A negative value goes through its two's complement bits, which get_le turns back.
template <typename U>
void put_le(std::vector<std::byte>& out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(std::byte(static_cast<std::uint64_t>(v) >> (8 * i)));
}

// The caller must have checked that sizeof(U) bytes are readable at p.
template <typename U>
U get_le(const std::byte* p) {
  std::uint64_t v = 0;
  // Widened before the shift, because a byte promoted to int could not be shifted by 32 or more.
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= std::uint64_t(std::to_integer<std::uint8_t>(p[i])) << (8 * i);
  return static_cast<U>(v);
}

// Reads one record after its tag (or, in the first version, with no tag).
// Returns false when the bytes end inside it; `decoded` is empty when the
// codec rejected the value.
template <typename T>
bool read_record(std::span<const std::byte> in, std::size_t& pos, const Codec<T>& codec,
                 std::optional<Record<T>>& decoded) {
  // pos must not exceed in.size(), or this unsigned difference wraps. Each later check likewise
  // compares with what is left instead of adding to p, so a huge length cannot overflow.
  if (in.size() - pos < 1) return false;
  const bool has_time = in[pos] != std::byte{0};
  std::size_t p = pos + 1;
  std::optional<EventTime> time;
  if (has_time) {
    if (in.size() - p < 8) return false;
    time = get_le<std::int64_t>(in.data() + p);
    p += 8;
  }
  if (in.size() - p < 4) return false;
  const std::uint32_t len = get_le<std::uint32_t>(in.data() + p);
  p += 4;
  if (in.size() - p < len) return false;
  // A rejected value still counts as read: decoded stays empty, but pos moves past it and the next
  // record can be found.
  decoded.reset();
  if (auto value = codec.decode(in.subspan(p, len))) decoded = Record<T>{std::move(*value), time, std::nullopt};
  // Set only once the record is complete, so a false return leaves the caller's position alone.
  // With a time and a 5-byte value the step is 1 + 8 + 4 + 5 = 18 bytes, without a time 10.
  pos = p + len;
  return true;
}

}  // namespace detail

// A record_bound of 0 selects the default, so the bound is at least 1.
template <typename T>
EpochCaptureBuffer<T>::EpochCaptureBuffer(std::string capture_dir, OperatorId op_id, std::uint64_t subtask_index,
                                          std::uint64_t record_bound, std::shared_ptr<const Codec<T>> codec)
    : capture_dir_(std::move(capture_dir)),
      op_id_(op_id),
      subtask_index_(subtask_index),
      record_bound_(record_bound == 0 ? kDefaultCaptureRecords : record_bound),
      codec_(std::move(codec)) {}

// With a bound of 10 and 8 records buffered, a batch of 5 adds two events, raises records_seen_ by
// 5 and sets truncated_.
template <typename T>
void EpochCaptureBuffer<T>::on_data(const Batch<T>& batch) {
  if (disabled_) return;
  // Past the bound only the count grows, and the size of a columnar batch is
  // known without materialising its rows.
  if (records_buffered_ >= record_bound_) {
    const std::uint64_t n = batch.size();
    // An empty batch loses nothing, so it must not mark the epoch truncated.
    if (n == 0) return;
    records_seen_ += n;
    truncated_ = true;
    return;
  }
  const auto& rows = batch.rows();
  for (const Record<T>& r : rows) {
    ++records_seen_;
    if (records_buffered_ < record_bound_) {
      events_.emplace_back(std::in_place_index<0>, r);
      ++records_buffered_;
    } else {
      truncated_ = true;
    }
  }
}

template <typename T>
template <std::size_t Index, typename Event>
void EpochCaptureBuffer<T>::add_control_(Event event) {
  if (disabled_) return;
  // Dividing the count avoids the overflow that four times a very large bound could cause. With a
  // bound of 10, 39 / 4 = 9 still passes and 40 / 4 = 10 does not, so 40 control events fit.
  if (control_buffered_ / 4 < record_bound_) {
    events_.emplace_back(std::in_place_index<Index>, event);
    ++control_buffered_;
  } else {
    // Lost control events set the same flag as lost records, but are not counted in records_seen_.
    truncated_ = true;
  }
}

template <typename T>
void EpochCaptureBuffer<T>::on_watermark(long long event_time, bool idle) {
  add_control_<1>(WatermarkEvent{event_time, idle});
}

template <typename T>
void EpochCaptureBuffer<T>::on_clock(long long processing_time_ms) {
  add_control_<2>(ClockEvent{processing_time_ms});
}

template <typename T>
void EpochCaptureBuffer<T>::on_barrier(unsigned long long checkpoint_id) {
  // The largest 64-bit id stands for the terminal barrier; checkpoint 42 gives "epoch-42.cap".
  if (checkpoint_id == std::numeric_limits<std::uint64_t>::max()) {
    flush_(kFinalCaptureFile);
  } else {
    flush_("epoch-" + std::to_string(checkpoint_id) + ".cap");
  }
}

template <typename T>
void EpochCaptureBuffer<T>::flush_(const std::string& file_name) {
  // An epoch in which nothing arrived writes no file.
  if (disabled_ || (events_.empty() && records_seen_ == 0)) return;
  try {
    const auto dir = capture_subtask_dir(capture_dir_, op_id_.value(), subtask_index_);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // The flag and the count must be read before the reset below. Encoding is inside the try, so a
    // standard exception from the codec ends capture just as a failed write does.
    const auto bytes = encode_capture_file(CaptureFileHeader{2, truncated_, records_seen_}, events_, *codec_);
    detail::write_private_file(dir / file_name, bytes);
  } catch (const std::exception&) {
    // Nothing sets this back, so the stage captures no later epoch either.
    disabled_ = true;
  }
  // Reached after a failure too, so the events of the lost epoch are dropped. clear keeps the
  // vector's capacity for the next epoch.
  events_.clear();
  records_buffered_ = 0;
  control_buffered_ = 0;
  records_seen_ = 0;
  truncated_ = false;
}

template <typename T>
std::vector<std::byte> serialize_events(const std::vector<CapturedEvent<T>>& events, const Codec<T>& codec) {
  std::vector<std::byte> out;
  out.reserve(32 * events.size() + 4);
  // The body starts with the number of events, which the readers use as their upper limit.
  detail::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(events.size()));
  for (const auto& event : events) {
    // Reordering the alternatives of CapturedEvent would change these tags and make existing files
    // read wrongly.
    out.push_back(std::byte(event.index()));
    if (const auto* r = std::get_if<0>(&event)) {
      out.push_back(std::byte(r->event_time ? 1 : 0));
      if (r->event_time) detail::put_le<std::int64_t>(out, *r->event_time);
      const Bytes value = codec.encode(r->value);
      detail::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(value.size()));
      out.insert(out.end(), value.begin(), value.end());
    } else if (const auto* w = std::get_if<1>(&event)) {
      detail::put_le<std::int64_t>(out, w->event_time);
      out.push_back(std::byte(w->idle ? 1 : 0));
    } else {
      detail::put_le<std::int64_t>(out, std::get<2>(event).processing_time);
    }
  }
  return out;
}

// The body is always in the tagged layout, whatever header.version says, so a version below 2
// would send the reader down the wrong path; flush_ passes 2.
template <typename T>
std::vector<std::byte> encode_capture_file(const CaptureFileHeader& header, const std::vector<CapturedEvent<T>>& events,
                                           const Codec<T>& codec) {
  std::vector<std::byte> out;
  out.reserve(32 * events.size() + 32);
  for (char c : {'R', 'C', 'A', 'P'}) out.push_back(std::byte(c));
  detail::put_le<std::uint32_t>(out, header.version);
  out.push_back(std::byte(header.truncated ? 1 : 0));
  // Ends the fixed part: 4 + 4 + 1 + 8 = 17 bytes, the offset at which read_capture_events takes
  // the body.
  detail::put_le<std::uint64_t>(out, header.records_seen);
  const auto body = serialize_events(events, codec);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

template <typename T>
std::vector<CapturedEvent<T>> deserialize_events(std::span<const std::byte> in, const Codec<T>& codec) {
  std::vector<CapturedEvent<T>> events;
  if (in.size() < 4) return events;
  const std::uint32_t n = detail::get_le<std::uint32_t>(in.data());
  std::size_t pos = 4;
  // Stops at the count or at the end of the bytes, whichever comes first, so a count larger than
  // the body is harmless.
  for (std::uint32_t handled = 0; handled < n && pos < in.size(); ++handled) {
    const auto tag = std::to_integer<std::uint8_t>(in[pos]);
    // The bytes after the tag. A clock event needs 8 of them and a watermark 9, hence the steps of
    // 9 and 10 with the tag included.
    const std::size_t rest = in.size() - pos - 1;
    if (tag == 2) {
      if (rest < 8) break;
      events.emplace_back(std::in_place_index<2>, ClockEvent{detail::get_le<std::int64_t>(in.data() + pos + 1)});
      pos += 9;
    } else if (tag == 1) {
      if (rest < 9) break;
      events.emplace_back(std::in_place_index<1>, WatermarkEvent{detail::get_le<std::int64_t>(in.data() + pos + 1),
                                                                 in[pos + 9] != std::byte{0}});
      pos += 10;
    } else if (tag == 0) {
      std::size_t p = pos + 1;
      std::optional<Record<T>> record;
      if (!detail::read_record(in, p, codec, record)) break;
      if (record) events.emplace_back(std::in_place_index<0>, std::move(*record));
      pos = p;
    } else {
      // The length of an unknown event cannot be told, so nothing after it can be located.
      break;
    }
  }
  return events;
}

template <typename T>
Records<T> deserialize_records(std::span<const std::byte> in, const Codec<T>& codec) {
  Records<T> records;
  if (in.size() < 4) return records;
  const std::uint32_t n = detail::get_le<std::uint32_t>(in.data());
  std::size_t pos = 4;
  // handled counts skipped records too, so fewer than n may be returned even from a complete body.
  for (std::uint32_t handled = 0; handled < n && pos < in.size(); ++handled) {
    std::optional<Record<T>> record;
    if (!detail::read_record(in, pos, codec, record)) break;
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

template <typename T>
std::optional<Records<T>> deserialize_records_whole(std::span<const std::byte> in, const Codec<T>& codec,
                                                               std::uint64_t& damaged) {
  damaged = 0;
  if (in.size() < 4) return std::nullopt;
  const std::uint32_t n = detail::get_le<std::uint32_t>(in.data());
  Records<T> records;
  std::size_t pos = 4;
  // No test for the end of the input here: a missing record makes read_record fail, which gives
  // its index. With a count of 3 and two whole records, damaged becomes 2; with three and extra
  // bytes, it becomes 3.
  for (std::uint32_t i = 0; i < n; ++i) {
    std::optional<Record<T>> record;
    if (!detail::read_record(in, pos, codec, record) || !record) {
      damaged = i;
      return std::nullopt;
    }
    records.push_back(std::move(*record));
  }
  if (pos != in.size()) {
    damaged = n;
    return std::nullopt;
  }
  return records;
}

template <typename T>
std::optional<std::pair<CaptureFileHeader, std::vector<CapturedEvent<T>>>> read_capture_events(
    std::span<const std::byte> bytes, const Codec<T>& codec) {
  // Shorter input cannot hold the fixed header, whose fields are read below at offsets 4, 8 and 9
  // without further checks.
  if (bytes.size() < 17) return std::nullopt;
  if (bytes[0] != std::byte{'R'} || bytes[1] != std::byte{'C'} || bytes[2] != std::byte{'A'} ||
      bytes[3] != std::byte{'P'}) {
    return std::nullopt;
  }
  CaptureFileHeader header;
  header.version = detail::get_le<std::uint32_t>(bytes.data() + 4);
  header.truncated = bytes[8] != std::byte{0};
  header.records_seen = detail::get_le<std::uint64_t>(bytes.data() + 9);
  const auto body = bytes.subspan(17);
  std::vector<CapturedEvent<T>> events;
  // Bodies before version 2 have no tags and hold records only. Any higher version is read as
  // tagged, and the caller can see the number in the returned header.
  if (header.version < 2) {
    for (auto& r : deserialize_records(body, codec)) events.emplace_back(std::in_place_index<0>, std::move(r));
  } else {
    events = deserialize_events(body, codec);
  }
  return std::make_pair(header, std::move(events));
}

// Expand this inside rivul::capture, as its names are unqualified. A function template added to
// the header needs a line here, or callers that see only its declaration will not link.
#define RIVUL_CAPTURE_INSTANTIATE(T)                                                                              \
  template class EpochCaptureBuffer<T>;                                                                           \
  template std::vector<std::byte> serialize_events<T>(const std::vector<CapturedEvent<T>>&, const Codec<T>&);     \
  template std::vector<std::byte> encode_capture_file<T>(const CaptureFileHeader&,                                \
                                                         const std::vector<CapturedEvent<T>>&, const Codec<T>&);  \
  template std::optional<std::pair<CaptureFileHeader, std::vector<CapturedEvent<T>>>> read_capture_events<T>(     \
      std::span<const std::byte>, const Codec<T>&);                                                               \
  template std::vector<CapturedEvent<T>> deserialize_events<T>(std::span<const std::byte>, const Codec<T>&);      \
  template Records<T> deserialize_records<T>(std::span<const std::byte>, const Codec<T>&);            \
  template std::optional<Records<T>> deserialize_records_whole<T>(std::span<const std::byte>,         \
                                                                              const Codec<T>&, std::uint64_t&);

}  // namespace rivul::capture
