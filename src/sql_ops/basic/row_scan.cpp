/*
 * Joins a type-erased row source straight to a function sink in a two-stage graph, runs the graph
 * on a local executor and hands back the first operator error, if there is one.
 */
#include "sql_ops/basic/row_scan.h"

#include "operators/function_sink.h"
#include "runtime/local_executor.h"
#include "sql_ops/basic/row_stages.h"

namespace rivul::sql {

bool is_bounded_row_source(const std::shared_ptr<void>& source) {
  // The cast from void holds only if the pointer was stored as a Source<Row>; a null source counts
  // as not bounded.
  return source != nullptr && static_cast<const Source<Row>*>(source.get())->is_bounded();
}

std::optional<std::pair<std::string, std::string>> run_row_scan(std::shared_ptr<void> source,
                                                                 std::function<void(const Row&)> each,
                                                                 const std::string& sink_name) {
  Dag dag(1024);
  const auto scan = dag.add_source<Row>(std::static_pointer_cast<Source<Row>>(std::move(source)));
  dag.add_sink<Row>(scan, std::make_shared<FunctionSink<Row>>(std::move(each), sink_name));
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.run();
  const auto errors = executor.operator_errors();
  if (errors.empty()) return std::nullopt;
  return errors.front();
}

}  // namespace rivul::sql
