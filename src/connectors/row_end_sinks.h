#pragma once

// Sinks of SQL rows that write no file: "blackhole_sink_row" drops every
// row, "print_sink_row" writes each as one JSON line on standard output,
// marked with its change kind.

#include <memory>
#include <string>

#include "json/json.h"
#include "operators/build_context.h"
#include "operators/sink_operator.h"
#include "sql/rows/row.h"

namespace rivul::sql {

// Consumes columnar batches as they are, so nothing reaching it is ever
// turned into rows.
class BlackholeRowSink final : public Sink<Row> {
 public:
  ~BlackholeRowSink() override;
  void on_data(const Batch<Row>&) override {}
  bool supports_columnar() const override { return true; }
  bool on_data_columnar(const Batch<Row>&) override { return true; }
  std::string name() const override { return "blackhole_sink_row"; }
};

// The printed line of one row: "-U ", "+U " or "-D " by its `__row_kind`
// (nothing for any other), the row's JSON object without that member, and a
// line feed.
std::string print_line(const Row& row, config::NonFinite policy);

}  // namespace rivul::sql

namespace rivul::connectors {

std::shared_ptr<Sink<sql::Row>> make_blackhole_sink_row(const plugin::BuildContext& ctx);
// "json_non_finite". A line that cannot be written whole to standard output
// fails the sink: "print_sink_row: cannot write to standard output: <reason>".
std::shared_ptr<Sink<sql::Row>> make_print_sink_row(const plugin::BuildContext& ctx);

}  // namespace rivul::connectors
