#pragma once

// A one-off local run of a row source to its end, each row handed to a
// function on the sink stage's thread; the caller waits for both stages.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sql/rows/row.h"

namespace rivul::sql {

// Whether a row source built by a source factory ends by itself.
bool is_bounded_row_source(const std::shared_ptr<void>& source);

// Runs the factory-built row source into a sink named sink_name that calls
// each per row. The first failing stage's name and error text; none when
// both stages ended well.
std::optional<std::pair<std::string, std::string>> run_row_scan(std::shared_ptr<void> source,
                                                                 std::function<void(const Row&)> each,
                                                                 const std::string& sink_name);

}  // namespace rivul::sql
