// The batch decoding that decode_batches_columnar gives a JSON-line format.

#include "sql/rows/json_columnar_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text_format.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"

namespace rivul::sql {
namespace {

TextFormat<Row> columnar_format(const char* schema) {
  const std::vector<RowColumn> columns = parse_row_schema(schema, RowLayout::text_timestamps);
  TextFormat<Row> format = with_declared_numeric_columns(row_json_text_format_projected({}, {}), columns);
  decode_batches_columnar(format, columns, {}, {});
  return format;
}

// The column names of the batch `format` decodes `lines` to.
std::vector<std::string> decoded_columns(const TextFormat<Row>& format, const std::vector<std::string_view>& lines) {
  std::optional<Batch<Row>> batch = format.decode_batch(lines);
  if (!batch || !batch->is_columnar()) return {};
  EXPECT_EQ(batch->size(), lines.size());
  return batch->arrow->schema()->field_names();
}

// A thread may decode batches of several formats in turn (a stage of two
// inputs), also after one of them is gone, and on several threads at once.
TEST(JsonColumnarBatches, FormatsDecodedInTurnOnOneThreadEachGiveTheirOwnColumns) {
  const std::vector<std::string_view> ab = {R"({"a":1,"b":"x"})", R"({"a":2,"b":"y"})"};
  const std::vector<std::string_view> c = {R"({"c":3})"};
  const std::vector<std::string> ab_columns = {"event_time", "a", "b"};
  const std::vector<std::string> c_columns = {"event_time", "c"};
  std::optional<TextFormat<Row>> first(columnar_format("a:i64;b:str"));
  const TextFormat<Row> second = columnar_format("c:i64");
  ASSERT_TRUE(first->decode_batch && second.decode_batch);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(decoded_columns(*first, ab), ab_columns) << round;
    EXPECT_EQ(decoded_columns(second, c), c_columns) << round;
  }
  EXPECT_EQ(decoded_columns(*first, ab), ab_columns);
  first.reset();
  EXPECT_EQ(decoded_columns(second, c), c_columns);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) EXPECT_EQ(decoded_columns(second, c), c_columns);
    });
  }
  for (auto& thread : threads) thread.join();
}

// Lines parsed where they lie may be followed by anything: the next line,
// the rest of a broken one, zeros. Each gives the batch its padded copy
// gives, or none where the copy gives none.
TEST(JsonColumnarBatches, PaddedLinesDecodeWhereTheyLieAsTheirCopiesDo) {
  const TextFormat<Row> format = columnar_format("a:i64;b:str");
  ASSERT_TRUE(format.decode_padded_batch);
  struct Case {
    std::string name;
    std::string line;
    std::string after;
    bool decodes;
  };
  std::vector<Case> cases = {
      {"the next line", R"({"a":1,"b":"x"})", "\n{\"a\":2,\"b\":\"y\"}\n", true},
      {"digits after a number", R"({"b":"x","a":-12})", "345}\n", true},
      {"a broken line and digits", R"({"a":7)", "89,\"b\":\"z\"}", false},
      {"an open string", R"({"a":1,"b":"x)", "yz\"}\n", false},
      {"zeros", R"({"a":3,"b":"w"})", std::string(8, '\0'), true},
      {"nothing but the object", R"({"a":4,"b":"v"} x)", "}", false},
  };
  // The bytes after the line are read with those of its last text or
  // number, some at a time: what closes them there is not the line's.
  for (const std::size_t at : {0, 1, 14, 15, 16, 30, 31, 32, 33, 63, 64, 65, 127, 128}) {
    const std::string text(at, 'x');
    cases.push_back({"an open string of " + std::to_string(at) + " bytes", R"({"a":1,"b":")" + text, "\"}\n", false});
    cases.push_back({"a string of " + std::to_string(at) + " bytes", R"({"a":1,"b":")" + text + R"("})", "\"}\n", true});
    if (at >= 1 && at <= 15) {
      const std::string digits(at, '7');
      cases.push_back({"a cut number of " + std::to_string(at) + " digits", R"({"b":"x","a":)" + digits, "1,}\n", false});
      cases.push_back({"a number of " + std::to_string(at) + " digits", R"({"b":"x","a":)" + digits + "}", "1,}\n", true});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.line + c.after;
    buffer.resize(c.line.size() + kLinePadding, '7');
    const std::vector<std::string_view> lines = {std::string_view(buffer.data(), c.line.size())};
    const std::vector<std::uint8_t> padded = {1};
    const std::optional<Batch<Row>> in_place = format.decode_padded_batch(lines, padded);
    const std::optional<Batch<Row>> copied = format.decode_batch(lines);
    ASSERT_EQ(copied.has_value(), c.decodes);
    ASSERT_EQ(in_place.has_value(), c.decodes);
    if (!copied) continue;
    ASSERT_TRUE(in_place->is_columnar() && copied->is_columnar());
    EXPECT_TRUE(in_place->arrow->Equals(*copied->arrow)) << in_place->arrow->ToString() << copied->arrow->ToString();
  }
}

// A row as sorted "name=value" cells, whatever order it holds them in.
std::string shown(const Row& row) {
  std::vector<std::string> cells;
  for (const auto& [name, value] : row) cells.push_back(std::string(name.view()) + "=" + value.serialize(0));
  std::sort(cells.begin(), cells.end());
  std::string text;
  for (const std::string& cell : cells) text += cell + ";";
  return text;
}

// The lines through the row decoder one by one and as one batch, read where
// they lie in a buffer (each followed by its newline and the lines after it)
// and from copies: no batch holds a line the row decoder refuses, a batch
// is columnar where `columnar` requires it, and a batch gives the row
// decoder's rows in their order.
void expect_row_decoders_rows(const TextFormat<Row>& format, const std::vector<std::string>& texts, bool columnar) {
  ASSERT_TRUE(format.decode_padded_batch);
  std::vector<std::string> expected;
  bool refused = false;
  for (const std::string& text : texts) {
    const std::optional<Row> row = format.decode(text);
    refused = refused || !row;
    if (row) expected.push_back(shown(*row));
  }
  std::string buffer;
  std::vector<std::size_t> starts;
  for (const std::string& text : texts) {
    starts.push_back(buffer.size());
    buffer += text + "\n";
  }
  buffer.append(kLinePadding, '7');
  std::vector<std::string_view> in_buffer;
  for (std::size_t i = 0; i < texts.size(); ++i) in_buffer.emplace_back(buffer.data() + starts[i], texts[i].size());
  const std::vector<std::string_view> copies(texts.begin(), texts.end());
  const std::vector<std::uint8_t> padded(texts.size(), 1);
  for (const std::optional<Batch<Row>>& batch :
       {format.decode_padded_batch(in_buffer, padded), format.decode_batch(copies)}) {
    if (refused || !columnar) {
      EXPECT_TRUE(!refused || !batch.has_value());
      if (!batch) continue;
    }
    ASSERT_TRUE(batch.has_value() && batch->is_columnar());
    std::vector<std::string> rows;
    for (const auto& record : batch->rows()) rows.push_back(shown(record.value));
    EXPECT_EQ(rows, expected);
  }
}

// Lines of the common shape are read without the parser, and every line a
// little off that shape goes to the parser: whichever reads a line, a batch
// that holds it gives the rows the row decoder gives line by line, and no
// batch holds a line the row decoder refuses. Each line lies between two
// plain ones, where the source's read buffer has it (the bytes after it are
// the next line), and in a copy of its own.
TEST(JsonColumnarBatches, EachLineGivesTheRowDecodersCellsWhicheverReaderTakesIt) {
  const std::vector<RowColumn> columns = parse_row_schema("a:i64;b:str;c:bool;d:i32;x:str", RowLayout::text_timestamps);
  const std::vector<std::string> projected = {"a", "b", "c", "d"};
  // The lines around each case: plain ones, ones whose column not kept
  // holds integers (which are checked but not worked out), and ones whose
  // text column holds integers (which a columnar batch keeps as such while
  // it holds nothing else); the case need be columnar only between the
  // plain ones.
  struct Around {
    std::string before;
    std::string after;
    bool plain;
  };
  const std::vector<Around> arounds = {
      {R"({"a":1,"b":"p","c":true,"d":2,"x":"q"})", R"({"a":3,"b":"r","c":false,"d":4,"x":"s"})", true},
      {R"({"a":1,"b":"p","c":true,"d":2,"x":-8})", R"({"a":3,"b":"r","c":false,"d":4,"x":90})", true},
      {R"({"a":1,"b":5,"c":true,"d":2,"x":"q"})", R"({"a":3,"b":6,"c":false,"d":4,"x":"s"})", false},
  };
  struct Case {
    std::string name;
    std::string line;
    bool columnar;  // the batch must be columnar, not given up
  };
  std::vector<Case> cases = {
      {"plain", R"({"a":7,"b":"text","c":false,"d":-9,"x":"y"})", true},
      {"another order", R"({"x":"y","d":5,"c":true,"b":"t","a":-123456789012345})", true},
      {"a byte order mark", "\xEF\xBB\xBF" R"({"a":7,"b":"text","c":false,"d":-9,"x":"y"})", true},
      {"nulls", R"({"a":null,"b":null,"c":null,"d":null,"x":null})", true},
      {"fifteen digits", R"({"a":999999999999999,"b":"","c":true,"d":2147483647,"x":"y"})", true},
      {"sixteen digits", R"({"a":1234567890123456,"b":"t","c":true,"d":-2147483648,"x":"y"})", true},
      {"int64 edges", R"({"a":-9223372036854775808,"b":"t","c":true,"d":0,"x":9223372036854775807})", true},
      {"past int64", R"({"a":9223372036854775808,"b":"t","c":true,"d":0,"x":"y"})", false},
      {"past int32", R"({"a":1,"b":"t","c":true,"d":2147483648,"x":"y"})", false},
      {"minus zero", R"({"a":-0,"b":"t","c":true,"d":-0,"x":"y"})", false},
      {"a leading zero", R"({"a":01,"b":"t","c":true,"d":1,"x":"y"})", false},
      {"a lone minus", R"({"a":-,"b":"t","c":true,"d":1,"x":"y"})", false},
      {"a fraction", R"({"a":1.5,"b":"t","c":true,"d":1,"x":"y"})", false},
      {"an exponent", R"({"a":1e3,"b":"t","c":true,"d":1,"x":"y"})", false},
      {"an integer as text", R"({"a":1,"b":42,"c":true,"d":1,"x":"y"})", false},
      {"text as an integer", R"({"a":"12","b":"t","c":true,"d":1,"x":"y"})", false},
      {"white space", R"( { "a" : 1 , "b" : "t" , "c" : true , "d" : 1 , "x" : "y" } )", false},
      {"an escape", R"({"a":1,"b":"t\"u\\","c":true,"d":1,"x":"y\n"})", false},
      {"a unicode escape", R"({"a":1,"b":"\u00e9","c":true,"d":1,"x":"y"})", false},
      {"UTF-8", "{\"a\":1,\"b\":\"\xC3\xA9t\xC3\xA9\",\"c\":true,\"d\":1,\"x\":\"\xE2\x82\xAC\"}", false},
      {"bad UTF-8", "{\"a\":1,\"b\":\"t\xFF\",\"c\":true,\"d\":1,\"x\":\"y\"}", false},
      {"a raw tab", "{\"a\":1,\"b\":\"t\tu\",\"c\":true,\"d\":1,\"x\":\"y\"}", false},
      {"a long text", "{\"a\":1,\"b\":\"" + std::string(200, 'z') + "\",\"c\":true,\"d\":1,\"x\":\"y\"}", true},
      {"a key twice", R"({"a":1,"a":2,"b":"t","c":true,"d":1,"x":"y"})", false},
      {"a key missing", R"({"a":1,"b":"t","c":true,"d":1})", false},
      {"a key unknown", R"({"a":1,"b":"t","c":true,"d":1,"x":"y","z":0})", false},
      {"a key renamed", R"({"a":1,"b":"t","c":true,"d":1,"y":"y"})", false},
      {"a key longer", R"({"a":1,"bb":"t","c":true,"d":1,"x":"y"})", false},
      {"a key cut", R"({"a":1,"b":"t","c":true,"d":1,"x)", false},
      {"null where the last line had a boolean", R"({"a":1,"b":"t","c":null,"d":1,"x":"y"})", true},
      {"an escaped key", R"({"\u0061":1,"b":"t","c":true,"d":1,"x":"y"})", false},
      {"more after the object", R"({"a":1,"b":"t","c":true,"d":1,"x":"y"}x)", false},
      {"a closing brace more", R"({"a":1,"b":"t","c":true,"d":1,"x":"y"}})", false},
      {"no closing brace", R"({"a":1,"b":"t","c":true,"d":1,"x":"y")", false},
      {"an open text", R"({"a":1,"b":"t,"c":true,"d":1,"x":"y"})", false},
      {"a cut literal", R"({"a":1,"b":"t","c":tru,"d":1,"x":"y"})", false},
      {"a longer literal", R"({"a":1,"b":"t","c":truex,"d":1,"x":"y"})", false},
      {"nul", R"({"a":nul,"b":"t","c":true,"d":1,"x":"y"})", false},
      {"a boolean as an integer", R"({"a":true,"b":"t","c":true,"d":1,"x":"y"})", false},
      {"an array in a kept column", R"({"a":1,"b":[1],"c":true,"d":1,"x":"y"})", false},
      {"skipped: a fraction", R"({"a":1,"b":"t","c":true,"d":1,"x":-1.5e2})", false},
      {"skipped: an object", R"({"a":1,"b":"t","c":true,"d":1,"x":{"k":[1,"v"]}})", false},
      {"skipped: a literal", R"({"a":1,"b":"t","c":true,"d":1,"x":false})", true},
      {"skipped: an integer", R"({"a":1,"b":"t","c":true,"d":1,"x":-123456789012345})", true},
      {"skipped: minus zero", R"({"a":1,"b":"t","c":true,"d":1,"x":-0})", true},
      {"skipped: sixteen digits", R"({"a":1,"b":"t","c":true,"d":1,"x":1234567890123456})", true},
      {"skipped: past int64", R"({"a":1,"b":"t","c":true,"d":1,"x":18446744073709551616})", false},
      {"skipped: a leading zero", R"({"a":1,"b":"t","c":true,"d":1,"x":012})", false},
      {"skipped: a lone minus", R"({"a":1,"b":"t","c":true,"d":1,"x":-})", false},
      {"skipped: digits then a letter", R"({"a":1,"b":"t","c":true,"d":1,"x":12a})", false},
      {"skipped: digits then a space", R"({"a":1,"b":"t","c":true,"d":1,"x":12 })", false},
      {"an array", R"([1,2])", false},
      {"an empty object", R"({})", false},
      {"eight digits", R"({"a":-12345678,"b":"t","c":true,"d":87654321,"x":"y"})", true},
      {"nine digits", R"({"a":123456789,"b":"t","c":true,"d":-987654321,"x":"y"})", true},
  };
  // Texts are read some bytes at a time: a text that ends, or holds a byte
  // only the parser reads, just before, at or just after the bytes read at
  // once, in a kept column and in the one not kept.
  const std::vector<std::pair<const char*, std::string>> odd_bytes = {
      {"an escaped quote", "\\\""}, {"an escaped backslash", "\\\\"}, {"a raw tab", "\t"},
      {"UTF-8", "\xC3\xA9"},          {"a quote", "\""},
  };
  for (const std::size_t at : {15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129}) {
    const std::string head(at, 'z');
    const auto line = [](const std::string& b, const std::string& x) {
      return R"({"a":1,"b":")" + b + R"(","c":true,"d":1,"x":")" + x + R"("})";
    };
    cases.push_back({"a text of " + std::to_string(at) + " bytes", line(head, "y"), true});
    cases.push_back({"a text not kept of " + std::to_string(at) + " bytes", line("t", head), true});
    for (const auto& [what, bytes] : odd_bytes) {
      const std::string text = head + bytes + "zz";
      cases.push_back({std::string(what) + " after " + std::to_string(at) + " bytes", line(text, "y"), false});
      cases.push_back({std::string(what) + " after " + std::to_string(at) + " bytes not kept", line("t", text), false});
    }
  }
  for (const auto& [before, after, plain] : arounds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (plain ? std::string() : " (integer texts around)"));
      // A format of its own: batches given up in a row make a decoder try
      // fewer of them.
      TextFormat<Row> format = with_declared_numeric_columns(row_json_text_format_projected({}, projected), columns);
      decode_batches_columnar(format, columns, projected, {});
      expect_row_decoders_rows(format, {before, c.line, after}, c.columnar && plain);
    }
  }
}

// Lines of the shape are appended to the columns a run of them at a time:
// batches longer than a run, with nulls, lines of another shape and lines
// the parser reads between them, give the row decoder's rows in their order,
// read where they lie in a buffer and from copies.
TEST(JsonColumnarBatches, LongBatchesGiveTheRowDecodersRowsInOrder) {
  const std::vector<RowColumn> columns =
      parse_row_schema("a:i64;b:str;c:bool;d:i32;x:str;t:i64", RowLayout::text_timestamps);
  const std::vector<std::string> projected = {"a", "b", "c", "d", "x"};
  struct Case {
    const char* name;
    std::string (*line)(int i);
    bool columnar;
  };
  static const auto plain = [](int i, const std::string& x, const std::string& t = {}) {
    const auto v = [&](int every, std::string text) { return i % every == 0 ? std::string("null") : text; };
    return "{\"a\":" + v(7, std::to_string(i * 1000003 - 500)) + ",\"b\":" + v(5, "\"b" + std::to_string(i) + "\"") +
           ",\"c\":" + v(3, i % 2 == 0 ? "true" : "false") + ",\"d\":" + v(11, std::to_string(-i)) + ",\"x\":" + x +
           ",\"t\":" + (t.empty() ? std::to_string(i) : t) + "}";
  };
  const std::vector<Case> cases = {
      {"the shape with nulls", [](int i) { return plain(i, i % 13 == 0 ? "null" : "\"x\""); }, true},
      // At odd and even places: lines of the shape are read two at a time.
      {"another order now and then",
       [](int i) {
         return i % 25 == 24 ? "{\"t\":1,\"x\":\"o\",\"d\":2,\"c\":true,\"b\":\"q\",\"a\":" + std::to_string(i) + "}"
                             : plain(i, "\"x\"");
       },
       true},
      {"white space now and then",
       [](int i) { return i % 70 == 69 ? " " + plain(i, "\"w\"") : plain(i, "\"x\""); }, true},
      {"a text column of nulls, then integers",
       [](int i) { return plain(i, i < 90 ? "null" : std::to_string(i)); }, true},
      {"a text column of integers, then a text", [](int i) { return plain(i, i < 150 ? "7" : "\"s\""); }, false},
      {"a bad line late", [](int i) { return i == 170 ? "{\"a\":1" : plain(i, "\"x\""); }, false},
      // Lines of the shape up to a late value, among lines read with them:
      // the lines after one such in a run were read in part already.
      {"an escape in a late text now and then",
       [](int i) { return plain(i, i % 9 == 4 ? "\"e\\\"q\"" : "\"x\""); }, true},
      {"a fraction in the last value now and then",
       [](int i) { return plain(i, "\"x\"", i % 17 == 3 || i % 29 == 0 ? "1.5" : ""); }, true},
      {"a fraction in the last value every other line",
       [](int i) { return plain(i, "\"x\"", i % 2 == 1 ? "-2e3" : ""); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) texts.push_back(c.line(i));
    TextFormat<Row> format = with_declared_numeric_columns(row_json_text_format_projected({}, projected), columns);
    decode_batches_columnar(format, columns, projected, {});
    expect_row_decoders_rows(format, texts, c.columnar);
  }
}

}  // namespace
}  // namespace rivul::sql
