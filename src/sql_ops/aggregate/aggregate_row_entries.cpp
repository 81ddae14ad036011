// The GROUP BY operator's partitioned layout, under a memory budget with a
// spill directory: a group is a header entry and one state entry per
// aggregate in the spill-backed lists "agg.entries", and the values of the
// aggregates whose values are held apart from their states are entries of
// "agg.values". Only the groups a row or a record batch touches are read.

#include <limits>
#include <stdexcept>
#include <utility>

#include "columnar/record_batch.h"
#include "expr/column_lookup.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/aggregate/aggregate_row.h"
#include "sql_ops/aggregate/columnar_fold.h"

namespace rivul::sql {

using config::JsonValue;

namespace {

// The partitioned path emits in batches of at most this many rows.
constexpr std::size_t kPartitionedFlush = 64;

// These aggregates identify a value cell by its text in ValueCount::key and leave the value field
// unset; the others are identified by the value itself.
bool is_text_agg(const AggSpec& spec) { return spec.kind == AggFn::count || spec.kind == AggFn::string_agg; }

// What a value cell's value reads as for a percentile.
double percentile_number(const JsonValue& v) {
  // update_value_cells_ admits only doubles and integers for a percentile and migrate_values_
  // writes doubles, so any other kind means the stored entry is not one written here.
  if (const auto* d = std::get_if<double>(&v.value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) return static_cast<double>(*i);
  throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
}

}  // namespace

// --- The partitioned path ------------------------------------------------------

bool AggregateRowOp::ordered_values_(const AggSpec& spec) const {
  // Only these two results depend on the order in which cells are read, so only they pay for a
  // sorted insert. Array elements stay in arrival order, and counts and extremes come out the same
  // in any order.
  return spec.kind == AggFn::percentile || spec.kind == AggFn::string_agg;
}

bool AggregateRowOp::value_less_(const ValueCount& a, const ValueCount& b) const {
  // Comparing the aggregate first means cells of two aggregates never count as equal, although
  // they share one list per group.
  if (a.agg_index != b.agg_index) return a.agg_index < b.agg_index;
  if (is_text_agg(aggs_.at(a.agg_index))) return a.key < b.key;
  return JsonValueLess{}(a.value, b.value);
}

// Applies one row to its group. Entry 0 of the key is the header (key row, live rows, prior row)
// and entry 1 + i is the state of aggregate i. What at() gives is edited as a local copy, so each
// change needs a put to last.
void AggregateRowOp::handle_entry_record_(const Row& row, Batch<Row>& out, bool emit) {
  const std::string key(group_key_scratch_(row));
  const bool retract = retracts_(row);
  if (entries_.size(key) == 0) {
    // A retraction for a group that is not there is dropped before any entry is created.
    if (retract) return;
    AggBucket header = init_bucket_(row);
    // The header carries no states: each one gets its own entry, so a row rewrites only small
    // elements.
    header.held().states.clear();
    entries_.append(key, header);
    for (std::size_t i = 0; i < aggs_.size(); ++i) {
      AggBucket element;
      // Aggregates with split values get an element too, which keeps the index 1 + i valid for
      // every aggregate.
      element.held().states.resize(1);
      entries_.append(key, element);
    }
  }
  AggBucket header = entries_.at(key, 0).value;
  // The group's last row is going. Its result is computed first, because drop_group_ comes after
  // and the delete row needs it.
  if (retract && header.live_rows() <= 1) {
    std::optional<Row> current = entry_result_(key);
    emit_delete_(std::move(header.held().prior_row), current ? *current : Row(), out);
    drop_group_(key, false);
    return;
  }
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    if (values_active_ && splits_aggregate_values(aggs_[i])) {
      update_value_cells_(key, i, row, retract);
      continue;
    }
    AggBucket element = entries_.at(key, 1 + i).value;
    if (element.states().size() != 1) throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
    if (retract) {
      retract_agg(element.held().states[0], aggs_[i], row);
    } else {
      update_agg(element.held().states[0], aggs_[i], row);
    }
    // Must precede entry_result_ below, which reads the states from the list and not from this
    // copy.
    entries_.put(key, 1 + i, element);
  }
  std::int64_t& live = header.held().live_rows;
  // The count sticks at the maximum instead of overflowing.
  live += retract ? -1 : (live < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
  ttl_.touch(key);
  // Without an emit the header keeps its earlier prior row, so a later emit covers all the rows
  // folded since.
  if (emit) {
    std::optional<Row> result = entry_result_(key);
    const auto kind = row.find(kRowKindColumn);
    emit_result_(header.held().prior_row, std::move(*result), kind != row.end() && kind->second.is<std::string>(), out);
  }
  // Written last, so that the new live count and whatever the emit left in the prior row are
  // stored together.
  entries_.put(key, 0, header);
}

// Adds or removes one input value among the group's cells. The walk covers the cells of every
// splitting aggregate of the group, so its cost grows with all of them.
void AggregateRowOp::update_value_cells_(const std::string& key, std::size_t agg, const Row& row, bool retract) {
  const AggSpec& spec = aggs_[agg];
  const JsonValue& cell = *operators::row_cell(row, spec.input);
  if (cell.kind() == JsonValue::null_kind) return;
  if (spec.kind == AggFn::percentile && !cell.is<double>() && !cell.is<std::int64_t>()) return;
  const std::uint64_t n = values_.size(key);
  // An array keeps one cell per element, duplicates included. A retraction erases the first
  // element with the same serialized text: a, b, a less one a leaves b, a.
  if (spec.kind == AggFn::array_agg) {
    if (!retract) {
      values_.append(key, ValueCount{agg, std::string(), cell, 1});
      return;
    }
    const std::string text = cell.serialize();
    for (std::uint64_t j = 0; j < n; ++j) {
      const auto e = values_.at(key, j);
      if (e.value.agg_index == agg && e.value.value.serialize() == text) {
        values_.erase(key, j);
        return;
      }
    }
    return;
  }
  ValueCount candidate{agg, std::string(), JsonValue(), 1};
  if (is_text_agg(spec)) {
    candidate.key = agg_value_key(cell, spec);
  } else {
    candidate.value = cell;
  }
  const bool ordered = ordered_values_(spec);
  std::uint64_t j = 0;
  for (; j < n; ++j) {
    auto e = values_.at(key, j);
    const bool before = value_less_(e.value, candidate);
    const bool after = value_less_(candidate, e.value);
    if (!before && !after) {
      ValueCount& found = e.value;
      if (retract) {
        if (found.count <= 1) {
          values_.erase(key, j);
          return;
        }
        --found.count;
      } else {
        if (found.count == std::numeric_limits<std::int64_t>::max()) throw_multiplicity_overflow();
        ++found.count;
      }
      values_.put(key, j, found);
      return;
    }
    // The first greater cell of the same aggregate marks the insert position: adding 20 to 10, 30
    // stops at j = 1. A greater cell of another aggregate must not stop the walk, since this
    // aggregate's cells may still follow it.
    if (ordered && e.value.agg_index == agg && after) break;
  }
  // The value was not found, so there is nothing to take back.
  if (retract) return;
  if (ordered && j < n) {
    values_.insert(key, j, candidate);
  } else {
    values_.append(key, candidate);
  }
}

// Builds the group's result row from the stored entries, or nothing if the key has none. It
// changes no entry, so callers must have put their changes first.
std::optional<Row> AggregateRowOp::entry_result_(std::string_view key) const {
  const std::uint64_t n = entries_.size(key);
  if (n == 0) return std::nullopt;
  const auto header = entries_.at(key, 0);
  Row row = header.value.key_row();
  // The value cells of every splitting aggregate, in list order, read once.
  struct Cells {
    JsonValue::Array array;
    std::set<std::string, std::less<>> seen;
    std::string text;
    bool any = false;
    std::int64_t distinct = 0;
    std::vector<std::pair<double, std::int64_t>> numbers;
    std::optional<JsonValue> extreme;
  };
  std::vector<Cells> cells(aggs_.size());
  if (values_active_ && splits_any_) {
    const std::uint64_t m = values_.size(key);
    for (std::uint64_t j = 0; j < m; ++j) {
      auto e = values_.at(key, j);
      ValueCount& v = e.value;
      // The stored index is checked before it is used to reach into aggs_ and cells.
      if (v.agg_index >= aggs_.size()) throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
      const AggSpec& spec = aggs_[v.agg_index];
      Cells& c = cells[v.agg_index];
      switch (spec.kind) {
        case AggFn::array_agg:
          // DISTINCT is applied on reading: the list keeps every copy, so retracting one leaves
          // the value in the array while another remains.
          if (!spec.distinct || c.seen.insert(v.value.serialize()).second) c.array.push_back(std::move(v.value));
          break;
        case AggFn::string_agg:
          // With separator "," the cells a (count 2) and b (count 1) give "a,a,b", or "a,b" under
          // DISTINCT.
          for (std::int64_t k = 0; k < (spec.distinct ? 1 : v.count); ++k) {
            // A flag and not a test for empty text, because the first value may itself be an empty
            // string.
            if (c.any) c.text += spec.separator;
            c.text += v.key;
            c.any = true;
          }
          break;
        case AggFn::percentile: c.numbers.emplace_back(percentile_number(v.value), v.count); break;
        // Equal values share a cell, so the number of cells is the distinct count, whatever their
        // multiplicities.
        case AggFn::count: ++c.distinct; break;
        default:
          if (!c.extreme) {
            c.extreme = std::move(v.value);
          } else if (spec.kind == AggFn::min ? JsonValueLess{}(v.value, *c.extreme)
                                             : JsonValueLess{}(*c.extreme, v.value)) {
            c.extreme = std::move(v.value);
          }
          break;
      }
    }
  }
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    const AggSpec& spec = aggs_[i];
    if (!(values_active_ && splits_aggregate_values(spec))) {
      const auto element = entries_.at(key, 1 + i);
      if (element.value.states().size() != 1) throw std::runtime_error("SQL_SPILL_ERROR: invalid partition entry");
      row[spec.name] = finalize_agg(element.value.states()[0], spec);
      continue;
    }
    Cells& c = cells[i];
    JsonValue out;
    switch (spec.kind) {
      case AggFn::array_agg:
        if (!c.array.empty()) out = JsonValue(std::move(c.array));
        break;
      case AggFn::string_agg:
        if (c.any) out = JsonValue(std::move(c.text));
        break;
      case AggFn::count: out = JsonValue(c.distinct); break;
      case AggFn::percentile: {
        std::uint64_t total = 0;
        for (const auto& [value, count] : c.numbers) {
          if (__builtin_add_overflow(total, static_cast<std::uint64_t>(count), &total)) {
            throw_multiplicity_overflow();
          }
        }
        if (total == 0) break;
        // Interpolates between the two ranks around p without expanding the counts. For 10 and 20,
        // twice each, at 0.5: total 4, p = 1.5, ranks 1 and 2. The first cell reaches 2, which
        // passes rank 1 only, so lower is 10, upper is 20 and the result 15. This relies on the
        // cells being in ascending order.
        const double p = spec.percentile * static_cast<double>(total - 1);
        const double lo = std::floor(p), hi = std::ceil(p);
        std::optional<double> lower, upper;
        std::uint64_t before = 0;
        for (const auto& [value, count] : c.numbers) {
          const double reach = static_cast<double>(before + static_cast<std::uint64_t>(count));
          if (!lower && reach > lo) lower = value;
          if (!upper && reach > hi) upper = value;
          before += static_cast<std::uint64_t>(count);
        }
        out = JsonValue(std::fma(*upper - *lower, p - lo, *lower));
        break;
      }
      default:
        if (c.extreme) out = std::move(*c.extreme);
        break;
    }
    row[spec.name] = std::move(out);
  }
  return row;
}

// Moves the values held inside a state into cells, then clears them there so that they are not
// held twice. It appends without looking for equal cells, so the key must have none of this
// aggregate yet.
void AggregateRowOp::migrate_values_(const std::string& key, std::size_t agg, AggState& state) {
  if (!state.has_extras()) return;
  AggStateExtras& x = state.extras();
  const AggSpec& spec = aggs_[agg];
  switch (spec.kind) {
    case AggFn::count:
    case AggFn::string_agg:
      for_each_value_key(x, [&](std::string_view text, std::int32_t count) {
        values_.append(key, ValueCount{agg, std::string(text), JsonValue(), count});
      });
      x.value_keys.clear();
      x.int_keys.clear();
      break;
    case AggFn::array_agg:
      for (JsonValue& v : x.array_values) values_.append(key, ValueCount{agg, std::string(), std::move(v), 1});
      x.array_values.clear();
      break;
    case AggFn::percentile: {
      std::vector<double> sorted = x.percentile_values;
      // NaN is ordered after every number; a plain < would not be a valid ordering for the sort.
      std::sort(sorted.begin(), sorted.end(),
                [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
      // Each run of equal values becomes one cell: 1, 1, 2 gives 1 with count 2 and 2 with count
      // 1. NaNs form one run, though they do not compare equal.
      for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && (sorted[j] == sorted[i] || (std::isnan(sorted[j]) && std::isnan(sorted[i])))) ++j;
        values_.append(key, ValueCount{agg, std::string(), JsonValue(sorted[i]), static_cast<std::int64_t>(j - i)});
        i = j;
      }
      x.percentile_values.clear();
      break;
    }
    default:
      for (const auto& [value, count] : x.json_values) values_.append(key, ValueCount{agg, std::string(), value, count});
      x.json_values.clear();
      break;
  }
}

AggregateRowOp::RowsByGroup AggregateRowOp::rows_by_group_(const std::vector<Row>& rows) {
  RowsByGroup by_group;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string_view key = group_key_scratch_(rows[r]);
    auto it = by_group.find(key);
    // The map owns a copy of the key; a lookup that finds the group needs none.
    if (it == by_group.end()) it = by_group.emplace(std::string(key), std::vector<std::size_t>()).first;
    it.value().push_back(r);
  }
  return by_group;
}

bool AggregateRowOp::process_partitioned_columnar_(const columnar::RecordBatch& rb, Output& out) {
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(rb.num_rows()));
  bool any_retraction = false;
  // All rows are read before any is applied, since one retraction anywhere decides the path for
  // the whole batch.
  for (std::int64_t i = 0; i < rb.num_rows(); ++i) {
    rows.push_back(read_spill_input_row(rb, i, input_columns_));
    any_retraction = any_retraction || is_retraction(rows.back());
  }
  Batch<Row> output;
  // Here each row emits its own change, in input order.
  if (!append_fast_path_ || any_retraction) {
    for (const Row& row : rows) {
      handle_entry_record_(row, output, true);
      if (output.records.size() >= kPartitionedFlush) {
        out.emit_data(std::move(output));
        // The moved-from batch is replaced before more rows are added to it.
        output = Batch<Row>();
      }
    }
  } else {
    // Each group folds all its rows of the batch, then emits once.
    const auto by_group = rows_by_group_(rows);
    for (const auto& [key, members] : by_group) {
      for (std::size_t m = 0; m < members.size(); ++m) {
        // Only a group's last row emits: of three rows, the first two just update the stored
        // entries.
        handle_entry_record_(rows[members[m]], output, m + 1 == members.size());
      }
    }
  }
  if (!output.records.empty()) out.emit_data(std::move(output));
  return true;
}

}  // namespace rivul::sql
