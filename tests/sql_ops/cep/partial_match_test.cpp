// The byte form of a match in progress, as checkpoints store it, and what
// the operator does with stored bytes that do not decode.

#include "sql_ops/cep/partial_match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/runtime_context.h"
#include "sql/rows/row_json_codec.h"
#include "sql_ops/cep/cep_operator.h"
#include "sql_ops/cep/match_recognize.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"

namespace rivul::cep {
namespace {

using sql::Row;
using Match = detail::PartialMatch<Row>;

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void append_text(Bytes& out, const std::string& text) {
  append(out, bytes_of({int(text.size() & 0xFF), int(text.size() >> 8), 0, 0}));
  for (char c : text) out.push_back(std::byte(static_cast<unsigned char>(c)));
}

Match one_row_match() {
  Match m;
  m.start_time = 5000;
  m.rows.push_back(sql::row_columns_from_json(config::parse(R"({"price":1.5,"sym":"X"})").get<config::JsonValue::Object>()));
  m.variables = {"A"};
  m.row_times = {5000};
  m.step_index = 1;
  m.step_count = 0;
  return m;
}

bool same(const Match& a, const Match& b) {
  return a.start_time == b.start_time && a.rows == b.rows && a.variables == b.variables &&
         a.row_times == b.row_times && a.step_index == b.step_index && a.step_count == b.step_count;
}

TEST(PartialMatchCodec, EncodesItsLayoutAndDecodesItBack) {
  const auto codec = detail::partial_match_codec(sql::row_json_codec());
  const std::string row_text = R"({"price":1.5,"sym":"X"})";
  Bytes expected = bytes_of({0x88, 0x13, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x41, 1, 0, 0, 0});
  append_text(expected, row_text);
  const std::size_t before_times = expected.size();
  append(expected, bytes_of({1, 0, 0, 0, 8, 0, 0, 0, 0x88, 0x13, 0, 0, 0, 0, 0, 0}));

  const Match m = one_row_match();
  EXPECT_EQ(codec.encode(m), expected);
  Bytes appended = bytes_of({9});
  codec.encode_into(m, appended);
  EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), expected);
  const auto back = codec.decode(expected);
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, m));

  // Cut before the times: the same match without times.
  const auto untimed = codec.decode(std::span<const std::byte>(expected).first(before_times));
  ASSERT_TRUE(untimed);
  Match without = m;
  without.row_times.clear();
  EXPECT_TRUE(same(*untimed, without));

  // Nothing captured: the header and three empty sections.
  const Bytes empty = codec.encode(Match{});
  EXPECT_EQ(empty, Bytes(28, std::byte{0}));
  ASSERT_TRUE(codec.decode(empty));

  Match early;
  early.start_time = -2;
  const Bytes negative = codec.encode(early);
  EXPECT_EQ(Bytes(negative.begin(), negative.begin() + 8), bytes_of({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(codec.decode(negative)->start_time, -2);
}

// Bytes that are no match: too short, a count past the names present, a
// length past the end, a row that is not an object, times cut short.
std::vector<std::pair<const char*, Bytes>> undecodable() {
  const Bytes header = bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  Bytes names_past = header;
  append(names_past, bytes_of({2, 0, 0, 0, 1, 0, 0, 0, 0x41}));
  Bytes length_past = header;
  append(length_past, bytes_of({1, 0, 0, 0, 9, 0, 0, 0, 0x41}));
  Bytes not_object = header;
  append(not_object, bytes_of({0, 0, 0, 0, 1, 0, 0, 0}));
  append_text(not_object, "[1]");
  Bytes short_times = header;
  append(short_times, bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}));
  return {{"15 bytes", Bytes(15, std::byte{0})},
          {"a names count past the names present", names_past},
          {"a length past the end", length_past},
          {"a row that is not an object", not_object},
          {"a time of 4 bytes", short_times}};
}

TEST(PartialMatchCodec, RefusesBytesThatAreNoMatch) {
  const auto codec = detail::partial_match_codec(sql::row_json_codec());
  for (const auto& [title, bytes] : undecodable()) EXPECT_FALSE(codec.decode(bytes)) << title;
}

// A key's stored list holding one such match fails the operator as it opens,
// naming the slot and the key, instead of reading as no matches.
TEST(PartialMatchCodec, AStoredListThatDoesNotDecodeFailsTheOperator) {
  for (const auto& [title, match] : undecodable()) {
    SCOPED_TRACE(title);
    InMemoryStateBackend backend;
    Bytes list = bytes_of({1, 0, 0, 0});
    append(list, bytes_of({int(match.size()), 0, 0, 0}));
    append(list, match);
    KeyedState<std::int64_t, std::string>(backend, OperatorId(4), "__cep_partials__", int64_codec(), string_codec())
        .put(7, std::string(reinterpret_cast<const char*>(list.data()), list.size()));
    RuntimeContext ctx;
    ctx.state_backend = &backend;
    ctx.operator_id = OperatorId(4);
    auto op = sql_ops::make_match_recognize_row(plugin::BuildContext{{{"pattern", R"([{"name":"A","min":1,"max":1}])"}}});
    op->set_context(&ctx);
    try {
      op->open();
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "SQL_STATE_ERROR: slot '__cep_partials__' holds an entry that does not decode (key "
                   "'\\x07\\x00\\x00\\x00\\x00\\x00\\x00\\x00')");
    }
  }
}

// A match stored without its times (or with lists of different lengths)
// is advanced as its rows and variables pair up, and written back with
// each list grown by what it captured, the short list staying short.
TEST(PartialMatchCodec, AMatchStoredWithoutTimesIsAdvancedAndStoredBackAsItsListsGrow) {
  const auto list_codec = CepOperator<Row, Row>::matches_codec(sql::row_json_codec());
  const auto row = [](const std::string& text) {
    return sql::row_columns_from_json(config::parse(text).get<config::JsonValue::Object>());
  };
  Match untimed;
  untimed.start_time = 5000;
  untimed.rows = {row(R"({"__key":7,"price":10})")};
  untimed.variables = {"A", "A"};  // one variable more than rows
  untimed.step_index = 1;
  InMemoryStateBackend backend;
  KeyedState<std::int64_t, std::vector<Match>>(backend, OperatorId(4), "__cep_partials__", int64_codec(), list_codec)
      .put(7, {untimed});
  RuntimeContext ctx;
  ctx.state_backend = &backend;
  ctx.operator_id = OperatorId(4);
  auto op = sql_ops::make_match_recognize_row(plugin::BuildContext{{
      {"pattern", R"([{"name":"A","min":1,"max":1},{"name":"B","min":1,"max":1},{"name":"C","min":1,"max":1}])"},
      {"defines", R"([{"var":"B","predicate":{"col":"price","op":"lt","rhs_col":"__prev_price"}}])"},
  }});
  op->set_context(&ctx);
  op->open();
  std::vector<StreamElement<Row>> seen;
  Emitter<Row> out([&](StreamElement<Row> e) {
    seen.push_back(std::move(e));
    return true;
  });
  // B reads the price of the one row paired with a variable: 5 < 10.
  op->process(StreamElement<Row>::data(Batch<Row>({Record<Row>{row(R"({"__key":7,"price":5})"), 6000, std::nullopt}})),
              out);
  op->snapshot_timers(backend, OperatorId(4), "cep");
  Match advanced = untimed;
  advanced.rows.push_back(row(R"({"__key":7,"price":5})"));
  advanced.variables.push_back("B");
  advanced.row_times = {6000};
  advanced.step_index = 2;
  Match started;
  started.start_time = 6000;
  started.rows = {row(R"({"__key":7,"price":5})")};
  started.variables = {"A"};
  started.row_times = {6000};
  started.step_index = 1;
  const auto stored = KeyedState<std::int64_t, std::string>(backend, OperatorId(4), "__cep_partials__",
                                                            int64_codec(), string_codec())
                          .get(7);
  ASSERT_TRUE(stored);
  const Bytes expected = list_codec.encode({advanced, started});
  EXPECT_EQ(*stored, std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

}  // namespace
}  // namespace rivul::cep
