// A regular join's changelog through the C interface: two tables read FIFOs
// the test writes a row at a time, waiting for the output of each before the
// next, and the collect table of changelog='true' receives exactly the
// inserts and deletes of each step.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/held_fifo.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"

namespace rivul::equi_join_changelog {
namespace {

using rivul::testing::Fifo;
using rivul::testing::TempDir;

// The rows of a collect stream as "<row_kind> <cell> ...", read on a thread
// of its own as they arrive.
class Collected {
 public:
  explicit Collected(ArrowArrayStream stream) : stream_(stream), reader_([this] { read_(); }) {}
  ~Collected() {
    reader_.join();
    if (stream_.release) stream_.release(&stream_);
  }

  // The first n rows, or what arrived within 30 s.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return rows_.size() >= n || ended_; });
    return rows_;
  }
  // Every row, once the stream ended.
  std::vector<std::string> all() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
    EXPECT_TRUE(ended_) << "the stream did not end";
    EXPECT_EQ(error_, "");
    return rows_;
  }

 private:
  void read_() {
    ArrowSchema schema{};
    std::shared_ptr<rivul::columnar::Schema> imported;
    if (stream_.get_schema(&stream_, &schema) == 0) {
      auto s = rivul::columnar::ImportSchema(&schema);
      if (s.ok()) imported = *s;
    }
    for (;;) {
      ArrowArray array{};
      if (imported == nullptr || stream_.get_next(&stream_, &array) != 0) {
        std::lock_guard lock(mu_);
        error_ = imported == nullptr ? "no schema" : stream_.get_last_error(&stream_);
        break;
      }
      if (!array.release) break;
      auto batch = rivul::columnar::ImportRecordBatch(&array, imported);
      if (!batch.ok()) break;
      std::lock_guard lock(mu_);
      for (std::int64_t r = 0; r < (*batch)->num_rows(); ++r) rows_.push_back(render_(**batch, r));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  static std::string render_(const rivul::columnar::RecordBatch& batch, std::int64_t r) {
    std::string out;
    for (int c = 0; c < batch.num_columns(); ++c) {
      const auto& column = *batch.column(c);
      if (c > 0) out += ' ';
      if (column.IsNull(r)) {
        out += "null";
      } else if (column.type()->id() == rivul::columnar::Type::INT64) {
        out += std::to_string(static_cast<const rivul::columnar::Int64Array&>(column).Value(r));
      } else {
        out += static_cast<const rivul::columnar::StringArray&>(column).GetString(r);
      }
    }
    return out;
  }

  ArrowArrayStream stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> rows_;
  bool ended_ = false;
  std::string error_;
  std::thread reader_;
};

struct Step {
  bool left;
  const char* line;  // null: the side's input ends
  std::vector<std::string> rows;  // what the step adds to the stream
};

// The six steps: a left row, its first partner, that partner updated (its
// update_before, then its update_after), the left row deleted, and a left row
// without a key.
std::vector<Step> six_steps(bool outer) {
  using V = std::vector<std::string>;
  return {
      {true, R"({"id":1,"k":7})", outer ? V{"insert 1 7 null"} : V{}},
      {false, R"({"k":7,"v":10})", outer ? V{"delete 1 7 null", "insert 1 7 10"} : V{"insert 1 7 10"}},
      {false, R"({"__row_kind":"update_before","k":7,"v":10})",
       outer ? V{"delete 1 7 10", "insert 1 7 null"} : V{"delete 1 7 10"}},
      {false, R"({"__row_kind":"update_after","k":7,"v":20})",
       outer ? V{"delete 1 7 null", "insert 1 7 20"} : V{"insert 1 7 20"}},
      {true, R"({"__row_kind":"delete","id":1,"k":7})", V{"delete 1 7 20"}},
      {true, R"({"id":2,"k":null})", outer ? V{"insert 2 null null"} : V{}},
  };
}

// Runs the job of two file tables l and r over FIFOs, of the given columns
// and query, writing the steps' lines one at a time; the collect table "out"
// receives each step's rows before the next.
void expect_steps(const std::string& left_columns, const std::string& right_columns, const std::string& out_columns,
                  const std::string& query, const std::vector<Step>& steps) {
  TempDir dir;
  // Declared first, so that on the way out the engine is closed (which ends
  // the stream) before the reader is joined.
  std::optional<Collected> collected;
  Fifo left((dir.path() / "left.fifo").string());
  Fifo right((dir.path() / "right.fifo").string());
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(nullptr), rivul_engine_close);
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  const auto table = [](const char* name, const std::string& columns, const Fifo& fifo) {
    return "CREATE TABLE " + std::string(name) + " (" + columns +
           ") WITH (connector = 'file', format = 'json', batch_size = '1', path = '" + fifo.path() + "');";
  };
  const std::string script = table("l", left_columns, left) + table("r", right_columns, right) +
                             "CREATE TABLE out (" + out_columns +
                             ") WITH (connector = 'collect', changelog = 'true');"
                             "INSERT INTO out " +
                             query + ";";
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "out", &stream), 0) << rivul_last_error(engine.get());
  collected.emplace(stream);

  std::vector<std::string> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line != nullptr ? step.line : "end");
    Fifo& fifo = step.left ? left : right;
    if (step.line == nullptr) {
      fifo.close();
    } else {
      fifo.write(std::string(step.line) + "\n");
    }
    expected.insert(expected.end(), step.rows.begin(), step.rows.end());
    // A step without output is taken with the next one's.
    if (!step.rows.empty()) {
      EXPECT_EQ(collected->wait_for(expected.size()), expected);
    }
  }
  left.close();
  right.close();
  EXPECT_EQ(rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0), 60000), 0);
  EXPECT_EQ(collected->all(), expected);
  EXPECT_EQ(rivul_await_all(engine.get(), 0), 0) << rivul_last_error(engine.get());
}

TEST(EquiJoinChangelog, EachStepArrivesAsItsInsertsAndDeletes) {
  for (const bool outer : {true, false}) {
    SCOPED_TRACE(outer ? "left outer join" : "inner join");
    expect_steps("id BIGINT, k BIGINT", "k BIGINT, v BIGINT", "id BIGINT, k BIGINT, v BIGINT",
                 "SELECT L.id, L.k, R.v FROM l AS L " + std::string(outer ? "LEFT " : "") + "JOIN r AS R ON L.k = R.k",
                 six_steps(outer));
  }
}

// The pairs of an inner join under a WHERE that compares a left and a right
// column: those the comparisons refuse (a null among them) never leave, the
// rest leave as the join's pairs would, retractions included.
TEST(EquiJoinChangelog, AWhereComparingBothSidesKeepsExactlyThePairsItHolds) {
  using V = std::vector<std::string>;
  const std::vector<Step> steps = {
      {true, R"({"id":1,"k":7,"x":5})", V{}},
      {true, R"({"id":2,"k":7,"x":null})", V{}},
      {false, R"({"k":7,"y":3,"z":5})", V{"insert 1 5 3"}},
      // 4 >= 3 holds, 5 <= 4 does not.
      {true, R"({"id":3,"k":7,"x":4})", V{}},
      {false, R"({"__row_kind":"update_before","k":7,"y":3,"z":5})", V{"delete 1 5 3"}},
      {false, R"({"__row_kind":"update_after","k":7,"y":4,"z":4})", V{"insert 1 5 4", "insert 3 4 4"}},
      {true, R"({"__row_kind":"delete","id":1,"k":7,"x":5})", V{"delete 1 5 4"}},
      {false, R"({"k":7,"y":1,"z":null})", V{}},
      {true, R"({"id":4,"k":7,"x":9})", V{"insert 4 9 4"}},
  };
  expect_steps("id BIGINT, k BIGINT, x BIGINT", "k BIGINT, y BIGINT, z BIGINT", "id BIGINT, x BIGINT, y BIGINT",
               "SELECT L.id, L.x, R.y FROM l AS L JOIN r AS R ON L.k = R.k WHERE L.x >= R.y AND R.z <= L.x AND L.id > 0",
               steps);
}

// Integer keys meet by their whole value, whatever bytes hold it: the
// extremes, -1 beside 255 and 128 beside -128 (alike in their low byte), 0,
// and a null that meets nothing.
TEST(EquiJoinChangelog, IntegerKeysMeetOnlyTheirEqualsFromTheExtremesToNull) {
  using V = std::vector<std::string>;
  const std::vector<Step> steps = {
      {true, R"({"id":1,"k":-9223372036854775808})", V{}},
      {true, R"({"id":2,"k":-1})", V{}},
      {true, R"({"id":3,"k":128})", V{}},
      {true, R"({"id":4,"k":9223372036854775807})", V{}},
      {true, R"({"id":5,"k":null})", V{}},
      {true, R"({"id":6,"k":0})", V{}},
      {false, R"({"k":255,"v":1})", V{}},
      {false, R"({"k":-128,"v":2})", V{}},
      {false, R"({"k":null,"v":3})", V{}},
      {false, R"({"k":-1,"v":4})", V{"insert 2 -1 4"}},
      {false, R"({"k":9223372036854775807,"v":5})", V{"insert 4 9223372036854775807 5"}},
      {false, R"({"k":-9223372036854775808,"v":6})", V{"insert 1 -9223372036854775808 6"}},
      {false, R"({"k":128,"v":7})", V{"insert 3 128 7"}},
      {false, R"({"k":0,"v":8})", V{"insert 6 0 8"}},
      {true, R"({"id":7,"k":255})", V{"insert 7 255 1"}},
      {true, R"({"__row_kind":"delete","id":4,"k":9223372036854775807})", V{"delete 4 9223372036854775807 5"}},
      {false, R"({"__row_kind":"delete","k":-1,"v":4})", V{"delete 2 -1 4"}},
  };
  expect_steps("id BIGINT, k BIGINT", "k BIGINT, v BIGINT", "id BIGINT, k BIGINT, v BIGINT",
               "SELECT L.id, L.k, R.v FROM l AS L JOIN r AS R ON L.k = R.k", steps);
}

// Once one input ended, the other's rows still meet every row it left, its
// retractions take back their pairs (rows that came before the end and after
// it), and keys it never had meet nothing; whichever side ends first.
TEST(EquiJoinChangelog, AfterOneSideEndedTheOtherStillMeetsAndTakesBackItsPairs) {
  using V = std::vector<std::string>;
  for (const bool left_ends : {false, true}) {
    SCOPED_TRACE(left_ends ? "the left side ends" : "the right side ends");
    // The side that ends is `first`: its rows are "k", "v"; the other's "id", "k".
    const bool first = left_ends;
    const bool other = !left_ends;
    const std::vector<Step> steps = {
        {first, R"({"k":7,"v":10})", V{}},
        {first, R"({"k":8,"v":20})", V{}},
        {other, R"({"id":1,"k":7})", V{"insert 1 7 10"}},
        {first, nullptr, V{}},
        {other, R"({"id":2,"k":7})", V{"insert 2 7 10"}},
        {other, R"({"id":3,"k":9})", V{}},
        {other, R"({"id":4,"k":8})", V{"insert 4 8 20"}},
        {other, R"({"__row_kind":"delete","id":1,"k":7})", V{"delete 1 7 10"}},
        {other, R"({"id":5,"k":7})", V{"insert 5 7 10"}},
        {other, R"({"__row_kind":"delete","id":2,"k":7})", V{"delete 2 7 10"}},
        {other, R"({"__row_kind":"delete","id":3,"k":9})", V{}},
        {other, R"({"id":6,"k":8})", V{"insert 6 8 20"}},
    };
    const std::string pairs = "id BIGINT, k BIGINT";
    const std::string values = "k BIGINT, v BIGINT";
    expect_steps(left_ends ? values : pairs, left_ends ? pairs : values, "id BIGINT, k BIGINT, v BIGINT",
                 left_ends ? "SELECT R.id, R.k, L.v FROM l AS L JOIN r AS R ON L.k = R.k"
                           : "SELECT L.id, L.k, R.v FROM l AS L JOIN r AS R ON L.k = R.k",
                 steps);
  }
}

}  // namespace
}  // namespace rivul::equi_join_changelog
