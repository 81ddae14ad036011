/*
 * Provides the body of the printing sink and the factories of both sinks that write no file. For
 * each row the print sink's lambda has print_line() build the whole text and print_to_stdout()
 * write and flush it; a failed write is thrown out of the lambda.
 */
#include "connectors/row_end_sinks.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <string_view>

#include "connectors/connector_params.h"
#include "operators/function_sink.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"

namespace rivul::sql {

BlackholeRowSink::~BlackholeRowSink() = default;

std::string print_line(const Row& row, config::NonFinite policy) {
  config::JsonValue::Object object = to_json_object(row);
  std::string_view mark;
  // The member is removed whatever it holds, so an "insert" row prints with no mark and no kind.
  // The mark views string literals, not the member's text, and so stays valid after the erase.
  if (auto it = object.find(kRowKindColumn); it != object.end()) {
    if (it->second.is<std::string>()) {
      const std::string& kind = it->second.get<std::string>();
      if (kind == "update_before") {
        mark = "-U ";
      } else if (kind == "update_after") {
        mark = "+U ";
      } else if (kind == "delete") {
        mark = "-D ";
      }
    }
    object.erase(it);
  }
  std::string line(mark);
  line += config::serialize_output(config::JsonValue(std::move(object)), policy);
  line += '\n';
  return line;
}

}  // namespace rivul::sql

namespace rivul::connectors {

namespace {

// One fwrite per line, so lines of parallel sinks never mix; flushed at
// once, so a full or closed output is seen at the line that met it.
void print_to_stdout(const std::string& line) {
  // Cleared first so that an error left by an earlier call is not reported as the reason here; if
  // it is still 0 after a failure, the message says "short write".
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  if (written && std::fflush(stdout) == 0) return;
  // Saved before clearerr() and the building of the message, which might change errno.
  const int error = errno;
  std::clearerr(stdout);
  throw std::runtime_error(std::string("print_sink_row: cannot write to standard output: ") +
                           (error != 0 ? std::generic_category().message(error) : std::string("short write")));
}

}  // namespace

std::shared_ptr<Sink<sql::Row>> make_blackhole_sink_row(const plugin::BuildContext&) {
  return std::make_shared<sql::BlackholeRowSink>();
}

std::shared_ptr<Sink<sql::Row>> make_print_sink_row(const plugin::BuildContext& ctx) {
  const config::NonFinite policy = json_non_finite_param(ctx, "print_sink_row");
  return std::make_shared<FunctionSink<sql::Row>>(
      [policy](const sql::Row& row) { print_to_stdout(sql::print_line(row, policy)); }, "print_sink_row");
}

}  // namespace rivul::connectors
