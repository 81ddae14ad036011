#pragma once

// What the window operators of this family share to fold Arrow record
// batches: the rows of a batch grouped by key, the event time of a batch
// row, the count of a batch's data columns, a batch row whole as its row
// form holds it, and the late-row reports that name such a row, also while
// the rows are read one at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "columnar/record_batch.h"
#include "json/string_hash.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row.h"
#include "sql_ops/aggregate/columnar_fold.h"

namespace rivul {
class Counter;
}

namespace rivul::sql {

// The rows of one batch by group key, each group in batch order, the groups
// in order of their first row.
class BatchGroups {
 public:
  struct Group {
    std::string key;
    std::vector<std::int64_t> rows;
  };

  // The group of the key, made at its first row.
  Group& of(std::string_view key);
  void add(std::string_view key, std::int64_t row) { of(key).rows.push_back(row); }
  std::vector<Group>& groups() noexcept { return groups_; }

 private:
  std::unordered_map<std::string, std::size_t, TransparentStringHash, std::equal_to<>> index_;
  std::vector<Group> groups_;
};

// The time of row r of a column: an integer as it is, a double truncated
// toward zero; nothing for a null or a cell of another kind.
class TimeColumn {
 public:
  TimeColumn(const columnar::RecordBatch& batch, int index);
  // Row r's time into t; false when it has none. Inline, and no optional
  // on the way, for plain int64 times: a fold reads one a row.
  bool at(std::int64_t r, std::int64_t& t) const {
    if (plain_ != nullptr) {
      t = plain_[r];
      return true;
    }
    const std::optional<std::int64_t> time = at_(r);
    if (time) t = *time;
    return time.has_value();
  }

 private:
  std::optional<std::int64_t> at_(std::int64_t r) const;

  std::shared_ptr<columnar::DataType> type_;
  const columnar::Array* array_ = nullptr;
  const std::int64_t* ints_ = nullptr;
  const std::int64_t* plain_ = nullptr;  // ints_ when no time is null
  const double* doubles_ = nullptr;
};

// The columns that carry row data: all but "event_time" and those whose
// name begins with two underscores.
std::size_t data_fields(const columnar::RecordBatch& batch);

// Row r with every data column, as the row form of the batch holds it.
Row batch_data_row(const columnar::RecordBatch& batch, std::int64_t r);

// The late rows of a window operator, each reported to the dead-letter
// queue: the row's JSON text with `error` and `origin`. A report the queue
// refuses is counted in "<operator>.<id>.late_report_failures_total" and
// logged once. While a batch is folded (Folding) a report holds the batch
// row whole, whichever columns the operator read of it.
class LateRows {
 public:
  LateRows(std::string error, std::string origin) : error_(std::move(error)), origin_(std::move(origin)) {}

  // Binds the refusal counter of the operator named `op` in the context;
  // the one warning goes to the log under `category`.
  void open(const RuntimeContext* ctx, const std::string& op, std::string category);
  void report(const RuntimeContext* ctx, const Row& row);

  // Points the reports at one batch row while the batch is folded.
  class Folding {
   public:
    Folding(LateRows& late, const columnar::RecordBatch& batch) : late_(late) { late_.batch_ = &batch; }
    ~Folding() { late_.batch_ = nullptr; }
    Folding(const Folding&) = delete;
    Folding& operator=(const Folding&) = delete;
    void at(std::int64_t r) noexcept { late_.row_ = r; }

   private:
    LateRows& late_;
  };

 private:
  std::string error_;
  std::string origin_;
  std::string op_;
  std::string category_;
  Counter* failures_ = nullptr;
  bool warned_ = false;
  const columnar::RecordBatch* batch_ = nullptr;
  std::int64_t row_ = 0;
};

// Hands `handle` each row of the batch in turn, holding only `columns`,
// with late reports pointed at that batch row.
template <typename Handle>
void each_narrowed_row(LateRows& late_rows, const columnar::RecordBatch& batch, std::span<const std::string> columns,
                       Handle&& handle) {
  LateRows::Folding late(late_rows, batch);
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    late.at(r);
    handle(read_spill_input_row(batch, r, columns));
  }
}

}  // namespace rivul::sql
