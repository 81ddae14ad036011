#include "sql_ops/row_operator_support.h"

#include "expr/columnar_expr_program.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/runtime_context.h"
#include "sql/rows/row_columnar_batcher.h"

namespace rivul::sql_ops {

std::optional<std::string> param(const plugin::BuildContext& ctx, std::string_view name) {
  auto it = ctx.params.find(std::string(name));
  if (it == ctx.params.end()) return std::nullopt;
  return it->second;
}

void count_dropped(const RuntimeContext* ctx, std::uint64_t n) {
  if (n == 0 || ctx == nullptr || ctx->metrics == nullptr) return;
  ctx->metrics->counter(metrics::op_metric_name(metrics::op_measure::records_dropped_total, ctx->operator_id.value()))
      .inc(n);
}

config::JsonValue ArrowRowReader::operator()(const std::string& name) const {
  int index = -2;
  for (const auto& [known, field] : fields_) {
    if (known == name) {
      index = field;
      break;
    }
  }
  if (index == -2) {
    index = operators::row_field_index(*rb_.schema(), name);
    fields_.emplace_back(name, index);
  }
  if (index < 0) return config::JsonValue();
  return sql::row_columnar_detail::read_cell(*rb_.schema()->field(index)->type(), *rb_.column(index), row_);
}

}  // namespace rivul::sql_ops
