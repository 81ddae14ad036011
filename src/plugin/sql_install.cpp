#include "plugin/sql_install.h"

#include "cluster/built_in_factories.h"
#include "connectors/capabilities/capability.h"
#include "connectors/delta_row_sink.h"
#include "connectors/json_line_connectors.h"
#include "connectors/parquet_connectors.h"
#include "connectors/partition_sinks.h"
#include "connectors/queryable_state_source.h"
#include "connectors/row_end_sinks.h"
#include "connectors/table_file_sinks.h"
#include "plugin/plugin_impl.h"
#include "sql/bind/sql_function_language.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_key.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/aggregate/aggregate_row.h"
#include "sql_ops/basic/assign_timestamps_row.h"
#include "sql_ops/basic/filter_row_predicate.h"
#include "sql_ops/basic/json_string_to_row_columnar.h"
#include "sql_ops/basic/project_row.h"
#include "sql_ops/basic/row_bind_columns.h"
#include "sql_ops/basic/row_compute_key.h"
#include "sql_ops/basic/row_stages.h"
#include "sql_ops/basic/row_text_operators.h"
#include "sql_ops/cep/match_recognize.h"
#include "sql_ops/external/async_lookup_join_row.h"
#include "sql_ops/external/async_lookup_row.h"
#include "sql_ops/external/ml_predict_row.h"
#include "sql_ops/external/process_table_function_row.h"
#include "sql_ops/join/equi_join_row.h"
#include "sql_ops/join/interval_join_row.h"
#include "sql_ops/join/semi_join_row.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/over/last_n_agg_row.h"
#include "sql_ops/over/over_aggregate_row.h"
#include "sql_ops/setops/scalar_subquery_row.h"
#include "sql_ops/setops/set_op_row.h"
#include "sql_ops/topn/distinct_row.h"
#include "sql_ops/topn/limit_row.h"
#include "sql_ops/topn/top_n_per_key_row.h"
#include "sql_ops/topn/top_n_row.h"
#include "sql_ops/window/session_window_row.h"
#include "sql_ops/window/window_row.h"

namespace rivul::plugin {
RIVUL_PLUGIN_TYPE_INSTANCES(, sql::Row)
RIVUL_PLUGIN_OPERATOR_INSTANCES(, sql::Row, sql::Row)
RIVUL_PLUGIN_OPERATOR_INSTANCES(, std::string, sql::Row)
RIVUL_PLUGIN_OPERATOR_INSTANCES(, sql::Row, std::string)
RIVUL_PLUGIN_CO_OPERATOR_INSTANCES(, sql::Row, sql::Row, sql::Row)
}  // namespace rivul::plugin

namespace rivul::sql {

namespace kind = sql_ops::kind;

void install(plugin::PluginRegistry& registry) {
  // The text operators take and give the built-in string type.
  cluster::ensure_built_ins_registered();
  connectors::CapabilityRegistry::mark_sql_frontend_present();
  register_sql_language();
  registry.register_type<Row>("row", row_json_codec(), make_row_wire_batcher(row_json_codec()));
  registry.register_key_extractor<Row>("row_key", row_key);
  registry.register_columnar_key_extractor<Row>("row_key", row_keys_columnar);
  registry.register_source<Row>("queryable_state_row_source", connectors::make_queryable_state_row_source);
  registry.register_source<Row>("file_json_source", connectors::make_file_json_source);
  registry.register_sink<Row>("file_json_sink", connectors::make_file_json_sink);
  registry.register_sink<Row>("file_2pc_sink_row", connectors::make_file_2pc_sink_row);
  registry.register_source<Row>("parquet_row_source", connectors::make_parquet_row_source);
  registry.register_sink<Row>("parquet_row_sink", connectors::make_parquet_row_sink);
  registry.register_sink<Row>("delta_row_sink", connectors::make_delta_row_sink);
  registry.register_sink<Row>("parquet_row_2pc_sink", connectors::make_parquet_row_2pc_sink);
  registry.register_sink<Row>("file_json_upsert_sink", connectors::make_file_json_upsert_sink);
  registry.register_sink<Row>("changelog_net_sink", connectors::make_changelog_net_sink);
  registry.register_sink<Row>("partition_file_sink", connectors::make_partition_file_sink);
  registry.register_sink<Row>("partition_overwrite_sink", connectors::make_partition_overwrite_sink);
  registry.register_sink<Row>("blackhole_sink_row", connectors::make_blackhole_sink_row);
  registry.register_sink<Row>("print_sink_row", connectors::make_print_sink_row);
  registry.register_operator<std::string, Row>(kind::json_string_to_row, sql_ops::make_json_string_to_row);
  registry.register_operator<std::string, Row>(kind::json_string_to_row_columnar,
                                               sql_ops::make_json_string_to_row_columnar);
  registry.register_operator<Row, std::string>(kind::row_to_json_string, sql_ops::make_row_to_json_string);
  registry.register_operator<Row, Row>(kind::identity_row, sql_ops::make_identity_row);
  registry.register_operator<Row, Row>(kind::row_compute_key, sql_ops::make_row_compute_key);
  registry.register_operator<Row, Row>(kind::row_bind_columns, sql_ops::make_row_bind_columns);
  registry.register_operator<Row, Row>(kind::filter_row_predicate, sql_ops::make_filter_row_predicate);
  registry.register_operator<Row, Row>(kind::project_row, sql_ops::make_project_row);
  registry.register_operator<Row, Row>(kind::assign_timestamps_row, sql_ops::make_assign_timestamps_row);
  registry.register_operator<Row, Row>(kind::ml_predict_row, sql_ops::make_ml_predict_row);
  registry.register_operator<Row, Row>(kind::async_lookup_row, sql_ops::make_async_lookup_row);
  registry.register_operator<Row, Row>(kind::process_table_function_row, sql_ops::make_process_table_function_row);
  registry.register_operator<Row, Row>(kind::async_lookup_join_row, sql_ops::make_async_lookup_join_row);
  // The three window shapes share one factory.
  const std::pair<const char*, WindowKind> windows[] = {{kind::tumbling_window_row, WindowKind::tumble},
                                                        {kind::hopping_window_row, WindowKind::hop},
                                                        {kind::cumulate_window_row, WindowKind::cumulate}};
  for (const auto& window : windows) {
    registry.register_operator<Row, Row>(window.first, [shape = window.second](const plugin::BuildContext& ctx) {
      return sql_ops::make_window_row(ctx, shape);
    });
  }
  registry.register_operator<Row, Row>(kind::aggregate_row, sql_ops::make_aggregate_row);
  registry.register_operator<Row, Row>(kind::session_window_row, sql_ops::make_session_window_row);
  registry.register_co_operator<Row, Row, Row>(kind::equi_join_row, sql_ops::make_equi_join_row);
  registry.register_co_operator<Row, Row, Row>(kind::semi_join_row, sql_ops::make_semi_join_row);
  registry.register_co_operator<Row, Row, Row>(kind::set_op_row, sql_ops::make_set_op_row);
  registry.register_co_operator<Row, Row, Row>(kind::scalar_broadcast_filter_row,
                                               sql_ops::make_scalar_broadcast_filter_row);
  registry.register_co_operator<Row, Row, Row>(kind::scalar_project_row, sql_ops::make_scalar_project_row);
  registry.register_operator<Row, Row>(kind::top_n_per_key_row, sql_ops::make_top_n_per_key_row);
  registry.register_operator<Row, Row>(kind::top_n_row, sql_ops::make_top_n_row);
  registry.register_operator<Row, Row>(kind::limit_row, sql_ops::make_limit_row);
  registry.register_operator<Row, Row>(kind::distinct_row, sql_ops::make_distinct_row);
  registry.register_operator<Row, Row>(kind::union_row, sql_ops::make_union_row);
  registry.register_operator<Row, Row>(kind::over_aggregate_row, sql_ops::make_over_aggregate_row);
  registry.register_operator<Row, Row>(kind::last_n_agg_row, sql_ops::make_last_n_agg_row);
  registry.register_operator<Row, Row>(kind::match_recognize_row, sql_ops::make_match_recognize_row);
  registry.register_co_operator<Row, Row, Row>(kind::interval_join_row, sql_ops::make_interval_join_row);
}

}  // namespace rivul::sql
