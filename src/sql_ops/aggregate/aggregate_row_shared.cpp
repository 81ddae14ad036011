// The count DISTINCTs of one GROUP BY that take the values of one column
// under different filters keep one set of those values per group, with a
// count per aggregate (shared_distinct.h): a row finds its value once for
// all of them. Their stored form is each aggregate's own state, as if each
// had kept its values alone, so checkpoints read and write the same bytes
// whether or not the values were shared.

#include <optional>
#include <string>
#include <string_view>

#include "expr/column_lookup.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/aggregate/aggregate_row.h"

namespace rivul::sql {

using config::JsonValue;

namespace {

// Calls f with the cell's value as the sets hold it: an integer, or else
// its value key.
template <typename F>
void with_value(const JsonValue& cell, const AggSpec& spec, std::string& scratch, F&& f) {
  if (const std::optional<std::int64_t> v = distinct_int_of(cell, spec, scratch)) {
    f(*v);
  } else {
    f(std::string_view(scratch));
  }
}

// Two cells that are surely one value: integers or strings alike. Any
// other pair is looked up apart, which is as right, only slower.
bool same_value(const JsonValue& a, const JsonValue& b) {
  if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
    const auto* j = std::get_if<std::int64_t>(&b.value);
    return j != nullptr && *i == *j;
  }
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    const auto* t = std::get_if<std::string>(&b.value);
    return t != nullptr && *s == *t;
  }
  return false;
}

}  // namespace

void AggregateRowOp::share_(AggBucket& bucket) const {
  if (!bucket.shared().empty()) return;
  bucket.held().shared.reserve(sharings_.size());
  for (const std::vector<std::size_t>& members : sharings_) {
    SharedDistinct& values = bucket.held().shared.emplace_back(members.size());
    // A compact group holds no values in its (absent) states.
    for (std::size_t m = 0; m < members.size() && !bucket.states().empty(); ++m) {
      AggStateExtras* x = bucket.held().states[members[m]].held_extras();
      if (x == nullptr) continue;
      for_each_value_key(*x, [&](std::string_view key, std::int32_t count) {
        if (const std::optional<std::int64_t> v = int_key_of(key)) {
          values.set(*v, m, count);
        } else {
          values.set(key, m, count);
        }
      });
      x->value_keys.clear();
      x->int_keys.clear();
      x->int_keys_split = false;
    }
  }
}

void AggregateRowOp::fold_shared_(AggBucket& bucket, const Row& row, bool retract) const {
  share_(bucket);
  thread_local std::string scratch;
  for (std::size_t g = 0; g < sharings_.size(); ++g) {
    const std::vector<std::size_t>& members = sharings_[g];
    SharedDistinct& values = bucket.held().shared[g];
    // The cell whose counts are at hand; a retraction lets its value go
    // once no aggregate holds it.
    const JsonValue* held = nullptr;
    const AggSpec* held_by = nullptr;
    SharedDistinct::Counts counts;
    const auto let_go = [&] {
      if (!retract || !counts) return;
      with_value(*held, *held_by, scratch, [&](const auto& v) { values.release_if_unheld(v, counts); });
    };
    for (std::size_t m = 0; m < members.size(); ++m) {
      const AggSpec& spec = aggs_[members[m]];
      const JsonValue& cell = *operators::row_cell(row, spec.input);
      if (cell.kind() == JsonValue::null_kind) continue;
      if (held == nullptr || !same_value(cell, *held)) {
        if (held != nullptr) let_go();
        held = &cell;
        held_by = &spec;
        with_value(cell, spec, scratch,
                   [&](const auto& v) { counts = retract ? values.find(v) : values.find_or_add(v); });
      }
      if (!counts) continue;
      if (retract) {
        values.remove(counts, m);
      } else {
        values.add(counts, m);
      }
    }
    if (held != nullptr) let_go();
  }
}

JsonValue AggregateRowOp::final_(const AggBucket& bucket, const std::vector<AggState>& states, std::size_t i) const {
  const auto [sharing, member] = sharing_of_[i];
  if (sharing >= 0 && !bucket.shared().empty()) {
    return JsonValue(bucket.shared()[static_cast<std::size_t>(sharing)].distinct(static_cast<std::size_t>(member)));
  }
  return finalize_agg(states[i], aggs_[i]);
}

const std::vector<AggState>& AggregateRowOp::stored_states_(const AggBucket& bucket) const {
  if (bucket.shared().empty()) return states_of_(bucket);
  shared_scratch_ = states_of_(bucket);
  for (std::size_t g = 0; g < sharings_.size(); ++g) {
    const std::vector<std::size_t>& members = sharings_[g];
    bucket.shared()[g].for_each(
        [&](std::int64_t v, const SharedDistinct::Counts& counts) {
          for (std::size_t m = 0; m < members.size(); ++m) {
            if (counts[m] == 0) continue;
            AggStateExtras& x = shared_scratch_[members[m]].extras();
            x.int_keys_split = true;
            bool added = false;
            x.int_keys.find_or_add(v, added) = counts[m];
          }
        },
        [&](std::string_view key, const SharedDistinct::Counts& counts) {
          for (std::size_t m = 0; m < members.size(); ++m) {
            if (counts[m] != 0) shared_scratch_[members[m]].extras().value_keys.emplace(std::string(key), counts[m]);
          }
        });
  }
  return shared_scratch_;
}

}  // namespace rivul::sql
