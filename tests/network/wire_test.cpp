/*
 * Pins the data-plane frame format byte by byte and checks that decoding gives back what was
 * encoded or names the reason it cannot. Frames built by the wire functions reach a FrameDecoder
 * in two ways: with the length stripped by payload_of, or read through SpanReader and read_frame
 * as a receiver would. TokenCheck and CreditParser are fed in pieces instead, because their result
 * must not depend on how the stream is cut. Most tests are tables of cases, each with a label that
 * is printed when it fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "columnar/api.h"
#include "network/support/peers.h"
#include "network/support/stages.h"
#include "runtime/network/wire.h"

namespace rivul::network {
namespace {

using testing::bytes;
using testing::ByteVec;
using testing::concat;
using testing::frame;
using testing::length_only;
using Decoded = wire::DecodedFrame<std::int64_t>;

// Reads from a byte string the way the receivers read from a socket.
struct SpanReader {
  // Held by reference, so the bytes must outlive the reader; naming a temporary here would leave
  // it dangling.
  const ByteVec& data;
  std::size_t pos = 0;
  bool operator()(std::byte* dst, std::size_t n) {
    // All or nothing: a read that cannot be met in full takes no bytes and leaves pos where it
    // was. pos never passes the size, so the subtraction cannot wrap, and a huge n cannot overflow
    // as it could in pos + n.
    if (data.size() - pos < n) return false;
    std::memcpy(dst, data.data() + pos, n);
    pos += n;
    return true;
  }
};

// Drops the 4 length bytes, so the result starts with the tag. The frame must hold at least those
// 4 bytes.
ByteVec payload_of(const ByteVec& whole_frame) { return ByteVec(whole_frame.begin() + 4, whole_frame.end()); }

ByteVec repeat(int value, std::size_t n) { return ByteVec(n, std::byte(static_cast<unsigned char>(value))); }

Decoded decode64(const ByteVec& payload) {
  // Static, so one decoder serves every call from the tests in this program, payloads of a foreign
  // schema included. Tests that need a decoder of their own build one.
  static const wire::FrameDecoder<std::int64_t> decoder(int64_arrow_batcher());
  return decoder.decode(payload);
}

TEST(Wire, ControlFramesHaveTheirExactBytes) {
  struct Case {
    const char* what;
    ByteVec frame;
    ByteVec expected;
  };
  // The tag carries the flags: an idle watermark is 6 instead of 1 and a terminal barrier 5
  // instead of 2, with no extra body byte. A watermark's length 9 is the tag plus 8 bytes of time;
  // a barrier's 10 adds the mode byte. Numbers are big-endian, so credit 2048, or 0x0800, ends in
  // the bytes 8, 0, and -1 is eight times 0xFF.
  const std::vector<Case> cases = {
      {"idle watermark -1", wire::watermark_frame({-1, true}), concat({bytes({0, 0, 0, 9, 6}), repeat(0xFF, 8)})},
      {"watermark 5", wire::watermark_frame({5, false}), bytes({0, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 5})},
      {"barrier 7, mode 1", wire::barrier_frame({7, false, CheckpointBarrier::Mode::Unaligned}),
       bytes({0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 7, 1})},
      {"flagged barrier", wire::barrier_frame(CheckpointBarrier::terminal_barrier()),
       concat({bytes({0, 0, 0, 10, 5}), repeat(0xFF, 8), bytes({0})})},
      {"drain 1, 2", wire::drain_frame({1, 2}), bytes({0, 0, 0, 9, 8, 0, 0, 0, 1, 0, 0, 0, 2})},
      {"cancelled end of stream", wire::end_of_stream_frame(true), bytes({0, 0, 0, 2, 3, 1})},
      {"clean end of stream", wire::end_of_stream_frame(false), bytes({0, 0, 0, 2, 3, 0})},
      {"credit 2048", wire::credit_frame(2048), bytes({0, 0, 0, 5, 4, 0, 0, 8, 0})},
      {"token", wire::token_frame("ab"), bytes({0, 0, 0, 3, 10, 'a', 'b'})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame, c.expected) << c.what;
}

TEST(Wire, ControlElementsDecodeBackUnchanged) {
  // The values include -1 and INT64_MIN, so a lost sign or a number cut to fewer than 64 bits
  // would show.
  const std::vector<StreamElement<std::int64_t>> elements = {
      Watermark{-1, true},
      Watermark{INT64_MIN, false},
      CheckpointBarrier{7, false, CheckpointBarrier::Mode::Unaligned},
      CheckpointBarrier::terminal_barrier(),
      DrainMarker{1, 2},
  };
  for (const auto& e : elements) {
    // Kind 1 is a watermark and kind 2 a barrier; the only other kind in the list is the drain
    // marker, which the last branch takes. An element added to the list needs its own branch here
    // and in the switch below.
    ByteVec f = e.kind() == 1 ? wire::watermark_frame(e.watermark())
                : e.kind() == 2 ? wire::barrier_frame(e.barrier())
                                : wire::drain_frame(e.drain());
    const Decoded d = decode64(payload_of(f));
    ASSERT_EQ(d.kind, Decoded::Kind::kElement);
    ASSERT_EQ(d.element.kind(), e.kind());
    switch (e.kind()) {
      case 1:
        EXPECT_EQ(d.element.watermark(), e.watermark());
        break;
      case 2:
        EXPECT_EQ(d.element.barrier(), e.barrier());
        break;
      default:
        EXPECT_EQ(d.element.drain(), e.drain());
    }
  }
  // A barrier without its mode byte is aligned.
  const Decoded short_barrier = decode64(concat({bytes({5}), repeat(0, 7), bytes({9})}));
  ASSERT_EQ(short_barrier.kind, Decoded::Kind::kElement);
  EXPECT_EQ(short_barrier.element.barrier(), (CheckpointBarrier{9, true, CheckpointBarrier::Mode::Aligned}));
}

TEST(Wire, PayloadsThatAreNoElement) {
  struct Case {
    const char* what;
    ByteVec payload;
    Decoded::Kind kind;
    // The expected reason, nullptr for every case that is not kFailed.
    const char* reason;
    bool cancelled;
  };
  // A well-formed frame whose only fault for an int64 edge is its schema, so it must be reported
  // as a mismatch and not as undecodable.
  const ByteVec strings = wire::batch_frame(*string_arrow_batcher().build(Batch<std::string>({{"x", 1, {}}})));
  // A payload fails only when its tag is one the decoder must act on and the body cannot be used.
  // Tags it does not know, such as 9 and 255, and tags with no role at this point, such as credit
  // and token, are ignored, so the stream goes on. An end of stream without its flag byte counts
  // as not cancelled.
  const std::vector<Case> cases = {
      {"legacy data", bytes({0, 1, 2}), Decoded::Kind::kFailed, wire::kLegacyKind, false},
      {"short watermark", bytes({1, 0, 0, 0, 0}), Decoded::Kind::kFailed, wire::kShortBody, false},
      {"short barrier", bytes({2, 0}), Decoded::Kind::kFailed, wire::kShortBody, false},
      {"short drain", bytes({8, 0, 0, 0, 1}), Decoded::Kind::kFailed, wire::kShortBody, false},
      {"credit", bytes({4, 0, 0, 8, 0}), Decoded::Kind::kIgnored, nullptr, false},
      {"kind 9", bytes({9}), Decoded::Kind::kIgnored, nullptr, false},
      {"a token after admission", bytes({10, 'a'}), Decoded::Kind::kIgnored, nullptr, false},
      {"kind 255", bytes({255, 1}), Decoded::Kind::kIgnored, nullptr, false},
      {"end of stream, flag 0", bytes({3, 0}), Decoded::Kind::kEndOfStream, nullptr, false},
      {"end of stream, flag 1", bytes({3, 1}), Decoded::Kind::kEndOfStream, nullptr, true},
      {"end of stream without flag", bytes({3}), Decoded::Kind::kEndOfStream, nullptr, false},
      {"batch without a stream", bytes({7}), Decoded::Kind::kFailed, wire::kUndecodable, false},
      {"batch of garbage", bytes({7, 1, 2, 3, 4, 5, 6, 7, 8}), Decoded::Kind::kFailed, wire::kUndecodable, false},
      {"strings on an int64 edge", payload_of(strings), Decoded::Kind::kFailed, wire::kSchemaMismatch, false},
  };
  for (const Case& c : cases) {
    const Decoded d = decode64(c.payload);
    EXPECT_EQ(d.kind, c.kind) << c.what;
    EXPECT_EQ(d.reason, c.reason) << c.what;
    EXPECT_EQ(d.cancelled, c.cancelled) << c.what;
  }

  // A batcher without a schema leaves the verdict to its parse.
  ArrowBatcher<std::int64_t> refusing = int64_arrow_batcher();
  refusing.schema = nullptr;
  refusing.parse = [](const columnar::RecordBatch&) { return std::optional<Batch<std::int64_t>>(); };
  // The frame itself is sound, three int64 rows, so the refusal can only come from the parse that
  // returns nothing.
  const auto ints = wire::batch_frame(*int64_arrow_batcher().build(testing::int64_range(0, 3)));
  EXPECT_EQ(wire::FrameDecoder<std::int64_t>(refusing).decode(payload_of(ints)).reason, wire::kParseFailed);
}

TEST(Wire, BatchesRoundTripAsArrowStreams) {
  // Three rows with a negative event time, none at all and 0, so a missing time has to stay
  // distinct from a real one.
  Batch<std::int64_t> rows;
  rows.emplace(1, -5);
  rows.emplace(2);  // no event time
  rows.emplace(INT64_MIN, 0);
  const auto record_batch = int64_arrow_batcher().build(rows);
  ASSERT_NE(record_batch, nullptr);

  const ByteVec ipc = arrow_batch_to_ipc(*record_batch);
  ASSERT_FALSE(ipc.empty());
  const auto back = arrow_batch_from_ipc(ipc.data(), ipc.size());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->Equals(*record_batch));
  // Empty and half-length input give nullptr rather than a partial batch.
  EXPECT_EQ(arrow_batch_from_ipc(ipc.data(), 0), nullptr);
  EXPECT_EQ(arrow_batch_from_ipc(ipc.data(), ipc.size() / 2), nullptr);

  const ByteVec f = wire::batch_frame(*record_batch);
  // The length leaves out its own 4 bytes. After it and the tag, from byte 5 on, the body must be
  // exactly the Arrow stream, with nothing added before or behind.
  EXPECT_EQ(wire::get_u32_be(f.data()), f.size() - 4);
  EXPECT_EQ(f[4], std::byte{wire::kBatch});
  EXPECT_EQ(ByteVec(f.begin() + 5, f.end()), ipc);
  const Decoded d = decode64(payload_of(f));
  ASSERT_EQ(d.kind, Decoded::Kind::kElement);
  const auto& got = d.element.batch().rows();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value, 1);
  EXPECT_EQ(got[0].event_time, -5);
  EXPECT_EQ(got[1].event_time, std::nullopt);
  EXPECT_EQ(got[2].value, INT64_MIN);

  // Read as the consumer reads it off the socket, the batch is decoded where the
  // payload lies, to the same records.
  SpanReader reader{f};
  std::shared_ptr<columnar::Buffer> payload;
  ASSERT_EQ(wire::read_frame(reader, wire::kDefaultMaxFrameLength, payload), wire::ReadResult::kFrame);
  const Decoded in_place = wire::FrameDecoder<std::int64_t>(int64_arrow_batcher()).decode(payload);
  ASSERT_EQ(in_place.kind, Decoded::Kind::kElement);
  ASSERT_TRUE(in_place.element.batch().is_columnar());
  // Column 0 is the event time and column 1 the value. In Arrow's layout a fixed-width column
  // keeps its validity bits in buffers[0] and its values in buffers[1]. An address inside the
  // payload shows that the values were not copied, which also means that the payload's memory has
  // to live as long as the batch.
  const std::uint8_t* values = in_place.element.batch().arrow->column_data(1)->buffers[1]->data();
  EXPECT_GE(values, payload->data());
  EXPECT_LT(values, payload->data() + payload->size());
  const auto& again = in_place.element.batch().rows();
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again[i].value, got[i].value);
    EXPECT_EQ(again[i].event_time, got[i].event_time);
  }

  // A batch already in the int64 layout goes out as it is.
  const Batch<std::int64_t> columnar(record_batch, 3, nullptr);
  // Compares pointers, not contents: an equal copy would fail.
  EXPECT_EQ(int64_arrow_batcher().build(columnar), record_batch);

  const auto strings = string_arrow_batcher();
  // The length 6 is explicit because a plain C string would stop at the NUL after one byte. The
  // bytes are a, NUL, b, a space and a two-byte UTF-8 character; the empty string in the first row
  // covers the other extreme.
  const Batch<std::string> words({{"", 1, {}}, {std::string("a\0b \xc3\xbc", 6), std::nullopt, {}}});
  const auto w = wire::FrameDecoder<std::string>(strings).decode(payload_of(wire::batch_frame(*strings.build(words))));
  ASSERT_EQ(w.kind, wire::DecodedFrame<std::string>::Kind::kElement);
  ASSERT_EQ(w.element.batch().rows().size(), 2u);
  EXPECT_EQ(w.element.batch().rows()[1].value, words.records[1].value);
  EXPECT_EQ(w.element.batch().rows()[1].event_time, std::nullopt);
}

TEST(Wire, AReusedFrameBufferHoldsExactlyTheLatestBatch) {
  // A sender writes every batch over the previous frame's memory: a smaller
  // batch after a larger one must leave no byte of the larger behind.
  ByteVec frame;
  // The sizes shrink twice and then grow past the first, so the buffer is reused both with room to
  // spare and when it has to get larger.
  for (const std::uint64_t records : std::initializer_list<std::uint64_t>{1000, 3, 1, 2048}) {
    const auto record_batch = int64_arrow_batcher().build(testing::int64_range(0, records));
    ASSERT_TRUE(wire::write_batch_frame(*record_batch, frame)) << records;
    // A frame built from scratch is the reference. Equality covers the size as well as the bytes,
    // so leftovers behind a smaller batch would show.
    EXPECT_EQ(frame, wire::batch_frame(*record_batch)) << records;
    const Decoded d = decode64(payload_of(frame));
    ASSERT_EQ(d.kind, Decoded::Kind::kElement) << records;
    EXPECT_EQ(d.element.batch().size(), records);
  }
}

TEST(Wire, ADecoderSeesEveryChangeOfSchemaOnItsEdge) {
  // A receiver decodes a schema once and compares the bytes of the next: a
  // schema as long that differs in one name or flag, another layout, a stream
  // cut behind the known schema and the first schema again, read off the
  // wire in turn, must each decode as what they are.
  const auto form = int64_arrow_batcher();
  // Values 5, 6, 7 with event times 1000, 1001, 1002.
  const auto ints = form.build(testing::int64_range(5, 3));
  // Keeps both columns and replaces only the description of the value field, so such a frame
  // departs from the edge's layout in its schema alone.
  const auto with_value = [&](std::shared_ptr<columnar::Field> value) {
    return wire::batch_frame(*columnar::RecordBatch::Make(columnar::schema({arrow_event_time_field(), std::move(value)}),
                                                          3, columnar::ArrayVector{ints->column(0), ints->column(1)}));
  };
  const ByteVec first = wire::batch_frame(*ints);
  ByteVec cut = payload_of(first);
  // The schema comes first in an Arrow stream, so taking 24 bytes off the end leaves it whole and
  // damages only what follows.
  cut.resize(cut.size() - 24);
  struct Step {
    const char* what;
    ByteVec frame;
    const char* reason;
    // Read only for steps that decode; steps with a reason carry 0 as filler.
    std::int64_t first_value;
  };
  // The edge's own layout returns after each refused step, so a decoder that kept the wrong
  // schema, or stayed in a failed state, would be caught at the next one. "valve" is as long as
  // "value", so comparing lengths is not enough. The cut payload still starts with its tag, which
  // is skipped because frame() adds a tag and a fresh length.
  const std::vector<Step> steps = {
      {"the edge's layout", first, nullptr, 5},
      {"a field renamed, as long", with_value(columnar::field("valve", columnar::int64(), false)),
       wire::kSchemaMismatch, 0},
      {"the edge's layout again, other values", wire::batch_frame(*form.build(testing::int64_range(9, 3))), nullptr, 9},
      {"the value nullable", with_value(columnar::field("value", columnar::int64(), true)), wire::kSchemaMismatch, 0},
      {"the edge's layout after a mismatch", first, nullptr, 5},
      {"strings", wire::batch_frame(*string_arrow_batcher().build(Batch<std::string>({{"x", 1, {}}}))),
       wire::kSchemaMismatch, 0},
      {"the edge's layout after strings", first, nullptr, 5},
      {"the known schema, its batch cut", frame(wire::kBatch, ByteVec(cut.begin() + 1, cut.end())), wire::kUndecodable,
       0},
      {"the edge's layout at last", first, nullptr, 5},
  };
  // One decoder for all steps: what it remembers from one payload to the next is the thing under
  // test, and a new decoder per step would hide it.
  const wire::FrameDecoder<std::int64_t> decoder(form);
  for (const Step& step : steps) {
    SpanReader reader{step.frame};
    std::shared_ptr<columnar::Buffer> payload;
    ASSERT_EQ(wire::read_frame(reader, wire::kDefaultMaxFrameLength, payload), wire::ReadResult::kFrame) << step.what;
    const Decoded d = decoder.decode(payload);
    EXPECT_EQ(d.reason, step.reason) << step.what;
    if (step.reason != nullptr) continue;
    ASSERT_EQ(d.kind, Decoded::Kind::kElement) << step.what;
    const auto& rows = d.element.batch().rows();
    ASSERT_EQ(rows.size(), 3u) << step.what;
    // Two int64 batches appear in the list, one starting at 5 and one at 9, so rows left over from
    // an earlier step would give the wrong number.
    EXPECT_EQ(rows[0].value, step.first_value) << step.what;
    EXPECT_EQ(rows[2].event_time, 1002) << step.what;
  }
}

TEST(Wire, FrameLengthsOutsideTheCapAreRefusedUnread) {
  constexpr std::uint32_t kCap = 1000;
  struct Case {
    const char* what;
    ByteVec input;
    wire::ReadResult result;
  };
  // The cap is inclusive: 1000 is read and 1001 refused. Input that ends inside the length, even
  // after two of its bytes, counts as closed; input that ends inside the body counts as truncated.
  const std::vector<Case> cases = {
      {"nothing", {}, wire::ReadResult::kClosed},
      {"half a length", bytes({0, 0}), wire::ReadResult::kClosed},
      {"length 0", length_only(0), wire::ReadResult::kLengthCorrupt},
      {"length at the cap", concat({length_only(kCap), ByteVec(kCap)}), wire::ReadResult::kFrame},
      {"length over the cap", concat({length_only(kCap + 1), ByteVec(kCap + 1)}), wire::ReadResult::kLengthCorrupt},
      {"body cut short", concat({length_only(10), ByteVec(9)}), wire::ReadResult::kTruncated},
  };
  for (const Case& c : cases) {
    SpanReader read{c.input};
    ByteVec payload;
    EXPECT_EQ(wire::read_frame(read, kCap, payload), c.result) << c.what;
    if (c.result == wire::ReadResult::kLengthCorrupt) {
      // No capacity means that no memory was set aside for a refused length, so a corrupt length
      // cannot cause a large allocation.
      EXPECT_EQ(payload.capacity(), 0u) << c.what;
    }
    // The overload that hands out a shared buffer must reach the same result on the same input,
    // and leave the pointer null for a refused length.
    SpanReader again{c.input};
    std::shared_ptr<columnar::Buffer> owned;
    EXPECT_EQ(wire::read_frame(again, kCap, owned), c.result) << c.what;
    if (c.result == wire::ReadResult::kLengthCorrupt) { EXPECT_EQ(owned, nullptr) << c.what; }
  }
  // The protocol's own limit holds whatever the cap.
  const ByteVec over = length_only(wire::kProtocolMaxFrameLength + 1);
  SpanReader read{over};
  ByteVec payload;
  // The input holds nothing but the length, so a reader that tried the body first would report
  // kTruncated. The cap of UINT32_MAX would let this length through.
  EXPECT_EQ(wire::read_frame(read, UINT32_MAX, payload), wire::ReadResult::kLengthCorrupt);
}

TEST(Wire, OnlyTheEdgeTokenAdmitsAPeerAndNothingBehindItIsRead) {
  using Verdict = wire::TokenCheck::Verdict;
  const std::string token = testing::kToken;
  struct Case {
    const char* what;
    ByteVec input;
    std::string expected;
    Verdict verdict;
    std::size_t read;  // bytes taken before the verdict
  };
  ByteVec wrong_tag = wire::token_frame(token);
  // Byte 4 is the tag, just behind the length; the token's bytes stay as they were.
  wrong_tag[4] = std::byte{wire::kWatermark};
  const ByteVec frame = wire::token_frame(token);
  // With a token of 32 characters the frame is 4 + 1 + 32 = 37 bytes. A plausible length is read
  // to its end before the refusal, whatever is wrong: 21 bytes for the 16-character prefix, 13 for
  // a watermark. A length of 0 or one too long is refused after 4 bytes, as is "GET ", which read
  // as a length is 1195725856. An edge with an empty token refuses before reading anything.
  const std::vector<Case> cases = {
      {"the token", frame, token, Verdict::kAdmitted, frame.size()},
      {"the token, a batch behind it", concat({frame, wire::watermark_frame({1, false})}), token, Verdict::kAdmitted,
       frame.size()},
      {"another token", wire::token_frame("7f3a9c2e51b84d06a1e9f0c3b2d7e846"), token, Verdict::kRefused, frame.size()},
      {"a prefix of it", wire::token_frame(token.substr(0, 16)), token, Verdict::kRefused, 21},
      {"it with more", wire::token_frame(token + "x"), token, Verdict::kRefused, frame.size() + 1},
      {"its bytes under another tag", wrong_tag, token, Verdict::kRefused, frame.size()},
      {"a watermark first", wire::watermark_frame({1, false}), token, Verdict::kRefused, 13},
      {"length 0", length_only(0), token, Verdict::kRefused, 4},
      {"a frame too long for a token", length_only(4096), token, Verdict::kRefused, 4},
      {"an HTTP request", bytes({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}), token, Verdict::kRefused, 4},
      {"an empty token to an edge without one", wire::token_frame(""), "", Verdict::kRefused, 0},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time: the verdict and the bytes taken are the same.
    for (const std::size_t piece : {c.input.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + (piece == 1 ? ", byte by byte" : ""));
      // A new check for each run, since a verdict, once reached, belongs to one connection.
      wire::TokenCheck check(c.expected);
      std::size_t at = 0;
      // The calling order a receiver must keep: ask wanted() for the bytes still needed, put at
      // most that many at next(), then report them with take(). wanted() is 0 once there is a
      // verdict.
      while (check.wanted() > 0 && at < c.input.size()) {
        const std::size_t n = std::min({piece, check.wanted(), c.input.size() - at});
        std::memcpy(check.next(), c.input.data() + at, n);
        check.take(n);
        at += n;
      }
      EXPECT_EQ(check.verdict(), c.verdict);
      // For the case with a watermark behind the token, this shows that the extra bytes were left
      // for whoever reads the stream next.
      EXPECT_EQ(at, c.read);
    }
  }
  // Nothing yet: no verdict.
  EXPECT_EQ(wire::TokenCheck(token).verdict(), Verdict::kPending);
}

TEST(Wire, CreditAddsUpHoweverTheStreamIsCut) {
  // Grants of 5, 7 and 1 around frames a sender skips: another kind with a
  // body, and a credit frame too short to carry a count.
  const ByteVec stream = concat({wire::credit_frame(5), frame(9, ByteVec(100, std::byte{4})), wire::credit_frame(7),
                                 frame(wire::kCredit, bytes({0, 9})), wire::credit_frame(1)});
  // Tries every piece size from one byte to the whole 139, so cuts fall inside lengths, tags,
  // counts and skipped bodies. The skipped body is filled with 4, the credit tag, so a parser that
  // lost the frame borders could take it for grants.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    wire::CreditParser parser;
    std::uint64_t granted = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // feed adds to granted instead of setting it, so the total runs across pieces: 5 + 7 + 1 =
      // 13, with nothing from the short credit frame.
      ASSERT_TRUE(parser.feed(stream.data() + at, std::min(piece, stream.size() - at), granted)) << piece;
    }
    EXPECT_EQ(granted, 13u) << "pieces of " << piece;
  }
  // Only the length is fed, so the parser has to reject it without waiting for a tag or body. Each
  // corrupt length gets a new parser.
  for (const ByteVec& corrupt : {length_only(0), length_only(wire::kProtocolMaxFrameLength + 1)}) {
    wire::CreditParser parser;
    std::uint64_t granted = 0;
    EXPECT_FALSE(parser.feed(corrupt.data(), corrupt.size(), granted));
  }
}

}  // namespace
}  // namespace rivul::network
