/*
 * Turns an aggregate's name and options into the resolved specification that the kernels read for
 * each row. The JSON path goes from read_agg_entry through decode_agg_extras, the direct path
 * through make_agg_spec, and both end in resolve_agg_spec, which picks the function, checks the
 * percentile and chooses the fold. The text fields must therefore be set before resolving, and a
 * later change to one of them takes effect only after resolving again. Failures to resolve are
 * thrown as std::invalid_argument.
 */
#include "sql_ops/aggregate/agg_spec.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace rivul::sql {

namespace {

struct BuiltIn {
  std::string_view fn;
  AggFn kind;
};

// Several names may map to one kind, so code after the resolution compares kinds and not names:
// stddev and stddev_samp are the same function from there on.
constexpr BuiltIn kBuiltIns[] = {
    {"count", AggFn::count},
    {"sum", AggFn::sum},
    {"avg", AggFn::avg},
    {"min", AggFn::min},
    {"max", AggFn::max},
    {"stddev", AggFn::stddev_samp},
    {"stddev_samp", AggFn::stddev_samp},
    {"variance", AggFn::var_samp},
    {"var_samp", AggFn::var_samp},
    {"stddev_pop", AggFn::stddev_pop},
    {"var_pop", AggFn::var_pop},
    {"string_agg", AggFn::string_agg},
    {"array_agg", AggFn::array_agg},
    {"percentile", AggFn::percentile},
    {"approx_percentile", AggFn::percentile},
};

// NaN and the infinities go by their names here, because JSON has no number text for them.
std::string fraction_text(double f) {
  if (!std::isfinite(f)) return std::string(config::non_finite_name(f));
  return config::JsonValue(f).serialize();
}

// Empty text gives no arguments, but an empty piece between commas is kept as an argument: "a,,b"
// gives "a", "" and "b". Spaces are not trimmed.
std::vector<std::string> split_arguments(const std::string& columns) {
  std::vector<std::string> out;
  if (columns.empty()) return out;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = columns.find(',', from);
    // Without a further comma, comma - from is a huge count, which substr cuts at the end of the
    // text.
    out.emplace_back(columns.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace

// Clears what an earlier resolution left behind, so a specification can be resolved again after
// its fn or columns change. If it throws for an unknown name, the kind stays unresolved.
void resolve_agg_spec(AggSpec& spec) {
  spec.kind = AggFn::unresolved;
  spec.is_udaf = false;
  spec.udaf.reset();
  spec.udaf_args.clear();
  for (const BuiltIn& b : kBuiltIns) {
    if (b.fn == spec.fn) spec.kind = b.kind;
  }
  if (spec.kind == AggFn::unresolved) {
    // Built-in names never reach the registry, so a registered "max" stays unused.
    auto entry = AggFunctionRegistry::global().lookup(spec.fn);
    if (!entry) {
      throw std::invalid_argument("aggregate '" + spec.name.str() + "': unknown aggregate function '" + spec.fn +
                                  "'");
    }
    spec.kind = AggFn::udaf;
    spec.is_udaf = true;
    // Copies of the specification share this one immutable entry.
    spec.udaf = std::make_shared<const AggFunctionRegistry::Entry>(std::move(*entry));
    spec.udaf_args = split_arguments(spec.input_column);
  }
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (spec.kind == AggFn::percentile && !(spec.percentile >= 0 && spec.percentile <= 1)) {
    throw std::invalid_argument("aggregate '" + spec.name.str() + "': percentile fraction must be within [0, 1], got " +
                                fraction_text(spec.percentile));
  }
  spec.input = operators::ColumnHandle(spec.input_column);
  switch (spec.kind) {
    case AggFn::count:
      // Without an input column, distinct has no effect and every row counts. For the other
      // functions distinct does not change the fold; update_agg_cell tests it separately.
      spec.fold = spec.input_column.empty() ? AggFold::count_rows
                  : spec.distinct           ? AggFold::general
                                            : AggFold::count_cells;
      break;
    case AggFn::sum:
    case AggFn::avg: spec.fold = AggFold::sum; break;
    case AggFn::min: spec.fold = AggFold::min; break;
    case AggFn::max: spec.fold = AggFold::max; break;
    default: spec.fold = AggFold::general; break;
  }
}

// An option of the wrong JSON type is skipped and keeps the value spec already has. Resolving
// comes last because it checks the percentile read here and chooses the fold by distinct.
void decode_agg_extras(const config::JsonValue& entry, AggSpec& spec) {
  if (entry.kind() == config::JsonValue::object_kind) {
    const auto& object = entry.get<config::JsonValue::Object>();
    if (auto it = object.find("distinct"); it != object.end() && it->second.is<bool>()) {
      spec.distinct = it->second.get<bool>();
    }
    if (auto it = object.find("separator"); it != object.end() && it->second.is<std::string>()) {
      spec.separator = it->second.get<std::string>();
    }
    if (auto it = object.find("percentile"); it != object.end()) {
      // A fraction written as the integer 0 or 1 is an int64 cell, so both number kinds are
      // accepted.
      if (it->second.is<double>() || it->second.is<std::int64_t>()) spec.percentile = it->second.as_number();
    }
    if (auto it = object.find("values_of"); it != object.end() && it->second.is<std::string>()) {
      spec.values_of = it->second.get<std::string>();
    }
  }
  resolve_agg_spec(spec);
}

AggSpec read_agg_entry(const config::JsonValue& entry) {
  AggSpec spec;
  spec.name = config::InternedName::intern(entry.at("name").get<std::string>());
  spec.fn = entry.at("fn").get<std::string>();
  if (entry.contains("input_column")) {
    const config::JsonValue& input = entry.at("input_column");
    if (input.is<std::string>()) spec.input_column = input.get<std::string>();
  }
  decode_agg_extras(entry, spec);
  return spec;
}

// The options keep their defaults, so a percentile made this way has the fraction 0.
AggSpec make_agg_spec(std::string_view name, std::string fn, std::string input_column) {
  AggSpec spec;
  spec.name = config::InternedName::intern(name);
  spec.fn = std::move(fn);
  spec.input_column = std::move(input_column);
  resolve_agg_spec(spec);
  return spec;
}

bool splits_aggregate_values(const AggSpec& spec) {
  if (spec.is_udaf) return false;
  switch (spec.kind) {
    case AggFn::count: return spec.distinct && !spec.input_column.empty();
    case AggFn::min:
    // Only the retractable form keeps a multiset of values; the plain one holds a single extreme
    // in its state.
    case AggFn::max: return spec.retractable;
    case AggFn::string_agg:
    case AggFn::array_agg:
    case AggFn::percentile: return true;
    default: return false;
  }
}

bool is_variance_fn(std::string_view fn) {
  return fn == "stddev" || fn == "stddev_pop" || fn == "stddev_samp" || fn == "variance" || fn == "var_pop" ||
         fn == "var_samp";
}

// Duplicates are found by scanning the result, which keeps the order of first use without a second
// container.
std::vector<std::string> agg_input_columns(std::span<const AggSpec> specs) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& column) {
    // A column no row has (an empty argument name) is no column to keep.
    if (column.empty()) return;
    for (const std::string& c : out) {
      if (c == column) return;
    }
    out.push_back(column);
  };
  for (const AggSpec& s : specs) {
    if (s.is_udaf) {
      for (const std::string& a : s.udaf_args) add(a);
    } else {
      add(s.input_column);
    }
  }
  return out;
}

}  // namespace rivul::sql
