/*
 * Checks the capture format and the buffer that fills it from both ends: events are encoded to
 * bytes, the bytes are damaged or rewritten at fixed offsets, and the reader must return the
 * intact prefix or reject the input. The buffer tests feed data and control events directly and
 * look at what is kept, with a barrier ending each epoch. The last test covers the JSON
 * description written beside an operator's subtask. Tests that touch the disk put the process id
 * in their path, so concurrent runs don't collide.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace rivul::capture {
namespace {

using Events = std::vector<CapturedEvent<std::int64_t>>;

// Leaving out `t` gives a record without event time, which encodes 8 bytes shorter: 14 bytes
// against 22 with its tag.
Record<std::int64_t> rec(std::int64_t v, std::optional<EventTime> t = std::nullopt) {
  return Record<std::int64_t>{v, t, std::nullopt};
}

TEST(CaptureFile, RoundTripsEveryEventKindWithTheDocumentedSizes) {
  const auto codec = int64_codec();
  // The index selects the event kind: 0 is a record, 1 a watermark, 2 a clock event. The same
  // indices are used with std::get after reading.
  const Events events{CapturedEvent<std::int64_t>(std::in_place_index<0>, rec(7)),
                      CapturedEvent<std::int64_t>(std::in_place_index<0>, rec(8, -1)),
                      CapturedEvent<std::int64_t>(std::in_place_index<1>, WatermarkEvent{42, true}),
                      CapturedEvent<std::int64_t>(std::in_place_index<2>, ClockEvent{1000})};
  const auto bytes = encode_capture_file(CaptureFileHeader{2, true, 9}, events, codec);
  // header 21, record 6+8, record with time 14+8, watermark 10, clock 9
  EXPECT_EQ(bytes.size(), 21u + 14 + 22 + 10 + 9);
  EXPECT_EQ(bytes[0], std::byte{'R'});
  EXPECT_EQ(bytes[8], std::byte{1});
  const auto read = read_capture_events<std::int64_t>(bytes, codec);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->first.truncated);
  EXPECT_EQ(read->first.records_seen, 9u);
  ASSERT_EQ(read->second.size(), 4u);
  EXPECT_EQ(std::get<0>(read->second[0]).value, 7);
  EXPECT_FALSE(std::get<0>(read->second[0]).event_time);
  // A negative time must survive the round trip and stay distinct from an absent one.
  EXPECT_EQ(std::get<0>(read->second[1]).event_time, -1);
  EXPECT_EQ(std::get<1>(read->second[2]), (WatermarkEvent{42, true}));
  EXPECT_EQ(std::get<2>(read->second[3]), (ClockEvent{1000}));

  // Damage: cut inside the third event, an unknown tag first, header only,
  // too short, and a later version read with the current layout.
  std::vector<std::byte> cut(bytes.begin(), bytes.begin() + 21 + 14 + 22 + 5);
  // The cut keeps 5 of the watermark's 10 bytes; the reader drops that partial event and still
  // returns the two whole records before it.
  EXPECT_EQ(read_capture_events<std::int64_t>(cut, codec)->second.size(), 2u);
  auto bad_tag = bytes;
  // Offset 21 is the first byte after the header, the tag of the first event. Without a known tag
  // the length of the event is unknown, so reading stops there with a valid header and no events.
  bad_tag[21] = std::byte{5};
  const auto bad = read_capture_events<std::int64_t>(bad_tag, codec);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->second.empty());
  // 17 bytes are the least the reader accepts as a header, although the encoder writes 21; one
  // byte less is rejected.
  std::vector<std::byte> header_only(bytes.begin(), bytes.begin() + 17);
  ASSERT_TRUE(read_capture_events<std::int64_t>(header_only, codec));
  EXPECT_TRUE(read_capture_events<std::int64_t>(header_only, codec)->second.empty());
  EXPECT_FALSE(read_capture_events<std::int64_t>(std::span(bytes.data(), 16), codec));
  auto v3 = bytes;
  // Byte 4 holds the version number.
  v3[4] = std::byte{3};
  EXPECT_EQ(read_capture_events<std::int64_t>(v3, codec)->second.size(), 4u);
  auto wrong_magic = bytes;
  wrong_magic[0] = std::byte{'X'};
  EXPECT_FALSE(read_capture_events<std::int64_t>(wrong_magic, codec));
}

TEST(CaptureFile, VersionOneHoldsRecordsOnly) {
  const auto codec = int64_codec();
  // The record bytes of a version-2 body without their tags.
  const Events records{CapturedEvent<std::int64_t>(std::in_place_index<0>, rec(1)),
                       CapturedEvent<std::int64_t>(std::in_place_index<0>, rec(2, 5))};
  auto v2 = encode_capture_file(CaptureFileHeader{2, false, 2}, records, codec);
  // Version 1 keeps the 21-byte header here. In the version-2 bytes the tags sit at 21 and 35, so
  // the record bodies start at 22 and 36.
  std::vector<std::byte> v1(v2.begin(), v2.begin() + 21);
  v1[4] = std::byte{1};
  v1.insert(v1.end(), v2.begin() + 22, v2.begin() + 22 + 13);  // first record, tag dropped
  v1.insert(v1.end(), v2.begin() + 22 + 14, v2.end());          // second record, tag dropped
  const auto read = read_capture_events<std::int64_t>(v1, codec);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->second.size(), 2u);
  EXPECT_EQ(std::get<0>(read->second[1]).value, 2);
  EXPECT_EQ(std::get<0>(read->second[1]).event_time, 5);
}

TEST(CaptureBuffer, BoundsRecordsAndControlEventsPerEpoch) {
  auto codec = std::make_shared<const Codec<std::int64_t>>(int64_codec());
  // The fourth argument, 1, is the record bound: of the four records offered below one is kept,
  // while records_seen still counts all four.
  EpochCaptureBuffer<std::int64_t> buffer("", OperatorId(1), 0, 1, codec);
  Batch<std::int64_t> b;
  b.emplace(1);
  b.emplace(2);
  buffer.on_data(b);
  buffer.on_data(b);
  EXPECT_EQ(buffer.records_seen(), 4u);
  EXPECT_TRUE(buffer.truncated());
  for (int i = 0; i < 4; ++i) buffer.on_watermark(i, false);
  // One record plus four watermarks. Control events have their own limit, so the full record bound
  // doesn't keep them out.
  EXPECT_EQ(buffer.events().size(), 5u);
  buffer.on_clock(9);  // the fifth control event
  EXPECT_EQ(buffer.events().size(), 5u);
  EXPECT_EQ(buffer.records_seen(), 4u);
}

TEST(CaptureBuffer, UnwritableDirectoryDisablesCaptureForGood) {
  const auto base = std::filesystem::temp_directory_path() / ("rivul-capture-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  { std::ofstream blocker(base); }  // a file where the directory should be
  auto codec = std::make_shared<const Codec<std::int64_t>>(int64_codec());
  EpochCaptureBuffer<std::int64_t> buffer(base.string(), OperatorId(4), 0, 10, codec);
  buffer.on_watermark(1, false);
  // The barrier makes the buffer write its epoch, which fails because the base path is a regular
  // file.
  buffer.on_barrier(1);
  EXPECT_TRUE(buffer.disabled());
  // With the blocker gone a second write could succeed, so the path staying absent shows that the
  // buffer no longer tries.
  std::filesystem::remove_all(base);
  buffer.on_watermark(2, false);
  buffer.on_barrier(2);
  EXPECT_FALSE(std::filesystem::exists(base));
}

TEST(OpSpec, SidecarIsValidJsonWithTheConfiguredParameters) {
  // The parameters are listed as b, a, c and expected as a, b, c: the JSON orders them by key.
  // Quotes, tabs, backslashes and newlines must come out escaped.
  OpSpecSidecar spec{"map", "i64", "str", "u\"1", {{"b", "tab\there"}, {"a", "env://SECRET"}, {"c", "x\\y\nz"}}};
  EXPECT_EQ(op_spec_json(spec),
            R"({"op_type":"map","in_channel":"i64","out_channel":"str","uid":"u\"1","params":{"a":"env://SECRET",)"
            R"("b":"tab\there","c":"x\\y\nz"}})");
  const auto base = std::filesystem::temp_directory_path() / ("rivul-opspec-" + std::to_string(::getpid()));
  write_op_spec(base, OperatorId(12), 3, spec);
  std::ifstream in(base / "op-12" / "subtask-3" / "op.json");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, op_spec_json(spec));
  // The mask leaves the nine rwx bits, which must be exactly owner read and write (0600), whatever
  // the umask.
  EXPECT_EQ(std::filesystem::status(base / "op-12" / "subtask-3" / "op.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace rivul::capture
