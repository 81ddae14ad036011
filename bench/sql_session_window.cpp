// q11's session window (per bidder, gap 10 s, count(*)) over the bids of
// about 1.09 * 10^6 generated Nexmark events (10^6 bids) as Arrow batches of
// 10^4 rows, each followed by a watermark 2 s behind its latest time, folded
// from the columns: beside a hand loop that reads the same columns, keeps an
// ordered map of sessions per bidder with a count and, at each watermark,
// turns the sessions it closes into plain results, and beside
// DuckDB's sessions of the same bids (q11's reference, one thread, over a
// table loaded beforehand). Batches and the table are built untimed; the
// sessions leave as record batches, as the planner asks for q11.
// Counters: "ns_per_row" (ours), "fold_ns" (of which folding the batches,
// the rest firing), "ref_ns_per_row", "vs_ref" (the hand loop's time over
// ours: 1 is its speed), "rows_per_s", "duckdb_ms", "vs_duckdb" (DuckDB's
// time over ours), "sessions".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_rows.h"
#include "columnar/api.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/window/session_window_row.h"
#include "suite.h"
#include "support/duckdb.h"
#include "test_paths.h"

namespace {

using namespace rivul;  // NOLINT(google-build-using-namespace)

constexpr std::int64_t kEvents = 1'086'957;  // 46 of every 50 events are bids
constexpr std::int64_t kBatchRows = 10'000;
constexpr std::int64_t kGapMs = 10'000;
constexpr std::int64_t kDelayMs = 2'000;
// The output batches' columns, as the planner gives them for q11.
constexpr char kOutputSchema[] = "bidder:i64;n:i64;window_start:i64;window_end:i64";

struct Bids {
  std::vector<std::int64_t> bidder;
  std::vector<std::int64_t> time;
  std::string dir;  // the generated files, removed at exit
  ~Bids() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::int64_t field(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  return at == std::string::npos ? 0 : std::stoll(line.substr(at + key.size()));
}

// The generated bids, read once per process.
const Bids& bids() {
  static const Bids read = [] {
    Bids b;
    b.dir = std::filesystem::temp_directory_path() / ("rivul-bench-sessions-" + std::to_string(::getpid()));
    std::filesystem::create_directories(b.dir);
    if (nexmark::generate(RIVUL_NEXMARK_GENERATE, b.dir, kEvents, 20150715) != 0) std::abort();
    std::ifstream in(b.dir + "/bid.jsonl");
    for (std::string line; std::getline(in, line);) {
      b.bidder.push_back(field(line, "\"bidder\":"));
      b.time.push_back(field(line, "\"date_time\":"));
    }
    return b;
  }();
  return read;
}

std::shared_ptr<columnar::Array> int64s(const std::vector<std::int64_t>& all, std::size_t from, std::size_t to) {
  columnar::Int64Builder builder;
  if (!builder.AppendValues(all.data() + from, static_cast<std::int64_t>(to - from)).ok()) std::abort();
  return *builder.Finish();
}

struct Input {
  std::vector<StreamElement<sql::Row>> batches;
  std::vector<StreamElement<sql::Row>> watermarks;
  std::vector<std::shared_ptr<columnar::RecordBatch>> arrow;
};

Input batches(const Bids& b) {
  const auto schema = columnar::schema({columnar::field("event_time", columnar::int64(), true),
                                        columnar::field("bidder", columnar::int64(), true),
                                        columnar::field("date_time", columnar::int64(), true)});
  Input input;
  for (std::size_t from = 0; from < b.time.size(); from += kBatchRows) {
    const std::size_t to = std::min(b.time.size(), from + kBatchRows);
    const auto times = int64s(b.time, from, to);
    auto rb = columnar::RecordBatch::Make(schema, static_cast<std::int64_t>(to - from),
                                          {times, int64s(b.bidder, from, to), times});
    input.arrow.push_back(rb);
    input.batches.push_back(
        StreamElement<sql::Row>::data(Batch<sql::Row>(rb, to - from, sql::row_materialize_fn())));
    std::int64_t latest = 0;
    for (std::size_t i = from; i < to; ++i) latest = std::max(latest, b.time[i]);
    input.watermarks.emplace_back(Watermark{latest - kDelayMs, false});
  }
  return input;
}

// The reference: sessions per bidder by start, each with its end and count.
class HandLoop {
 public:
  void fold(const columnar::RecordBatch& rb) {
    const auto* bidder = rb.column(1)->data()->GetValues<std::int64_t>(1);
    const auto* time = rb.column(2)->data()->GetValues<std::int64_t>(1);
    for (std::int64_t i = 0; i < rb.num_rows(); ++i) {
      auto& sessions = bidders_[bidder[i]];
      const std::int64_t t = time[i];
      auto after = sessions.upper_bound(t);
      auto target = sessions.end();
      if (after != sessions.begin() && std::prev(after)->second.end + kGapMs >= t) target = std::prev(after);
      if (after != sessions.end() && t + kGapMs >= after->first) {
        if (target == sessions.end()) {
          auto node = sessions.extract(after);
          node.key() = t;
          target = sessions.insert(std::move(node)).position;
        } else {
          target->second.end = after->second.end;
          target->second.count += after->second.count;
          sessions.erase(after);
        }
      }
      if (target == sessions.end()) target = sessions.emplace(t, Session{t, 0}).first;
      target->second.end = std::max(target->second.end, t);
      ++target->second.count;
    }
  }
  // The sessions the watermark closes leave, each as one result; a bidder
  // left without sessions leaves too.
  void fire(std::int64_t watermark) {
    out_.clear();
    for (auto b = bidders_.begin(); b != bidders_.end();) {
      auto& sessions = b->second;
      for (auto s = sessions.begin(); s != sessions.end() && s->second.end + kGapMs <= watermark;) {
        out_.push_back(Result{b->first, s->second.count, s->first, s->second.end + kGapMs});
        s = sessions.erase(s);
      }
      b = sessions.empty() ? bidders_.erase(b) : std::next(b);
    }
    fired_ += out_.size();
  }
  std::size_t sessions() const { return fired_; }

 private:
  struct Session {
    std::int64_t end;
    std::int64_t count;
  };
  struct Result {
    std::int64_t bidder, count, start, end;
  };
  std::unordered_map<std::int64_t, std::map<std::int64_t, Session>> bidders_;
  std::vector<Result> out_;
  std::size_t fired_ = 0;
};

// DuckDB's seconds for q11's sessions over the bids, one thread, and their count.
std::pair<double, std::size_t> duckdb_sessions(const Bids& b, std::string* error) {
  auto* db = interop::DuckDb::Get(error);
  if (db == nullptr) return {0, 0};
  db->Query("SET threads = 1", error);
  db->Query("CREATE OR REPLACE TABLE bid AS SELECT bidder, date_time FROM read_json('" + b.dir +
                "/bid.jsonl', format = 'newline_delimited', columns = {bidder: 'BIGINT', date_time: 'BIGINT'})",
            error);
  if (!error->empty()) return {0, 0};
  const auto t0 = std::chrono::steady_clock::now();
  db->Query(
      "CREATE OR REPLACE TEMP TABLE sessions AS WITH marked AS (SELECT bidder, date_time, CASE WHEN date_time - "
      "lag(date_time) OVER (PARTITION BY bidder ORDER BY date_time) <= 10000 THEN 0 ELSE 1 END AS opens FROM bid), "
      "numbered AS (SELECT bidder, date_time, sum(opens) OVER (PARTITION BY bidder ORDER BY date_time ROWS "
      "UNBOUNDED PRECEDING) AS session FROM marked) SELECT bidder, count(*), min(date_time), max(date_time) + 10000 "
      "FROM numbered GROUP BY bidder, session",
      error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto count = db->Query("SELECT count(*) FROM sessions", error);
  return {seconds, count.empty() || !count[0][0] ? 0 : std::stoull(*count[0][0])};
}

void BM_SessionWindowVsHandLoop(benchmark::State& state) {
  const Bids& b = bids();
  const Input input = batches(b);
  double own = 0, ref = 0, fold_s = 0;
  std::int64_t sessions_out = 0;
  std::size_t reference_sessions = 0;
  for (auto _ : state) {
    auto op = sql_ops::make_session_window_row(plugin::BuildContext{{{"time_column", "date_time"},
                                                                     {"gap_ms", std::to_string(kGapMs)},
                                                                     {"group_keys", "bidder"},
                                                                     {"aggregates", R"([{"name":"n","fn":"count"}])"},
                                                                     {"columnar_output", kOutputSchema}}});
    op->open();
    std::int64_t emitted = 0;
    Emitter<sql::Row> out = rivul::bench::counting_output(emitted);
    HandLoop reference;
    double iteration = 0;
    for (std::size_t i = 0; i < input.batches.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!op->process_columnar(input.batches[i], out)) state.SkipWithError("the batch took the row path");
      const auto tm = std::chrono::steady_clock::now();
      op->process(input.watermarks[i], out);
      const auto t1 = std::chrono::steady_clock::now();
      fold_s += std::chrono::duration<double>(tm - t0).count();
      reference.fold(*input.arrow[i]);
      reference.fire(input.watermarks[i].watermark().timestamp);
      const auto t2 = std::chrono::steady_clock::now();
      iteration += std::chrono::duration<double>(t1 - t0).count();
      ref += std::chrono::duration<double>(t2 - t1).count();
    }
    const auto t0 = std::chrono::steady_clock::now();
    op->process(StreamElement<sql::Row>(Watermark{Watermark::kEndOfInput, false}), out);
    const auto t1 = std::chrono::steady_clock::now();
    reference.fire(std::numeric_limits<std::int64_t>::max() - kGapMs);
    iteration += std::chrono::duration<double>(t1 - t0).count();
    ref += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    own += iteration;
    state.SetIterationTime(iteration);
    sessions_out = emitted;
    reference_sessions = reference.sessions();
  }
  if (static_cast<std::size_t>(sessions_out) != reference_sessions) state.SkipWithError("different session counts");
  std::string error;
  const auto [duckdb_seconds, duckdb_count] = duckdb_sessions(b, &error);
  if (!error.empty()) {
    state.SkipWithError(("DuckDB: " + error).c_str());
  } else if (duckdb_count != reference_sessions) {
    state.SkipWithError("DuckDB finds other sessions");
  }
  const double n = double(state.iterations()) * double(b.time.size());
  const double per_iteration = own / double(state.iterations());
  state.counters["ns_per_row"] = own * 1e9 / n;
  state.counters["ref_ns_per_row"] = ref * 1e9 / n;
  state.counters["vs_ref"] = ref / own;
  state.counters["rows_per_s"] = n / own;
  state.counters["duckdb_ms"] = duckdb_seconds * 1e3;
  state.counters["vs_duckdb"] = duckdb_seconds / per_iteration;
  state.counters["sessions"] = double(sessions_out);
  state.counters["fold_ns"] = fold_s * 1e9 / n;
}
BENCHMARK(BM_SessionWindowVsHandLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
