/*
 * Registers the engine's built-in element types, sources, sinks, operators and joins by name, once
 * per process. ensure_built_ins_registered is the entry point: it sets up logging, fills the
 * process-wide registries through a PluginRegistry facade, then adds the joins and declares the
 * connector capabilities.
 */
#include "cluster/built_in_factories.h"

#include <mutex>

#include "cluster/built_in_io.h"
#include "cluster/built_in_operators.h"
#include "cluster/runner_registry.h"
#include "connectors/capabilities/builtin_capabilities.h"
#include "connectors/line_file_connectors.h"
#include "connectors/parquet_connectors.h"
#include "core/arrow_batcher.h"
#include "logging/logging.h"
#include "plugin/builtin_joins.h"
#include "plugin/plugin_impl.h"

namespace rivul::cluster {

namespace {

void register_built_ins_via_plugin_api(plugin::PluginRegistry& registry) {
  // Both element types come first: each registration below needs the channel of its types and
  // throws std::runtime_error when there is none.
  registry.register_type<std::int64_t>("int64", int64_codec(), int64_arrow_batcher());
  registry.register_type<std::string>("string", string_codec(), string_arrow_batcher());
  registry.register_source<std::int64_t>("int64_range_source", make_int64_range_source);
  registry.register_source<std::string>("string_lines_source", make_string_lines_source);
  registry.register_sink<std::int64_t>("file_int64_sink", make_file_int64_sink);
  registry.register_sink<std::string>("file_line_sink", make_file_line_sink);
  registry.register_sink<std::int64_t>("collecting_int64_sink", make_collecting_int64_sink);
  registry.register_sink<std::string>("collecting_string_sink", make_collecting_string_sink);
  registry.register_operator<std::int64_t, std::int64_t>("identity_int64", make_identity_int64);
  registry.register_operator<std::string, std::string>("identity_string", make_identity_string);
  registry.register_operator<std::string, std::string>("filter_string_predicate", make_filter_string_predicate);
  registry.register_operator<std::int64_t, std::int64_t>("multiply_int64", make_multiply_int64);
  // The first type argument is the input and the second the output: this one reads "int64" and
  // emits "string".
  registry.register_operator<std::int64_t, std::string>("int64_to_string", make_int64_to_string);
  registry.register_operator<std::string, std::int64_t>("string_to_int64", make_string_to_int64);
  registry.register_operator<std::int64_t, std::int64_t>("even_filter_int64", make_even_filter_int64);
  registry.register_source<std::string>("file_text_source", connectors::make_file_text_source);
  registry.register_sink<std::string>("file_text_sink", connectors::make_file_text_sink);
  registry.register_sink<std::string>("file_2pc_sink_string", connectors::make_file_2pc_sink_string);
  registry.register_sink<std::int64_t>("parquet_int64_sink", connectors::make_parquet_int64_sink);
  registry.register_sink<std::string>("parquet_string_sink", connectors::make_parquet_string_sink);
  registry.register_source<std::int64_t>("parquet_int64_source", connectors::make_parquet_int64_source);
  registry.register_source<std::string>("parquet_string_source", connectors::make_parquet_string_source);
}

}  // namespace

void ensure_built_ins_registered() {
  static std::once_flag once;
  // Concurrent callers wait until the first has finished, so they return with the names in place.
  // If a step throws, the flag stays unset and the next call runs the steps again from the top.
  // Nothing run in here may call ensure_built_ins_registered itself, as that can deadlock.
  std::call_once(once, [] {
    logging::init_from_env_if_unconfigured("");
    plugin::PluginRegistry registry;
    register_built_ins_via_plugin_api(registry);
    // The joins go straight to the runner registry, past the facade; their runner looks up the
    // "string" type only when a subtask runs.
    register_builtin_joins(RunnerRegistry::default_instance());
    connectors::declare_builtin_capabilities();
  });
}

}  // namespace rivul::cluster
