// Planning a job graph of 200 operators (ten pipelines of twenty, parallelism
// 4, one keyed operator per pipeline) into 160 subtasks. References timed in
// the same run: writing the graph's JSON form once ("vs_to_json": plan time
// over that time) and writing the 160 chain JSON texts the plan holds, the
// output no planner can skip ("vs_chain_json").

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster/job_graph.h"
#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"

namespace {

using namespace rivul::cluster;

JobGraphSpec graph_of_200() {
  JobGraphSpec g;
  for (int p = 0; p < 10; ++p) {
    std::string previous;
    for (int i = 0; i < 20; ++i) {
      OperatorSpec op;
      op.id = "p" + std::to_string(p) + "-op" + std::to_string(i);
      op.type = i == 0 ? "src" : i == 19 ? "sink" : "map";
      op.parallelism = 4;
      op.params = {{"path", "/data/warehouse/part-" + std::to_string(i) + ".parquet"},
                   {"row_schema", "order_id:int64,customer_id:string,amount:decimal(12,2)"},
                   {"state_ttl_ms", std::to_string(3600000 + i)}};
      if (i == 9) op.key_by = "int64_key";
      if (!previous.empty()) op.inputs = {previous};
      previous = op.id;
      g.ops.push_back(std::move(op));
    }
  }
  return g;
}

struct Registries {
  Registries() {
    operators.register_source("src", {"int64", nullptr});
    operators.register_operator("map", {"int64", "int64", nullptr});
    operators.register_sink("sink", {"int64", nullptr});
  }
  OperatorRegistry operators;
  RunnerRegistry runners;
};

void BM_PlanJob200(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const JobGraphSpec g = graph_of_200();
  Registries r;
  std::size_t tasks = 0;
  const auto plan_start = Clock::now();
  for (auto _ : state) {
    JobPlan plan = plan_job(g, r.operators, r.runners);
    tasks = plan.tasks.size();
    benchmark::DoNotOptimize(plan);
  }
  const double plan_s = std::chrono::duration<double>(Clock::now() - plan_start).count() /
                        static_cast<double>(state.iterations());

  // The reference, timed in the same run: one JSON write of the same graph.
  constexpr int reps = 200;
  const auto json_start = Clock::now();
  for (int i = 0; i < reps; ++i) benchmark::DoNotOptimize(g.to_json());
  const double to_json_s = std::chrono::duration<double>(Clock::now() - json_start).count() / reps;

  std::vector<OperatorChainSpec> chains;
  for (const auto& t : plan_job(g, r.operators, r.runners).tasks) {
    chains.push_back(OperatorChainSpec::from_json(t.extra_config));
  }
  const auto chains_start = Clock::now();
  for (int i = 0; i < reps; ++i) {
    for (const auto& c : chains) benchmark::DoNotOptimize(c.to_json());
  }
  const double chain_json_s = std::chrono::duration<double>(Clock::now() - chains_start).count() / reps;

  state.counters["tasks"] = static_cast<double>(tasks);
  state.counters["chain_json_us"] = chain_json_s * 1e6;
  state.counters["vs_chain_json"] = plan_s / chain_json_s;
  state.counters["to_json_us"] = to_json_s * 1e6;
  state.counters["vs_to_json"] = plan_s / to_json_s;
}
BENCHMARK(BM_PlanJob200)->Unit(benchmark::kMicrosecond);

void BM_GraphToJson200(benchmark::State& state) {
  const JobGraphSpec g = graph_of_200();
  for (auto _ : state) benchmark::DoNotOptimize(g.to_json());
}
BENCHMARK(BM_GraphToJson200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
