#pragma once

// Output rows of a SQL row operator gathered into record batches of one
// fixed schema, so that an emission step leaves as one columnar batch. A row
// whose cells the columns cannot hold exactly is refused, and the caller
// emits rows instead (finish first, so that nothing is reordered).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "columnar/builder.h"
#include "columnar/memory_pool.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "core/record.h"
#include "json/json.h"
#include "sql/rows/row_column.h"

namespace rivul::sql {

namespace row_columnar_detail {

// Whether a column of the output type stores the cell without loss. An
// absent (null pointer) or null cell always fits, as a null.
bool cell_is_exact(const columnar::DataType& type, const config::JsonValue* cell);

}  // namespace row_columnar_detail

class RowColumnarOutput {
 public:
  // Batches are "event_time" (int64) then one nullable column per given
  // column, of its reduced row type. Builders use pool.
  explicit RowColumnarOutput(std::vector<RowColumn> columns,
                             columnar::MemoryPool* pool = columnar::default_memory_pool());

  // One cell per column, in column order (a null pointer: absent). Appends
  // the row and answers true, or answers false and changes nothing when the
  // count differs or a cell does not fit exactly. An Arrow failure while
  // appending discards the pending rows and throws std::runtime_error "row
  // columnar output: <column>: <status>".
  bool try_append_row(std::span<const config::JsonValue* const> cells, std::optional<EventTime> event_time);

  // The rows appended since the last finish as one batch, or null when there
  // are none; with keep_room the builders then hold room for as many again
  // and a quarter more.
  // An Arrow failure discards them and throws as above.
  std::shared_ptr<columnar::RecordBatch> finish(bool keep_room = true);

  // For a caller that appends typed values itself: column i's builder, of
  // the column's reduced row type. After one value (or null) in every
  // builder, end_typed_row completes the row.
  columnar::ArrayBuilder& builder(std::size_t column) noexcept { return *builders_[column]; }
  const columnar::DataType& type(std::size_t column) const noexcept { return *types_[column]; }
  void end_typed_row(std::optional<EventTime> event_time);
  // The same for a row with an event time; inline, for callers that end
  // a row at a time within the room reserve_rows made.
  void end_typed_row(EventTime event_time) {
    if (null_times_ != 0 || event_time_builder_.length() == event_time_builder_.capacity()) {
      end_typed_row(std::optional<EventTime>(event_time));
      return;
    }
    event_time_builder_.UnsafeAppend(event_time);
    ++rows_;
  }
  // Values written in place: room for the event times of the next rows,
  // within the room reserve_rows made; end_written_rows then completes that
  // many rows, whose cells the caller put into every builder's room too.
  std::int64_t* event_time_room() {
    append_null_times_();
    return event_time_builder_.UnsafeRoom();
  }
  void end_written_rows(std::int64_t rows);
  // Completes this many typed rows without an event time.
  void end_typed_rows(std::int64_t rows) noexcept {
    rows_ += rows;
    null_times_ += rows;
  }
  // Room for this many more rows in every builder.
  columnar::Status reserve_rows(std::int64_t rows);

  const std::shared_ptr<columnar::Schema>& schema() const noexcept { return schema_; }
  std::int64_t pending_rows() const noexcept { return rows_; }

 private:
  void reset_builders_();
  // The null event times of typed rows, appended at once when the next cell
  // of that column comes.
  void append_null_times_();
  [[noreturn]] void fail_(const std::string& column, const std::string& what);

  std::vector<RowColumn> columns_;
  std::vector<std::shared_ptr<columnar::DataType>> types_;
  std::vector<std::unique_ptr<columnar::ArrayBuilder>> builders_;
  // The text columns, found once: finish gives each the room of its bytes.
  std::vector<std::size_t> text_columns_;
  std::vector<std::int64_t> text_bytes_;
  columnar::Int64Builder event_time_builder_;
  std::shared_ptr<columnar::Schema> schema_;
  std::int64_t rows_ = 0;
  std::int64_t null_times_ = 0;
  columnar::MemoryPool* pool_;
};

}  // namespace rivul::sql

namespace rivul::detail {

// Every time an operator gives up columnar output for rows, process-wide.
std::atomic<std::uint64_t>& columnar_output_bail_counter() noexcept;

}  // namespace rivul::detail
