#pragma once

// A match in progress: the rows a pattern has captured so far and the step it
// has reached, and its byte form, which checkpoints store. Instantiated for
// SQL rows only (partial_match.cpp).

#include <cstdint>
#include <string>
#include <vector>

#include "core/codec.h"
#include "sql/rows/row.h"

namespace rivul::cep::detail {

template <typename T>
struct PartialMatch {
  std::int64_t start_time = 0;  // of the first captured row (0 without a time), 0 while nothing is captured
  std::vector<T> rows;          // copies of the captured rows, in capture order
  std::vector<std::string> variables;  // the step that captured each row
  std::vector<std::int64_t> row_times;  // each captured row's event time, 0 without one
  std::uint32_t step_index = 0;         // the step it is at; the step count once complete
  std::uint32_t step_count = 0;         // rows the current step captured so far
};

// Little-endian: start_time (8 bytes), step_index and step_count (4 each),
// then three vector_codec sections back to back: the variables, the rows in
// the element codec and the row times. A match without the times section
// decodes with no times.
template <typename T>
Codec<PartialMatch<T>> partial_match_codec(Codec<T> element);

extern template Codec<PartialMatch<sql::Row>> partial_match_codec(Codec<sql::Row>);

}  // namespace rivul::cep::detail
