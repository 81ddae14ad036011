#pragma once

// "delta_row_sink": SQL rows into a Delta table. Rows between two barriers
// go into one Parquet data file in the table root; at the barrier (or the
// close) the file is flushed to disk and published by a new version of the
// transaction log in "_delta_log", written under a temporary name and linked
// into place, never over an existing version. Only subtask 0 writes; other
// instances are passive. A table that exists already is appended to only
// when its latest schema is the sink's. Delivery is at least once: a restart from an
// earlier checkpoint writes the rows after it again, in later versions.

#include <cstdint>
#include <memory>
#include <string>

#include "columnar/filesystem.h"
#include "columnar/io.h"
#include "columnar/parquet/writer.h"
#include "core/arrow_batcher.h"
#include "operators/build_context.h"
#include "operators/sink_operator.h"
#include "sql/rows/row.h"

namespace rivul::sql {

struct DeltaRowSinkOptions {
  std::string table_root;
  // schema and build are used; parse is not.
  ArrowBatcher<Row> batcher;
  std::uint32_t subtask_index = 0;
  std::string name = "delta_row_sink";
  // How messages name the root (a secret reference stays one); the root
  // itself when empty.
  std::string shown_root;
};

class DeltaRowSink final : public Sink<Row> {
 public:
  // Throws std::runtime_error "<name>: 'table_root' is required" or
  // "<name>: batcher must have schema + build".
  explicit DeltaRowSink(DeltaRowSinkOptions options);
  // A data file still open stays unfinished and unreferenced.
  ~DeltaRowSink() override;

  void open() override;
  void close() override;
  void on_data(const Batch<Row>& batch) override;
  void on_barrier(CheckpointBarrier) override { commit_current_(); }
  std::string name() const override { return options_.name; }

 private:
  void resolve_filesystem_();
  std::int64_t next_version_();
  // An existing table's latest metaData must name the columns this sink
  // writes, each of the same type; throws naming the first that differs.
  void check_table_schema_();
  void open_data_file_();
  void commit_current_();
  std::string log_dir_() const { return root_path_ + "/_delta_log"; }

  DeltaRowSinkOptions options_;
  bool passive_ = false;
  std::shared_ptr<columnar::Schema> schema_;
  std::shared_ptr<columnar::fs::FileSystem> fs_;
  std::string root_path_;
  std::int64_t version_ = 0;
  std::string table_id_;
  std::int32_t file_counter_ = 0;
  std::shared_ptr<columnar::io::OutputStream> data_stream_;
  std::unique_ptr<columnar::parquet::arrow::FileWriter> writer_;
  std::string data_file_;
  std::int64_t rows_in_file_ = 0;
};

}  // namespace rivul::sql

namespace rivul::connectors {

// "path" (or "table_root" when "path" is empty) and "schema_columns";
// parallelism 1 only.
std::shared_ptr<Sink<sql::Row>> make_delta_row_sink(const plugin::BuildContext& ctx);

}  // namespace rivul::connectors
