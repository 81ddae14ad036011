// JSON lines through file_json_source into file_json_sink, byte for byte:
// how a line becomes a row (duplicate keys, malformed lines, carriage
// returns, projection, declared numeric and decimal columns) and how a row
// is written back (key order, integral doubles, non-finite doubles, bare
// decimals); and a directory read file by file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/collecting_queue.h"
#include "common/error_of.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "common/temp_dir.h"
#include "sql/rows/row_text_format.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"
#include "support/row_sinks.h"

namespace rivul {
namespace {

using testing::no_key;

using testing::error_of;
using testing::errors_of;
using testing::LineJob;
using testing::Params;
using testing::read_file;
using testing::TempDir;
using testing::write_file;


// The fixture: each input line with the line the sink writes for it under
// the parameters of its job ("" for a line that carries no row).
struct Line {
  // Holds no newline: run() adds one, so a trailing \r here becomes a CRLF line end in the input
  // file.
  std::string in;
  std::string out;
};

// One run of source and sink over an input of its own. The parameters hold what the job is about;
// run() adds both paths and the source's batch size, and would overwrite such values if they were
// set here.
struct Job {
  const char* name;
  Params source;
  Params sink;
  std::vector<Line> lines;
  // Whether some batch reaches the sink as columns.
  bool columnar = false;
};

// Expected rows list their keys in sorted order whatever the input order, and the first of two
// equal keys wins: {"b":1,"a":2,"a":3} gives {"a":2,"b":1}. A line that is no JSON object, or has
// other text after the closing brace, expects no output, yet blanks, a byte order mark or a
// carriage return around the object do no harm.
std::vector<Job> fixture() {
  // The last colon parts name from scale, so a:b:2 declares a column a:b with scale 2. Rounding
  // works on the decimal digits and takes halves away from zero: -12.345 becomes -12.35 and 0.125
  // becomes 0.13. Going through a double would turn 2.675 into 2.67, since the nearest double lies
  // just below it. A numeric string is converted too ("7" gives 7.00), while "abc", true and null
  // pass through unchanged.
  const Params decimals{{"decimal_columns", "price:2,q:0,t:8,a:b:2"}};
  // A declared numeric type converts a cell whose value fits: 2.0 or "12" is taken as an i64, and
  // 0.1 as an f32 comes back as 0.10000000149011612, the nearest float printed as a double. 2.5
  // for an i64 or 1e300 for an f32 drops the whole line, not just the cell. Projection keeps
  // __row_kind though it is not listed, and still wants a well-formed line: {"a":1}] yields
  // nothing.
  return {
      {"plain rows",
       {},
       {},
       {
           {R"({"b":1,"a":2,"a":3})", R"({"a":2,"b":1})"},
           {"{}", "{}"},
           {"", ""},
           {"   ", ""},
           {"[1,2]", ""},
           {"42", ""},
           {R"({"a":1}x)", ""},
           {"{\"a\":1}\r", R"({"a":1})"},
           {"{\"a\":1,\"b\":\"x\"\xFF\"}", ""},
           {"\xEF\xBB\xBF {\"bom\":true} ", R"({"bom":true})"},
           {R"({"x":1.0,"y":-0.0,"z":0.1,"big":1e21,"small":1.5e-7,"two63":9223372036854775808})",
            R"({"big":1e+21,"small":1.5e-07,"two63":9.223372036854776e+18,"x":1,"y":0,"z":0.1})"},
           {R"({"n":"\u0002NaN","i":"\u0002-Infinity","s":"NaN"})", R"({"i":null,"n":null,"s":"NaN"})"},
           {R"({"__row_kind":"delete","__key":7,"v":null})", R"({"__key":7,"__row_kind":"delete","v":null})"},
           {R"({"s":"tab\there\u0001\u001f\u007f/é","nested":{"z":[1,{"y":2.50}],"a":null}})",
            "{\"nested\":{\"a\":null,\"z\":[1,{\"y\":2.5}]},\"s\":\"tab\\there\\u0001\\u001f\x7f/\xC3\xA9\"}"},
       }},
      {"non-finite doubles as strings",
       {},
       {{"json_non_finite", "string"}},
       {
           {R"({"n":"\u0002NaN","p":"\u0002Infinity"})", R"({"n":"NaN","p":"Infinity"})"},
       }},
      {"decimal columns on both sides",
       decimals,
       decimals,
       {
           {R"({"price":0.1})", R"({"price":0.10})"},
           {R"({"price":2.675})", R"({"price":2.68})"},
           {R"({"price":-12.345})", R"({"price":-12.35})"},
           {R"({"price":0.125})", R"({"price":0.13})"},
           {R"({"price":"7"})", R"({"price":7.00})"},
           {R"({"price":true,"q":null})", R"({"price":true,"q":null})"},
           {R"({"q":1e2})", R"({"q":100})"},
           {R"({"q":"abc"})", R"({"q":"abc"})"},
           {R"({"t":0.00000001})", R"({"t":1E-8})"},
           {R"({"a:b":1.5})", R"({"a:b":1.50})"},
           {R"({"price":12345678901234567890.125})", R"({"price":12345678901234567890.13})"},
       }},
      {"declared numeric columns",
       {{"schema_columns", "i:i64;f:f32;d:f64;k:i32"}},
       {},
       {
           {R"({"i":2.0,"f":0.1,"d":3,"k":4.0})", R"({"d":3,"f":0.10000000149011612,"i":2,"k":4})"},
           // A cell its declared type cannot hold makes the line malformed.
           {R"({"i":2.5,"f":0.5,"d":1})", ""},
           {R"({"i":1e300,"f":7})", ""},
           {R"({"i":1,"f":1e300})", ""},
           {R"({"i":1,"d":"x"})", ""},
           {R"({"i":"12","d":"2.5","f":"0.5"})", R"({"d":2.5,"f":0.5,"i":12})"},
           // A wide row: its declared columns are searched for by name.
           {R"({"a01":1,"a02":1,"a03":1,"a04":1,"a05":1,"a06":1,"a07":1,"a08":1,"a09":1,"a10":1,"a11":1,"a12":1,"a13":1,"a14":1,"a15":1,"i":3.0,"d":5,"k":6.0})",
            R"({"a01":1,"a02":1,"a03":1,"a04":1,"a05":1,"a06":1,"a07":1,"a08":1,"a09":1,"a10":1,"a11":1,"a12":1,"a13":1,"a14":1,"a15":1,"d":5,"i":3,"k":6})"},
       }},
      {"projected columns",
       {{"projected_columns", "a,,c"}, {"decimal_columns", "c:1"}},
       {},
       {
           {R"({"a":1,"b":2,"__row_kind":"delete"})", R"({"__row_kind":"delete","a":1})"},
           {R"({"b":2,"c":0.25,"a":{"deep":[1]}})", R"({"a":{"deep":[1]},"c":0.3})"},
           {R"({"b":2})", "{}"},
           {R"({"a":1}])", ""},
       }},
      // Batches of three: the first is decoded into columns, each later one
      // holds a line that only the row decoder reads as it should.
      {"every declared column in every line",
       {{"schema_columns", "a:i64;s:str;d:f64;p:dec_10_2"}, {"decimal_columns", "p:2"}},
       {},
       {
           {R"({"a":1,"s":"x","d":1.5,"p":2.68})", R"({"a":1,"d":1.5,"p":2.68,"s":"x"})"},
           {"\xEF\xBB\xBF{\"s\":\"\\u00e9\\n\",\"p\":\"7\",\"d\":3,\"a\":-2}", "{\"a\":-2,\"d\":3,\"p\":7.00,\"s\":\"\xC3\xA9\\n\"}"},
           {R"({"a":null,"s":null,"d":null,"p":null})", R"({"a":null,"d":null,"p":null,"s":null})"},
           {R"({"a":4,"s":"z","d":0.5,"p":1})", R"({"a":4,"d":0.5,"p":1.00,"s":"z"})"},
           {R"({"a":5})", R"({"a":5})"},
           {R"({"a":6,"s":"w","d":1,"p":1,"e":true})", R"({"a":6,"d":1,"e":true,"p":1.00,"s":"w"})"},
           {R"({"a":7,"s":"v","d":2,"p":3})", R"({"a":7,"d":2,"p":3.00,"s":"v"})"},
           {R"({"a":8,"s":"u","d":2,"p":3}x)", ""},
           {R"({"a":9,"s":3,"d":2,"p":3})", R"({"a":9,"d":2,"p":3.00,"s":3})"},
           {R"({"a":2.0,"s":"t","d":2,"p":3})", R"({"a":2,"d":2,"p":3.00,"s":"t"})"},
       },
       true},
      {"declared and projected columns",
       {{"schema_columns", "a:i64;s:str;d:f64"}, {"projected_columns", "d,a"}},
       {},
       {
           {R"({"a":1,"s":"x","d":1.5})", R"({"a":1,"d":1.5})"},
           {R"({"s":{"n":[1,"y"]},"a":2,"d":-3})", R"({"a":2,"d":-3})"},
           {R"({"a":3,"s":null,"d":null})", R"({"a":3,"d":null})"},
       },
       true},
  };
}

// Gives a test its own directory and the registered kinds, so that sources and sinks can be built
// by name.
class JsonLines : public ::testing::Test {
 protected:
  void SetUp() override { testing::register_line_kinds(); }

  // One job of the fixture; the errors of the run.
  std::vector<std::string> run(const Job& job, const std::string& out, const std::string& batch_size = "3") {
    std::string input;
    for (const Line& line : job.lines) input += line.in + "\n";
    write_file(dir_ / "in.jsonl", input);
    Params source = job.source;
    source["path"] = dir_ / "in.jsonl";
    // The default of 3 matters to the columnar jobs: it makes their first three lines one batch,
    // which must be decodable into columns for the counter check to hold. Reordering lines or
    // changing the size can break that.
    source["batch_size"] = batch_size;
    Params sink = job.sink;
    sink["path"] = out;
    LineJob<sql::Row> line_job(testing::source_by_kind<sql::Row>("file_json_source", source),
                               {testing::sink_by_kind<sql::Row>("file_json_sink", sink)}, no_key);
    LocalExecutor executor(std::move(line_job.dag), JobConfig{});
    executor.run();
    return errors_of(executor);
  }

  TempDir dir_;
};

TEST_F(JsonLines, TheFixtureIsWrittenBackByteForByte) {
  for (const Job& job : fixture()) {
    SCOPED_TRACE(job.name);
    // Shared by the jobs: the sink's default mode starts the file over, so nothing of an earlier
    // job is left when the next is compared.
    const std::string out = dir_ / "out.jsonl";
    // The counter goes on across jobs, so a job is judged by the difference from this reading.
    const std::uint64_t materialized = detail::batch_materialize_counter().load();
    ASSERT_EQ(run(job, out), std::vector<std::string>{});
    // Checked both ways: a columnar job must raise the counter, and any other job must leave it as
    // it was. Decoding row by row would still give the right bytes, so the file comparison alone
    // would not notice a lost column path.
    EXPECT_EQ(detail::batch_materialize_counter().load() > materialized, job.columnar);
    std::string expected;
    for (const Line& line : job.lines) {
      if (!line.out.empty()) expected += line.out + "\n";
    }
    EXPECT_EQ(read_file(out), expected);
  }
}

// Two lines make up a batch here: {"a":1} with the empty line, then {"a":2}. Were the empty line
// not counted, both rows would arrive together as d:1|2.
TEST_F(JsonLines, AnEmptyLineCarriesNoRowButCountsAgainstTheBatchSize) {
  write_file(dir_ / "in.jsonl", "{\"a\":1}\n\n{\"a\":2}\n");
  auto sink = std::make_shared<testing::RecordingSink<sql::Row>>(
      [](const sql::Row& row) { return row.find("a")->second.serialize(0); });
  LineJob<sql::Row> job(
      testing::source_by_kind<sql::Row>("file_json_source", {{"path", dir_ / "in.jsonl"}, {"batch_size", "2"}}),
      {sink}, no_key);
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  EXPECT_EQ(sink->seen(), (std::vector<std::string>{"d:1", "d:2", "wmax"}));
}

TEST_F(JsonLines, ADirectoryIsReadFileByFileInNameOrder) {
  const std::filesystem::path in = dir_.path() / "in";
  std::filesystem::create_directories(in / "c");
  // Written before a.json so that creation order and name order differ.
  write_file((in / "b.json").string(), "{\"f\":\"b\"}\n");
  // Ends without a newline: a2 must still come out as a line of its own and not run into the first
  // line of b.json.
  write_file((in / "a.json").string(), "{\"f\":\"a1\"}\n{\"f\":\"a2\"}");
  // Subdirectories are passed over, so the row c is missing from the expected output.
  write_file((in / "c" / "x.json").string(), "{\"f\":\"c\"}\n");
  write_file(dir_ / "elsewhere.json", "{\"f\":\"d\"}\n");
  // A link to a regular file is read like a file and takes its place by the link's name d, which
  // needs no extension.
  std::filesystem::create_symlink(dir_.path() / "elsewhere.json", in / "d");
  // A link to nothing is skipped; the run is expected to end without errors.
  std::filesystem::create_symlink(dir_.path() / "missing.json", in / "e");
  const std::string out = dir_ / "out.jsonl";
  // Undeclared, and declared so that a batch of lines from several files
  // travels as columns.
  for (const Params& declared : {Params{}, Params{{"schema_columns", "f:str"}}}) {
    Params source = declared;
    source["path"] = in.string();
    LineJob<sql::Row> job(testing::source_by_kind<sql::Row>("file_json_source", source),
                          {testing::sink_by_kind<sql::Row>("file_json_sink", {{"path", out}})}, no_key);
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    ASSERT_EQ(errors_of(executor), std::vector<std::string>{});
    // Both passes expect the same bytes, so carrying lines as columns may change neither order nor
    // content. The second pass replaces the first one's file.
    EXPECT_EQ(read_file(out), "{\"f\":\"a1\"}\n{\"f\":\"a2\"}\n{\"f\":\"b\"}\n{\"f\":\"d\"}\n");
  }
}

TEST_F(JsonLines, AListedFileThatCannotBeReadFailsTheSource) {
  const std::filesystem::path in = dir_.path() / "in";
  std::filesystem::create_directories(in);
  write_file((in / "a.json").string(), "{\"f\":1}\n");
  write_file((in / "b.json").string(), "{\"f\":2}\n");
  // Listed when the source opens, gone when its turn comes.
  LineJob<sql::Row> job(testing::source_by_kind<sql::Row>("file_json_source", {{"path", in.string()}}),
                        {testing::sink_by_kind<sql::Row>("file_json_sink", {{"path", dir_ / "out.jsonl"}})}, no_key,
                        0);
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  // No produce call is allowed yet (the 0 above), so the source opens, lists both files and then
  // waits in its first call. Removing b.json before that would only shorten the listing, and the
  // job would succeed.
  executor.start();
  ASSERT_TRUE(job.source->wait_entered(1));
  std::filesystem::remove(in / "b.json");
  job.source->allow(testing::PacedSource<sql::Row>::kUnlimited);
  executor.await_termination();
  // The message carries the kind, the subtask, the full path and the system's reason. A file that
  // was listed and then vanished is an error, unlike a link that was already dangling at listing
  // time.
  EXPECT_EQ(errors_of(executor), (std::vector<std::string>{"file_json_source/sub0: DirectoryFileSource: cannot read " +
                                                           (in / "b.json").string() +
                                                           ": No such file or directory"}));
}

TEST_F(JsonLines, MalformedLinesGoToTheDeadLetterQueueTheJobConfigures) {
  const std::string path = dir_ / "in.jsonl";
  // Lacks the closing brace and is 300007 bytes long, to show that a long payload reaches the
  // queue uncut.
  const std::string long_bad = "{\"v\":\"" + std::string(300000, 'x') + "\"";
  write_file(path, "{\"v\":1}\n[1]\n\n{\"v\":2}}\n" + long_bad + "\n{\"v\":3}\n");
  // Decoded one by one, as a batch (into columns, for a declared schema), and
  // the long line alone.
  for (const std::string batch_size : {"1", "8", "8 declared"}) {
    SCOPED_TRACE(batch_size);
    // The first character is the batch size and any longer text turns the declared schema on, so a
    // size of two digits such as 16 would be taken as 1 with a schema.
    testing::Params params{{"path", path}, {"batch_size", batch_size.substr(0, 1)}};
    if (batch_size.size() > 1) params["schema_columns"] = "v:i64";
    LineJob<sql::Row> job(
        testing::source_by_kind<sql::Row>("file_json_source", params),
        {testing::sink_by_kind<sql::Row>("file_json_sink", {{"path", dir_ / "out.jsonl"}})}, no_key);
    const OperatorId source = job.source->id();
    // Queue and registry are handed over as plain pointers and must outlive the executor, hence
    // declared before it. Both are new in each pass, so counts start from nothing.
    testing::CollectingQueue dead_letters;
    MetricsRegistry metrics;
    JobConfig config;
    config.dead_letter_queue = &dead_letters;
    config.metrics = &metrics;
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.run();
    ASSERT_EQ(errors_of(executor), std::vector<std::string>{});
    EXPECT_EQ(read_file(dir_ / "out.jsonl"), "{\"v\":1}\n{\"v\":3}\n");
    const std::vector<BadRecord> records = dead_letters.reports();
    ASSERT_EQ(records.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"2", "not a JSON object"}, {"4", "TAPE_ERROR: "}, {"5", "TAPE_ERROR: "}};
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].origin, "file_json_source");
      EXPECT_EQ(records[i].stage, "source");
      EXPECT_EQ(records[i].location, path + ":" + expected[i].first);
      EXPECT_TRUE(records[i].error.starts_with(expected[i].second)) << records[i].error;
    }
    EXPECT_EQ(records[0].payload, "[1]");
    // An EXPECT_EQ would print both long strings on a failure; this prints the size.
    EXPECT_TRUE(records[2].payload == long_bad) << records[2].payload.size() << " bytes";
    EXPECT_EQ(metrics.counter(metrics::source::malformed_lines_name(source.value())).value(), 3u);
  }
}

TEST_F(JsonLines, TheBuildRefusesParametersThatCannotWork) {
  struct Case {
    // Chooses the builder as well: a name containing "source" goes to source_by_kind, the rest to
    // sink_by_kind.
    const char* kind;
    Params params;
    std::uint32_t parallelism;
    std::string error;
  };
  const std::string path = dir_ / "in.jsonl";
  // A value that is given but empty or unreadable is refused rather than replaced by a default. An
  // empty dir fails even though path is filled in.
  const std::vector<Case> cases = {
      {"file_json_source", {{"path", path}, {"batch_size", "0"}}, 1,
       "file_json_source: 'batch_size' must be a whole number of at least 1, got '0'"},
      {"file_json_source", {{"path", path}, {"max_line_bytes", "abc"}}, 1,
       "file_json_source: 'max_line_bytes' must be a whole number of at least 1, got 'abc'"},
      {"file_json_source", {{"path", path}}, 3,
       "file_json_source: reads its whole input in every subtask; run it at parallelism 1"},
      {"file_json_source", {}, 1, "file_json_source: 'path' param is required"},
      {"file_2pc_sink_row", {{"dir", ""}, {"path", path}}, 1, "file_2pc_sink_row: 'dir' or 'path' is required"},
      {"file_2pc_sink_row", {{"dir", path}, {"json_non_finite", "tagged"}}, 1,
       "file_2pc_sink_row: json_non_finite='tagged' is not one of 'null', 'string'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] {
                if (std::string(c.kind).find("source") != std::string::npos) {
                  testing::source_by_kind<sql::Row>(c.kind, c.params, 0, c.parallelism);
                } else {
                  testing::sink_by_kind<sql::Row>(c.kind, c.params, 0, c.parallelism);
                }
              }),
              c.error);
  }
}

TEST(DecimalColumnsParameter, EntriesAreNameColonScaleAndUnreadableOnesAreSkipped) {
  // A later entry for the same name wins, so a ends with 5, not 2. The empty entry, b without a
  // scale and c with no number after the colon are dropped without an error.
  EXPECT_EQ(sql::parse_decimal_columns("a:2,,b,c:x,d:3,a:5"), (sql::DecimalColumns{{"a", 5}, {"d", 3}}));
  // Names are kept as written, with the space in " e". The scale is the number at the front of its
  // text, so a blank may precede the 3 and 4x counts as 4, while 99999999999 is too large and
  // drops the entry.
  EXPECT_EQ(sql::parse_decimal_columns("a:b:2, e: 3,f:4x,g:99999999999"),
            (sql::DecimalColumns{{"a:b", 2}, {" e", 3}, {"f", 4}}));
  EXPECT_EQ(sql::parse_decimal_columns(""), sql::DecimalColumns{});
}

}  // namespace
}  // namespace rivul
