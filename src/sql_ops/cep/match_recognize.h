#pragma once

// "match_recognize_row": a SQL MATCH_RECOGNIZE clause over rows keyed by the
// `__key` column its key operator writes. Parameters: "pattern" (a JSON array
// of {"name", "min", "max"} in match order; every variable after the first
// follows the one before it strictly), "defines" (a JSON array of {"var",
// "predicate"}, a predicate program in which "__prev_<c>" reads column c of
// the match's latest captured row), "measures" (a JSON array of {"name",
// "fn", "var", "column"}, fn "first", "last" or "classifier"),
// "partition_keys" (a comma list) and "rows_per_match" ("all" for ALL ROWS
// PER MATCH, anything else one row per match). A completed match skips past
// its last row.

#include <memory>

#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::sql_ops {

// Throws for bad parameters, in the order they are read: a missing pattern,
// malformed JSON, a wrongly typed or missing member, an empty pattern, a
// faulty predicate, a quantifier out of range, an unknown measure function,
// a variable named twice.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_match_recognize_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
