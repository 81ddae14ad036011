// JSON text throughput on a job graph of 200 operators, against simdjson's own
// DOM parse of the same bytes (counter "vs_simdjson": our MB/s over its MB/s).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

using rivul::config::JsonValue;
using Object = JsonValue::Object;
using Array = JsonValue::Array;

// Builds one synthetic job graph, serializes it once into a shared text, and times the JSON
// library parsing that text and writing it back. The parse and serialize benchmarks over that text
// hand their operation to a Paired, which runs it and a simdjson parse in turn and keeps both time
// sums; report() must follow run(), since it divides by those sums. Two benchmarks work outside
// this scheme: picking members out of a flat object, and formatting an array of doubles.
JsonValue job_graph(int operators) {
  const char* const types[] = {"source_jsonl", "filter_row", "project_row", "aggregate_row",
                               "interval_join_row", "sink_parquet"};
  Array ops;
  for (int i = 0; i < operators; ++i) {
    const std::string id = "op-" + std::to_string(1000 + i);
    // The first operator is the source and the last the sink; those between cycle through entries
    // 1 to 4, so i = 4 is a filter_row and i = 7 an interval_join_row.
    const char* type = types[i == 0 ? 0 : (i == operators - 1 ? 5 : 1 + i % 4)];
    Array inputs;
    if (i > 0) inputs.emplace_back("op-" + std::to_string(1000 + i - 1));
    // Operator 4 reads op-1003 and op-1001. The i > 2 test keeps out i = 0, whose i % 4 is also 0
    // and which would name op-997.
    if (i > 2 && i % 4 == 0) inputs.emplace_back("op-" + std::to_string(1000 + i - 3));
    Object params;
    params["key_columns"] = "customer_id,region";
    // JSON held inside a string, so its quotes have to be escaped when written and unescaped when
    // parsed.
    params["predicate"] = R"({"op":"and","args":[{"op":"gt","args":[{"col":"amount"},{"lit":100}]}]})";
    params["row_schema"] = "order_id:int64,customer_id:string,amount:decimal(12,2),ts:timestamp[ms]";
    params["state_ttl_ms"] = std::to_string(3600000 + i);
    params["watermark_delay_ms"] = "5000";
    params["path"] = "/data/warehouse/orders/part-" + std::to_string(i) + ".parquet";
    // Quotes, a newline and non-ASCII letters in every third operator make the string code leave
    // its plain-character path.
    if (i % 3 == 0) params["description"] = "stage \"" + std::to_string(i) + "\" \u00e9t\u00e9\n";
    Object op;
    op["id"] = id;
    op["type"] = type;
    op["name"] = std::string(type) + " #" + std::to_string(i);
    op["uid"] = "uid-" + std::to_string(i * 7919);
    op["inputs"] = std::move(inputs);
    op["parallelism"] = 1 + i % 8;
    op["max_parallelism"] = 128;
    op["cpu_weight"] = 0.25 + i * 0.01;
    op["params"] = std::move(params);
    ops.emplace_back(std::move(op));
  }
  Object graph;
  graph["name"] = "orders_enrichment";
  graph["job_id"] = "4f1c2a9e-8d3b-4c55-9a7e-1b2c3d4e5f60";
  graph["checkpoint_interval_ms"] = 10000;
  graph["operators"] = std::move(ops);
  return JsonValue(std::move(graph));
}

// Built on the first call and kept for the whole process, so the benchmarks share the same bytes
// and may hold the reference.
const std::string& document() {
  static const std::string text = job_graph(200).serialize();
  return text;
}

// Each iteration also times one simdjson DOM parse of the document, so that
// the ratio compares runs under the same machine load. The benchmark's own
// time is set manually to the measured operation alone.
class Paired {
 public:
  // The clock reading t1 ends our operation and starts simdjson's, so nothing between the two goes
  // uncounted.
  template <typename F>
  void run(benchmark::State& state, F&& op) {
    const std::string& text = document();
    simdjson::dom::element root;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      op();
      const auto t1 = std::chrono::steady_clock::now();
      // The true argument lets simdjson copy the text into a padded buffer of its own, because a
      // std::string does not promise the spare bytes its parser reads past the end.
      benchmark::DoNotOptimize(parser_.parse(text.data(), text.size(), true).get(root));
      const auto t2 = std::chrono::steady_clock::now();
      const double ours = std::chrono::duration<double>(t1 - t0).count();
      own_ += ours;
      simdjson_ += std::chrono::duration<double>(t2 - t1).count();
      // Takes effect only because the benchmarks are registered with UseManualTime().
      state.SetIterationTime(ours);
    }
  }
  // Each side is rated by its own byte count, and the iteration counts cancel out. With equal
  // sizes, 4 ms of ours against 1 ms of simdjson's gives 0.25.
  void report(benchmark::State& state, std::size_t bytes) const {
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
    // Throughput relative to simdjson's parse of the same document.
    state.counters["vs_simdjson"] = (double(bytes) / own_) / (double(document().size()) / simdjson_);
    state.counters["doc_bytes"] = double(bytes);
  }

 private:
  simdjson::dom::parser parser_;
  double own_ = 0, simdjson_ = 0;
};

// simdjson against itself, through a second parser: its ratio should be near 1, and the distance
// from 1 shows the noise in the others.
void BM_SimdjsonDomParse(benchmark::State& state) {
  const std::string& text = document();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  Paired paired;
  paired.run(state, [&] { benchmark::DoNotOptimize(parser.parse(text.data(), text.size(), true).get(root)); });
  paired.report(state, text.size());
}
BENCHMARK(BM_SimdjsonDomParse)->UseManualTime();

// The parsed value is a temporary that dies inside the lambda, so freeing the tree is part of the
// measured time.
void BM_Parse(benchmark::State& state) {
  const std::string& text = document();
  Paired paired;
  paired.run(state, [&] { benchmark::DoNotOptimize(rivul::config::parse(text)); });
  paired.report(state, text.size());
}
BENCHMARK(BM_Parse)->UseManualTime();

void BM_ParseObject(benchmark::State& state) {
  const std::string& text = document();
  Paired paired;
  paired.run(state, [&] { benchmark::DoNotOptimize(rivul::config::parse_object(text)); });
  paired.report(state, text.size());
}
BENCHMARK(BM_ParseObject)->UseManualTime();

// A wide flat object of which half the members are wanted, against the
// conversion of every member of the same text in the same iterations
// (counter "vs_all_members": our time over that one's). Picking members must
// not cost members x wanted name comparisons.
void BM_ParseObjectWanted(benchmark::State& state) {
  const int members = int(state.range(0));
  std::string text = "{";
  std::vector<std::string> wanted;
  // Yields {"member_0":0,"member_1":1,...}, with the even-numbered names wanted: 32 of 64.
  for (int i = 0; i < members; ++i) {
    const std::string name = "member_" + std::to_string(i);
    text += (i ? ",\"" : "\"") + name + "\":" + std::to_string(i);
    if (i % 2 == 0) wanted.push_back(name);
  }
  text += "}";
  double own = 0, all = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rivul::config::parse_object(text, wanted));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rivul::config::parse_object(text));
    const auto t2 = std::chrono::steady_clock::now();
    own += std::chrono::duration<double>(t1 - t0).count();
    all += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["vs_all_members"] = own / all;
}
// Comparing each member with each wanted name would take 64 x 32 = 2048 steps at the small size
// and 4096 x 2048 = 8388608 at the large one, so vs_all_members would climb between them.
BENCHMARK(BM_ParseObjectWanted)->Arg(64)->Arg(4096)->UseManualTime();

template <typename Write>
void serialize_benchmark(benchmark::State& state, Write write) {
  const JsonValue v = rivul::config::parse(document());
  std::string out;
  Paired paired;
  paired.run(state, [&] {
    // Clearing leaves the string's capacity in place, so later iterations can write into memory
    // already allocated.
    out.clear();
    write(v, out);
    benchmark::DoNotOptimize(out.data());
  });
  // The string still holds the last iteration's text, so its size is the output of one run.
  paired.report(state, out.size());
}

void BM_SerializeCompact(benchmark::State& state) {
  serialize_benchmark(state, [](const JsonValue& v, std::string& out) { v.serialize_into(out); });
}
BENCHMARK(BM_SerializeCompact)->UseManualTime();

void BM_SerializeKindPreserving(benchmark::State& state) {
  serialize_benchmark(state, [](const JsonValue& v, std::string& out) { v.serialize_kind_preserving_into(out); });
}
BENCHMARK(BM_SerializeKindPreserving)->UseManualTime();

void BM_SerializeIndented(benchmark::State& state) {
  // Assigns a newly returned string, so the buffer kept by clear() is not what gets filled here.
  serialize_benchmark(state, [](const JsonValue& v, std::string& out) { out = v.serialize(2); });
}
BENCHMARK(BM_SerializeIndented)->UseManualTime();

// Doubles dominate some documents (metrics, SQL rows); their formatting alone.
void BM_SerializeDoubles(benchmark::State& state) {
  Array a;
  // For example, i = 18 gives 24.66 + 0.001 = 24.661.
  for (int i = 0; i < 1000; ++i) a.emplace_back(i * 1.37 + 0.001 * (i % 17));
  const JsonValue v(std::move(a));
  std::string out;
  for (auto _ : state) {
    out.clear();
    v.serialize_into(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * 1000));
  state.SetBytesProcessed(std::int64_t(state.iterations() * out.size()));
}
BENCHMARK(BM_SerializeDoubles);

}  // namespace

BENCHMARK_MAIN();
