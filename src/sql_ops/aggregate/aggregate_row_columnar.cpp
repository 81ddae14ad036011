// The GROUP BY operator over record batches, in memory. Without a changelog
// to send, a batch without row kinds whose aggregates fold from columns
// folds each group's rows straight from the columns, the groups in the
// order of their first rows; a changelog the typed changelog can write is
// written from typed cells (aggregate_row_typed.cpp); any other batch is
// read row by row into one row of the columns the aggregates need. The
// partitioned layout reads a batch as rows (aggregate_row_entries.cpp).
// The typed changelog reads the parts of shuffled batches where they lie,
// uncut.

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "columnar/record_batch.h"
#include "json/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/aggregate/aggregate_row.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/packed_key.h"

namespace rivul::sql {

using config::JsonValue;

// --- Columnar input ------------------------------------------------------------

bool AggregateRowOp::process_columnar(const Input& element, Output& out) {
  if (element.kind() != Input::kData) return false;
  const Batch<Row>& batch = element.batch();
  // The parts of shuffled batches are read where they lie when each row's
  // change goes out on its own (the typed changelog): the rows read as the
  // parts cut together would. Any other path has them cut together first.
  std::span<const DeferredBatch<Row>::CutRun> runs;
  if (batch.is_deferred()) {
    runs = batch.deferred->cut_runs();
    if (runs.empty() || !reads_cut_runs()) return false;
    for (const auto& run : runs) {
      if (!run.source->is_columnar()) return false;
    }
  } else if (!batch.is_columnar()) {
    return false;
  }
  const auto observe_times = [&](const columnar::RecordBatch& rb, std::span<const std::int32_t> rows) {
    const int index = rb.schema()->GetFieldIndex("event_time");
    if (index < 0 || rb.column(index)->type_id() != columnar::Type::INT64) return;
    const columnar::Array& times = *rb.column(index);
    const std::int64_t* values = times.data()->GetValues<std::int64_t>(1);
    const std::int64_t n = rows.empty() ? rb.num_rows() : static_cast<std::int64_t>(rows.size());
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t r = rows.empty() ? i : rows[static_cast<std::size_t>(i)];
      if (!times.IsNull(r)) ttl_.observe_event_time(values[r]);
    }
  };
  // The input columns computed from their CASE join each batch first; a
  // batch they are not computed over is read as rows.
  const auto with_inputs = [this](const std::shared_ptr<columnar::RecordBatch>& rb,
                                  std::span<const std::int32_t> rows = {}) {
    return case_inputs_.empty() ? rb : case_inputs_.with_columns(rb, rows);
  };
  if (!runs.empty()) {
    std::vector<std::shared_ptr<columnar::RecordBatch>> sources;
    sources.reserve(runs.size());
    for (const auto& run : runs) {
      // Of a part, only its own rows are computed: the other parts' readers
      // compute theirs.
      const bool all = static_cast<std::int64_t>(run.rows.size()) == run.source->arrow->num_rows();
      sources.push_back(with_inputs(run.source->arrow, all ? std::span<const std::int32_t>() : run.rows));
      if (sources.back() == nullptr) return false;
    }
    if (ttl_.on() && ttl_.event_time()) {
      for (const auto& run : runs) observe_times(*run.source->arrow, run.rows);
    }
    std::lock_guard lock(mutex_);
    Batch<Row> output;
    auto room = static_cast<std::int64_t>(batch.deferred->rows(batch.deferred_part));
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const auto& run = runs[k];
      const columnar::RecordBatch& rb = *sources[k];
      // A part that is all of its batch is read as the batch.
      const bool all = static_cast<std::int64_t>(run.rows.size()) == rb.num_rows();
      const bool typed =
          columnar_ && process_typed_changelog_(rb, all ? std::span<const std::int32_t>() : run.rows, room, output);
      room -= static_cast<std::int64_t>(run.rows.size());
      if (typed) continue;
      // As the projected path takes rows with a changelog to send.
      for (const std::int32_t r : run.rows) handle_record_inmem_(read_spill_input_row(rb, r, input_columns_), output);
    }
    flush_(output, out, false);
    return true;
  }
  const std::shared_ptr<columnar::RecordBatch> input = with_inputs(batch.arrow);
  if (input == nullptr) return false;
  const columnar::RecordBatch& rb = *input;
  if (ttl_.on() && ttl_.event_time()) observe_times(rb, {});
  std::lock_guard lock(mutex_);
  if (mode_ == sql_ops::StateMode::entries) return process_partitioned_columnar_(rb, out);
  if (append_fast_path_ && rb.schema()->GetFieldIndex(std::string(kRowKindColumn)) < 0 &&
      aggs_vectorisable(aggs_, rb)) {
    process_vectorised_(rb, out);
    return true;
  }
  if (typed_changelog_ && columnar_) {
    Batch<Row> output;
    if (process_typed_changelog_(rb, {}, rb.num_rows(), output)) {
      // The next batch reserves its own room.
      flush_(output, out, false);
      return true;
    }
  }
  return process_projected_(rb, out);
}

void AggregateRowOp::next_batch_(std::int64_t rows) {
  touched_.clear();
  // At most 3/4 full: a batch touches at most a group a row.
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, static_cast<std::size_t>(rows) * 4 / 3 + 1));
  if (touches_.size() == size) {
    std::fill(touches_.begin(), touches_.end(), Touch{});
  } else {
    touches_.assign(size, Touch{});
  }
}

std::size_t AggregateRowOp::touch_(std::size_t group) {
  const std::size_t mask = touches_.size() - 1;
  for (std::size_t i = touch_home_(group);; i = (i + 1) & mask) {
    Touch& touch = touches_[i];
    if (touch.id == group + 1) return touch.slot;
    if (touch.id != 0) continue;
    touch = Touch{static_cast<std::uint32_t>(group + 1), static_cast<std::uint32_t>(touched_.size())};
    touched_.push_back(static_cast<std::uint32_t>(group));
    return touch.slot;
  }
}

// With thousands of groups a batch's groups are mostly out of cache: while
// the t-th is folded, what the group sixteen ahead holds (its bucket is in
// cache since its key was found), the distinct sets of the one ten ahead,
// the states of the one four ahead and their key cells and exact sums two
// ahead are loaded. Each step reads what an earlier one fetched.
void AggregateRowOp::prefetch_touched_(std::size_t t) {
  const auto bucket_at = [this](std::size_t u) -> const AggBucket* {
    return u < touched_.size() ? &std::as_const(*groups_).value(touched_[u]) : nullptr;
  };
  // The first groups' at once, so that their misses overlap.
  for (std::size_t u = t == 0 ? 0 : t + 16; u <= t + 16 && u < touched_.size(); ++u) bucket_at(u)->prefetch_held();
  if (const AggBucket* b = bucket_at(t + 10)) {
    if (!b->shared().empty()) {
      for (const auto* line = reinterpret_cast<const char*>(b->shared().data());
           line < reinterpret_cast<const char*>(b->shared().data() + b->shared().size()); line += 64) {
        __builtin_prefetch(line);
      }
    }
  }
  if (const AggBucket* b = bucket_at(t + 4)) {
    // Every line the states reach, the first one partly.
    const auto begin = reinterpret_cast<std::uintptr_t>(
        b->compact() != 0 ? static_cast<const void*>(compact_block_(b->compact()))
                        : static_cast<const void*>(b->states().data()));
    const std::uintptr_t end =
        begin + (b->compact() != 0 ? compact_width_ * sizeof(std::int64_t) : b->states().size() * sizeof(AggState));
    for (std::uintptr_t line = begin & ~std::uintptr_t{63}; line < end; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  if (const AggBucket* b = bucket_at(t + 2)) {
    if (!b->key_row().empty()) __builtin_prefetch(&*b->key_row().begin());
    if (b->states().empty()) return;
    for (const std::size_t j : sum_aggs_) {
      const AggState& state = b->states()[j];
      if (!state.has_extras()) continue;
      // The exact sum may straddle two lines.
      const char* sum = reinterpret_cast<const char*>(&state.extras_read().dec_sum);
      __builtin_prefetch(sum);
      __builtin_prefetch(sum + sizeof(config::Decimal) - 1);
    }
  }
}

// Turns each row's group in row_slot_ into its place among the touched
// groups, the entries of groups a few rows ahead fetched first.
void AggregateRowOp::touch_rows_(std::int64_t n) {
  // A row of the group of the row before takes its slot without a look-up.
  std::uint32_t group = 0;
  std::uint32_t slot = 0;
  for (std::int64_t r = 0; r < n; ++r) {
    const auto u = static_cast<std::size_t>(r);
    if (r + 8 < n) __builtin_prefetch(&touches_[touch_home_(row_slot_[u + 8])]);
    if (r == 0 || row_slot_[u] != group) {
      group = row_slot_[u];
      slot = static_cast<std::uint32_t>(touch_(group));
    }
    row_slot_[u] = slot;
  }
}

void AggregateRowOp::process_vectorised_(const columnar::RecordBatch& rb, Output& out) {
  const std::vector<VecKeyColumn> keys = resolve_key_columns(rb, group_keys_);
  next_batch_(rb.num_rows());
  find_batch_groups_(rb, keys);
  const std::int64_t n = rb.num_rows();
  // Groups in the order of their first row.
  touch_rows_(n);
  // The rows of each group in batch order, side by side (a counting sort).
  member_start_.assign(touched_.size() + 1, 0);
  for (std::int64_t r = 0; r < n; ++r) ++member_start_[row_slot_[static_cast<std::size_t>(r)] + 1];
  for (std::size_t t = 0; t < touched_.size(); ++t) member_start_[t + 1] += member_start_[t];
  member_rows_.resize(static_cast<std::size_t>(n));
  member_fill_.assign(member_start_.begin(), member_start_.end() - 1);
  for (std::int64_t r = 0; r < n; ++r) member_rows_[member_fill_[row_slot_[static_cast<std::size_t>(r)]]++] = r;
  const std::vector<VecAggCol> columns = resolve_vec_agg_cols(aggs_, rb);
  Batch<Row> output;
  output.records.reserve(touched_.size());
  for (std::size_t t = 0; t < touched_.size(); ++t) {
    prefetch_touched_(t);
    AggBucket& bucket = groups_->value(static_cast<GroupId>(touched_[t]));
    const std::span<const std::int64_t> rows(member_rows_.data() + member_start_[t], member_start_[t + 1] - member_start_[t]);
    settle_prior_(bucket);
    if (bucket.compact() == 0 || !compact_fold_slice_(bucket.compact(), columns, rows)) {
      general_(bucket);
      vectorised_fold_slice(aggs_, columns, rows, bucket.held().states);
    }
    add_live_rows_(bucket, static_cast<std::int64_t>(rows.size()));
    emit_group_(bucket, false, output);
    mark_dirty_(static_cast<GroupId>(touched_[t]));
  }
  flush_(output, out);
}

void AggregateRowOp::find_batch_groups_(const columnar::RecordBatch& rb, std::span<const VecKeyColumn> keys,
                                        std::span<const std::int32_t> rows) {
  const std::size_t n = rows.empty() ? static_cast<std::size_t>(rb.num_rows()) : rows.size();
  row_slot_.resize(n);
  batch_keys_.pack(rb, keys, rows);
  for (std::size_t r = 0; r < n; ++r) {
    // With many groups the index is mostly out of cache: the slot of the row
    // eight ahead, then the entry of the row four ahead, whose slot came meanwhile.
    // A row of the key of the row before needs neither.
    if (r + 8 < n && !batch_keys_.repeats(r + 8)) groups_->prefetch_slot(batch_keys_.hash(r + 8));
    if (r + 4 < n && !batch_keys_.repeats(r + 4)) groups_->prefetch_entry(batch_keys_.hash(r + 4));
    // A run of one key (a day) finds its group once.
    if (r > 0 && batch_keys_.repeats(r)) {
      row_slot_[r] = row_slot_[r - 1];
      continue;
    }
    const std::string_view key = batch_keys_.key(r);
    if (r > 0 && batch_keys_.hash(r) == batch_keys_.hash(r - 1) && key == batch_keys_.key(r - 1)) {
      row_slot_[r] = row_slot_[r - 1];
      continue;
    }
    bool added = false;
    const GroupId id = groups_->find_or_add(key, batch_keys_.hash(r), added);
    if (added) {
      AggBucket& bucket = groups_->value(id);
      const std::int64_t row = rows.empty() ? static_cast<std::int64_t>(r) : rows[r];
      if (key_reads_as_cells_(key, rb, keys, row)) {
        // The key gives them back: no row of them is made to find that.
        if (bucket.holds()) bucket.held().key_row = Row();
        bucket.set_key_packed(true);
      } else {
        Row key_row;
        for (std::size_t k = 0; k < keys.size(); ++k) {
          if (keys[k].index < 0) continue;
          key_row[group_key_outputs_[k]] =
              row_columnar_detail::read_cell(*keys[k].type, *rb.column(keys[k].index), row);
        }
        keep_key_row_(bucket, key, std::move(key_row));
      }
      if (compact_on_) {
        bucket.set_compact(compact_add_());
      } else {
        bucket.held().states.resize(aggs_.size());
      }
    }
    row_slot_[r] = id;
  }
}

bool AggregateRowOp::key_reads_as_cells_(std::string_view packed, const columnar::RecordBatch& rb,
                                         std::span<const VecKeyColumn> keys, std::int64_t r) {
  if (!sql_ops::PackedKey::read_views(packed, key_views_) || key_views_.size() != keys.size() ||
      keys.size() != group_key_outputs_.size()) {
    return false;
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // A column the batch lacks has no cell in the row: the key's null is one.
    if (keys[k].index < 0) return false;
    const columnar::Array& array = *rb.column(keys[k].index);
    const columnar::Type::type type = keys[k].type->id();
    if (array.type_id() != type || (type != columnar::Type::INT64 && type != columnar::Type::STRING)) return false;
    const sql_ops::PackedKey::KeyCell& cell = key_views_[k];
    switch (cell.kind) {
      case sql_ops::PackedKey::KeyCell::null:
        if (!array.IsNull(r)) return false;
        break;
      case sql_ops::PackedKey::KeyCell::integer:
        if (type != columnar::Type::INT64 || array.IsNull(r) ||
            array.data()->GetValues<std::int64_t>(1)[r] != cell.value) {
          return false;
        }
        break;
      case sql_ops::PackedKey::KeyCell::plain_text:
        if (type != columnar::Type::STRING || array.IsNull(r) ||
            static_cast<const columnar::BinaryArray&>(array).GetView(r) != cell.text) {
          return false;
        }
        break;
      default:
        return false;
    }
  }
  return true;
}

bool AggregateRowOp::process_projected_(const columnar::RecordBatch& rb, Output& out) {
  const columnar::Schema& schema = *rb.schema();
  // One row of exactly the columns needed, its cells written over for each
  // batch row: no Row is built per batch row.
  struct Column {
    int index;
    const columnar::DataType* type;
    std::size_t at;  // the cell's place in the row
  };
  Row row;
  for (const std::string& name : input_columns_) {
    if (schema.GetFieldIndex(name) >= 0) row[std::string_view(name)] = JsonValue();
  }
  std::vector<Column> columns;
  for (auto it = row.begin(); it != row.end(); ++it) {
    const int index = schema.GetFieldIndex(it->first.str());
    columns.push_back({index, schema.field(index)->type().get(), static_cast<std::size_t>(it - row.begin())});
  }
  const auto read_row = [&](std::int64_t r) {
    for (const Column& c : columns) {
      (row.begin() + static_cast<std::ptrdiff_t>(c.at))->second =
          row_columnar_detail::read_cell(*c.type, *rb.column(c.index), r);
    }
  };
  bool any_retraction = false;
  if (const int kinds = schema.GetFieldIndex(std::string(kRowKindColumn)); kinds >= 0) {
    for (std::int64_t r = 0; r < rb.num_rows() && !any_retraction; ++r) {
      const JsonValue kind = row_columnar_detail::read_cell(*schema.field(kinds)->type(), *rb.column(kinds), r);
      const auto* text = std::get_if<std::string>(&kind.value);
      any_retraction = text != nullptr && (*text == "update_before" || *text == "delete");
    }
  }
  Batch<Row> output;
  if (!append_fast_path_ || any_retraction) {
    output.records.reserve(static_cast<std::size_t>(rb.num_rows()));
    for (std::int64_t r = 0; r < rb.num_rows(); ++r) {
      read_row(r);
      handle_record_inmem_(row, output);
    }
  } else {
    // Each group folds its rows of the batch in order, then emits once, in
    // the order of the groups' first rows.
    next_batch_(rb.num_rows());
    kinded_.clear();
    for (std::int64_t r = 0; r < rb.num_rows(); ++r) {
      read_row(r);
      const std::string_view key = packed_key_(row);
      bool added = false;
      const GroupId id = groups_->find_or_add(key, added);
      AggBucket& bucket = groups_->value(id);
      if (added) {
        keep_key_row_(bucket, key, key_row_from_(row));
        if (!start_compact_(bucket)) bucket.held().states.resize(aggs_.size());
      }
      const std::size_t slot = touch_(id);
      if (kinded_.size() <= slot) kinded_.resize(slot + 1);
      const auto kind = row.find(kRowKindColumn);
      kinded_[slot] = kind != row.end() && kind->second.is<std::string>();
      if (bucket.compact() != 0 && compact_fold_row_(bucket.compact(), row)) {
        add_live_rows_(bucket, 1);
        continue;
      }
      general_(bucket);
      fold_step_(bucket, row, false);
    }
    for (std::size_t t = 0; t < touched_.size(); ++t) {
      const auto id = static_cast<GroupId>(touched_[t]);
      emit_group_(groups_->value(id), kinded_[t], output);
      mark_dirty_(id);
    }
  }
  flush_(output, out);
  return true;
}

}  // namespace rivul::sql
