/*
 * Computes a list of named output expressions for each row, either from row cells or from whole
 * Arrow columns. Row batches go through a carrier that passes on referenced cells and takes the
 * other values from supplied_, or through plain assignment by name when the carrier is not usable.
 * Columnar batches run a plan cached for the last schema, and a batch the plan cannot handle is
 * refused before anything is emitted. Because supplied_ is overwritten for each row and the plan
 * for each schema, an instance must not process two batches at once.
 */
#include "sql_ops/basic/project_row.h"

#include <algorithm>
#include <stdexcept>

#include "expr/column_lookup.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/row_operator_support.h"

namespace rivul {

namespace {

// An expression with a string "col" reads that column and nothing else.
bool is_column_reference(const config::JsonValue& expr) {
  return expr.is<config::JsonValue::Object>() && expr.contains("col") && expr.at("col").is<std::string>();
}

// The output columns: a column reference is carried from the input row.
std::vector<sql_ops::RowCarrier::Column> carried_columns(
    const std::vector<ColumnarRowProjectOperator::NamedExpr>& outputs) {
  std::vector<sql_ops::RowCarrier::Column> columns;
  columns.reserve(outputs.size());
  for (const auto& [output, expr] : outputs) {
    sql_ops::RowCarrier::Column c{config::InternedName::intern(output), std::nullopt};
    // An output that is no plain reference keeps an empty input, and its value is supplied at the
    // same position when the row is built.
    if (is_column_reference(expr)) c.input = config::InternedName::intern(expr.at("col").get<std::string>());
    columns.push_back(c);
  }
  return columns;
}

}  // namespace

// carrier_ and supplied_ are initialised from outputs_, not from the parameter, which has been
// moved from by then. This relies on outputs_ being declared before them in the class.
ColumnarRowProjectOperator::ColumnarRowProjectOperator(std::vector<NamedExpr> outputs, std::string name)
    : outputs_(std::move(outputs)),
      carrier_(carried_columns(outputs_), sql_ops::RowCarrier::Absent::null),
      supplied_(outputs_.size()),
      name_(std::move(name)) {
  names_.reserve(outputs_.size());
  compiled_.reserve(outputs_.size());
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    const auto& [output, expr] = outputs_[i];
    names_.push_back(config::InternedName::intern(output));
    compiled_.push_back(operators::CompiledValueExpr{operators::value_expr_detail::compile_value_expr(expr)});
    // Records the positions that need evaluation. For outputs a, a+1 and b it holds just 1, while
    // supplied_ keeps three slots so that positions agree with the carrier's columns.
    if (!is_column_reference(expr)) computed_.push_back(i);
  }
}

// Builds one output row through the carrier. With Take set, the carrier may move cells out of the
// input row, so R must then be a mutable row whose old content is no longer needed.
template <bool Take, typename R>
sql::Row ColumnarRowProjectOperator::project_(R& row) {
  {
    // Expressions are evaluated before the carrier touches the row. With outputs x and x+1, taking
    // x first would leave the sum without its operand.
    const operators::RowColumnReader reader{row};
    for (const std::size_t i : computed_) supplied_[i] = compiled_[i].eval(reader);
  }
  sql::Row result;
  if constexpr (Take) {
    result = carrier_.build_taking(row, supplied_);
  } else {
    result = carrier_.build(row, supplied_);
  }
  // The kind is copied separately because the carrier builds just the listed outputs.
  sql::copy_row_kind(row, result);
  return result;
}

void ColumnarRowProjectOperator::process(const Input& element, Output& out) {
  if (element.kind() != Input::kData) {
    sql_ops::forward_control(*this, element, out);
    return;
  }
  const auto& records = element.batch().rows();
  // An empty batch ends here without an output batch.
  if (records.empty()) return;
  Batch<sql::Row> result;
  result.records.reserve(records.size());
  if (carrier_.usable()) {
    for (const auto& record : records) {
      result.records.push_back(Record<sql::Row>{project_<false>(record.value), record.event_time, record.partition});
    }
    out.emit_data(std::move(result));
    return;
  }
  // Outputs of one name: the last of them wins.
  for (const auto& record : records) {
    const operators::RowColumnReader reader{record.value};
    sql::Row row;
    row.reserve(outputs_.size() + 1);
    // Assignment by name lets a repeated output overwrite the earlier one: x from a and then x
    // from b leaves the value of b.
    for (std::size_t i = 0; i < compiled_.size(); ++i) row[names_[i]] = compiled_[i].eval(reader);
    sql::copy_row_kind(record.value, row);
    result.records.push_back(Record<sql::Row>{std::move(row), record.event_time, record.partition});
  }
  out.emit_data(std::move(result));
}

// Reuses the batch's own record vector when the carrier is usable. Event times and partitions stay
// in place, as only the value of each record is replaced.
void ColumnarRowProjectOperator::process(Input&& element, Output& out) {
  if (element.kind() != Input::kData || !carrier_.usable()) {
    // The cast selects the copying overload, which also handles control elements and repeated
    // output names.
    process(static_cast<const Input&>(element), out);
    return;
  }
  // The input rows are dropped after this call: each is replaced by its
  // projection in place, and the vector passed on.
  auto& records = element.batch().rows();
  if (records.empty()) return;
  for (auto& record : records) record.value = project_<true>(record.value);
  out.emit_data(Batch<sql::Row>(std::move(records)));
}

// Works out how to make every output from columns of this schema, or gives nothing if a single
// output cannot be made that way. There is no mixed plan: one unsupported expression sends the
// whole batch to the row path.
std::optional<ColumnarRowProjectOperator::ColumnarPlan> ColumnarRowProjectOperator::plan_for_(
    const columnar::Schema& schema) const {
  ColumnarPlan plan;
  for (const auto& [output, expr] : outputs_) {
    // Both names mean something else in the rows of a batch than in a row.
    if (output == sql::kRowKindColumn || output == sql::kSourcePartitionColumn) return std::nullopt;
    if (!expr.is<config::JsonValue::Object>()) return std::nullopt;
    ColumnarOutput o;
    if (expr.contains("col")) {
      const auto& col = expr.at("col");
      // A name of another kind fails in the row-wise program, with its message.
      if (!col.is<std::string>()) return std::nullopt;
      o.source = operators::row_field_index(schema, col.get<std::string>());
      // A column the schema lacks has no array to pass on, so the row path handles the reference.
      if (o.source < 0) return std::nullopt;
      o.field = columnar::field(output, schema.field(o.source)->type(), true);
    } else if (expr.contains("op")) {
      // Each kind of program is tried only after the ones before it failed to compile, so one of
      // them is set for an output. The chain of choices in process_columnar depends on that. The
      // result type is known at compile time, which lets the output schema be built before any
      // evaluation.
      o.program = operators::ColumnarValueProgram::compile(expr, schema);
      if (o.program) {
        o.field = columnar::field(output, o.program->result_type(), true);
      } else if ((o.case_program = operators::ColumnarCaseProgram::compile(expr, schema))) {
        o.field = columnar::field(output, o.case_program->result_type(), true);
      } else if ((o.date_format = operators::ColumnarDateFormatProgram::compile(expr, schema))) {
        o.field = columnar::field(output, o.date_format->result_type(), true);
      } else if ((o.calls = operators::ColumnarCallProgram::compile(expr, schema))) {
        o.field = columnar::field(output, o.calls->result_type(), true);
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    plan.outputs.push_back(std::move(o));
  }
  plan.row_kind = operators::row_field_index(schema, sql::kRowKindColumn);
  if (plan.row_kind >= 0 && schema.field(plan.row_kind)->type()->id() != columnar::Type::STRING) return std::nullopt;
  return plan;
}

// Runs the cached plan over an Arrow batch. Each false return comes before the emit, so the caller
// can still project the same batch by rows without duplicating output.
bool ColumnarRowProjectOperator::process_columnar(const Input& element, Output& out) {
  if (element.kind() != Input::kData || !element.batch().arrow) return false;
  const columnar::RecordBatch& rb = *element.batch().arrow;
  if (rb.num_columns() == 0) return false;
  // A call program may go stale while the schema stays the same, so the schema comparison alone
  // would keep using it. Such a rebuild also raises compilations_.
  const auto stale = [&] {
    return plan_ && std::any_of(plan_->outputs.begin(), plan_->outputs.end(),
                                [](const ColumnarOutput& o) { return o.calls && o.calls->stale(); });
  };
  if (schema_ == nullptr || !rb.schema()->Equals(*schema_) || stale()) {
    plan_ = plan_for_(*rb.schema());
    schema_ = rb.schema();
    // The old output schema must go with the old plan, since its field types and its kind column
    // came from there.
    out_schema_.reset();
    ++compilations_;
  }
  // An empty plan is remembered along with its schema, so later batches of that schema are refused
  // without another compile.
  if (!plan_) return false;
  const std::int64_t n = rb.num_rows();
  if (n == 0) return true;
  // A null kind is no kind for a row, but would be a null cell here.
  if (plan_->row_kind >= 0 && rb.column(plan_->row_kind)->null_count() > 0) return false;
  // The fields follow from the input schema alone: they are laid out once.
  if (out_schema_ == nullptr) {
    columnar::FieldVector fields;
    fields.reserve(plan_->outputs.size() + 2);
    // Column 0 is passed on unchanged in front of the outputs, and the kind column goes last.
    // Three outputs with a kind give five fields, hence the two extra places reserved.
    fields.push_back(rb.schema()->field(0));
    for (const ColumnarOutput& o : plan_->outputs) fields.push_back(o.field);
    if (plan_->row_kind >= 0) fields.push_back(rb.schema()->field(plan_->row_kind));
    out_schema_ = columnar::schema(std::move(fields));
  }
  columnar::ArrayVector columns;
  columns.reserve(plan_->outputs.size() + 2);
  columns.push_back(rb.column(0));
  for (const ColumnarOutput& o : plan_->outputs) {
    // The order of these tests matters little as one source is set, but the last branch
    // dereferences calls without a check and so relies on plan_for_ having filled it.
    std::shared_ptr<columnar::Array> column = o.source >= 0    ? rb.column(o.source)
                                              : o.program      ? o.program->evaluate(rb)
                                              : o.case_program ? o.case_program->evaluate(rb)
                                              : o.date_format  ? o.date_format->evaluate(rb)
                                                               : o.calls->evaluate(rb);
    // An evaluation may give up on this batch's values although it compiled. The plan stays
    // cached, and the next batch tries it again.
    if (column == nullptr) return false;
    columns.push_back(std::move(column));
  }
  if (plan_->row_kind >= 0) columns.push_back(rb.column(plan_->row_kind));
  // Make does not validate its arguments, so the arrays must stand in the order of out_schema_ and
  // have n entries each.
  auto projected = columnar::RecordBatch::Make(out_schema_, n, std::move(columns));
  out.emit_data(Batch<sql::Row>(std::move(projected), std::uint64_t(n), sql::row_materialize_fn()));
  return true;
}

namespace sql_ops {

// Reads the outputs in array order, which becomes the column order. The shape and the name type
// are checked here; the expressions themselves are compiled by the constructor, and repeated names
// are let through.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_project_row(const plugin::BuildContext& ctx) {
  auto text = param(ctx, "outputs");
  if (!text || text->empty()) throw std::runtime_error("project_row: 'outputs' param is required");
  const config::JsonValue parsed = config::parse(*text);
  if (!parsed.is<config::JsonValue::Array>()) throw std::runtime_error("project_row: 'outputs' must be a JSON array");
  std::vector<ColumnarRowProjectOperator::NamedExpr> outputs;
  for (const config::JsonValue& o : parsed.get<config::JsonValue::Array>()) {
    if (!o.is<config::JsonValue::Object>() || !o.contains("name") || !o.contains("expr")) {
      throw std::runtime_error("project_row: each output must be {name, expr}");
    }
    if (!o.at("name").is<std::string>()) throw std::runtime_error("project_row: an output's 'name' must be a string");
    outputs.emplace_back(o.at("name").get<std::string>(), o.at("expr"));
  }
  return std::make_shared<ColumnarRowProjectOperator>(std::move(outputs), "project_row");
}

}  // namespace sql_ops

}  // namespace rivul
