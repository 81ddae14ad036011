/*
 * Replays capture files built in memory through a replay driver and compares the hex-encoded
 * records it returns and the operator calls it makes. EchoClockOp writes the clock it reads into
 * its output, so the captured time can be checked from the result alone. Replay joins the driver
 * to a call log that the operator factory and the operator both append to. The last test adds a
 * state snapshot and shows that a later call without one starts from empty state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/replay_driver.h"
#include "state/in_memory_state_backend.h"
#include "support/pipeline.h"

namespace rivul::capture {
namespace {

using Events = std::vector<CapturedEvent<std::int64_t>>;

// Emits each record's value and the clock it read while processing it; a
// processing-time timer emits its time, flush emits -1.
class EchoClockOp final : public Operator<std::int64_t, std::int64_t> {
 public:
  std::vector<std::string>* calls = nullptr;
  void open() override {
    calls->push_back("open");
    // Registered before any input is seen, so it fires once a captured clock event moves the time
    // to 500 or beyond.
    context()->timers.register_processing_time_timer(500, "t");
  }
  void close() override { calls->push_back("close"); }
  void process(const Input& e, Output& out) override {
    if (e.is_data()) {
      Batch<std::int64_t> b;
      for (const auto& r : e.batch().rows()) {
        // Logged once for each row with the size of the whole batch, so a batch of two rows would
        // show up as two "batch of 2" entries.
        calls->push_back("batch of " + std::to_string(e.batch().rows().size()));
        b.emplace(r.value);
        b.emplace(context()->timers.current_processing_time());
      }
      out.emit_data(std::move(b));
    } else if (e.kind() == Input::kWatermark) {
      calls->push_back("wm:" + std::to_string(e.watermark().timestamp));
      on_watermark(e.watermark(), out);
    }
  }
  void on_processing_time_timer(std::int64_t t, const std::string&, Output& out) override {
    Batch<std::int64_t> b;
    b.emplace(t);
    out.emit_data(std::move(b));
  }
  void flush(Output& out) override {
    Batch<std::int64_t> b;
    b.emplace(-1);
    out.emit_data(std::move(b));
  }
};

// Expected values go through the same codec and hex form as the driver's output, so the tests
// don't depend on the byte layout.
std::string hex_of(std::int64_t v) { return hex_lower(int64_codec().encode(v)); }

struct Replay {
  std::vector<std::string> calls;
  std::string uid_seen;
  // The factory captures `this` and gives each operator a pointer to `calls`, so a Replay has to
  // stay where it was built; a copied or moved one would still log into the first object.
  ReplayDriver driver = plugin::detail::make_replay_driver<std::int64_t, std::int64_t>(
      [this](const plugin::BuildContext& ctx) {
        auto op = std::make_shared<EchoClockOp>();
        op->calls = &calls;
        op->set_uid("factory-uid");
        calls.push_back("build:" + ctx.params.at("factor"));
        return op;
      },
      int64_codec(), int64_codec());
  OpSpecSidecar sidecar{"echo", "i64", "i64", "", {{"factor", "3"}}};

  std::vector<std::string> run(const std::vector<std::byte>& bytes, bool flush = false) {
    return driver(9, bytes, sidecar, std::nullopt, 0, flush);
  }
};

Record<std::int64_t> replay_rec(std::int64_t v) { return Record<std::int64_t>{v, std::nullopt, std::nullopt}; }

TEST(ReplayDriver, ReplaysRecordsOneBatchEachWithTheCapturedClock) {
  Replay r;
  const Events events{CapturedEvent<std::int64_t>(std::in_place_index<0>, replay_rec(1)),
                      CapturedEvent<std::int64_t>(std::in_place_index<2>, ClockEvent{1000}),
                      CapturedEvent<std::int64_t>(std::in_place_index<0>, replay_rec(2)),
                      CapturedEvent<std::int64_t>(std::in_place_index<1>, WatermarkEvent{70, false}),
                      CapturedEvent<std::int64_t>(std::in_place_index<0>, replay_rec(3))};
  const auto bytes = encode_capture_file(CaptureFileHeader{2, true, 99}, events, int64_codec());
  // Record 1 runs at clock 0. The clock event 1000 then fires the timer due at 500, and record 2
  // reads 1000. Watermark 70 leaves the processing-time clock alone, so record 3 reads 1000 as
  // well.
  EXPECT_EQ(r.run(bytes), (std::vector<std::string>{hex_of(1), hex_of(0), hex_of(500), hex_of(2), hex_of(1000),
                                                    hex_of(3), hex_of(1000)}));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"build:3", "open", "batch of 1", "batch of 1", "wm:70", "batch of 1",
                                               "close"}));
}

TEST(ReplayDriver, HeaderOnlyFilesFlushAndNonCaptureBytes) {
  Replay r;
  const auto header_only = encode_capture_file(CaptureFileHeader{}, Events{}, int64_codec());
  EXPECT_EQ(header_only.size(), 21u);
  // With no clock event the timer at 500 is never due, so nothing comes out until a flush is asked
  // for.
  EXPECT_TRUE(r.run(header_only).empty());
  EXPECT_EQ(r.run(header_only, /*flush=*/true), (std::vector<std::string>{hex_of(-1)}));

  for (std::size_t n : {16u, 17u}) {
    std::vector<std::byte> bytes(n, std::byte{'Z'});
    try {
      r.run(bytes);
      // ADD_FAILURE lets the loop go on to the other length, where FAIL would leave the test.
      ADD_FAILURE() << n;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "replay: not a capture file for op 'echo'");
    }
  }
  // The leading zero of a byte is kept: 0x0A gives "0a".
  EXPECT_EQ(hex_lower(std::vector<std::byte>{std::byte{0x0A}, std::byte{0xFF}}), "0aff");
}

TEST(ReplayDriver, StartsFromTheGivenSnapshotOrFromEmptyState) {
  // A snapshot holding one stored processing-time timer (200) of operator 9.
  InMemoryStateBackend source;
  RuntimeContext written;
  written.timers.register_processing_time_timer(200, "s");
  // The operator id here has to equal the 9 passed to the driver below, as the stored timer is
  // meant for that operator.
  rivul::detail::snapshot_timer_service(written.timers, source, OperatorId(9), "");
  const Snapshot snap = source.snapshot(CheckpointId(4));

  Replay r;
  const Events events{CapturedEvent<std::int64_t>(std::in_place_index<2>, ClockEvent{1000})};
  const auto bytes = encode_capture_file(CaptureFileHeader{}, events, int64_codec());
  // Clock 1000 makes both timers due: 200 from the snapshot and 500 from open(), and they fire in
  // time order. The span only views `snap.bytes`, so `snap` has to live through the call.
  EXPECT_EQ(r.driver(9, bytes, r.sidecar, std::span<const std::byte>(snap.bytes), 4, false),
            (std::vector<std::string>{hex_of(200), hex_of(500)}));
  EXPECT_EQ(r.run(bytes), (std::vector<std::string>{hex_of(500)}));  // nothing carried over between calls
}

}  // namespace
}  // namespace rivul::capture
