// libFuzzer target for the lineage readers: any text gives a graph, a parse
// error or a wrong-kind error, and never more. A graph that reads is written
// back and must read back equal. The same text as a job's column lineage
// never makes extraction fail.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cluster/job_graph.h"
#include "json/json.h"
#include "lineage/lineage_graph.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using rivul::lineage::LineageGraph;
  try {
    const LineageGraph graph = LineageGraph::from_json(text);
    Check(LineageGraph::from_json(graph.to_json()) == graph);
  } catch (const rivul::config::ParseError&) {
  } catch (const std::runtime_error&) {
  }
  try {
    const auto fields = rivul::lineage::column_lineage_from_json(text);
    Check(rivul::lineage::column_lineage_from_json(rivul::lineage::column_lineage_to_json(fields)) == fields);
  } catch (const rivul::config::ParseError&) {
  } catch (const std::runtime_error&) {
  }

  rivul::cluster::JobGraphSpec spec;
  spec.ops.resize(2);
  spec.ops[0].id = "src";
  spec.ops[0].type = "kafka_source";
  spec.ops[0].params["brokers"] = std::string(text.substr(0, 64));
  spec.ops[1].id = "snk";
  spec.ops[1].type = "postgres_sink";
  spec.ops[1].inputs = {"src"};
  spec.ops[1].params["conninfo"] = std::string(text.substr(0, 128));
  spec.column_lineage = std::string(text);
  const LineageGraph extracted = rivul::lineage::extract_lineage(spec);
  Check(extracted.sources.size() == 1 && extracted.sinks.size() == 1 && extracted.edges.size() == 1);
  return 0;
}
