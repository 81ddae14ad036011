/*
 * Sizes stored rows, cuts batches into runs that pack straight from their columns, writes pairs
 * out column by column, picks column-to-column comparisons out of a predicate, and converts
 * flagged rows to and from JSON. append_flagged_row writes one list entry and read_flagged_rows_
 * parses a whole list back; the codecs in the header call both, so a change to the entry's shape
 * must be made on both sides. PendingPairs::write only borrows the cell pointers gathered by add,
 * so whatever they point into has to stay alive until it returns.
 */
#include "sql_ops/join/join_state.h"

#include <numeric>
#include <string>

#include "json/json.h"
#include "sql/rows/row_json_codec.h"

namespace rivul::sql::join_detail {

std::uint64_t row_bytes(const Row& row) {
  std::uint64_t bytes = sizeof(Row::value_type) * static_cast<std::uint64_t>(row.capacity());
  for (const auto& [name, cell] : row) {
    const std::size_t held = cell.retained_bytes();
    // The inline JsonValue is already counted through sizeof(Row::value_type), so only the excess
    // is added. The comparison comes first because the subtraction is unsigned and would wrap for
    // a smaller value.
    bytes += held > sizeof(config::JsonValue) ? held - sizeof(config::JsonValue) : 0;
  }
  return bytes;
}

bool PendingPairs::write(sql_ops::PackedColumnarOutput& out, std::size_t n, std::span<const std::size_t> index,
                         std::string_view kind) {
  if (n == 0) return true;
  // rows_ keeps the identity sequence between calls and only grows: with 3 entries held and n = 5,
  // iota writes 3 and 4 into the new tail and leaves the rest alone.
  if (rows_.size() < n) {
    const std::size_t had = rows_.size();
    rows_.resize(n);
    std::iota(rows_.begin() + static_cast<std::ptrdiff_t>(had), rows_.end(), static_cast<std::uint32_t>(had));
  }
  const std::size_t columns = index.empty() ? width_ : index.size();
  // A kind written comes in the column after them, which append_rows fills.
  columns_.assign(columns + (kind.empty() ? 0 : 1), {});
  for (std::size_t k = 0; k < columns; ++k) {
    // A column is its first cell plus a stride of one pair: with width_ 4 and index {2, 0}, output
    // column 0 reads cells 2, 6, 10 and column 1 reads cells 0, 4, 8.
    columns_[k] = {cells_.data() + (index.empty() ? k : index[k]), width_};
  }
  return out.append_rows(columns_, std::span(rows_.data(), n), kind);
}

std::vector<ColumnComparison> column_comparisons(const config::JsonValue& program, bool* all) {
  using config::JsonValue;
  std::vector<JsonValue> conjuncts{program};
  if (program.is<JsonValue::Object>()) {
    const auto& members = program.get<JsonValue::Object>();
    const auto op = members.find("op");
    const auto args = members.find("args");
    if (op != members.end() && op->second == JsonValue("and") && args != members.end() &&
        args->second.is<JsonValue::Array>()) {
      conjuncts = args->second.get<JsonValue::Array>();
    }
  }
  std::vector<ColumnComparison> out;
  bool every = true;
  for (const JsonValue& conjunct : conjuncts) {
    const auto node = operators::pred_detail::compile_pred(conjunct);
    const auto* cmp = dynamic_cast<const operators::pred_detail::CmpNode*>(node.get());
    if (cmp == nullptr || !cmp->rhs_column) {
      every = false;
      continue;
    }
    out.push_back(ColumnComparison{cmp->op, cmp->column, *cmp->rhs_column});
  }
  // An "and" with no arguments leaves every true without a single comparison, so the emptiness
  // test is what keeps *all false for it.
  if (all != nullptr) *all = every && !out.empty();
  return out;
}

void observe_event_times(StateTtlTracker& ttl, const Batch<Row>& batch) {
  if (!ttl.on() || !ttl.event_time()) return;
  for (const auto& record : batch.rows()) {
    if (record.event_time) ttl.observe_event_time(*record.event_time);
  }
}

bool pack_runs_of(const Batch<Row>& batch, sql_ops::RowShapes& shapes, std::vector<ColumnRun>& runs,
                  std::vector<sql_ops::BatchRowPacker>& packers) {
  runs.clear();
  packers.clear();
  if (batch.is_deferred()) {
    // Parts of a batch of rows are read as the rows they resolve to.
    for (const auto& run : batch.deferred->cut_runs()) {
      if (!run.source->is_columnar()) return false;
      runs.push_back(ColumnRun{run.source->arrow.get(), run.rows, &run.source->arrow});
    }
  } else if (batch.is_columnar()) {
    runs.push_back(ColumnRun{batch.arrow.get(), {}, &batch.arrow});
  }
  // Reached with no runs by a batch of rows and by a deferred batch without parts.
  if (runs.empty()) return false;
  for (const ColumnRun& run : runs) {
    auto packer = sql_ops::BatchRowPacker::make(*run.batch, shapes);
    if (!packer) return false;
    packers.push_back(std::move(*packer));
  }
  return true;
}

void append_text(Bytes& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

namespace {

// Leaves the object open after "r":, so each caller must append one JSON value and the closing
// brace. The flag name is written unescaped and has to be plain text.
void append_flag(Bytes& out, std::string_view flag, bool value) {
  append_text(out, "{\"");
  append_text(out, flag);
  append_text(out, value ? "\":true,\"r\":" : "\":false,\"r\":");
}

}  // namespace

void append_flagged_row(Bytes& out, std::string_view flag, bool value, const Row& row) {
  static const Codec<Row> rows = row_json_codec();
  append_flag(out, flag, value);
  rows.encode_into(row, out);
  append_text(out, "}");
}

void append_flagged_row(Bytes& out, std::string_view flag, bool value, sql_ops::PackedRow row,
                        const sql_ops::RowShapes& shapes) {
  append_flag(out, flag, value);
  sql_ops::append_row_json(row, shapes, out);
  append_text(out, "}");
}

bool read_flagged_rows_(std::span<const std::byte> in, std::string_view flag,
                        const std::function<void(Row&&, bool)>& add) {
  using config::JsonValue;
  auto value = config::parse_lossless(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  if (!value) return false;
  auto* list = std::get_if<JsonValue::Array>(&value->value);
  if (list == nullptr) return false;
  for (JsonValue& element : *list) {
    auto* object = std::get_if<JsonValue::Object>(&element.value);
    if (object == nullptr) return false;
    // Every stored entry has its row: one without is damaged, not empty.
    auto row = object->find("r");
    if (row == object->end() || !row->second.is<JsonValue::Object>()) return false;
    auto set = object->find(std::string(flag));
    const bool on = set != object->end() && set->second.is<bool>() && set->second.get<bool>();
    add(row_columns_from_json(std::move(row->second.get<JsonValue::Object>())), on);
  }
  return true;
}

}  // namespace rivul::sql::join_detail
