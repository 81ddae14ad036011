#pragma once

// JSON lines written straight into typed Arrow columns: each line is
// tokenized by an on-demand parser and every value goes from the line into
// its column's builder; no document and no row is built. A batch is taken
// only when every line gives the cells the row decoder gives (the JSON-line
// format of the declared columns, restricted to the projected ones);
// otherwise the whole batch is given up, so the rows a consumer sees never
// depend on which decoder ran.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "core/record.h"
#include "core/text_format.h"
#include "sql/rows/row.h"
#include "sql/rows/row_text_format.h"

namespace rivul::sql {

class JsonColumnarDecoder {
 public:
  // One declared column.
  struct Column {
    std::string name;
    std::shared_ptr<columnar::DataType> type;  // reduced
    std::int32_t type_id = 0;
    std::int32_t scale = 0;      // decimal128 only
    std::int32_t precision = 0;  // decimal128 only
    bool projected = true;
    // Values of these kinds the declared type converts or refuses where the
    // layout type would keep them: the rows decide (DeclaredCells).
    bool defer_text = false;
    bool defer_integers = false;
    bool defer_null = false;
    bool defer_lossy_decimals = false;  // a decimal its scale rounds, or its precision cannot hold
    std::uint32_t name_length = 0;
  };
  // One line and what its record carries besides.
  struct Line {
    std::string_view text;
    std::optional<EventTime> event_time;
    std::optional<std::int32_t> partition;
    // kLinePadding bytes after the text may be read: it is parsed where it
    // lies instead of from a padded copy.
    bool padded = false;
  };

  static constexpr std::uint32_t kFailuresBeforeBackoff = 8;
  static constexpr std::uint32_t kBackoffPeriod = 64;

  // An empty projection keeps every declared column. With `declared`, a
  // batch holding a value its cells check converts or refuses is given up.
  JsonColumnarDecoder(const std::vector<RowColumn>& columns, const std::vector<std::string>& projected,
                      const DeclaredCells* declared = nullptr);
  ~JsonColumnarDecoder();
  JsonColumnarDecoder(JsonColumnarDecoder&&) noexcept;
  JsonColumnarDecoder& operator=(JsonColumnarDecoder&&) noexcept;

  // Whether the declared columns allow columnar batches at all.
  bool eligible() const noexcept { return eligible_; }
  const std::vector<Column>& columns() const noexcept { return columns_; }
  // Declared decimal columns with their scales.
  const std::map<std::string, int>& decimal_scales() const noexcept { return decimal_scales_; }

  // Whether the next batch is worth a columnar attempt: after
  // kFailuresBeforeBackoff batches in a row that no columnar decoder took,
  // only every kBackoffPeriod-th is.
  bool attempt() noexcept;
  // The outcome of an attempt.
  void note(bool taken) noexcept;

  // The columnar batch of every line, or nothing when the batch is given up.
  std::optional<Batch<Row>> decode(std::span<const Line> lines);
  // As decode, for lines that carry neither an event time nor a partition;
  // padded[i] != 0 marks texts[i] as padded (none when `padded` is empty).
  std::optional<Batch<Row>> decode(std::span<const std::string_view> texts, std::span<const std::uint8_t> padded);

  // The record batch of the event times and each builder's array (null
  // builders skipped), with a last `__source_partition` column when any
  // record had a partition; nothing when a builder fails.
  std::optional<Batch<Row>> finish(std::shared_ptr<columnar::Array> event_times,
                                   std::vector<std::unique_ptr<columnar::ArrayBuilder>>& builders,
                                   const std::vector<std::optional<std::int32_t>>& partitions,
                                   bool any_partition) const;

 private:
  struct Ondemand;
  struct OndemandDeleter {
    void operator()(Ondemand* ondemand) const;
  };

  int column_index_(std::string_view key) const;
  int column_index_miss_(std::string_view key, std::size_t position);
  // A flat object of plain values, appended to the builders without the
  // parser: `taken`; `other` leaves the builders as they were, for the
  // parser to read the line; `failed` when a builder could not grow.
  enum class Flat { taken, other, failed };
  // `stays`: the line's bytes outlive the batch's decode, so that its texts
  // may be staged rather than appended at once. `shape_tried`: the line was
  // found not to be of the last shape already.
  Flat flat_line_(const char* p, const char* end, bool stays, bool shape_tried);
  struct FlatValue;
  struct StagedColumn;
  // flat_line_ for a line of the last shape learned: true when every value
  // was staged in row `row` of its column.
  bool shaped_line_(const char* p, const char* end, std::size_t row);
  // shaped_line_ over `count` lines at once (kStagedRows at most), line i
  // into row `row` + i: how many lines in a row from the first were read.
  std::size_t shaped_run_(const char* const* begins, const char* const* ends, std::size_t count, std::size_t row);
  // Appends the staged lines' values to the builders, a column at a time.
  Flat append_staged_();
  // Appends one value read for column c to its builder; false when it could not grow.
  bool append_flat_value_(std::uint32_t c, const FlatValue& value);
  // flat_line_'s reading without the shape: true as shaped_line_.
  bool unshaped_line_(const char* p, const char* end);
  // The shape of the flat line just read.
  void learn_shape_();
  // Appends the values in flat_ to the builders.
  Flat append_flat_();
  // decode's body over `lines`, which give each line's text and padding and,
  // unless Lines::kBare, its Line.
  template <typename Lines>
  std::optional<Batch<Row>> decode_(const Lines& lines);
  std::optional<Batch<Row>> wrap_(std::shared_ptr<columnar::RecordBatch> rb,
                                  const std::vector<std::optional<std::int32_t>>& partitions, bool any_partition) const;

  std::vector<Column> columns_;
  std::shared_ptr<const std::vector<Column>> shared_columns_;
  std::map<std::string, int> decimal_scales_;
  // The column names followed by eight zero bytes, for word-wise key comparison.
  std::vector<std::string> padded_names_;
  columnar::FieldVector output_fields_;
  std::shared_ptr<columnar::Schema> output_schema_;
  std::unique_ptr<Ondemand, OndemandDeleter> ondemand_;
  std::vector<std::uint32_t> key_order_;
  // Text bytes per row of each column in the last batch.
  std::vector<std::int64_t> text_bytes_per_row_;
  // Kept from batch to batch, so that a batch allocates only what it hands
  // on: the builders by declared position (null where not projected) and the
  // scratch of the event times, partitions and seen and integer marks.
  std::vector<std::unique_ptr<columnar::ArrayBuilder>> builders_;
  std::vector<std::int64_t> time_values_;
  std::vector<std::uint8_t> time_valid_;
  std::vector<std::optional<std::int32_t>> partitions_;
  // The event times of the last batch of bare lines, all null.
  std::shared_ptr<columnar::Array> null_event_times_;
  std::vector<char> seen_;
  std::vector<char> integers_;
  // The value of each column in the flat line being read.
  struct FlatValue {
    const char* text = nullptr;
    std::uint32_t length = 0;
    char kind = 0;  // '"', '0' (an integer), 'n', 't', 'f'
    std::int64_t integer = 0;
  };
  std::vector<FlatValue> flat_;
  // Lines of the shape read since the last append, kStagedRows at most, kept
  // a column at a time with each part of the values apart: a column is
  // appended in one pass (an integer one in one copy) while the texts are
  // still in the cache. 32 rather than 64: a run's lines are fetched all at
  // once before its steps, and half as many took the decoders a tenth less
  // time (fewer fetches waiting on the misses a core keeps open).
  static constexpr std::size_t kStagedRows = 32;
  struct StagedColumn {
    std::int64_t integers[kStagedRows];
    const char* texts[kStagedRows];
    std::uint32_t lengths[kStagedRows];
    char kinds[kStagedRows];  // as FlatValue::kind
  };
  std::vector<StagedColumn> staged_;
  std::size_t staged_rows_ = 0;
  // What a flat line's reading needs of each column, packed apart from the
  // columns: the key as a line holds it and the kinds of value taken.
  struct FlatColumn {
    // The name, its closing quote and the colon, zero after them; `key_length`
    // of them are compared at once, none when they are more than 32.
    char key[32] = {};
    std::uint8_t key_length = 0;
    // '-' not projected, '"' text, '4' int32, '8' int64, 't' timestamp, 'b'
    // bool, '?' any other type (which takes only null here).
    char sink = '-';
    bool takes_text = true;
    bool takes_integers = true;
    bool takes_null = true;
    bool takes_bool = true;
  };
  std::vector<FlatColumn> flat_columns_;
  // Whether the projected or skipped column at `at` takes the integer as
  // flat_line_ appends it.
  bool integer_fits_(char sink, std::int64_t integer, std::size_t at) const;
  // Whether the column at `at`, of that sink, takes integers now: a text
  // column takes them while it holds nothing else.
  bool takes_integers_(char sink, std::size_t at) const {
    return sink != '"' || integers_[at] != 0 || builders_[at]->length() == builders_[at]->null_count();
  }
  // A flat line's shape: its keys in order and the kind of each value (or
  // null). The bytes before each value are then fixed (the comma or brace,
  // the quoted key, the colon) and compared at once. Empty while no shape is
  // known.
  struct FlatStep {
    char text[32] = {};
    std::uint8_t length = 0;
    // '"', '0' (an integer), 'i' (an integer not kept), 'n' (null) or 'b'
    // (true or false)
    char kind = 0;
    // The column's, where the step's reading needs them.
    char sink = '-';
    bool takes_null = true;
    std::uint32_t column = 0;
    // A bit for each byte of `text` that is the step's.
    std::uint32_t needed = 0;
  };
  std::vector<FlatStep> flat_steps_;
  // Lines the next run of shaped lines may take: cut to what a run took
  // when a line of it was not of the shape, so that lines after such lines
  // are not read in part for nothing, and doubled after a whole run.
  std::size_t shaped_run_limit_ = kStagedRows;
  // Declared positions of the projected columns.
  std::vector<std::uint32_t> flat_projected_;
  // Flat lines are read without the parser: at most 64 columns, each named
  // in printable ASCII without a quote.
  bool flat_names_ = true;
  bool eligible_ = true;
  // No declared name holds a quote, so raw key bytes equal to a name
  // followed by a quote are that name.
  bool names_without_quote_ = true;
  std::uint32_t consecutive_failures_ = 0;
  std::uint32_t retry_tick_ = 0;
};

// Gives the format a batch decoding by the columnar decoder of the declared
// columns and the projection, when that decoder reads lines as the format
// does: the format is the JSON-line format of those columns and the
// projection with `decimals` as its decimal columns, which must be the
// declared ones. The format is left as it is otherwise. The batch decoding
// may run on several threads at once.
// With `declared`, the checks of the format's cells (with_declared_column_types).
void decode_batches_columnar(TextFormat<Row>& format, const std::vector<RowColumn>& columns,
                             const std::vector<std::string>& projected, const std::map<std::string, int>& decimals,
                             std::shared_ptr<const DeclaredCells> declared = nullptr);

}  // namespace rivul::sql
