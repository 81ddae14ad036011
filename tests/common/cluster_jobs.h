#pragma once

// The first jobs run on a cluster, each with the same graph run on the local
// executor in this process for comparison: an integer job (a range source
// x2, multiply x3 keyed by value, a file sink x2), a string job (lines,
// a predicate filter, a file sink) and the built-in integer match join.
// Included as "common/cluster_jobs.h".

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/built_in_io.h"
#include "cluster/built_in_operators.h"
#include "plugin/builtin_joins.h"
#include "cluster/job_graph.h"
#include "cluster/typed_wiring.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"

namespace rivul::testing {

struct ClusterJob {
  std::string name;
  cluster::JobGraphSpec graph;
  std::string sink_path;          // the sink's files: this path, or "<path>.<i>" at parallelism 2 or more
  std::uint32_t sink_parallelism = 1;
  std::string local_path;         // what the local executor wrote
  bool ordered = false;           // whether the order of the lines must match too
};

inline cluster::OperatorSpec job_op(std::string id, std::string type, std::vector<std::string> inputs,
                                    std::uint32_t parallelism, std::string out_channel,
                                    std::map<std::string, std::string> params, std::string key_by = {}) {
  cluster::OperatorSpec op;
  op.id = std::move(id);
  op.type = std::move(type);
  op.inputs = std::move(inputs);
  op.parallelism = parallelism;
  op.out_channel = std::move(out_channel);
  op.params = std::move(params);
  op.key_by = std::move(key_by);
  return op;
}

inline plugin::BuildContext job_build_context(const cluster::OperatorSpec& op, std::uint32_t subtask,
                                              std::uint32_t parallelism, std::string path = {}) {
  plugin::BuildContext ctx;
  ctx.params = op.params;
  if (!path.empty()) ctx.params["path"] = std::move(path);
  ctx.subtask_index = subtask;
  ctx.parallelism = parallelism;
  return ctx;
}

inline void run_locally(Dag dag) {
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.run();
}

// Range source x2 -> multiply x3 (hash by value) -> file sink x2.
inline ClusterJob int64_job(const std::string& dir, std::uint64_t count = 20000) {
  ClusterJob job;
  job.name = "int64";
  job.sink_path = dir + "/int64.out";
  job.sink_parallelism = 2;
  job.local_path = dir + "/int64.local";
  job.graph.ops = {
      job_op("src", "int64_range_source", {}, 2, "int64", {{"count", std::to_string(count)}}),
      job_op("mul", "multiply_int64", {"src"}, 3, "int64", {{"factor", "3"}}, "identity"),
      job_op("sink", "file_int64_sink", {"mul"}, 2, "int64", {{"path", job.sink_path}}),
  };
  cluster::ensure_built_ins_registered();
  Dag dag(1024);
  std::vector<std::shared_ptr<void>> sources;
  for (std::uint32_t i = 0; i < 2; ++i)
    sources.push_back(cluster::make_int64_range_source(job_build_context(job.graph.ops[0], i, 2)));
  const auto merged = cluster::build_typed_input_stage<std::int64_t>(dag, sources, nullptr, nullptr, {});
  const auto multiplied = dag.add_operator(merged, cluster::make_multiply_int64(job_build_context(job.graph.ops[1], 0, 1)));
  dag.add_sink(multiplied, cluster::make_file_int64_sink(job_build_context(job.graph.ops[2], 0, 1, job.local_path)));
  run_locally(std::move(dag));
  return job;
}

// Lines -> a predicate filter -> file sink, all at parallelism 1.
inline ClusterJob string_job(const std::string& dir) {
  ClusterJob job;
  job.name = "string";
  job.sink_path = dir + "/string.out";
  job.local_path = dir + "/string.local";
  job.ordered = true;
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += (i > 0 ? "," : "") + std::string(i % 3 == 0 ? "apple" : "kiwi") + std::to_string(i);
  job.graph.ops = {
      job_op("lines", "string_lines_source", {}, 1, "string", {{"lines", lines}}),
      job_op("keep", "filter_string_predicate", {"lines"}, 1, "string",
             {{"predicate", R"({"op":"like","col":"v","pattern":"a%"})"}}),
      job_op("out", "file_line_sink", {"keep"}, 1, "string", {{"path", job.sink_path}}),
  };
  cluster::ensure_built_ins_registered();
  Dag dag(1024);
  const auto source = dag.add_source(cluster::make_string_lines_source(job_build_context(job.graph.ops[0], 0, 1)));
  const auto kept = dag.add_operator(source, cluster::make_filter_string_predicate(job_build_context(job.graph.ops[1], 0, 1)));
  dag.add_sink(kept, cluster::make_file_line_sink(job_build_context(job.graph.ops[2], 0, 1, job.local_path)));
  run_locally(std::move(dag));
  return job;
}

// Two range sources joined on equal values by the built-in match join.
inline ClusterJob match_join_job(const std::string& dir) {
  ClusterJob job;
  job.name = "match_join";
  job.sink_path = dir + "/join.out";
  job.local_path = dir + "/join.local";
  job.graph.ops = {
      job_op("left", "int64_range_source", {}, 1, "int64", {{"count", "300"}}),
      job_op("right", "int64_range_source", {}, 1, "int64", {{"count", "300"}, {"start", "151"}, {"step", "2"}}),
      job_op("join", cluster::kInt64MatchJoin, {"left", "right"}, 1, "string", {}),
      job_op("out", "file_line_sink", {"join"}, 1, "string", {{"path", job.sink_path}}),
  };
  cluster::ensure_built_ins_registered();
  Dag dag(1024);
  const auto left = dag.add_source(cluster::make_int64_range_source(job_build_context(job.graph.ops[0], 0, 1)));
  const auto right = dag.add_source(cluster::make_int64_range_source(job_build_context(job.graph.ops[1], 0, 1)));
  const auto joined = cluster::add_int64_int64_match_join(dag, left, right);
  dag.add_sink(joined, cluster::make_file_line_sink(job_build_context(job.graph.ops[3], 0, 1, job.local_path)));
  run_locally(std::move(dag));
  return job;
}

inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line the cluster's sink wrote, file after file.
inline std::vector<std::string> cluster_output(const ClusterJob& job) {
  if (job.sink_parallelism < 2) return file_lines(job.sink_path);
  std::vector<std::string> all;
  for (std::uint32_t i = 0; i < job.sink_parallelism; ++i) {
    const auto part = file_lines(job.sink_path + "." + std::to_string(i));
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The numbers on the lines of the files directly in `dir` (a two-phase
// sink's published output).
inline std::multiset<std::int64_t> published_numbers(const std::filesystem::path& dir) {
  std::multiset<std::int64_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.insert(std::stoll(line));
  }
  return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The cluster's output against the local executor's: the same lines, in
// the same order where the job keeps one.
inline void expect_same_output(const ClusterJob& job) {
  const auto local = file_lines(job.local_path);
  ASSERT_FALSE(local.empty()) << job.name << ": the local executor wrote nothing";
  const auto remote = cluster_output(job);
  if (job.ordered) {
    EXPECT_EQ(remote, local) << job.name;
  } else {
    EXPECT_EQ(sorted(remote), sorted(local)) << job.name;
  }
  if (job.sink_parallelism >= 2) {
    for (std::uint32_t i = 0; i < job.sink_parallelism; ++i)
      EXPECT_FALSE(file_lines(job.sink_path + "." + std::to_string(i)).empty()) << job.name << " file " << i;
  }
}

// The lines, each ended by a newline: a list a failed expectation shows whole.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

}  // namespace rivul::testing
