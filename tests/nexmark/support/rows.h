#pragma once

// The rows of a Nexmark query as the suite compares them: a collect stream
// folded into the multiset of rows its changelog leaves, and that multiset
// against DuckDB's answer. Texts and integers compare exactly, decimals by
// value, doubles to 1e-9 relative, timestamps to the millisecond (a timestamp
// column and a text of the form 2015-07-15 00:00:00.123 both read as epoch
// milliseconds).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "columnar/record_batch.h"
#include "support/duckdb.h"

namespace rivul::nexmark {

// DuckDB's cells as text.
using Table = interop::Table;

struct Cell {
  enum class Kind { null, text, real } kind = Kind::null;
  std::string text;  // a real keeps the text it was read from, for messages
  double real = 0;
};
using Row = std::vector<Cell>;

// What a column's cells are compared as, by the engine's column type.
enum class ColumnKind { text, decimal, real };

struct Folded {
  std::vector<std::string> names;  // without row_kind
  std::vector<ColumnKind> kinds;
  std::vector<Row> rows;  // sorted
  std::size_t retractions = 0;  // the changelog's update_before and delete rows
  std::string error;      // a stream error or a changelog that does not add up
};

// Reads the stream to its end. A leading row_kind column is a changelog:
// insert and update_after add a row, update_before and delete take one away.
Folded fold(columnar::RecordBatchReader& reader);

// "" when the two multisets are equal; otherwise the counts and the first
// rows that only one side has.
std::string compare(const Folded& ours, const Table& theirs);

// Runs the script at parallelism one, then at 2 and 4: "" when the first
// run holds at least `least_rows` rows and each other's are the same;
// otherwise what differs.
std::string against_parallelism_one(const std::string& script, const std::string& table, std::size_t least_rows,
                                    std::int64_t timeout_ms);

// Runs a script of one job through the C interface at `parallelism`, waits
// up to `timeout_ms` for the job and folds the collect stream of `table`;
// what failed instead is in the error.
Folded run_and_fold(const std::string& script, const std::string& table, int parallelism, std::int64_t timeout_ms);

// The rows the exactly-once JSON-lines table at `output` committed, its
// changelog folded (a line's "__row_kind", insert when it has none), written
// one line a row (a row left twice, twice) to `net`; what does not add up in
// the error, "" when it all does.
std::string fold_committed(const std::filesystem::path& output, const std::filesystem::path& net);

}  // namespace rivul::nexmark
