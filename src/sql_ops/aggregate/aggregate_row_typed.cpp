// The typed changelog of the GROUP BY operator: the changelog of a record
// batch of count, sum, avg, min and max over integer columns (count
// DISTINCT of them, in the shared sets, and min and max over text columns
// too), keyed by integer and text columns, written into the columnar output
// from typed cells instead of rows, each group found by the bytes of its
// key cells. A batch with row kinds takes its retractions out of the
// counts and sums; one that deletes a group goes as rows from there.
// In memory without a budget a group of these aggregates keeps its states
// as a compact block of words. Counts, sums, means and (without row kinds)
// extremes and count DISTINCTs fold an aggregate at a time, each into a
// column of the results row after row, and the output columns are gathered
// from those.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "columnar/bit_util.h"
#include "columnar/record_batch.h"
#include "expr/column_lookup.h"
#include "json/decimal.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/aggregate/aggregate_row.h"
#include "sql_ops/aggregate/columnar_fold.h"
#include "sql_ops/aggregate/int128.h"

namespace rivul::sql {

using config::JsonValue;

namespace {

// Whether row r of an aggregate's input column holds a value, without a
// look at the validity when there is no null.
class Presence {
 public:
  Presence() = default;
  explicit Presence(const VecAggCol& column) : array_(column.column) {
    if (array_ == nullptr) return;
    all_null_ = array_->null_count() == array_->length();
    valid_ = array_->null_count() > 0 ? array_->null_bitmap_data() : nullptr;
    offset_ = array_->offset();
  }
  bool none() const noexcept { return array_ == nullptr || all_null_; }
  bool operator()(std::int64_t r) const noexcept {
    return !none() && (valid_ == nullptr || columnar::bit_util::GetBit(valid_, r + offset_));
  }

 private:
  const columnar::Array* array_ = nullptr;
  bool all_null_ = false;
  const std::uint8_t* valid_ = nullptr;
  std::int64_t offset_ = 0;
};

// Row i's before-row and after-row as output rows 2i and 2i + 1. Out of
// line: inlined twice into the fold, it slowed the fold's other paths.
[[gnu::noinline]] void write_in_pairs(std::int64_t* out, const std::int64_t* values, const std::uint32_t* before,
                                      std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    out[2 * i] = values[before[i]];
    out[2 * i + 1] = values[i];
  }
}

}  // namespace

// --- The typed changelog ------------------------------------------------------

std::optional<AggregateRowOp::TypedPlan> AggregateRowOp::typed_plan_for_(const columnar::RecordBatch& rb) const {
  const columnar::Schema& schema = *rb.schema();
  TypedPlan plan;
  plan.kind_index = schema.GetFieldIndex(std::string(kRowKindColumn));
  if (plan.kind_index >= 0 && (schema.field(plan.kind_index)->type()->id() != columnar::Type::STRING ||
                               rb.column(plan.kind_index)->type_id() != columnar::Type::STRING)) {
    return std::nullopt;
  }
  for (const AggSpec& spec : aggs_) {
    // The shared sets take no retractions here.
    if (spec.distinct && plan.kind_index >= 0) return std::nullopt;
    // A min or max of a text column keeps its extreme as a text, which a
    // compact block has no room for.
    const int input = spec.input_column.empty() ? -1 : schema.GetFieldIndex(spec.input_column);
    const bool text = (spec.kind == AggFn::min || spec.kind == AggFn::max) && !spec.retractable && !spec.is_udaf &&
                      input >= 0 && schema.field(input)->type()->id() == columnar::Type::STRING &&
                      rb.column(input)->type_id() == columnar::Type::STRING;
    plan.text_extreme.push_back(text ? 1 : 0);
    if (text) {
      if (compact_on_ && !compact_.text(plan.text_extreme.size() - 1)) return std::nullopt;
      plan.any_text = true;
      continue;
    }
    // A count DISTINCT counts the integers of its column in its shared set.
    if (spec.distinct) {
      const int index = schema.GetFieldIndex(spec.input_column);
      if (index < 0 || rb.column(index)->type_id() != schema.field(index)->type()->id()) return std::nullopt;
    } else {
      if (!aggs_vectorisable(std::span(&spec, 1), rb)) return std::nullopt;
      if (spec.kind == AggFn::count) continue;
    }
    const columnar::Type::type t = schema.field(schema.GetFieldIndex(spec.input_column))->type()->id();
    if (t != columnar::Type::INT64 && t != columnar::Type::INT32) return std::nullopt;
  }
  for (const std::string& key : group_keys_) {
    const int index = schema.GetFieldIndex(key);
    if (index < 0) return std::nullopt;
    const columnar::Type::type t = schema.field(index)->type()->id();
    const columnar::Array& array = *rb.column(index);
    if (array.type_id() != t) return std::nullopt;
    if (t == columnar::Type::STRING) {
      plan.texts.push_back(dynamic_cast<const columnar::BinaryArray*>(&array));
      if (plan.texts.back() == nullptr) return std::nullopt;
    } else if (t == columnar::Type::INT64) {
      plan.texts.push_back(nullptr);
    } else {
      return std::nullopt;
    }
    plan.key_index.push_back(index);
  }
  // Each result cell in exactly one column of its type, as append_columnar_
  // asks of a row.
  std::size_t cells = result_order_.size();
  std::vector<char> used_keys(group_keys_.size(), 0), used_aggs(result_order_.size(), 0);
  for (std::size_t k = 0; k < group_key_outputs_.size(); ++k) {
    bool shadowed = false;
    for (const std::size_t i : result_order_) shadowed = shadowed || aggs_[i].name == group_key_outputs_[k];
    for (std::size_t e = 0; e < k; ++e) shadowed = shadowed || group_key_outputs_[e] == group_key_outputs_[k];
    if (shadowed) {
      used_keys[k] = 1;
    } else {
      ++cells;
    }
  }
  std::size_t found = 0;
  for (std::size_t c = 0; c < columnar_columns_.size(); ++c) {
    if (static_cast<int>(c) == columnar_cells_->kind_column()) {
      if (columnar_->type(c).id() != columnar::Type::STRING) return std::nullopt;
      plan.sources.emplace_back(-1, -1);
      continue;
    }
    const columnar::Type::type type = columnar_->type(c).id();
    int source_key = -1, source_agg = -1;
    for (std::size_t t = 0; t < result_order_.size(); ++t) {
      if (aggs_[result_order_[t]].name == columnar_cells_->name(c)) source_agg = static_cast<int>(result_order_[t]);
      if (source_agg >= 0 && !used_aggs[t]) {
        used_aggs[t] = 1;
        break;
      }
      if (source_agg >= 0) return std::nullopt;
    }
    if (source_agg >= 0) {
      const auto j = static_cast<std::size_t>(source_agg);
      const bool real = aggs_[j].kind == AggFn::avg;
      const columnar::Type::type want =
          plan.text_extreme[j] ? columnar::Type::STRING : (real ? columnar::Type::DOUBLE : columnar::Type::INT64);
      if (type != want) return std::nullopt;
    } else {
      for (std::size_t k = 0; k < group_key_outputs_.size() && source_key < 0; ++k) {
        if (group_key_outputs_[k] == columnar_cells_->name(c) && !used_keys[k]) source_key = static_cast<int>(k);
      }
      if (source_key < 0) return std::nullopt;
      used_keys[static_cast<std::size_t>(source_key)] = 1;
      const columnar::Type::type input = rb.column(plan.key_index[static_cast<std::size_t>(source_key)])->type_id();
      if (type != input) return std::nullopt;
    }
    plan.sources.emplace_back(source_key, source_agg);
    ++found;
  }
  if (found != cells) return std::nullopt;
  for (const auto& [key, agg] : plan.sources) {
    if (key >= 0) {
      plan.outs.push_back(plan.texts[static_cast<std::size_t>(key)] != nullptr ? TypedPlan::Out::key_text
                                                                               : TypedPlan::Out::key_integer);
    } else if (agg >= 0) {
      const auto j = static_cast<std::size_t>(agg);
      plan.outs.push_back(plan.text_extreme[j]           ? TypedPlan::Out::text
                          : aggs_[j].kind == AggFn::avg ? TypedPlan::Out::real
                                                        : TypedPlan::Out::integer);
    } else {
      plan.outs.push_back(TypedPlan::Out::kind);
    }
  }
  plan.keys = resolve_key_columns(rb, group_keys_);
  for (const AggSpec& spec : aggs_) {
    plan.agg_index.push_back(spec.input_column.empty() ? -1 : schema.GetFieldIndex(spec.input_column));
  }
  return plan;
}

bool AggregateRowOp::typed_cell_of_(const TypedAcc& acc, const AggSpec& spec, TypedCell& cell, bool text) {
  cell = TypedCell{};
  switch (spec.kind) {
    case AggFn::count:
      cell.kind = 1;
      cell.integer = acc.count;
      return true;
    case AggFn::avg:
      if (acc.count == 0) return true;
      cell.kind = 2;
      cell.real = acc.sum / static_cast<double>(acc.count);
      return true;
    case AggFn::sum:
      if (acc.count == 0) return true;
      if (acc.exact > std::numeric_limits<std::int64_t>::max() || acc.exact < std::numeric_limits<std::int64_t>::min()) {
        return false;
      }
      cell.kind = 1;
      cell.integer = static_cast<std::int64_t>(acc.exact);
      return true;
    default:
      if (!acc.has_extreme) return true;
      if (text) {
        cell.kind = 3;
        cell.set_text(acc.text);
        return true;
      }
      cell.kind = 1;
      cell.integer = acc.extreme;
      return true;
  }
}

// --- Compact states ------------------------------------------------------------

std::uint32_t AggregateRowOp::compact_add_() {
  if (!compact_free_.empty()) {
    const std::uint32_t block = compact_free_.back();
    compact_free_.pop_back();
    std::fill_n(compact_block_(block + 1), compact_width_, 0);
    for (std::size_t k = 0; k < compact_.texts(); ++k) compact_texts_[block * compact_.texts() + k].clear();
    return block + 1;
  }
  const std::size_t block = compact_blocks_++;
  // Whole chunks, so that a block never moves and a million groups do not
  // keep a doubled vector's room.
  if (block % kCompactChunk == 0) {
    compact_chunks_.push_back(std::make_unique_for_overwrite<std::int64_t[]>(kCompactChunk * compact_width_));
  }
  std::fill_n(compact_block_(static_cast<std::uint32_t>(block) + 1), compact_width_, 0);
  compact_texts_.resize(compact_texts_.size() + compact_.texts());
  return static_cast<std::uint32_t>(block) + 1;
}

void AggregateRowOp::add_live_rows_(AggBucket& bucket, std::int64_t n) {
  if (bucket.compact() != 0 && compact_live_shared_) return;
  std::int64_t& live = bucket.compact() != 0 ? compact_block_(bucket.compact())[compact_live_at_] : bucket.held().live_rows;
  live = n > 0 && live > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max() : live + n;
}

bool AggregateRowOp::start_compact_(AggBucket& bucket) {
  if (!compact_on_ || emit_changelog_) return false;
  if (bucket.holds()) std::vector<AggState>().swap(bucket.held().states);
  bucket.set_compact(compact_add_());
  return true;
}

bool AggregateRowOp::compact_fold_row_(std::uint32_t compact, const Row& row) {
  compact_accs_.resize(aggs_.size());
  return compact_.fold_row(compact_block_(compact), compact_texts_of_(compact), row, compact_accs_.data());
}

bool AggregateRowOp::compact_fold_slice_(std::uint32_t compact, std::span<const VecAggCol> columns,
                                         std::span<const std::int64_t> rows) {
  compact_accs_.resize(aggs_.size());
  return compact_.fold_slice(compact_block_(compact), compact_texts_of_(compact), columns, rows, compact_accs_.data());
}

// A fresh state folded as the typed changelog folds is the state the row
// kernels leave after the same rows.
void AggregateRowOp::general_from_(AggBucket& bucket, const TypedAcc* accs) {
  const std::int64_t live = compact_block_(bucket.compact())[compact_live_at_];
  bucket.held().live_rows = live;
  std::vector<AggState>& states = bucket.held().states;
  states.clear();
  states.resize(aggs_.size());
  for (std::size_t j = 0; j < aggs_.size(); ++j) {
    CompactStates::state_of(accs[j], aggs_[j], states[j], compact_.text(j));
  }
  compact_free_.push_back(bucket.compact() - 1);
  bucket.set_compact(0);
}

void AggregateRowOp::general_(AggBucket& bucket) {
  if (bucket.compact() == 0) return;
  compact_accs_.resize(aggs_.size());
  compact_load_(bucket.compact(), compact_accs_.data());
  general_from_(bucket, compact_accs_.data());
}

const std::vector<AggState>& AggregateRowOp::states_of_(const AggBucket& bucket) const {
  if (bucket.compact() == 0) return bucket.states();
  compact_accs_.resize(aggs_.size());
  compact_load_(bucket.compact(), compact_accs_.data());
  compact_scratch_.resize(aggs_.size());
  compact_.states_of(compact_block_(bucket.compact()), compact_texts_of_(bucket.compact()), compact_scratch_.data(),
                     compact_accs_.data());
  return compact_scratch_;
}

// The builders hold room for the batch's rows beforehand (reserve_typed_).
// A column at a time, so that each takes its cells in one tight loop.
void AggregateRowOp::append_typed_(const TypedPlan& plan, std::span<const TypedChange> changes,
                                   const TypedCell* results, const TypedColumns& columns) const {
  const auto append_null = [](columnar::ArrayBuilder& builder) {
    const columnar::Status st = builder.AppendNull();
    if (!st.ok()) throw std::runtime_error("aggregate_row: columnar output: " + st.ToString());
  };
  const std::size_t m = aggs_.size();
  // The result each row shows, in order, for every result column.
  std::vector<std::uint32_t>& ats = typed_ats_;
  ats.clear();
  for (const TypedChange& change : changes) {
    ats.push_back(change.first);
    if (change.second != TypedChange::kNone) ats.push_back(change.second);
  }
  const auto rows = static_cast<std::int64_t>(ats.size());
  for (std::size_t c = 0; c < plan.outs.size(); ++c) {
    if (c < typed_written_.size() && typed_written_[c] != 0) continue;
    columnar::ArrayBuilder& builder = *plan.builders[c];
    const auto source = static_cast<std::size_t>(plan.sources[c].first >= 0 ? plan.sources[c].first
                                                                            : plan.sources[c].second);
    switch (plan.outs[c]) {
      case TypedPlan::Out::kind: {
        static_cast<columnar::StringBuilder&>(builder).UnsafeAppendAll([&](auto&& put) {
          for (const TypedChange& change : changes) {
            if (change.second == TypedChange::kNone) {
              put(std::string_view("insert"));
            } else {
              put(std::string_view("update_before"));
              put(std::string_view("update_after"));
            }
          }
        });
        break;
      }
      case TypedPlan::Out::key_text:
      case TypedPlan::Out::key_integer: {
        const bool nulls = plan.nulls[source] != 0;
        const bool is_text = plan.outs[c] == TypedPlan::Out::key_text;
        if (is_text && !nulls) {
          const columnar::BinaryArray& texts = *plan.texts[source];
          static_cast<columnar::StringBuilder&>(builder).UnsafeAppendAll([&](auto&& put) {
            for (const TypedChange& change : changes) {
              const std::string_view v = texts.GetView(change.row);
              put(v);
              if (change.second != TypedChange::kNone) put(v);
            }
          });
          break;
        }
        for (const TypedChange& change : changes) {
          const int times = change.second != TypedChange::kNone ? 2 : 1;
          if (nulls && plan.arrays[source]->IsNull(change.row)) {
            for (int i = 0; i < times; ++i) append_null(builder);
          } else if (is_text) {
            const std::string_view v = plan.texts[source]->GetView(change.row);
            for (int i = 0; i < times; ++i) static_cast<columnar::StringBuilder&>(builder).UnsafeAppend(v);
          } else {
            const std::int64_t v = plan.integers[source][change.row];
            for (int i = 0; i < times; ++i) static_cast<columnar::Int64Builder&>(builder).UnsafeAppend(v);
          }
        }
        break;
      }
      case TypedPlan::Out::text: {
        // An extreme's text has no bound the batch gives: appended with room made.
        auto& text = static_cast<columnar::StringBuilder&>(builder);
        if (columns.values != nullptr) {
          const std::string_view* texts = columns.texts + source * columns.stride;
          const std::uint8_t* kinds = columns.kinds + source * columns.stride;
          for (const std::uint32_t at : ats) {
            const columnar::Status st = kinds[at] == 0 ? text.AppendNull() : text.Append(texts[at]);
            if (!st.ok()) throw std::runtime_error("aggregate_row: columnar output: " + st.ToString());
          }
          break;
        }
        for (const std::uint32_t at : ats) {
          const TypedCell& cell = results[at * m + source];
          const columnar::Status st = cell.kind == 0 ? text.AppendNull() : text.Append(cell.text());
          if (!st.ok()) throw std::runtime_error("aggregate_row: columnar output: " + st.ToString());
        }
        break;
      }
      case TypedPlan::Out::integer:
      case TypedPlan::Out::real: {
        // Gathered in blocks into the builder's room and taken at once: a
        // cell at a time, the builder's length is stored and read back for
        // every cell. Without a branch per cell; the validity only for a
        // block with a null.
        const auto gather = [&](auto& builder, auto value_of) {
          constexpr std::size_t kBlock = 512;
          std::uint8_t valid[kBlock];
          for (std::size_t i = 0; i < ats.size(); i += kBlock) {
            const std::size_t k = std::min(kBlock, ats.size() - i);
            const std::uint32_t* at = ats.data() + i;
            auto* values = builder.UnsafeRoom();
            bool any_null = false;
            for (std::size_t e = 0; e < k; ++e) {
              const TypedCell& cell = results[at[e] * m + source];
              values[e] = value_of(cell);
              any_null |= cell.kind == 0;
            }
            if (any_null) {
              for (std::size_t e = 0; e < k; ++e) valid[e] = results[at[e] * m + source].kind != 0 ? 1 : 0;
            }
            const columnar::Status st = builder.AppendWritten(static_cast<std::int64_t>(k), any_null ? valid : nullptr);
            if (!st.ok()) throw std::runtime_error("aggregate_row: columnar output: " + st.ToString());
          }
        };
        if (columns.values != nullptr) {
          const std::int64_t* values = columns.values + source * columns.stride;
          const std::uint8_t* kinds = columns.kinds + source * columns.stride;
          const std::uint32_t* at = ats.data();
          std::uint8_t any_null = 0;
          // A count is never null: its kinds are not looked at. Nor are those
          // of a column none of whose results is null, which a look at them
          // in order tells before any is gathered.
          const bool counted = aggs_[source].kind == AggFn::count ||
                               std::find(kinds, kinds + columns.stride, std::uint8_t{0}) == kinds + columns.stride;
          const auto gather_bits = [&](auto* room) {
            using Value = std::remove_pointer_t<decltype(room)>;
            for (std::size_t e = 0; e < ats.size(); ++e) room[e] = std::bit_cast<Value>(values[at[e]]);
            if (counted) return;
            for (std::size_t e = 0; e < ats.size(); ++e) any_null |= kinds[at[e]] == 0 ? 1 : 0;
          };
          if (plan.outs[c] == TypedPlan::Out::real) {
            gather_bits(static_cast<columnar::DoubleBuilder&>(builder).UnsafeRoom());
          } else {
            gather_bits(static_cast<columnar::Int64Builder&>(builder).UnsafeRoom());
          }
          const std::uint8_t* valid = nullptr;
          if (any_null != 0) {
            typed_valid_.resize(ats.size());
            for (std::size_t e = 0; e < ats.size(); ++e) typed_valid_[e] = kinds[ats[e]] != 0 ? 1 : 0;
            valid = typed_valid_.data();
          }
          const auto k = static_cast<std::int64_t>(ats.size());
          const columnar::Status st = plan.outs[c] == TypedPlan::Out::real
                                          ? static_cast<columnar::DoubleBuilder&>(builder).AppendWritten(k, valid)
                                          : static_cast<columnar::Int64Builder&>(builder).AppendWritten(k, valid);
          if (!st.ok()) throw std::runtime_error("aggregate_row: columnar output: " + st.ToString());
          break;
        }
        // A null's slot holds zero, as AppendNulls leaves it.
        if (plan.outs[c] == TypedPlan::Out::real) {
          gather(static_cast<columnar::DoubleBuilder&>(builder),
                 [](const TypedCell& cell) { return cell.kind != 0 ? cell.real : 0.0; });
        } else {
          gather(static_cast<columnar::Int64Builder&>(builder),
                 [](const TypedCell& cell) { return cell.kind != 0 ? cell.integer : std::int64_t{0}; });
        }
        break;
      }
    }
  }
  columnar_->end_typed_rows(rows);
}

// Out of line, as write_in_pairs: the fold stays small enough for the
// distinct sets' look-ups to be inlined into it.
[[gnu::noinline]] void AggregateRowOp::take_pairs_(const TypedPlan& plan, bool all_updates) {
  typed_written_.assign(plan.outs.size(), 0);
  typed_pairs_.assign(aggs_.size(), nullptr);
  if (!all_updates) return;
  for (std::size_t c = 0; c < plan.outs.size(); ++c) {
    const int j = plan.sources[c].second;
    if (plan.outs[c] != TypedPlan::Out::integer || plan.sources[c].first >= 0 || j < 0 ||
        aggs_[static_cast<std::size_t>(j)].kind != AggFn::count || typed_pairs_[static_cast<std::size_t>(j)] != nullptr) {
      continue;
    }
    typed_pairs_[static_cast<std::size_t>(j)] = static_cast<columnar::Int64Builder&>(*plan.builders[c]).UnsafeRoom();
    typed_written_[c] = 1;
  }
}

[[gnu::noinline]] void AggregateRowOp::end_pairs_(const TypedPlan& plan, std::int64_t rows) {
  for (std::size_t c = 0; c < plan.outs.size(); ++c) {
    if (typed_written_[c] == 0) continue;
    const columnar::Status st = static_cast<columnar::Int64Builder&>(*plan.builders[c]).AppendWritten(2 * rows, nullptr);
    if (!st.ok()) throw std::runtime_error("aggregate_row: columnar output: " + st.ToString());
  }
}

std::int64_t AggregateRowOp::fold_typed_columns_(const TypedPlan& plan, std::span<const std::int32_t> rows,
                                                 std::int64_t n) {
  const std::size_t m = aggs_.size();
  const std::size_t groups = touched_.size();
  const auto at = [rows](std::int64_t i) -> std::int64_t {
    return rows.empty() ? i : rows[static_cast<std::size_t>(i)];
  };
  const bool kinded = plan.kinds != nullptr;
  const std::size_t g = share_on_ ? sharings_.size() : 0;
  for (std::size_t j = 0; j < m; ++j) {
    const AggFn kind = aggs_[j].kind;
    const bool extreme = kind == AggFn::min || kind == AggFn::max;
    // A count DISTINCT folds with the others of its sharing, insert-only.
    const bool shared = aggs_[j].distinct && g > 0 && sharing_of_[j].first >= 0;
    if ((aggs_[j].distinct && (!shared || kinded)) ||
        (kind != AggFn::count && kind != AggFn::sum && kind != AggFn::avg && !extreme) || (kinded && extreme)) {
      return -1;
    }
    const VecAggCol& column = plan.columns[j];
    if (plan.text_extreme[j] != 0 && column.column != nullptr) {
      // A text that reads as a decimal is compared as one: the rows' loop takes it.
      const auto& texts = static_cast<const columnar::BinaryArray&>(*column.column);
      const Presence present(column);
      for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t r = at(i);
        if (!present(r)) continue;
        const std::string_view v = texts.GetView(r);
        if (!v.empty() && v[0] == config::kDecimalTag) return -1;
      }
      continue;
    }
    if ((kind != AggFn::sum && kind != AggFn::avg) || column.column == nullptr) continue;
    // A retraction of a sum's last value goes as rows: with every value
    // there and each group's values as many as its rows, that is the
    // retraction of a group's last row, which the rows below look for.
    if (kinded) {
      if (column.column->null_count() > 0) return -1;
      for (std::size_t t = 0; t < groups; ++t) {
        if (typed_accs_[t * m + j].count != typed_live_[t]) return -1;
      }
    }
    if (kind != AggFn::sum) continue;
    // Whatever the order of the rows, no sum passes 64 bits when its largest
    // total and every value it takes stay within them.
    unsigned __int128 bound = 0;
    for (std::size_t t = 0; t < groups; ++t) {
      const __int128 e = typed_accs_[t * m + j].exact;
      bound = std::max(bound, static_cast<unsigned __int128>(e < 0 ? -e : e));
    }
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t v = column.integer_at(at(i));
      bound += v < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    }
    if (bound > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return -1;
  }
  // Row i's result of aggregate j at j * stride + i; the one group t stood
  // at before the batch at j * stride + n + t.
  const std::size_t stride = static_cast<std::size_t>(n) + groups;
  typed_values_.resize(m * stride);
  if (plan.any_text) typed_texts_.resize(m * stride);
  typed_kinds_.resize(m * stride);
  typed_before_.resize(static_cast<std::size_t>(n));
  // A count(*) of rows that only come changes with every row: then every
  // row changes its group's result, and no result is compared.
  bool every_row_changes = !kinded;
  if (every_row_changes) {
    every_row_changes = std::any_of(aggs_.begin(), aggs_.end(), [](const AggSpec& spec) {
      return spec.kind == AggFn::count && spec.input_column.empty();
    });
  }
  typed_changed_.assign(static_cast<std::size_t>(n), every_row_changes ? 1 : 0);
  // Per row: 1 it retracts, 2 it is passed over (a retraction of a group
  // not there). The rows from `end` on go as rows: the first retraction of
  // a group's last row, which deletes it, and the rest.
  typed_retracts_.assign(static_cast<std::size_t>(n), 0);
  std::int64_t end = n;
  {
    // The last result of each group, as the rows come.
    std::vector<std::uint32_t>& last = typed_last_;
    last.resize(groups);
    for (std::size_t t = 0; t < groups; ++t) last[t] = static_cast<std::uint32_t>(n + static_cast<std::int64_t>(t));
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint32_t t = row_slot_[static_cast<std::size_t>(i)];
      std::int64_t& live = typed_live_[t];
      const std::int64_t r = at(i);
      const bool retract =
          kinded && !plan.kinds->IsNull(r) && sql::is_retraction_kind(plan.kinds->GetView(r));
      if (retract) {
        // One of insert-only input fails the stage, as rows.
        if (live == 0 && !insert_only_) {
          typed_retracts_[static_cast<std::size_t>(i)] = 2;
          continue;
        }
        if (insert_only_ || live <= 1) {
          end = i;
          break;
        }
        typed_retracts_[static_cast<std::size_t>(i)] = 1;
      }
      ++typed_rows_[t];
      live += retract ? -1 : (live < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
      std::uint32_t& l = last[t];
      typed_before_[static_cast<std::size_t>(i)] = l;
      l = static_cast<std::uint32_t>(i);
    }
  }
  const std::uint32_t* slots = row_slot_.data();
  const std::uint32_t* before = typed_before_.data();
  const std::uint8_t* retracts = typed_retracts_.data();
  std::uint8_t* changed = typed_changed_.data();
  // When every row is an update (each group had a result before), row i's
  // before-row and after-row are output rows 2i and 2i + 1: a count's column
  // is written then, right after its fold, while its results are in cache.
  take_pairs_(plan, every_row_changes && end == n &&
                       std::all_of(typed_prior_.begin(), typed_prior_.end(), [](char prior) { return prior != 0; }));
  const std::vector<std::int64_t*>& pairs = typed_pairs_;
  const auto write_pairs = [&](std::size_t j, const std::int64_t* values) {
    if (pairs[j] != nullptr) write_in_pairs(pairs[j], values, before, n);
  };
  for (std::size_t j = 0; j < m; ++j) {
    std::int64_t* values = typed_values_.data() + j * stride;
    std::uint8_t* kinds = typed_kinds_.data() + j * stride;
    for (std::size_t t = 0; t < groups; ++t) {
      const TypedCell& cell = typed_cells_[t * m + j];
      const bool text = cell.kind == 3;
      values[n + static_cast<std::int64_t>(t)] =
          cell.kind == 2 ? std::bit_cast<std::int64_t>(cell.real) : (cell.kind != 0 && !text ? cell.integer : 0);
      if (text) typed_texts_[j * stride + n + t] = cell.text();
      kinds[n + static_cast<std::int64_t>(t)] = cell.kind;
    }
    if (aggs_[j].distinct) continue;  // with its sharing, below
    if (plan.text_extreme[j] != 0) {
      // The least or greatest text, a view of the batch or of the group's
      // state (both stay while the batch runs), as the rows' loop keeps it.
      std::string_view* texts = typed_texts_.data() + j * stride;
      const Presence present(plan.columns[j]);
      const auto* column = static_cast<const columnar::BinaryArray*>(plan.columns[j].column);
      const bool least = aggs_[j].kind == AggFn::min;
      TypedAcc* accs = typed_accs_.data() + j;
      for (std::int64_t i = 0; i < end; ++i) {
        TypedAcc& a = accs[std::size_t{slots[i]} * m];
        const std::int64_t r = at(i);
        if (present(r)) {
          const std::string_view v = column->GetView(r);
          if (!a.has_extreme || (least ? v < a.text : v > a.text)) {
            a.text = v;
            a.has_extreme = true;
          }
        }
        texts[i] = a.text;
        kinds[i] = a.has_extreme ? 3 : 0;
        if (!every_row_changes) {
          const std::uint32_t b = before[i];
          changed[i] |= (kinds[i] != kinds[b] || (kinds[i] != 0 && texts[i] != texts[b])) ? 1 : 0;
        }
      }
      continue;
    }
    const VecAggCol& column = plan.columns[j];
    const Presence present(column);
    TypedAcc* accs = typed_accs_.data() + j;
    // Each kind in a loop of its own over the rows: its result cell, and
    // whether it differs from the one its group stood at.
    const auto fold = [&](auto step) {
      const auto rows_of = [&](auto compare) {
        for (std::int64_t i = 0; i < end; ++i) {
          const std::uint8_t retract = retracts[i];
          if (retract == 2) [[unlikely]] continue;
          TypedAcc& a = accs[std::size_t{slots[i]} * m];
          const auto [value, kind] = step(a, at(i), retract != 0);
          values[i] = value;
          kinds[i] = kind;
          if constexpr (decltype(compare)::value) {
            const std::uint32_t b = before[i];
            changed[i] |= (kind != kinds[b] || value != values[b]) ? 1 : 0;
          }
        }
      };
      if (every_row_changes) {
        rows_of(std::false_type{});
      } else {
        rows_of(std::true_type{});
      }
    };
    using Cell = std::pair<std::int64_t, std::uint8_t>;
    switch (aggs_[j].kind) {
      case AggFn::count: {
        const bool every_row = aggs_[j].input_column.empty();
        fold([&](TypedAcc& a, std::int64_t r, bool retract) {
          const std::int64_t hit = every_row || present(r) ? 1 : 0;
          a.count += retract ? -(hit & (a.count > 0 ? 1 : 0)) : hit;
          return Cell{a.count, 1};
        });
        write_pairs(j, values);
        break;
      }
      case AggFn::sum:
      case AggFn::avg: {
        const bool mean = aggs_[j].kind == AggFn::avg;
        fold([&](TypedAcc& a, std::int64_t r, bool retract) {
          if (present(r) && retract && a.count > 0) {
            const std::int64_t v = column.integer_at(r);
            a.exact -= v;
            a.sum -= static_cast<double>(v);
            --a.count;
          } else if (present(r) && !retract) {
            const std::int64_t v = column.integer_at(r);
            a.exact += v;
            a.sum += static_cast<double>(v);
            ++a.count;
          }
          if (a.count == 0) return Cell{0, 0};
          if (!mean) return Cell{static_cast<std::int64_t>(a.exact), 1};
          // Means of integers are never a negative zero nor NaN: their bits
          // are equal when the doubles are.
          return Cell{std::bit_cast<std::int64_t>(a.sum / static_cast<double>(a.count)), 2};
        });
        break;
      }
      default: {
        const bool least = aggs_[j].kind == AggFn::min;
        fold([&](TypedAcc& a, std::int64_t r, bool) {
          if (present(r)) {
            const std::int64_t v = column.integer_at(r);
            if (!a.has_extreme || (least ? v < a.extreme : v > a.extreme)) {
              a.extreme = v;
              a.has_extreme = true;
            }
          }
          return a.has_extreme ? Cell{a.extreme, 1} : Cell{0, 0};
        });
        break;
      }
    }
  }
  // The count DISTINCTs of each sharing, a row's value looked up once for
  // all the members that take it.
  constexpr std::int64_t kFetchAhead = 16;
  for (std::size_t s = 0; s < g; ++s) {
    const std::vector<std::size_t>& members = sharings_[s];
    const std::size_t k = members.size();
    Presence present[SharedDistinct::kMaxMembers];
    const VecAggCol* column[SharedDistinct::kMaxMembers];
    std::size_t member[SharedDistinct::kMaxMembers];
    std::int64_t* values[SharedDistinct::kMaxMembers];
    std::uint8_t* kinds[SharedDistinct::kMaxMembers];
    std::size_t lead = k;
    for (std::size_t e = 0; e < k; ++e) {
      const std::size_t j = members[e];
      column[e] = &plan.columns[j];
      present[e] = Presence(*column[e]);
      member[e] = static_cast<std::size_t>(sharing_of_[j].second);
      values[e] = typed_values_.data() + j * stride;
      kinds[e] = typed_kinds_.data() + j * stride;
      if (lead == k && !present[e].none()) lead = e;
    }
    // Large sets are mostly out of cache: the slot of the value some rows
    // ahead is fetched.
    const auto fetch_ahead = [&](std::int64_t q) {
      const std::int64_t r = at(q);
      if (lead == k || !present[lead](r)) return;
      typed_shared_[std::size_t{slots[q]} * g + s]->prefetch(column[lead]->integer_at(r));
    };
    for (std::int64_t q = 0; q < std::min(kFetchAhead, end); ++q) fetch_ahead(q);
    for (std::int64_t i = 0; i < end; ++i) {
      if (i + kFetchAhead < end) fetch_ahead(i + kFetchAhead);
      const std::int64_t r = at(i);
      SharedDistinct& set = *typed_shared_[std::size_t{slots[i]} * g + s];
      std::int64_t looked = 0;
      SharedDistinct::Counts counts;
      for (std::size_t e = 0; e < k; ++e) {
        if (!present[e](r)) continue;
        const std::int64_t v = column[e]->integer_at(r);
        if (!counts || looked != v) {
          looked = v;
          counts = set.find_or_add(v);
        }
        set.add(counts, member[e]);
      }
      const std::uint32_t b = before[i];
      for (std::size_t e = 0; e < k; ++e) {
        const std::int64_t v = set.distinct(member[e]);
        values[e][i] = v;
        kinds[e][i] = 1;
        if (!every_row_changes) changed[i] |= (kinds[e][b] != 1 || values[e][b] != v) ? 1 : 0;
      }
    }
    for (std::size_t e = 0; e < k; ++e) write_pairs(members[e], values[e]);
  }
  end_pairs_(plan, n);
  // The changes in order: a group's first row with no result before it an
  // insert, a row that changed its group's result an update.
  typed_changes_.resize(static_cast<std::size_t>(n));
  std::size_t changes = 0;
  for (std::int64_t i = 0; i < end; ++i) {
    if (retracts[i] == 2) continue;
    const std::size_t t = slots[i];
    const auto r = static_cast<std::int32_t>(at(i));
    if (!typed_prior_[t]) {
      typed_changes_[changes++] = {r, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i), TypedChange::kNone};
      typed_prior_[t] = 1;
    } else if (changed[i] != 0) {
      typed_changes_[changes++] = {r, static_cast<std::uint32_t>(t), before[i], static_cast<std::uint32_t>(i)};
    }
  }
  append_typed_(plan, std::span<const TypedChange>(typed_changes_.data(), changes), nullptr,
                TypedColumns{typed_values_.data(), typed_texts_.data(), typed_kinds_.data(), stride});
  typed_written_.clear();
  return end;
}

void AggregateRowOp::reserve_typed_(const TypedPlan& plan, std::int64_t batch_rows,
                                    std::span<const std::int32_t> listed) const {
  // At most a before-row and an after-row per batch row.
  const std::int64_t rows = 2 * batch_rows;
  columnar::Status st = columnar_->reserve_rows(rows);
  for (std::size_t c = 0; c < plan.sources.size() && st.ok(); ++c) {
    columnar::ArrayBuilder& builder = columnar_->builder(c);
    const auto [key, agg] = plan.sources[c];
    if (agg >= 0) continue;
    auto& text = static_cast<columnar::StringBuilder&>(builder);
    if (key < 0) {
      st = text.ReserveData(rows * static_cast<std::int64_t>(sizeof "update_before"));
    } else if (const columnar::BinaryArray* values = plan.texts[static_cast<std::size_t>(key)]) {
      // Of a part, its own rows' texts: the batch's others are other parts'.
      std::int64_t bytes = listed.empty() ? values->total_values_length() : 0;
      for (const std::int32_t r : listed) bytes += values->value_length(r);
      st = text.ReserveData(2 * bytes);
    }
  }
  if (!st.ok()) throw std::runtime_error("aggregate_row: columnar output: " + st.ToString());
}

bool AggregateRowOp::process_typed_changelog_(const columnar::RecordBatch& rb, std::span<const std::int32_t> rows,
                                              std::int64_t room, Batch<Row>& output) {
  if (typed_schema_ == nullptr || !rb.schema()->Equals(*typed_schema_)) {
    typed_schema_ = rb.schema();
    typed_plan_ = typed_plan_for_(rb);
  }
  if (!typed_plan_) return false;
  TypedPlan& plan = *typed_plan_;
  // The batch's own arrays (the plan holds the last batch's).
  plan.arrays.resize(plan.key_index.size());
  plan.integers.resize(plan.key_index.size());
  plan.nulls.resize(plan.key_index.size());
  for (std::size_t k = 0; k < plan.key_index.size(); ++k) {
    const columnar::Array* array = rb.column(plan.key_index[k]).get();
    plan.arrays[k] = array;
    plan.nulls[k] = array->null_count() > 0;
    if (plan.texts[k] != nullptr) {
      plan.texts[k] = static_cast<const columnar::BinaryArray*>(array);
      plan.integers[k] = nullptr;
    } else {
      plan.integers[k] = array->data()->GetValues<std::int64_t>(1);
    }
  }
  plan.kinds = plan.kind_index >= 0 ? static_cast<const columnar::BinaryArray*>(rb.column(plan.kind_index).get())
                                    : nullptr;
  // The i-th row taken is row at(i) of the batch.
  const std::int64_t n = rows.empty() ? rb.num_rows() : static_cast<std::int64_t>(rows.size());
  const auto at = [rows](std::int64_t i) -> std::int64_t {
    return rows.empty() ? i : rows[static_cast<std::size_t>(i)];
  };
  if (groups_->id_bound() >= 0xFFFFFFF0U) return false;
  next_batch_(n);
  find_batch_groups_(rb, plan.keys, rows);
  touch_rows_(n);
  // The results the groups stand at.
  const std::size_t m = aggs_.size();
  typed_accs_.resize(touched_.size() * m);
  // Room for each group's result and those of a run of changes, which are
  // written every kRun changes while they are in cache.
  constexpr std::size_t kRun = 256;
  const std::size_t groups = touched_.size();
  typed_cells_.resize((groups + kRun) * m);
  typed_prior_.assign(touched_.size(), 0);
  typed_rows_.assign(touched_.size(), 0);
  typed_live_.resize(touched_.size());
  const std::size_t g = share_on_ ? sharings_.size() : 0;
  typed_shared_.resize(touched_.size() * g);
  for (std::size_t t = 0; t < touched_.size(); ++t) {
    prefetch_touched_(t);
    AggBucket& bucket = groups_->value(static_cast<GroupId>(touched_[t]));
    typed_prior_[t] = bucket.prior_row().has_value() || bucket.prior_is_result();
    typed_live_[t] = live_rows_of_(bucket);
    if (bucket.compact() != 0) compact_load_(bucket.compact(), &typed_accs_[t * m]);
    if (g > 0) {
      share_(bucket);
      for (std::size_t s = 0; s < g; ++s) typed_shared_[t * g + s] = &bucket.held().shared[s];
    }
    for (std::size_t j = 0; j < m; ++j) {
      const bool text = plan.text_extreme[j] != 0;
      if ((bucket.compact() == 0 && !CompactStates::acc_of(bucket.states()[j], aggs_[j], typed_accs_[t * m + j], text)) ||
          !typed_cell_of_(typed_accs_[t * m + j], aggs_[j], typed_cells_[t * m + j], text)) {
        return false;
      }
      if (aggs_[j].distinct) {
        const auto [sharing, member] = sharing_of_[j];
        typed_cells_[t * m + j].integer =
            typed_shared_[t * g + static_cast<std::size_t>(sharing)]->distinct(static_cast<std::size_t>(member));
      }
    }
  }
  // Each row in order: its group's result before and after it.
  reserve_typed_(plan, std::max(room, n), rows);
  plan.builders.resize(plan.sources.size());
  for (std::size_t c = 0; c < plan.sources.size(); ++c) plan.builders[c] = &columnar_->builder(c);
  std::vector<VecAggCol>& columns = plan.columns;
  columns.assign(m, VecAggCol{});
  for (std::size_t j = 0; j < m; ++j) {
    if (plan.agg_index[j] >= 0) columns[j] = vec_agg_col(*rb.column(plan.agg_index[j]));
  }
  // Per aggregate, what a row does to it, and the sums to check before a row.
  struct Step {
    AggFn kind;
    bool every_row;                    // counts rows, not values
    int sharing;                       // a count DISTINCT's, else -1
    std::size_t member;
    const VecAggCol* column;           // null: no input column
    const columnar::BinaryArray* text;  // a text extreme's column
    Presence presence;
    bool present(std::int64_t r) const { return presence(r); }
  };
  std::vector<Step> steps(m);
  std::vector<std::size_t> sums;
  for (std::size_t j = 0; j < m; ++j) {
    const columnar::Array* array = columns[j].column;
    Step& step = steps[j];
    step = {aggs_[j].kind,
            aggs_[j].kind == AggFn::count && aggs_[j].input_column.empty(),
            aggs_[j].distinct ? sharing_of_[j].first : -1,
            aggs_[j].distinct ? static_cast<std::size_t>(sharing_of_[j].second) : 0,
            array != nullptr ? &columns[j] : nullptr,
            plan.text_extreme[j] ? static_cast<const columnar::BinaryArray*>(array) : nullptr,
            Presence(columns[j])};
    if ((aggs_[j].kind == AggFn::sum || aggs_[j].kind == AggFn::avg || plan.text_extreme[j]) && array != nullptr) {
      sums.push_back(j);
    }
  }
  const auto retracts = [&](std::int64_t r) {
    return plan.kinds != nullptr && !plan.kinds->IsNull(r) && sql::is_retraction_kind(plan.kinds->GetView(r));
  };
  typed_at_.resize(groups);
  for (std::size_t t = 0; t < groups; ++t) typed_at_[t] = static_cast<std::uint32_t>(t);
  // Room for a run of changes, filled up to `pending`: a store per change
  // where a push would check for room.
  typed_changes_.resize(kRun);
  std::size_t pending = 0;
  const auto write_changes = [&] {
    if (pending == 0) return;
    const std::span<const TypedChange> changes(typed_changes_.data(), pending);
    append_typed_(plan, changes, typed_cells_.data(), TypedColumns{});
    // Each group's last result back in its own place.
    for (const TypedChange& change : changes) {
      const std::size_t t = change.slot;
      if (typed_at_[t] == t) continue;
      std::copy_n(&typed_cells_[std::size_t{typed_at_[t]} * m], m, &typed_cells_[t * m]);
      typed_at_[t] = static_cast<std::uint32_t>(t);
    }
    pending = 0;
  };
  // Per sharing, the counts of the value this row looked up last there.
  struct Looked {
    std::int64_t value = 0;
    SharedDistinct::Counts counts;
  };
  std::vector<Looked> looked(g);
  // Large sets are mostly out of cache: the value of each sharing's first
  // member some rows ahead has its slot, which holds its counts, fetched.
  std::vector<std::size_t> leads(g, m);
  for (std::size_t j = m; j-- > 0;) {
    if (steps[j].sharing >= 0 && steps[j].column != nullptr) leads[static_cast<std::size_t>(steps[j].sharing)] = j;
  }
  const auto fetch_ahead = [&](std::int64_t q) {
    const std::size_t tq = row_slot_[static_cast<std::size_t>(q)];
    const std::int64_t row = at(q);
    for (std::size_t s = 0; s < g; ++s) {
      if (leads[s] == m || !steps[leads[s]].present(row)) continue;
      typed_shared_[tq * g + s]->prefetch(steps[leads[s]].column->integer_at(row));
    }
  };
  // The slot's fetch reads the set's own fields, which thousands of groups'
  // sets leave out of cache: those are fetched twice as far ahead.
  const auto fetch_sets = [&](std::int64_t q) {
    const std::size_t tq = row_slot_[static_cast<std::size_t>(q)];
    for (std::size_t s = 0; s < g; ++s) typed_shared_[tq * g + s]->prefetch_fields();
  };
  std::int64_t end = n;
  constexpr std::int64_t kFetchAhead = 16;
  // The rows the loop below fetches nothing for are fetched all at once, so
  // that their misses overlap instead of coming one after another.
  for (std::int64_t q = 0; g > 0 && q < std::min<std::int64_t>(2 * kFetchAhead, n); ++q) fetch_sets(q);
  for (std::int64_t q = 0; g > 0 && q < std::min<std::int64_t>(kFetchAhead, n); ++q) fetch_ahead(q);
  // A batch handed on by other threads is mostly in their caches, and each
  // row reads a value of every column: the values some rows ahead are
  // fetched, a line at a time, while the rows before them fold.
  constexpr std::int64_t kValuesAhead = 64;
  struct Values {
    const char* at;
    std::int64_t width;
  };
  std::vector<Values> values;
  for (const VecAggCol& column : columns) {
    const Values v = column.int64_values != nullptr ? Values{reinterpret_cast<const char*>(column.int64_values), 8}
                                                    : Values{reinterpret_cast<const char*>(column.int32_values), 4};
    // Several aggregates of one column read its values once.
    if (v.at != nullptr && std::none_of(values.begin(), values.end(), [&](const Values& w) { return w.at == v.at; })) {
      values.push_back(v);
    }
  }
  // Counts, sums, means and (without row kinds) integer extremes fold an
  // aggregate at a time instead.
  const std::int64_t folded = fold_typed_columns_(plan, rows, n);
  if (folded >= 0) end = folded;
  if (folded < 0) {
    // Listed rows lie apart: each one's values are fetched.
    const std::int64_t fetch_mask = rows.empty() ? 7 : 0;
    for (std::int64_t i = 0; i < n; ++i) {
      if ((i & fetch_mask) == 0 && i + kValuesAhead < n) {
        for (const Values& v : values) __builtin_prefetch(v.at + at(i + kValuesAhead) * v.width);
      }
      if (g > 0 && i + 2 * kFetchAhead < n) fetch_sets(i + 2 * kFetchAhead);
      if (g > 0 && i + kFetchAhead < n) fetch_ahead(i + kFetchAhead);
      const std::size_t t = row_slot_[static_cast<std::size_t>(i)];
      const std::int64_t r = at(i);
      TypedAcc* acc = &typed_accs_[t * m];
      for (Looked& l : looked) l.counts = {};
      const bool retract = retracts(r);
      // A retraction takes nothing from a group that is not there; one of
      // insert-only input fails the stage, as rows.
      if (retract && typed_live_[t] == 0 && !insert_only_) continue;
      // A sum past 64 bits has no cell in its column, and a text that reads
      // as a decimal is compared as one; a retraction of a group's last row
      // deletes it, and one of a sum's last value leaves a state words do not
      // keep: this row and the rest go as rows.
      bool fits = !retract || (!insert_only_ && typed_live_[t] > 1);
      for (const std::size_t j : sums) {
        if (!steps[j].present(r)) continue;
        if (steps[j].text != nullptr) {
          const std::string_view v = steps[j].text->GetView(r);
          fits = fits && (v.empty() || v[0] != config::kDecimalTag);
          continue;
        }
        if (retract) {
          fits = fits && acc[j].count != 1;
          if (acc[j].count == 0) continue;
        }
        if (steps[j].kind == AggFn::avg) continue;
        const std::int64_t v = columns[j].integer_at(r);
        const __int128 next = retract ? acc[j].exact - v : acc[j].exact + v;
        fits = fits && next <= std::numeric_limits<std::int64_t>::max() && next >= std::numeric_limits<std::int64_t>::min();
      }
      if (!fits) {
        end = i;
        break;
      }
      // Each aggregate folds the row and gives its cell as typed_cell_of_ does.
      if (pending == kRun) write_changes();
      // The row's result is written where the next change keeps it.
      const auto next = static_cast<std::uint32_t>(groups + pending);
      const TypedCell* before = &typed_cells_[std::size_t{typed_at_[t]} * m];
      TypedCell* after = &typed_cells_[std::size_t{next} * m];
      bool changed = false;
      for (std::size_t j = 0; j < m; ++j) {
        const Step& step = steps[j];
        TypedAcc& a = acc[j];
        const bool present = step.present(r);
        TypedCell cell;
        switch (step.kind) {
          case AggFn::count:
            cell.kind = 1;
            if (step.sharing >= 0) {
              SharedDistinct& values = *typed_shared_[t * g + static_cast<std::size_t>(step.sharing)];
              if (present) {
                const std::int64_t v = step.column->integer_at(r);
                Looked& l = looked[static_cast<std::size_t>(step.sharing)];
                if (!l.counts || l.value != v) l = {v, values.find_or_add(v)};
                values.add(l.counts, step.member);
              }
              cell.integer = values.distinct(step.member);
              break;
            }
            // Whether a row counts under a CASE is as good as random: counted
            // without a branch on it.
            {
              const std::int64_t hit = step.every_row || present ? 1 : 0;
              a.count += retract ? -(hit & (a.count > 0 ? 1 : 0)) : hit;
            }
            cell.integer = a.count;
            break;
          case AggFn::sum:
          case AggFn::avg:
            if (present && retract && a.count > 0) {
              const std::int64_t v = step.column->integer_at(r);
              a.exact -= v;
              a.sum -= static_cast<double>(v);
              --a.count;
            } else if (present && !retract) {
              const std::int64_t v = step.column->integer_at(r);
              a.exact += v;
              a.sum += static_cast<double>(v);
              ++a.count;
            }
            if (a.count == 0) break;
            if (step.kind == AggFn::sum) {
              cell.kind = 1;
              cell.integer = static_cast<std::int64_t>(a.exact);
            } else {
              cell.kind = 2;
              cell.real = a.sum / static_cast<double>(a.count);
            }
            break;
          default: {
            const auto fold = [&](const auto& v, auto& held) {
              if (!a.has_extreme || (step.kind == AggFn::min ? v < held : v > held)) {
                held = v;
                a.has_extreme = true;
              }
            };
            // Only insert-only input reaches here, which takes no retraction.
            if (present && step.text != nullptr) {
              fold(step.text->GetView(r), a.text);
            } else if (present) {
              fold(step.column->integer_at(r), a.extreme);
            }
            if (!a.has_extreme) break;
            if (step.text != nullptr) {
              cell.kind = 3;
              cell.set_text(a.text);
            } else {
              cell.kind = 1;
              cell.integer = a.extreme;
            }
            break;
          }
        }
        changed = changed || !(cell == before[j]);
        after[j] = cell;
      }
      ++typed_rows_[t];
      std::int64_t& live = typed_live_[t];
      live += retract ? -1 : (live < std::numeric_limits<std::int64_t>::max() ? 1 : 0);
      if (!typed_prior_[t]) {
        typed_changes_[pending++] = {static_cast<std::int32_t>(r), static_cast<std::uint32_t>(t), next, TypedChange::kNone};
        typed_at_[t] = next;
        typed_prior_[t] = 1;
      } else if (changed) {
        typed_changes_[pending++] = {static_cast<std::int32_t>(r), static_cast<std::uint32_t>(t), typed_at_[t], next};
        typed_at_[t] = next;
      }
    }
    write_changes();
  }
  // The states take the rows the changes were written for.
  for (std::size_t t = 0; t < touched_.size(); ++t) {
    const auto id = static_cast<GroupId>(touched_[t]);
    AggBucket& bucket = groups_->value(id);
    if (typed_rows_[t] == 0) {
      // A group first met by a retraction, or by a row left to the rows
      // after, is not there: those add it as they would.
      if (!typed_prior_[t]) {
        if (bucket.compact() != 0) compact_free_.push_back(bucket.compact() - 1);
        groups_->erase(id);
      }
      continue;
    }
    const TypedAcc* accs = &typed_accs_[t * m];
    const std::int64_t live = live_rows_of_(bucket);
    if (bucket.compact() == 0) {
      for (std::size_t j = 0; j < m; ++j) CompactStates::state_of(accs[j], aggs_[j], bucket.held().states[j], plan.text_extreme[j] != 0);
    } else if (!compact_store_(bucket.compact(), accs)) {
      general_from_(bucket, accs);
    }
    add_live_rows_(bucket, typed_live_[t] - live);
    // Shared values grow and texts change their size: their group is charged again.
    const bool settled = g == 0 && !plan.any_text && bucket.prior_is_result() && bucket.charged() != 0 &&
                         (!use_keyed_state_ || groups_->listed(id));
    if (bucket.holds()) bucket.held().prior_row.reset();
    bucket.set_prior_is_result(true);
    // Fixed-size states keep the size they were charged for.
    if (!settled) {
      mark_dirty_(id);
    } else if (ttl_.on()) {
      groups_->key_text(id, key_text_scratch_);
      ttl_.touch(key_text_scratch_);
    }
  }
  for (std::int64_t i = end; i < n; ++i) handle_record_inmem_(read_spill_input_row(rb, at(i), input_columns_), output);
  return true;
}

}  // namespace rivul::sql
