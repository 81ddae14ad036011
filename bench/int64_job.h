#pragma once

// The integer job of the cluster benchmarks: a range source x2, multiply x3
// keyed by value, a file sink x2.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cluster/job_graph.h"

namespace bench {

inline rivul::cluster::OperatorSpec op(std::string id, std::string type, std::vector<std::string> inputs,
                                       std::uint32_t parallelism, std::map<std::string, std::string> params,
                                       std::string key_by = {}) {
  rivul::cluster::OperatorSpec o;
  o.id = std::move(id);
  o.type = std::move(type);
  o.inputs = std::move(inputs);
  o.parallelism = parallelism;
  o.params = std::move(params);
  o.key_by = std::move(key_by);
  return o;
}

// `records` integers, tripled, written to `out` (one file per sink subtask).
inline rivul::cluster::JobGraphSpec int64_graph(const std::string& out, std::uint64_t records) {
  rivul::cluster::JobGraphSpec graph;
  graph.ops = {
      op("src", "int64_range_source", {}, 2, {{"count", std::to_string(records)}}),
      op("mul", "multiply_int64", {"src"}, 3, {{"factor", "3"}}, "identity"),
      op("sink", "file_int64_sink", {"mul"}, 2, {{"path", out}}),
  };
  return graph;
}

}  // namespace bench
