#pragma once

// Built-in connectors by kind, and jobs of one source into one sink, for the
// connector benchmarks.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "cluster/built_in_factories.h"
#include "cluster/operator_registry.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "plugin/plugin.h"
#include "plugin/sql_install.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"

namespace bench {

// The built-in operators and the SQL row connectors, registered once.
inline void RegisterConnectors() {
  static const bool done = [] {
    rivul::cluster::ensure_built_ins_registered();
    rivul::plugin::PluginRegistry scratch;
    rivul::sql::install(scratch);
    return true;
  }();
  (void)done;
}

// Subtask 0 of 1 of the registered source `kind` on `channel`.
template <typename T>
std::shared_ptr<rivul::Source<T>> SourceOf(const std::string& kind, const std::string& channel,
                                           std::map<std::string, std::string> params) {
  auto factory = rivul::cluster::OperatorRegistry::default_instance().find_source(kind, channel);
  return std::static_pointer_cast<rivul::Source<T>>(factory->build({std::move(params), 0, 1}));
}

// Subtask 0 of 1 of the registered sink `kind` on `channel`.
template <typename T>
std::shared_ptr<rivul::Sink<T>> SinkOf(const std::string& kind, const std::string& channel,
                                       std::map<std::string, std::string> params) {
  auto factory = rivul::cluster::OperatorRegistry::default_instance().find_sink(kind, channel);
  return std::static_pointer_cast<rivul::Sink<T>>(factory->build({std::move(params), 0, 1}));
}

// Runs `source` into `sink` to the end; aborts on an operator's error, which
// would make the figures meaningless.
template <typename T>
void RunJob(std::shared_ptr<rivul::Source<T>> source, std::shared_ptr<rivul::Sink<T>> sink,
            rivul::JobConfig config = {}) {
  rivul::Dag dag(64);
  dag.add_sink<T>(dag.add_source<T>(std::move(source)), std::move(sink));
  rivul::LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  if (!executor.operator_errors().empty()) {
    std::fprintf(stderr, "%s\n", executor.operator_errors().front().second.c_str());
    std::abort();
  }
}

}  // namespace bench
