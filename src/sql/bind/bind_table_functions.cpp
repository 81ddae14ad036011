// Binding of the FROM items that call a function over a whole input table:
// process table functions, ML_PREDICT and VECTOR_SEARCH.

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "columnar/type.h"
#include "expr/ptf_registry.h"
#include "sql/bind/binder.h"
#include "sql/bind/binder_internal.h"
#include "sql/catalog/catalog.h"

namespace rivul::sql {

namespace col = rivul::columnar;

namespace {

// The output fields of a table function. A name met twice would leave the
// rows' consumers unable to tell the two columns apart: refused.
class OutputFields {
 public:
  // Adds the field unless the name is taken; returns whether it was added.
  bool add(const std::string& name, const DataTypePtr& type) {
    // The field is appended only after the name went in, so fields_ and names_ stay in step. A
    // second add of "id" returns false and leaves the first field as it was.
    if (!names_.insert(name).second) return false;
    fields_.push_back(col::field(name, type));
    return true;
  }
  // Moves the collected fields out, so it is to be called once, after the last add.
  SchemaPtr schema() { return col::schema(std::move(fields_)); }

 private:
  col::FieldVector fields_;
  std::set<std::string> names_;
};

// Booleans, strings and temporal types fall to the default and do not count as numeric.
bool is_numeric(const col::DataType& type) {
  switch (type.id()) {
    case col::Type::INT8:
    case col::Type::INT16:
    case col::Type::INT32:
    case col::Type::INT64:
    case col::Type::UINT8:
    case col::Type::UINT16:
    case col::Type::UINT32:
    case col::Type::UINT64:
    case col::Type::HALF_FLOAT:
    case col::Type::FLOAT:
    case col::Type::DOUBLE:
    case col::Type::DECIMAL128:
    case col::Type::DECIMAL256: return true;
    default: return false;
  }
}

// The id is tested before the static_cast because other list-like types have different classes.
// The returned pointer borrows from type and must not outlive it.
const col::ListType* as_list(const DataTypePtr& type) {
  return type != nullptr && type->id() == col::Type::LIST ? static_cast<const col::ListType*>(type.get()) : nullptr;
}

}  // namespace

// The output schema holds just the columns the function was registered with; neither input columns
// nor partition keys are added to it.
PlanPtr Binder::bind_process_table_function(const ast::ProcessTableFunctionClause& clause) const {
  const int32_t loc = clause.loc.offset;
  const std::string head = "process table function '" + clause.function + "'";
  const TableDef& input = resolve_table(catalog_, clause.table, cte_defs_);
  // The plan node has no parameter for arguments or an ordering, so both are refused instead of
  // being lost.
  if (!clause.args.empty()) {
    bind_error(head + ": scalar arguments are not supported in v1 (only TABLE t PARTITION BY ...)", loc);
  }
  if (!clause.order_by.empty()) {
    bind_error(head + ": ORDER BY is not supported in v1 (rows arrive in source order; use PARTITION BY only)", loc);
  }
  for (const auto& key : clause.partition_by) {
    if (table_column(input, key) == nullptr) bind_error(head + ": PARTITION BY column not found: " + key, loc);
  }
  // The registry is consulted while binding, so a function has to be registered before a query
  // that names it is bound. The entry only supplies the output columns here; the plan node
  // receives the function's name.
  const auto entry = PtfRegistry::global().lookup(clause.function);
  if (!entry) bind_error(head + " is not registered in PtfRegistry::global()", loc);
  OutputFields fields;
  for (const auto& c : entry->output_columns) {
    if (!fields.add(c.name, c.type)) bind_error(head + ": output column '" + c.name + "' is registered twice", loc);
  }
  PlanPtr plan = make_table_plan(clause.table.name, input, loc);
  return std::make_unique<LogicalProcessTableFunction>(std::move(plan), clause.partition_by, clause.function,
                                                       fields.schema());
}

// Matches the DESCRIPTOR columns to the model's inputs by position, not by name. The output is the
// input table's columns followed by the model's outputs.
PlanPtr Binder::bind_ml_predict(const ast::MlPredictClause& clause) const {
  const int32_t loc = clause.loc.offset;
  const TableDef& input = resolve_table(catalog_, clause.table, cte_defs_);
  const ModelDef* model = catalog_.get_model(clause.model);
  if (model == nullptr) bind_error("ML_PREDICT: model not found in catalog: " + clause.model, loc);
  if (clause.columns.empty()) bind_error("ML_PREDICT: DESCRIPTOR requires at least one feature column", loc);
  // The loop below indexes the model's inputs with the DESCRIPTOR's positions, so the counts have
  // to agree first.
  if (clause.columns.size() != model->input_columns.size()) {
    bind_error("ML_PREDICT: DESCRIPTOR lists " + std::to_string(clause.columns.size()) +
                   " feature column(s) but model '" + clause.model + "' declares " +
                   std::to_string(model->input_columns.size()) + " INPUT column(s)",
               loc);
  }
  for (std::size_t i = 0; i < clause.columns.size(); ++i) {
    const std::string& name = clause.columns[i];
    const ColumnSpec* feature = table_column(input, name);
    if (feature == nullptr) {
      bind_error("ML_PREDICT: feature column not found in input table '" + input.name + "': " + name, loc);
    }
    const ColumnSpec& wanted = model->input_columns[i];
    // Types must be equal or both numeric: an INT32 column is accepted for a DOUBLE input, a
    // string column is not. No cast is added to the plan here.
    const bool compatible =
        feature->type->Equals(*wanted.type) || (is_numeric(*feature->type) && is_numeric(*wanted.type));
    if (!compatible) {
      bind_error("ML_PREDICT: feature column '" + name + "' type " + feature->type->ToString() +
                     " is not compatible with model INPUT column '" + wanted.name + "' type " +
                     wanted.type->ToString(),
                 loc);
    }
  }
  OutputFields fields;
  for (const auto& c : input.columns) fields.add(c.name, c.type);
  std::vector<std::string> outputs;
  outputs.reserve(model->output_columns.size());
  for (const auto& c : model->output_columns) {
    // Tested ahead of add so that the two errors stay distinct: once this passes, a failed add
    // means the model itself repeats the name.
    if (table_column(input, c.name) != nullptr) {
      bind_error("ML_PREDICT: model OUTPUT column '" + c.name + "' collides with an input column of the same name",
                 loc);
    }
    if (!fields.add(c.name, c.type)) {
      bind_error("ML_PREDICT: model OUTPUT column '" + c.name + "' appears twice in model '" + clause.model + "'",
                 loc);
    }
    outputs.push_back(c.name);
  }
  PlanPtr plan = make_table_plan(clause.table.name, input, loc);
  return std::make_unique<LogicalMlPredict>(std::move(plan), clause.model, clause.columns, std::move(outputs),
                                            model->properties, fields.schema());
}

// Checks the query side and the corpus side, reads the options, and then lays out the output as
// input columns, vector-table columns and score, in that order.
PlanPtr Binder::bind_vector_search(const ast::VectorSearchClause& clause) const {
  const int32_t loc = clause.loc.offset;
  const TableDef& input = resolve_table(catalog_, clause.table, cte_defs_);
  // The vector table is looked up in the catalog alone, without the CTE definitions that
  // resolve_table gets for the input, so a WITH name is not found through this call.
  const TableDef* vectors = catalog_.get_table(clause.vector_table);
  if (vectors == nullptr) bind_error("VECTOR_SEARCH: vector table not found in catalog: " + clause.vector_table, loc);
  if (clause.top_k <= 0) bind_error("VECTOR_SEARCH: top_k must be a positive integer", loc);

  const ColumnSpec* query = table_column(input, clause.query_column);
  if (query == nullptr) {
    bind_error("VECTOR_SEARCH: query vector column not found in input table '" + input.name +
                   "': " + clause.query_column,
               loc);
  }
  // as_list gives null for anything but a list, which is what the error below reports.
  const col::ListType* query_list = as_list(query->type);
  if (query_list == nullptr) {
    bind_error("VECTOR_SEARCH: query vector column '" + clause.query_column + "' must be an array type (got " +
                   query->type->ToString() + ")",
               loc);
  }
  const ColumnSpec* index = table_column(*vectors, clause.index_column);
  if (index == nullptr) {
    bind_error("VECTOR_SEARCH: index column not found in vector table '" + vectors->name +
                   "': " + clause.index_column,
               loc);
  }
  const col::ListType* index_list = as_list(index->type);
  if (index_list == nullptr) {
    bind_error("VECTOR_SEARCH: index column '" + clause.index_column + "' must be an array type (got " +
                   index->type->ToString() + ")",
               loc);
  }
  // Element types must be identical, with none of the numeric leniency of ML_PREDICT: an array of
  // FLOAT does not match an array of DOUBLE. A list type carries no length, so differing vector
  // dimensions cannot be noticed here.
  if (!query_list->value_type()->Equals(*index_list->value_type())) {
    bind_error("VECTOR_SEARCH: query vector element type (" + query_list->value_type()->ToString() +
                   ") does not match the index column element type (" + index_list->value_type()->ToString() + ")",
               loc);
  }

  // These defaults hold for options that are not given. When a key is repeated, the last value
  // wins.
  std::string metric = "cosine";
  int64_t corpus_refresh_ms = 0;
  std::string filter_eq;
  for (const auto& option : clause.options) {
    if (option.key == "metric") {
      metric = option.value;
    } else if (option.key == "corpus_refresh_ms") {
      const char* text = option.value.c_str();
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
      // earlier call would otherwise be taken for this one's.
      errno = 0;
      const long long value = std::strtoll(text, &end, 10);
      // end == text means that no digits were read, as with "abc"; ERANGE covers values beyond
      // long long, such as 99999999999999999999.
      if (end == text || errno == ERANGE) {
        bind_error("VECTOR_SEARCH: corpus_refresh_ms must be an integer (milliseconds)", loc);
      }
      if (value < 0) bind_error("VECTOR_SEARCH: corpus_refresh_ms must be >= 0", loc);
      corpus_refresh_ms = value;
    } else if (option.key == "filter_eq") {
      // Walks the comma-separated list through views into option.value, without copying it. For
      // "a:b,,c:d" the entries are "a:b", an empty one that is skipped, and "c:d".
      std::string_view rest = option.value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
        // text again and the loop would never end. An empty view ends it after the last entry.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (entry.empty()) continue;
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos) {
          bind_error("VECTOR_SEARCH: filter_eq entries must be 'query_col:corpus_col'", loc);
        }
        // The first colon divides the entry, so "a:b:c" gives the query column "a" and the corpus
        // column "b:c".
        const std::string left(entry.substr(0, colon));
        const std::string right(entry.substr(colon + 1));
        // The sides are not interchangeable: the left name is looked up in the input table, the
        // right one in the vector table.
        if (table_column(input, left) == nullptr) {
          bind_error("VECTOR_SEARCH: filter_eq query column '" + left + "' not found in input table '" + input.name +
                         "'",
                     loc);
        }
        if (table_column(*vectors, right) == nullptr) {
          bind_error("VECTOR_SEARCH: filter_eq corpus column '" + right + "' not found in vector table '" +
                         vectors->name + "'",
                     loc);
        }
      }
      // The pairs are split above only to check them. The plan node gets the option's text
      // unchanged, so whatever consumes it has to split it again.
      filter_eq = option.value;
    }
  }
  // Tested after the loop, so the default and the last metric given pass through the same check.
  // The comparison is case-sensitive: "L2" is refused.
  if (metric != "cosine" && metric != "l2" && metric != "dot") {
    bind_error("VECTOR_SEARCH: unsupported metric '" + metric + "' (expected cosine, l2 or dot)", loc);
  }

  OutputFields fields;
  std::vector<std::string> input_columns;
  std::vector<std::string> vector_columns;
  for (const auto& c : input.columns) {
    fields.add(c.name, c.type);
    // Both name lists follow the order in which the fields are added, so they line up with the
    // output schema: the input names first, the vector table's next, and score after them.
    input_columns.push_back(c.name);
  }
  for (const auto& c : vectors->columns) {
    if (!fields.add(c.name, c.type)) {
      bind_error("VECTOR_SEARCH: vector-table column '" + c.name + "' collides with an input column of the same name",
                 loc);
    }
    vector_columns.push_back(c.name);
  }
  // Looking at the input table first tells the two score errors apart: after this test, a failed
  // add below points to the vector table.
  if (table_column(input, "score") != nullptr) {
    bind_error("VECTOR_SEARCH: input table already has a 'score' column, which collides with the emitted score", loc);
  }
  if (!fields.add("score", col::float64())) {
    bind_error("VECTOR_SEARCH: vector table '" + vectors->name +
                   "' has a 'score' column, which collides with the emitted score",
               loc);
  }
  PlanPtr plan = make_table_plan(clause.table.name, input, loc);
  // The node is handed the catalog's own TableDef pointer for the vector table, while the input
  // table arrives as a child plan.
  return std::make_unique<LogicalVectorSearch>(std::move(plan), vectors, clause.query_column, clause.index_column,
                                               clause.top_k, std::move(metric), corpus_refresh_ms,
                                               std::move(input_columns), std::move(vector_columns),
                                               std::move(filter_eq), fields.schema());
}

}  // namespace rivul::sql
