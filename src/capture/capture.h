#pragma once

// Per-epoch capture of what an operator stage received (records, watermarks
// and the processing-time instants at which it fired timers), written to one
// file per checkpoint epoch so that the operator can be replayed on exactly
// that input. Capture is best effort: a failed write turns it off for the
// stage and never disturbs the job. Definitions in capture/capture_impl.h;
// int64 and string are instantiated in the library.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec.h"
#include "core/record.h"
#include "core/strong_id.h"

namespace rivul::capture {

struct WatermarkEvent {
  std::int64_t event_time = 0;
  bool idle = false;
  bool operator==(const WatermarkEvent&) const = default;
};

struct ClockEvent {
  std::int64_t processing_time = 0;
  bool operator==(const ClockEvent&) const = default;
};

// The variant index is the event's tag in a capture file.
template <typename T>
using CapturedEvent = std::variant<Record<T>, WatermarkEvent, ClockEvent>;

struct CaptureFileHeader {
  std::uint32_t version = 2;
  bool truncated = false;
  std::uint64_t records_seen = 0;
};

inline constexpr std::uint64_t kDefaultCaptureRecords = 10000;
inline constexpr char kFinalCaptureFile[] = "final.cap";

// What is needed to build the captured operator again. `params` must hold the
// parameters as configured (secret references unresolved).
struct OpSpecSidecar {
  std::string op_type;
  std::string in_channel;
  std::string out_channel;
  std::string uid;
  std::map<std::string, std::string> params;
};

// Runs one operator again, outside any job, on the input captured for one
// epoch: (operator id, capture file bytes, sidecar, snapshot bytes, the
// snapshot's checkpoint id, flush at the end) to the encoded values it
// emitted as lowercase hexadecimal text.
using ReplayDriver = std::function<std::vector<std::string>(
    unsigned long long op_id, std::span<const std::byte> capture, const OpSpecSidecar& sidecar,
    std::optional<std::span<const std::byte>> snapshot, unsigned long long snapshot_checkpoint_id,
    bool flush_at_end)>;

// <capture_dir>/op-O/subtask-S
std::filesystem::path capture_subtask_dir(const std::filesystem::path& capture_dir, std::uint64_t op_id,
                                          std::uint64_t subtask);

// What is wrong with a capture bound set without a capture directory (the
// bound then applies to nothing); none when the pair is coherent.
std::optional<std::string> unbound_capture_problem(const std::string& capture_dir, std::uint64_t capture_records);

// The events of one operator stage since its last checkpoint barrier, bounded
// to `record_bound` records and four times as many watermark and clock events.
template <typename T>
class EpochCaptureBuffer {
 public:
  EpochCaptureBuffer(std::string capture_dir, OperatorId op_id, std::uint64_t subtask_index, std::uint64_t record_bound,
                     std::shared_ptr<const Codec<T>> codec);

  void on_data(const Batch<T>& batch);
  void on_watermark(long long event_time, bool idle);
  void on_clock(long long processing_time_ms);
  // Closes the epoch: "epoch-<id>.cap", or "final.cap" for the terminal id.
  void on_barrier(unsigned long long checkpoint_id);
  // Writes the buffered epoch under `file_name` and starts a new one.
  void flush_(const std::string& file_name);

  bool disabled() const noexcept { return disabled_; }
  bool truncated() const noexcept { return truncated_; }
  std::uint64_t records_seen() const noexcept { return records_seen_; }
  const std::vector<CapturedEvent<T>>& events() const noexcept { return events_; }

 private:
  // Built where it is kept: a control event is never moved.
  template <std::size_t Index, typename Event>
  void add_control_(Event event);

  std::string capture_dir_;
  OperatorId op_id_;
  std::uint64_t subtask_index_ = 0;
  std::uint64_t record_bound_ = kDefaultCaptureRecords;
  std::shared_ptr<const Codec<T>> codec_;
  std::vector<CapturedEvent<T>> events_;
  std::uint64_t records_buffered_ = 0;
  std::uint64_t control_buffered_ = 0;
  std::uint64_t records_seen_ = 0;
  bool truncated_ = false;
  bool disabled_ = false;
};

template <typename T>
std::vector<std::byte> serialize_events(const std::vector<CapturedEvent<T>>& events, const Codec<T>& codec);

template <typename T>
std::vector<std::byte> encode_capture_file(const CaptureFileHeader& header, const std::vector<CapturedEvent<T>>& events,
                                           const Codec<T>& codec);

// No value when the bytes are not a capture file. A body cut short yields the
// events before the damage; values the codec rejects are skipped.
template <typename T>
std::optional<std::pair<CaptureFileHeader, std::vector<CapturedEvent<T>>>> read_capture_events(
    std::span<const std::byte> bytes, const Codec<T>& codec);

template <typename T>
std::vector<CapturedEvent<T>> deserialize_events(std::span<const std::byte> body, const Codec<T>& codec);

// The records-only body of the first file version.
template <typename T>
Records<T> deserialize_records(std::span<const std::byte> body, const Codec<T>& codec);
// The same body read whole: every record it counts, each one decoding, and
// nothing after them. Otherwise no value, and `damaged` is the index (from 0)
// of the first record cut short, missing or not decoding, or the count when
// bytes follow the last record.
template <typename T>
std::optional<Records<T>> deserialize_records_whole(std::span<const std::byte> body, const Codec<T>& codec,
                                                               std::uint64_t& damaged);

// The one-line JSON text of "op.json".
std::string op_spec_json(const OpSpecSidecar& spec);

// Writes <capture_dir>/op-O/subtask-S/op.json; failures are swallowed.
void write_op_spec(const std::filesystem::path& capture_dir, OperatorId op_id, unsigned long subtask_index,
                   const OpSpecSidecar& spec) noexcept;

namespace detail {
// Replaces `path` with `bytes`, readable by the owner only. Throws on failure.
void write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes);
}  // namespace detail

extern template class EpochCaptureBuffer<std::int64_t>;
extern template class EpochCaptureBuffer<std::string>;

}  // namespace rivul::capture
