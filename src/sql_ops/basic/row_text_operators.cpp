/*
 * Builds the operators that turn rows into JSON text and back, and those that pass rows through.
 * Each factory reads its parameters once from the build context and captures the result in the
 * operator, so a bad option fails while the graph is built and not at the first row.
 */
#include "sql_ops/basic/row_text_operators.h"

#include <stdexcept>
#include <utility>

#include "operators/map_filter_operators.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"
#include "sql_ops/basic/row_stages.h"

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, std::string>> make_row_to_json_string(const plugin::BuildContext& ctx) {
  constexpr std::string_view kind = "row_to_json_string";
  // Checked even when non_finite_form is "tagged" and replaces the result, so an invalid
  // json_non_finite is refused either way.
  config::NonFinite policy = config::require_non_finite_option(param(ctx, "json_non_finite").value_or("null"), kind);
  const std::string form = param(ctx, "non_finite_form").value_or("");
  if (form == "tagged") {
    policy = config::NonFinite::marker;
  } else if (!form.empty()) {
    throw std::invalid_argument("row_to_json_string: non_finite_form='" + form + "' is not 'tagged'");
  }
  return std::make_shared<MapOperator<sql::Row, std::string>>(
      [policy](const sql::Row& row) {
        return config::serialize_output(config::JsonValue(sql::to_json_object(row)), policy);
      },
      std::string(kind));
}

namespace {
std::shared_ptr<Operator<sql::Row, sql::Row>> pass_rows(std::string name) {
  return std::make_shared<MapOperator<sql::Row, sql::Row>>([](const sql::Row& row) { return row; }, std::move(name));
}
}  // namespace

std::shared_ptr<Operator<sql::Row, sql::Row>> make_identity_row(const plugin::BuildContext&) {
  return pass_rows(kind::identity_row);
}

namespace {
// Hands each batch on as it came, taking it over when the stage gives it up.
class UnionRowOp final : public Operator<sql::Row, sql::Row> {
 public:
  void process(const Input& element, Output& out) override {
    if (!element.is_data()) return forward_control(*this, element, out);
    // The element is const here, so its rows are copied; the overload for an rvalue element moves
    // them instead.
    out.emit_data(Batch<sql::Row>(element.batch().rows()));
  }
  void process(Input&& element, Output& out) override {
    // A named rvalue reference is an lvalue, so control elements go on as they do in the copying
    // overload.
    if (!element.is_data()) return forward_control(*this, element, out);
    out.emit_data(Batch<sql::Row>(std::move(element.batch().rows())));
  }
  std::string name() const override { return kind::union_row; }
};
}  // namespace

std::shared_ptr<Operator<sql::Row, sql::Row>> make_union_row(const plugin::BuildContext&) {
  return std::make_shared<UnionRowOp>();
}

std::shared_ptr<Operator<std::string, sql::Row>> make_json_string_to_row(const plugin::BuildContext& ctx) {
  const auto columns =
      sql::parse_row_schema(param(ctx, "schema_columns").value_or(""), sql::RowLayout::text_timestamps);
  // Built once and shared through the pointer, so copying the lambda does not copy the format.
  auto format = std::make_shared<const TextFormat<sql::Row>>(sql::row_json_text_format_for_columns(columns));
  return std::make_shared<MapOperator<std::string, sql::Row>>(
      [format](const std::string& line) { return format->decode(line).value_or(sql::Row{}); }, "json_string_to_row");
}

}  // namespace rivul::sql_ops
