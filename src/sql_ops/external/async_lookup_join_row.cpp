#include "sql_ops/external/async_lookup_join_row.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/pass_on_resume.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "expr/async_function_registry.h"
#include "json/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql_ops/external/async_lookup_row.h"
#include "sql_ops/external/call_params.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql_ops {

namespace {

using sql::Row;

// One cell of a joined row: its name, and the probe's or the looked-up
// row's column it is read from.
struct Cell {
  config::InternedName output;
  config::InternedName input;
  bool from_dim = false;
};

struct JoinShape {
  std::string name;  // the registered function's
  sql::AsyncFunctionRegistry::Function function;
  sql::AsyncFunctionRegistry::BatchFunction batch;  // when it has a batch form
  // The joined row's cells in its own order (by name), one per name: of
  // cells that share a name the later one is kept, as it would replace
  // the earlier. Each column of a side is read once, so it can be moved.
  std::vector<Cell> cells;
  config::InternedName row_kind = config::InternedName::intern(sql::kRowKindColumn);
};

void add_cells(const std::string& alias, const std::vector<std::string>& columns, bool from_dim,
               std::vector<Cell>& cells) {
  for (const std::string& c : columns) {
    cells.push_back({config::InternedName::intern(alias + "_" + c), config::InternedName::intern(c), from_dim});
  }
}

// Probe cells first, then the looked-up row's; the last of a name stays.
std::vector<Cell> joined_cells(std::vector<Cell> cells) {
  std::reverse(cells.begin(), cells.end());
  std::stable_sort(cells.begin(), cells.end(),
                   [](const Cell& a, const Cell& b) { return a.output.view() < b.output.view(); });
  cells.erase(std::unique(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.output == b.output; }),
              cells.end());
  return cells;
}

// The cell `name` of a row, looked for first where `hint`, the place it had
// in the row before, says: the rows of a batch mostly share one layout.
config::JsonValue* cell_of(Row& row, config::InternedName name, std::size_t& hint) {
  if (hint < row.size()) {
    const auto at = row.begin() + static_cast<std::ptrdiff_t>(hint);
    if (at->first == name) return &at->second;
  }
  const auto it = row.find(name);
  if (it == row.end()) return nullptr;
  hint = static_cast<std::size_t>(it - row.begin());
  return &it->second;
}

// The joined row of a probe and its looked-up row, whose cells it takes;
// `hints`, one per cell, as cell_of reads them. The probe's row kind, when
// it is a text, is the joined row's.
Row joined_row(const JoinShape& shape, Row& probe, Row& dim, std::vector<std::size_t>& hints) {
  std::optional<config::JsonValue> kind;
  if (const auto it = probe.find(shape.row_kind); it != probe.end() && it->second.is<std::string>()) {
    kind = it->second;
  }
  Row::container_type entries;
  entries.reserve(shape.cells.size() + (kind ? 1 : 0));
  const auto put_kind = [&] {
    entries.emplace_back(shape.row_kind, std::move(*kind));
    kind.reset();
  };
  for (std::size_t i = 0; i < shape.cells.size(); ++i) {
    const Cell& c = shape.cells[i];
    if (kind && shape.row_kind.view() <= c.output.view()) {
      const bool replaced = c.output == shape.row_kind;
      put_kind();
      if (replaced) continue;
    }
    config::JsonValue* value = cell_of(c.from_dim ? dim : probe, c.input, hints[i]);
    entries.emplace_back(c.output, value == nullptr ? config::JsonValue() : std::move(*value));
  }
  if (kind) put_kind();
  return Row::from_ascending_entries(std::move(entries));
}

// The probe row is the task's own copy: the batch it came in is gone
// before a lookup that waits completes. A resumption before the looked-up
// task finished (the operator's poll of a call that waits without a
// Completion) is passed on to that task.
async::Task<Row> join_call(std::shared_ptr<const JoinShape> shape, Row probe) {
  async::Task<Row> lookup = shape->function(probe);
  if (!lookup.valid()) throw std::logic_error("rivul::async::Task::get(): empty task");
  while (!lookup.done()) co_await async::PassOnResume<Row>{lookup.handle()};
  Row dim = lookup.get();
  std::vector<std::size_t> hints(shape->cells.size());
  co_return joined_row(*shape, probe, dim, hints);
}

// The column of a looked-up cell, when every cell the rows hold of it is of
// one kind that a column keeps as it is; null otherwise.
std::shared_ptr<columnar::Array> dim_column(config::InternedName name, std::vector<Row>& dims) {
  std::vector<const config::JsonValue*> cells(dims.size());
  std::size_t kind = config::JsonValue::null_kind;
  std::size_t hint = 0;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const config::JsonValue* cell = cell_of(dims[i], name, hint);
    cells[i] = cell;
    if (cell == nullptr || cell->kind() == config::JsonValue::null_kind) continue;
    const std::size_t k = cell->kind();
    if (k == config::JsonValue::string_kind && config::is_dec_cell(*cell)) return nullptr;
    if (kind != config::JsonValue::null_kind && k != kind) return nullptr;
    kind = k;
  }
  std::shared_ptr<columnar::DataType> type;
  switch (kind) {
    case config::JsonValue::bool_kind: type = columnar::boolean(); break;
    case config::JsonValue::int_kind: type = columnar::int64(); break;
    case config::JsonValue::double_kind: type = columnar::float64(); break;
    case config::JsonValue::string_kind: type = columnar::utf8(); break;
    default: return nullptr;  // no cell to type it by, or cells no column keeps
  }
  auto builder = sql::row_columnar_detail::make_cell_builder(type);
  (void)builder->Reserve(static_cast<std::int64_t>(cells.size()));
  for (const config::JsonValue* cell : cells) {
    if (!sql::row_columnar_detail::append_json_cell(*builder, *type, cell).ok()) return nullptr;
  }
  auto finished = builder->Finish();
  return finished.ok() ? *finished : nullptr;
}

// The joined batch of a columnar probe batch, column by column: the probe's
// columns as they are, the looked-up cells' columns, its event times and row
// kinds. Null where its rows would differ from the joined rows (a column
// not in the batch, a name a batch gives its own meaning, looked-up cells
// of mixed kinds), which are built instead.
std::shared_ptr<columnar::RecordBatch> joined_columns(const JoinShape& shape, const columnar::RecordBatch& probes,
                                                      std::vector<Row>& dims) {
  const columnar::Schema& schema = *probes.schema();
  const int kind = schema.GetFieldIndex(sql::kRowKindColumn);
  if (kind >= 0 && (probes.column(kind)->type()->id() != columnar::Type::STRING ||
                    probes.column(kind)->null_count() > 0)) {
    return nullptr;
  }
  columnar::FieldVector fields{schema.field(0)};
  columnar::ArrayVector columns{probes.column(0)};
  for (const Cell& c : shape.cells) {
    if (c.output == shape.row_kind || c.output.view() == sql::kSourcePartitionColumn) return nullptr;
    std::shared_ptr<columnar::Array> column;
    if (c.from_dim) {
      column = dim_column(c.input, dims);
    } else if (c.input.view() != sql::kSourcePartitionColumn) {
      // Column 0 holds the event times, not a cell.
      const int at = schema.GetFieldIndex(c.input.view());
      if (at > 0) column = probes.column(at);
    }
    if (column == nullptr) return nullptr;
    fields.push_back(columnar::field(std::string(c.output.view()), column->type(), true));
    columns.push_back(std::move(column));
  }
  if (kind >= 0) {
    fields.push_back(schema.field(kind));
    columns.push_back(probes.column(kind));
  }
  return columnar::RecordBatch::Make(columnar::schema(std::move(fields)), probes.num_rows(), std::move(columns));
}

// One lookup for the probe rows of a whole batch, which stays the
// operator's until the task ends. A columnar batch gives a columnar joined
// batch; a row batch's records, their values moved to the lookup, get the
// joined rows and keep their event times and partitions.
async::Task<Batch<Row>> join_batch(std::shared_ptr<const JoinShape> shape, Batch<Row>& input) {
  std::vector<Row> probes;
  Records<Row> records;
  std::optional<std::vector<sql::row_columnar_detail::ColumnReader>> readers;
  if (input.arrow) readers = sql::row_batch_readers(*input.arrow);
  if (readers) {
    const std::int64_t n = input.arrow->num_rows();
    probes.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) probes.push_back(sql::row_columnar_detail::build_row(*readers, i));
  } else {
    records = std::move(input.rows());
    probes.reserve(records.size());
    for (Record<Row>& record : records) probes.push_back(std::move(record.value));
  }
  async::Task<std::vector<Row>> lookup = batch_call(shape->batch, probes);
  while (!lookup.done()) co_await async::PassOnResume<std::vector<Row>>{lookup.handle()};
  std::vector<Row> dims = lookup.get();
  if (dims.size() != probes.size()) {
    throw std::runtime_error(std::string(kind::async_lookup_join_row) + ": function '" + shape->name + "' gave " +
                             std::to_string(dims.size()) + " rows for a batch of " + std::to_string(probes.size()));
  }
  if (readers) {
    if (auto joined = joined_columns(*shape, *input.arrow, dims)) {
      const auto n = static_cast<std::uint64_t>(joined->num_rows());
      co_return Batch<Row>(std::move(joined), n, sql::row_materialize_fn());
    }
    // The event times as the batch's rows would carry them.
    records.resize(probes.size());
    const columnar::Array& times = *input.arrow->column(0);
    if (times.type()->id() == columnar::Type::INT64) {
      const auto& data = *times.data();
      const std::int64_t* values = data.GetValues<std::int64_t>(1);
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (times.IsValid(static_cast<std::int64_t>(i))) records[i].event_time = values[i];
      }
    }
  }
  std::vector<std::size_t> hints(shape->cells.size());
  for (std::size_t i = 0; i < probes.size(); ++i) records[i].value = joined_row(*shape, probes[i], dims[i], hints);
  co_return Batch<Row>(std::move(records));
}

}  // namespace

std::shared_ptr<Operator<sql::Row, sql::Row>> make_async_lookup_join_row(const plugin::BuildContext& ctx) {
  const std::string kind = kind::async_lookup_join_row;
  const std::string name = param(ctx, "function_name").value_or("");
  if (name.empty()) throw std::runtime_error(kind + ": 'function_name' param is required");
  auto shape = std::make_shared<JoinShape>();
  shape->name = name;
  shape->function = sql::AsyncFunctionRegistry::global().lookup(name);
  shape->batch = sql::AsyncFunctionRegistry::global().lookup_batch(name);
  if (!shape->function) {
    throw std::runtime_error(kind + ": function '" + name + "' is not registered in AsyncFunctionRegistry::global()");
  }
  std::vector<Cell> cells;
  add_cells(param(ctx, "probe_alias").value_or(""), split_list(param(ctx, "probe_columns").value_or("")), false, cells);
  add_cells(param(ctx, "dim_alias").value_or(""), split_list(param(ctx, "dim_columns").value_or("")), true, cells);
  shape->cells = joined_cells(std::move(cells));
  const std::size_t max_in_flight = max_in_flight_param(ctx, kind);
  std::shared_ptr<const JoinShape> joins = std::move(shape);
  if (joins->batch) {
    return std::make_shared<RowLookupOperator>(
        RowLookupOperator::BatchFunction([joins](Batch<Row>& probes) { return join_batch(joins, probes); }),
        max_in_flight, ordered_param(ctx), kind);
  }
  return std::make_shared<RowLookupOperator>(
      RowLookupOperator::Function([joins](const Row& probe) { return join_call(joins, probe); }), max_in_flight,
      ordered_param(ctx), kind);
}

}  // namespace rivul::sql_ops
