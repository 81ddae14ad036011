#include "reference_pages.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "columnar/type.h"
#include "connectors/capabilities/connector_table.h"
#include "expr/builtin_functions.h"
#include "sql/catalog/table_options.h"
#include "sql/catalog/type_mapping.h"

namespace rivul::docs {

namespace {

namespace col = rivul::columnar;
using operators::value_expr_detail::ArgType;
using operators::value_expr_detail::BuiltinFunction;
using operators::value_expr_detail::kAnyCount;

constexpr std::string_view kRewrite =
    "`cmake --build --preset test --target reference_pages` writes it again, and the suite `test_docs` fails while "
    "it differs from what the tables say.";

// A table cell: '|' escaped, so that it stays one cell (inside code too).
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string code(std::string_view text) { return "`" + std::string(text) + "`"; }

// ---- functions ----

std::string_view letter_word(char letter) {
  switch (letter) {
    case 'n': return "number";
    case 'i': return "integer";
    case 'f': return "double";
    case 'd': return "decimal";
    case 's': return "text";
    case 'b': return "boolean";
    case 't': return "time";
    case 'u': return "unit";
    case 'w': return "text";
    case 'j': return "JSON text";
    case 'p': return "JSON path";
    case 'l': return "array";
    case 'm': return "map";
    case 'r': return "row";
    default: return "value";
  }
}

// A function of any count whose lists grow: its longest list stands for all
// but the empty one, and goes on ("...").
bool open_ended(const BuiltinFunction& f) {
  const auto lists = std::count_if(f.accepts.begin(), f.accepts.end(), [](std::string_view s) { return !s.empty(); });
  return f.arity.max == kAnyCount && lists > 1;
}

std::string_view longest_list(const BuiltinFunction& f) {
  std::string_view longest;
  for (std::string_view signature : f.accepts) {
    if (signature != "-" && signature.size() > longest.size()) longest = signature;
  }
  return longest;
}

// The argument lists in words: "number, integer", alternatives after "; ".
std::string argument_lists(const BuiltinFunction& f) {
  std::vector<std::string> lists;
  const bool open = open_ended(f);
  for (std::string_view signature : f.accepts) {
    if (signature.empty() || (open && signature != "-" && signature != longest_list(f))) continue;
    if (signature == "-") {
      lists.push_back("none");
      continue;
    }
    std::string words;
    for (char letter : signature) words += (words.empty() ? "" : ", ") + std::string(letter_word(letter));
    lists.push_back(open ? words + ", ..." : words);
  }
  std::string out;
  for (const auto& l : lists) out += (out.empty() ? "" : "; ") + l;
  return out;
}

// The example types of an argument letter: a number is tried as BIGINT,
// DOUBLE and DECIMAL(10, 2), any value as BIGINT and VARCHAR.
std::vector<std::shared_ptr<col::DataType>> examples_of(char letter) {
  switch (letter) {
    case 'n': return {col::int64(), col::float64(), col::decimal128(10, 2)};
    case 'k': return {col::int64(), col::utf8()};
    case 'i': return {col::int64()};
    case 'f': return {col::float64()};
    case 'd': return {col::decimal128(10, 2)};
    case 'b': return {col::boolean()};
    case 't': return {col::timestamp(col::TimeUnit::MILLI)};
    case 'l': return {col::list(col::int64())};
    case 'm': return {col::map(col::utf8(), col::int64())};
    case 'r': return {col::struct_({col::field("a", col::int64())})};
    default: return {col::utf8()};
  }
}

std::string sql_type(const col::DataType& type) { return sql::arrow_to_sql_type_string(type); }

// The result types the function's rule gives for example arguments of each
// list it takes (of a growing list, the longest): one type when they all
// agree and no argument is a collection, else "(arguments) → result" for
// each. The letters of a kind that varies (numbers, values) take the same
// example in one call.
std::string results(const BuiltinFunction& f) {
  struct Call {
    std::string arguments;
    std::string result;
  };
  std::vector<Call> calls;
  bool collections = false;
  for (std::string_view signature : f.accepts) {
    if (signature.empty() || (open_ended(f) && signature != "-" && signature != longest_list(f))) continue;
    collections = collections || signature.find_first_of("lmr") != std::string_view::npos;
    const std::string letters = signature == "-" ? std::string() : std::string(signature);
    std::size_t variants = 1;
    for (char letter : letters) variants = std::max(variants, examples_of(letter).size());
    for (std::size_t v = 0; v < variants; ++v) {
      std::vector<ArgType> args;
      std::string shown;
      for (char letter : letters) {
        const auto examples = examples_of(letter);
        ArgType arg;
        arg.type = examples[std::min(v, examples.size() - 1)];
        shown += (shown.empty() ? "" : ", ") + sql_type(*arg.type);
        args.push_back(std::move(arg));
      }
      Call call{"(" + shown + ")", sql_type(*f.result_type(args))};
      const bool seen = std::any_of(calls.begin(), calls.end(), [&](const Call& c) {
        return c.arguments == call.arguments && c.result == call.result;
      });
      if (!seen) calls.push_back(std::move(call));
    }
  }
  const bool one_type = std::all_of(calls.begin(), calls.end(),
                                    [&](const Call& c) { return c.result == calls.front().result; });
  if (calls.empty()) return {};
  if (one_type && !collections) return code(calls.front().result);
  std::string out;
  for (const auto& c : calls) out += (out.empty() ? "" : "; ") + code(c.arguments + " → " + c.result);
  return out;
}

// ---- connectors ----

std::string kinds_text(std::initializer_list<std::pair<std::string_view, std::string_view>> kinds) {
  std::string out;
  for (const auto& [what, kind] : kinds) {
    if (kind.empty()) continue;
    out += (out.empty() ? "" : ", ") + std::string(what) + " " + code(kind);
  }
  return out;
}

std::string_view bounds_text(connectors::SourceBounds bounds) {
  switch (bounds) {
    case connectors::SourceBounds::bounded: return "bounded: a job that reads it ends";
    case connectors::SourceBounds::unbounded: return "unbounded: a job that reads it runs until cancelled";
    case connectors::SourceBounds::unbounded_in_cdc_mode: return "bounded, unbounded with mode='cdc'";
    case connectors::SourceBounds::unknown: break;
  }
  return "whether it ends is not declared";
}

std::vector<std::string_view> kinds_of(const connectors::ConnectorRow& row) {
  std::vector<std::string_view> kinds;
  for (std::string_view k : {row.source, row.cdc_source, row.text_source, row.text_cdc_source, row.sink,
                             row.upsert_sink, row.exactly_once_sink, row.text_sink, row.text_exactly_once_sink}) {
    if (!k.empty() && std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
  }
  return kinds;
}

// Whether this library holds a factory of every kind of the row.
bool kinds_registered(const connectors::ConnectorRow& row) {
  const auto& operators = cluster::OperatorRegistry::default_instance();
  const auto& runners = cluster::RunnerRegistry::default_instance();
  const auto kinds = kinds_of(row);
  return !kinds.empty() && std::all_of(kinds.begin(), kinds.end(), [&](std::string_view k) {
    const std::string kind(k);
    return operators.knows_type(kind) || runners.knows_type(kind);
  });
}

std::string required_entry(const connectors::ConnectorRow& row, std::string_view option);

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "`a`, `b` and `c`" (or "or" before the last).
std::string code_list(std::span<const std::string_view> names, std::string_view last = " and ") {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == names.size() ? std::string(last) : std::string(", ")) + code(names[i]);
  }
  return out;
}

// "yes", "one of path, dir", "no", and when only its exactly-once sink reads
// it, that.
std::string required_text(const connectors::ConnectorRow& row, std::string_view option) {
  std::string out = required_entry(row, option);
  if (listed(row.exactly_once_options, option)) out += "; only with delivery_guarantee='exactly_once'";
  return out;
}

std::string required_entry(const connectors::ConnectorRow& row, std::string_view option) {
  for (std::string_view entry : row.required) {
    std::vector<std::string_view> names;
    for (std::size_t begin = 0; begin <= entry.size();) {
      const std::size_t bar = std::min(entry.find('|', begin), entry.size());
      names.push_back(entry.substr(begin, bar - begin));
      begin = bar + 1;
    }
    if (std::find(names.begin(), names.end(), option) == names.end()) continue;
    if (names.size() == 1) return "yes";
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + code(names[i]);
    return out;
  }
  return "no";
}

void option_rows(std::string& out, std::span<const connectors::ConnectorOption> options) {
  for (const auto& option : options) {
    out += "| " + code(option.name) + " | " + cell(option.default_value) + " | " + cell(option.meaning) + " |\n";
  }
}

}  // namespace

std::string functions_page() {
  std::string out =
      "# Built-in functions\n\n"
      "<!-- Written from the table of src/expr/builtin_functions.cpp by docs/generate; do not edit. -->\n\n"
      "Every scalar function the engine has, as the table that defines it describes it: its name (and a second "
      "name), how SQL writes a call when it is not only `name(arguments)`, the arguments it is meant for, the "
      "type of its result and what it gives. A call with arguments of other kinds gives null, never an error, "
      "and so does a null argument unless the meaning says otherwise. Names are matched without regard to case. "
      "A user function (CREATE FUNCTION) of a built-in name takes its place. The aggregates, window functions "
      "and table functions are in [sql.md](sql.md).\n\n"
      "The result is the type the binder gives the call for example arguments: BIGINT, DOUBLE and "
      "DECIMAL(10, 2) for a number, BIGINT and VARCHAR for any value, TIMESTAMP(3) for a time. A time is a "
      "count of epoch milliseconds: a TIMESTAMP column, a TIMESTAMP literal, or a BIGINT of them.\n\n"
      "This page is written from that table: " +
      std::string(kRewrite) +
      "\n\n"
      "| Function | Written | Arguments | Result | Meaning |\n"
      "|---|---|---|---|---|\n";
  for (const BuiltinFunction& f : operators::value_expr_detail::builtin_functions()) {
    std::string name = code(f.name);
    if (!f.alias.empty()) name += ", " + code(f.alias);
    out += "| " + name + " | " + (f.written.empty() ? std::string() : code(cell(f.written))) + " | " +
           cell(argument_lists(f)) + " | " + cell(results(f)) + " | " + cell(f.meaning) + " |\n";
  }
  return out;
}

std::string connectors_page() {
  std::string out =
      "# Connectors\n\n"
      "<!-- Written from src/connectors/capabilities/connector_table.cpp and src/sql/catalog/table_options.cpp by "
      "docs/generate; do not edit. -->\n\n"
      "A table names its connector in `WITH (connector = '...')`, beside its other options. CREATE TABLE refuses "
      "an option of an engine's own connector that none of its kinds reads, naming the nearest known one, and "
      "one it needs that is missing; the options of other connectors are theirs, passed to their kinds as "
      "written. Values are texts: `batch_size = '64'`.\n\n"
      "This page is written from the connector table and the table of options: " +
      std::string(kRewrite) + "\n\n";
  out +=
      "## Options of every table\n\n"
      "The engine reads these itself, whatever the connector.\n\n"
      "| Option | Default | What it does |\n"
      "|---|---|---|\n";
  option_rows(out, sql::interpreted_table_option_entries());
  option_rows(out, sql::planner_table_options());
  out += "\nANALYZE also writes, per column c, options that begin ";
  const auto prefixes = sql::statistics_option_prefixes();
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == prefixes.size() ? " and " : ", ") + code(std::string(prefixes[i]) + "c");
  }
  out += ".\n";

  for (const connectors::ConnectorRow& row : connectors::connector_table()) {
    out += "\n## " + code(row.name);
    if (!row.alias.empty()) out += " (also " + code(row.alias) + ")";
    out += "\n\n";
    const std::string reads = kinds_text({{"rows through", row.source},
                                          {"with mode='cdc' through", row.cdc_source},
                                          {"a text column through", row.text_source},
                                          {"a text column with mode='cdc' through", row.text_cdc_source}});
    const std::string writes = kinds_text({{"rows through", row.sink},
                                           {"mode='upsert' through", row.upsert_sink},
                                           {"exactly once through", row.exactly_once_sink},
                                           {"a text column through", row.text_sink},
                                           {"a text column exactly once through", row.text_exactly_once_sink}});
    out += "- Reads: " + (reads.empty() ? std::string("no") : reads + "; " + std::string(bounds_text(row.bounds))) +
           ".\n";
    out += "- Writes: " + (writes.empty() ? std::string("no") : writes) + ".\n";
    if (row.engine_kinds && !kinds_of(row).empty()) {
      const std::string_view json_only[] = {"json"};
      const auto formats = row.formats.empty() ? std::span<const std::string_view>(json_only) : row.formats;
      out += "- Its `format` may be " + code_list(formats, " or ") + ".\n";
    }
    if (!row.inert_options.empty()) {
      out += "- Refuses " + code_list(row.inert_options) + ": " + std::string(row.inert_why) + ".\n";
    }
    if (row.sink_takes_changelog) out += "- Takes a changelog as it comes: its sink writes every row kind.\n";
    if (!row.at_least_once_why.empty()) {
      out += "- Delivers at least once" + std::string(row.at_least_once_why) + ".\n";
    }
    const auto kinds = kinds_of(row);
    if (kinds.empty()) {
      out += "- Known by name only: no table reads or writes it.\n";
    } else if (kinds_registered(row)) {
      out += "- In this library.\n";
    } else {
      out += "- Not in this library: its kinds come from a plugin";
      if (!row.build_flag.empty()) out += " or a build with " + code(row.build_flag);
      out += ".\n";
    }
    if (!row.engine_kinds) {
      out += "\nIts options are its kinds' own; the engine checks none of them.\n";
      continue;
    }
    if (row.options.empty()) {
      out += "\nIt reads no option of its own.\n";
      continue;
    }
    out +=
        "\n| Option | Required | Default | What it does |\n"
        "|---|---|---|---|\n";
    for (const auto& option : row.options) {
      out += "| " + code(option.name) + " | " + required_text(row, option.name) + " | " +
             cell(option.default_value) + " | " + cell(option.meaning) + " |\n";
    }
  }
  return out;
}

}  // namespace rivul::docs
