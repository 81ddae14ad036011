/*
 * Reads operator test cases from a text file, runs each one through a real executor and compares
 * what comes out with what the file expects. A case's lines become elements and steps; its
 * operator, or the operators planned from its SQL, become stages, which are built into a graph
 * between scripted sources and a sink that keeps what reaches it. A run goes either straight
 * through or in two parts, the second restored from the checkpoint taken at the cut. Actual and
 * expected elements are turned into text by the same functions, so the comparison is one of lines.
 * Operators and functions must be registered before any stage is planned or built, which the entry
 * points that run cases see to.
 */
#include "support/operator_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "async/task.h"
#include "cluster/dag_builder_registry.h"
#include "columnar/type.h"
#include "common/collecting_queue.h"
#include "common/keeping_backend.h"
#include "common/scoped_env.h"
#include "common/sql_installed.h"
#include "common/temp_dir.h"
#include "expr/async_function_registry.h"
#include "expr/model_provider_registry.h"
#include "expr/ptf_registry.h"
#include "memory/memory_budget.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/dead_letter.h"
#include "plugin_loading/libraries/count_per_key.h"
#include "sql/bind/binder.h"
#include "sql/catalog/catalog.h"
#include "sql/front/parse.h"
#include "sql/plan/physical_planner.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "state/in_memory_state_backend.h"
#include "state/remote_read_backend.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::testing {

namespace fs = std::filesystem;

namespace {

using sql::Row;

// Read in both directions: parse_row finds the name by its tag, row_line the tag by its name.
constexpr std::string_view kKinds[][2] = {
    {"+I", "insert"}, {"-U", "update_before"}, {"+U", "update_after"}, {"-D", "delete"}};

// Strips a carriage return too, so a file with CRLF line ends reads the same.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  // Text of blanks alone gives an empty string here; substr would throw for a start of npos.
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r") - first + 1));
}

// The first word of text and what follows it, trimmed.
std::pair<std::string, std::string> split_word(std::string_view text) {
  const std::string t = trim(text);
  const auto space = t.find_first_of(" \t");
  if (space == std::string::npos) return {t, {}};
  // The blanks between the two parts go, those inside the rest stay: "+I  @5 {...}" gives "+I" and
  // "@5 {...}".
  return {t.substr(0, space), trim(std::string_view(t).substr(space))};
}

// Takes "max" or a whole decimal number. Empty text and a number out of range make stoll throw,
// which ends as no value.
std::optional<EventTime> parse_time(std::string_view text) {
  if (text == "max") return Watermark::kEndOfInput;
  std::size_t used = 0;
  try {
    const long long v = std::stoll(std::string(text), &used);
    // stoll stops at the first character it can't use, so "12x" would pass as 12; used is 2 there
    // and the size 3, which refuses it.
    if (used == text.size()) return static_cast<EventTime>(v);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The inverse of parse_time: advancing reads back the times written here, so the two must agree on
// "max".
std::string time_text(EventTime t) { return t == Watermark::kEndOfInput ? "max" : std::to_string(t); }

// The text form in which rows are compared. Expected rows pass through it as well, so the spacing
// of the JSON in a case file makes no difference.
std::string row_line(const Record<Row>& record) {
  Row row = record.value;
  const std::string kind = sql::row_kind_of(row);
  // The kind is shown by the tag, so its column leaves the copy before encoding and does not
  // appear a second time in the JSON.
  row.erase(sql::kRowKindColumn);
  std::string tag = "+I";
  for (const auto& [short_form, name] : kKinds) {
    if (name == kind) tag = std::string(short_form);
  }
  const Bytes json = sql::row_json_codec().encode(row);
  std::string out = tag;
  if (record.event_time) out += " @" + std::to_string(*record.event_time);
  return out + " " + std::string(reinterpret_cast<const char*>(json.data()), json.size());
}

// "<kind> [@<time>] <JSON object>" as a record.
std::optional<Record<Row>> parse_row(std::string_view text) {
  auto [tag, rest] = split_word(text);
  std::string_view kind;
  for (const auto& [short_form, name] : kKinds) {
    if (short_form == tag) kind = name;
  }
  if (kind.empty()) return std::nullopt;
  Record<Row> record;
  // The time is optional and comes before the object; "@" with nothing or no number behind it
  // refuses the whole row instead of dropping the time.
  if (rest.starts_with('@')) {
    auto [time, json] = split_word(rest);
    record.event_time = parse_time(std::string_view(time).substr(1));
    if (!record.event_time) return std::nullopt;
    rest = json;
  }
  config::JsonValue object;
  try {
    object = config::parse(rest);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // An array, a number or a string is valid JSON but no row.
  if (!object.is<config::JsonValue::Object>()) return std::nullopt;
  record.value = sql::row_columns_from_json(std::move(object.get<config::JsonValue::Object>()));
  // An insert stays without a kind column, the same as a row that never had one; row_line tags
  // both "+I".
  if (kind != "insert") sql::set_row_kind(record.value, kind);
  return record;
}

std::optional<Watermark> parse_watermark(std::string_view text) {
  auto [time, rest] = split_word(text);
  const auto t = parse_time(time);
  // "100 idle" gives time 100 and the idle flag; any other word behind the time makes the line
  // invalid.
  if (!t || (!rest.empty() && rest != "idle")) return std::nullopt;
  return Watermark{*t, !rest.empty()};
}

std::string watermark_line(const Watermark& w) {
  return "watermark " + time_text(w.timestamp) + (w.idle ? " idle" : "");
}

// An input or output line as an element; none when it is neither.
std::optional<CaseElement> parse_element(std::string_view line) {
  // A line starting with "watermark" is not tried as a row when its time is bad. A "barrier" with
  // more text behind it does reach parse_row, which refuses it because "barrier" is no row tag.
  const auto [word, rest] = split_word(line);
  CaseElement e;
  if (word == "barrier" && rest.empty()) {
    e.kind = CaseElement::Kind::barrier;
    return e;
  }
  if (word == "watermark") {
    const auto w = parse_watermark(rest);
    if (!w) return std::nullopt;
    e.kind = CaseElement::Kind::watermark;
    e.watermark = *w;
    return e;
  }
  auto record = parse_row(line);
  if (!record) return std::nullopt;
  e.rows.push_back(std::move(*record));
  return e;
}

// The operators a run builds behind its input: the case's kind, or the
// planner's operators between the table's source and the sink.
struct Stage {
  // The name the operator's builder is registered under.
  std::string kind;
  std::map<std::string, std::string> params;
  // Ids of earlier stages; "" is the case's input, "left" and "right" the
  // inputs of a case of two.
  std::vector<std::string> inputs;
  // The key under which run_once files the stage's output, and by which later stages name it as an
  // input.
  std::string id;
};

// Plans the case's query as a job would be planned: the tables are declared in a catalog, the
// SELECT is bound against it and compiled with a sink behind it, and the operators between source
// and sink are returned in the graph's order.
std::vector<Stage> stages_of_sql(const OperatorCase& c) {
  sql::Catalog catalog;
  std::string ddl;
  for (const std::string& table : c.tables) {
    // What follows " with " is added to the table's options; the 6 characters skipped below are
    // that word and its two blanks.
    const auto with = table.find(" with ");
    const std::string definition = table.substr(0, with);
    const std::string name = split_word(definition).first;
    const auto paren = name.find('(');
    // The name may touch its column list: "t(k BIGINT, x BIGINT)" has the first word "t(k", which
    // is cut to "t".
    const std::string bare = paren == std::string::npos ? name : name.substr(0, paren);
    ddl += "CREATE TABLE " + definition + " WITH (connector = 'file', format = 'json', path = '" + bare + "'" +
           (with == std::string::npos ? std::string() : ", " + table.substr(with + 6)) + ");";
  }
  for (const auto& statement : sql::parse(ddl).statements) {
    catalog.register_table(std::get<sql::ast::CreateTableStmt>(statement));
  }
  const sql::ast::Script query = sql::parse(c.sql);
  if (query.statements.size() != 1 || !std::holds_alternative<sql::ast::SelectStmt>(query.statements[0])) {
    throw std::runtime_error("sql: one SELECT statement expected");
  }
  sql::PlanPtr plan = sql::Binder(catalog).bind_select(std::get<sql::ast::SelectStmt>(query.statements[0]));
  sql::TableDef out;
  out.name = "case_output";
  // The sink's columns copy the query's own names and types. They are read here because the plan
  // is moved into the sink just after.
  for (const auto& field : plan->schema()->fields()) out.columns.push_back({field->name(), field->type()});
  out.properties = {{"connector", "blackhole"}, {"format", "json"}};
  const sql::LogicalSink sink(std::move(plan), &out);
  const cluster::JobGraphSpec graph = sql::PhysicalPlanner{}.compile(sink);

  std::vector<Stage> stages;
  std::map<std::string, std::string> renamed;  // a skipped source's id -> ""
  for (const auto& op : graph.ops) {
    // An operator without inputs is the table's source. It is left out, and its id is mapped to
    // "", the name under which run_once files the case's scripted input.
    if (op.inputs.empty()) {
      if (c.tables.size() != 1) throw std::runtime_error("sql: a case reads one table");
      renamed[op.id] = "";
      continue;
    }
    if (&op == &graph.ops.back()) continue;  // the sink: the runner keeps what reaches it
    Stage s{op.type, op.params, {}, op.id};
    // An input that was a source becomes "", any other keeps its id, which is also the id of the
    // stage made from it.
    for (const auto& in : op.inputs) s.inputs.push_back(renamed.contains(in) ? renamed[in] : in);
    stages.push_back(std::move(s));
  }
  return stages;
}

// One run of the stages over the steps: the kept sink (null when an
// operator could not be built), the first operator error, and what the
// operators dropped and reported to the dead-letter queue.
struct OnceRun {
  std::shared_ptr<KeepingSink<Row>> sink;
  std::string error;
  std::uint64_t dropped = 0;
  std::vector<std::string> dead_letters;
};

// Builds the graph, runs it to its end and collects the results. A kind that isn't registered
// throws, as a mistake in the case; a builder that throws gives the run's error instead, so that a
// case can expect it.
OnceRun run_once(const std::vector<Stage>& stages, std::vector<Step> steps, bool two_inputs,
                 std::shared_ptr<StateBackend> backend, std::optional<Snapshot> restore, std::uint64_t memory_budget) {
  OnceRun run;
  Dag dag(64);
  std::map<std::string, std::any> handles;
  if (!two_inputs) {
    std::vector<StreamElement<Row>> elements;
    for (Step& step : steps) elements.push_back(std::move(step.element));
    // The input ends as a table's file does.
    handles[""] =
        dag.add_source<Row>(std::make_shared<network::testing::ScriptSource<Row>>(std::move(elements), true));
  } else {
    const auto [left, right] = add_sequenced_sources(dag, std::move(steps));
    handles["left"] = left;
    handles["right"] = right;
  }
  std::string last;
  std::vector<std::size_t> stage_indexes;
  for (const Stage& stage : stages) {
    auto builder = cluster::DagBuilderRegistry::default_instance().find(stage.kind);
    if (!builder) throw std::runtime_error("no operator registered for kind " + stage.kind);
    std::vector<std::any> inputs;
    // The stages must come in an order where each follows its inputs: at() throws for an id that
    // has no handle yet.
    for (const auto& in : stage.inputs) inputs.push_back(handles.at(in));
    plugin::BuildContext ctx;
    ctx.params = stage.params;
    try {
      const cluster::DagOpHandle added = (*builder)(dag, inputs, ctx);
      handles[stage.id] = added.handle;
      stage_indexes.push_back(added.stage_index);
    } catch (const std::exception& e) {
      run.error = e.what();
      // Returned without a sink, which callers must check before they read lines.
      return run;
    }
    last = stage.id;
  }
  run.sink = std::make_shared<KeepingSink<Row>>();
  // The sink hangs on the last stage alone, so that one has to be the stage whose output the case
  // describes.
  dag.add_sink<Row>(std::any_cast<StageHandle<Row>>(handles.at(last)), run.sink);
  std::vector<std::string> dropped;
  // The counter names need the runners' ids, and the dag is moved into the executor below, so they
  // are gathered first.
  for (const std::size_t index : stage_indexes) {
    dropped.push_back(metrics::op_metric_name(metrics::op_measure::records_dropped_total, dag.runners()[index].id.value()));
  }
  // The configuration holds plain pointers to these two. Declared before the executor, they are
  // destroyed after it.
  MetricsRegistry metrics;
  rivul::testing::CollectingQueue queue;
  JobConfig config;
  config.metrics = &metrics;
  config.dead_letter_queue = &queue;
  config.state_backend = std::move(backend);
  config.restore_snapshot = std::move(restore);
  // A budget of 0 leaves the job without one.
  if (memory_budget > 0) config.memory_budget = std::make_shared<MemoryBudget>(memory_budget, "case");
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  // Later errors are dropped; a case names a single text.
  if (!executor.operator_errors().empty()) run.error = executor.operator_errors().front().second;
  for (const std::string& name : dropped) run.dropped += metrics.counter(name).value();
  for (const BadRecord& report : queue.reports()) {
    // The form a line under "dead letters" must have: payload, origin, stage, a colon and the
    // error, compared as a whole.
    run.dead_letters.push_back(report.payload + " " + report.origin + " " + report.stage + ": " + report.error);
  }
  return run;
}

// The sink's elements as lines, up to the barrier `stop` when given.
void append_lines(const KeepingSink<Row>& sink, std::optional<std::uint64_t> stop, std::vector<std::string>& out) {
  // The log gives the order of the elements and the batches lie apart from it, so each "data"
  // entry takes the next batch.
  std::size_t batch = 0;
  for (const std::string& entry : sink.log) {
    if (entry == "data") {
      for (const auto& record : sink.batches.at(batch++).rows()) out.push_back(row_line(record));
    } else if (entry.starts_with("barrier:")) {
      // Returns before the stop barrier is written: neither it nor anything behind it becomes a
      // line.
      if (stop && entry == "barrier:" + std::to_string(*stop)) return;
      // The end of the stream's own barrier is no barrier of the input.
      if (entry != "barrier:" + std::to_string(CheckpointBarrier::kTerminalId)) out.push_back("barrier");
    } else {
      // "watermark:<time>[:idle]"
      const std::string rest = entry.substr(10);
      // "watermark:100:idle" leaves "100:idle" here, so the colon is found at 3, the time is 100
      // and the watermark is idle. Without a second colon the whole rest is the time.
      const auto colon = rest.find(':');
      const EventTime t = std::stoll(rest.substr(0, colon));
      out.push_back(watermark_line(Watermark{t, colon != std::string::npos}));
    }
  }
}

// Only the watermarks that advance: what an operator downstream takes.
std::vector<std::string> advancing(const std::vector<std::string>& lines) {
  // Watermarks 5, 3, 5, 8 come out as 5, 8. Expected output isn't filtered this way, so a case has
  // to list just the watermarks that advance.
  std::vector<std::string> out;
  std::optional<EventTime> high;
  for (const std::string& line : lines) {
    if (line.starts_with("watermark ")) {
      const EventTime t = *parse_time(split_word(line.substr(10)).first);
      // An equal time is dropped too, even when the idle flag differs.
      if (high && t <= *high) continue;
      high = t;
    }
    out.push_back(line);
  }
  return out;
}

// The functions the cases of the operators that call out of the engine name:
// "cases_tag" gives its row with "tag" = "seen", "cases_dim" a row of "name"
// = "n" and the row's "k"; the model "cases_double" predicts "y" = 2 "x"; the
// process table function "cases_count_per_key" counts the rows of each key
// and second (plugin_loading/libraries/count_per_key.h).
void register_case_functions() {
  // The static makes the registration happen once per process, however many cases call this.
  static const bool registered = [] {
    auto& functions = sql::AsyncFunctionRegistry::global();
    functions.register_function("cases_tag", [](const Row& row) -> async::Task<Row> {
      Row tagged = row;
      tagged["tag"] = config::JsonValue("seen");
      co_return tagged;
    });
    functions.register_function("cases_dim", [](const Row& row) -> async::Task<Row> {
      const auto k = row.find(std::string_view("k"));
      Row dim;
      // A row without "k" gets the name "n?" instead of failing.
      dim["name"] = config::JsonValue("n" + (k == row.end() ? std::string("?") : k->second.serialize()));
      co_return dim;
    });
    struct Double final : sql::ModelProvider {
      Row predict(const Row& features) override {
        const auto x = features.find(std::string_view("x"));
        Row out;
        // An "x" of 3 predicts 6; a row without "x" counts as 0.
        out["y"] = config::JsonValue(2 * (x == features.end() ? 0.0 : x->second.as_number()));
        return out;
      }
    };
    sql::ModelProviderRegistry::global().register_provider(
        "cases_double", [](const sql::ModelProviderRegistry::Options&) { return std::make_shared<Double>(); });
    sql::PtfRegistry::global().register_function(
        "cases_count_per_key",
        {[] { return std::make_shared<rivul::testing::CountPerKey>(); },
         {{"k", columnar::utf8()}, {"window_end", columnar::int64()}, {"n", columnar::int64()}}});
    return true;
  }();
  (void)registered;
}

}  // namespace

// Reads line by line: an unindented line starts a case, sets one of its properties or opens a
// section, and the indented lines below go to the open section. Errors carry the file and line
// number.
std::vector<OperatorCase> read_cases(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::vector<OperatorCase> cases;
  enum class Section { none, params, sql, input, output, dead_letters } section = Section::none;
  // Each row of the input is a batch of its own, but for the rows indented
  // under a "batch" line, which share one: the indentation of that line.
  std::optional<std::size_t> batch_indent;
  std::string line;
  // The number rises in the loop header, so blank and comment lines that are skipped still count.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = trim(line);
    if (text.empty() || text.starts_with('#')) continue;
    const auto fail = [&](const std::string& why) {
      throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": " + why);
    };
    const bool indented = line.front() == ' ' || line.front() == '\t';
    if (!indented) {
      auto [word, rest] = split_word(text);
      // Closed before the word is looked at, so an indented line under one that opens no section,
      // such as "table" or "dropped", is an error and doesn't fall into the section before.
      section = Section::none;
      batch_indent.reset();
      if (word == "case") {
        cases.push_back(OperatorCase{});
        cases.back().title = rest;
        cases.back().line = number;
        continue;
      }
      if (cases.empty()) fail("'" + word + "' before the first case");
      OperatorCase& c = cases.back();
      if (word == "operator") {
        c.kind = rest;
        section = Section::params;
      } else if (word == "sql") {
        c.sql = rest;
        section = Section::sql;
      } else if (word == "table") {
        c.tables.push_back(rest);
      } else if (word == "input") {
        section = Section::input;
      } else if (word == "output") {
        section = Section::output;
      } else if (word == "error") {
        if (rest.empty()) fail("an error names its text");
        c.error = rest;
      } else if (word == "dropped") {
        std::size_t used = 0;
        try {
          c.dropped = std::stoull(rest, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        // Refuses text that isn't wholly a number: "3x" uses 1 character of 2, and empty text
        // throws above and leaves used at 0.
        if (used == 0 || used != rest.size()) fail("dropped is a count of rows: " + rest);
      } else if (text == "dead letters") {
        section = Section::dead_letters;
      } else {
        fail("unknown line '" + word + "'");
      }
      continue;
    }
    OperatorCase& c = cases.back();
    switch (section) {
      case Section::none:
        fail("an indented line outside operator, sql, input, output or dead letters");
        break;
      case Section::dead_letters:
        c.dead_letters.push_back(text);
        break;
      case Section::params: {
        auto [key, value] = split_word(text);
        // The value is the rest of the line with its inner blanks, empty when the key stands
        // alone. A repeated key keeps its last value.
        c.params[key] = value;
        break;
      }
      case Section::sql:
        c.sql += " " + text;
        break;
      case Section::input: {
        const std::size_t indent = line.find_first_not_of(" \t");
        // With "batch" indented by 2, rows indented by 4 join it, and the next line indented by 2
        // ends it and is read on its own.
        if (batch_indent && indent <= *batch_indent) batch_indent.reset();
        // "left" or "right" first: the input of two the element goes to.
        CaseElement::Side side = CaseElement::Side::both;
        std::string body = text;
        if (const auto [word, rest] = split_word(text); word == "left" || word == "right") {
          if (batch_indent) fail("a row of a batch goes to the batch's side");
          side = word == "left" ? CaseElement::Side::left : CaseElement::Side::right;
          body = rest;
          // One line with a side makes the whole case one of two inputs. Lines read earlier are
          // held to that after the loop.
          c.two_inputs = true;
        }
        if (body == "batch") {
          batch_indent = indent;
          // Pushed empty; the rows that follow are added to this last element until the batch
          // ends.
          c.input.push_back(CaseElement{});
          c.input.back().side = side;
          break;
        }
        auto element = parse_element(body);
        if (!element) fail("not a row, watermark or barrier: " + body);
        if (batch_indent) {
          if (element->kind != CaseElement::Kind::rows) fail("a batch holds rows only");
          c.input.back().rows.push_back(std::move(element->rows.front()));
        } else {
          if (element->kind == CaseElement::Kind::barrier && side != CaseElement::Side::both) {
            fail("a barrier reaches both inputs: it names no side");
          }
          element->side = side;
          c.input.push_back(std::move(*element));
        }
        break;
      }
      case Section::output: {
        auto element = parse_element(text);
        if (!element) fail("not a row, watermark or barrier: " + text);
        if (element->kind == CaseElement::Kind::rows) {
          // Kept as row_line writes it, not as it stands in the file, to match the lines made from
          // a run.
          c.output.push_back(row_line(element->rows.front()));
        } else if (element->kind == CaseElement::Kind::watermark) {
          c.output.push_back(watermark_line(element->watermark));
        } else {
          c.output.push_back("barrier");
        }
        break;
      }
    }
  }
  // Checked after the whole file is read, since the lines of a case may come in different orders
  // and a later one can change what an earlier one means.
  for (const OperatorCase& c : cases) {
    const auto fail = [&](const std::string& why) {
      throw std::runtime_error(file.string() + ":" + std::to_string(c.line) + ": " + why);
    };
    // Equal when both are empty or both are given, and either is refused.
    if (c.kind.empty() == c.sql.empty()) fail("a case has an operator or a sql");
    if (c.error && !c.output.empty()) fail("a case that fails gives no output");
    if (!c.two_inputs) continue;
    if (!c.sql.empty()) fail("a case of two inputs names its operator");
    // Watermarks and barriers may go without a side, as they then reach both inputs; a row has to
    // go to one of them.
    for (const CaseElement& e : c.input) {
      if (e.kind == CaseElement::Kind::rows && e.side == CaseElement::Side::both) {
        fail("a row of a case of two inputs names its side");
      }
    }
  }
  return cases;
}

// The functions are registered before the query is planned, since a query may name them.
std::vector<CaseOperator> operators_of(const OperatorCase& c) {
  rivul::testing::install_sql_once();
  register_case_functions();
  if (c.sql.empty()) return {CaseOperator{c.kind, c.params}};
  std::vector<CaseOperator> out;
  for (Stage& stage : stages_of_sql(c)) out.push_back(CaseOperator{std::move(stage.kind), std::move(stage.params)});
  return out;
}

// Without a cut the steps run once from start to end. With one, the elements before it run on the
// first state and end in a checkpoint, the rest run on the restored state from that snapshot, and
// the lines of both parts are joined.
CaseRun run_case(const OperatorCase& c, std::optional<std::size_t> cut, const CaseState& first,
                 const CaseState& restored) {
  rivul::testing::install_sql_once();
  register_case_functions();
  std::vector<Stage> stages;
  if (c.two_inputs) {
    stages.push_back(Stage{c.kind, c.params, {"left", "right"}, "op"});
  } else if (c.sql.empty()) {
    stages.push_back(Stage{c.kind, c.params, {""}, "op"});
  } else {
    stages = stages_of_sql(c);
  }

  // Each element as the steps that give it: a watermark or barrier that names
  // no side goes to the left input and then to the right one.
  const auto add = [&](std::vector<Step>& out, CaseElement::Side side, const StreamElement<Row>& element) {
    // Input 0 is the left one, or the only one. With two inputs, an element without a side gives
    // two steps in a row, left first.
    if (side != CaseElement::Side::right) out.push_back(Step{0, element});
    if (c.two_inputs && side != CaseElement::Side::left) out.push_back(Step{1, element});
  };
  // Barrier ids rise with their place in the input; the cut's lies between.
  const auto steps = [&](std::size_t from, std::size_t to) {
    std::vector<Step> out;
    for (std::size_t i = from; i < to; ++i) {
      const CaseElement& e = c.input[i];
      switch (e.kind) {
        case CaseElement::Kind::rows:
          add(out, e.side, StreamElement<Row>::data(Batch<Row>(e.rows)));
          break;
        case CaseElement::Kind::watermark:
          add(out, e.side, StreamElement<Row>(e.watermark));
          break;
        case CaseElement::Kind::barrier:
          // Element i has the even id 2i + 2 and a cut before element n the odd id 2n + 1. A cut
          // at 3 gives 7, between 6 of element 2 and 8 of element 3, so the ids don't collide and
          // still rise.
          add(out, e.side, StreamElement<Row>(CheckpointBarrier{2 * i + 2}));
          break;
      }
    }
    return out;
  };
  // The wrapper keeps the snapshots taken through it, which is how the cut's checkpoint is found
  // after the run. No factory means the in-memory backend.
  const auto backend = [](const CaseState& state) {
    return std::make_shared<rivul::testing::KeepingBackend>(
        state.backend ? state.backend() : std::make_shared<InMemoryStateBackend>());
  };

  CaseRun out;
  if (!cut) {
    OnceRun run = run_once(stages, steps(0, c.input.size()), c.two_inputs, backend(first), std::nullopt,
                           first.memory_budget);
    if (run.sink) append_lines(*run.sink, std::nullopt, out.lines);
    out.lines = advancing(out.lines);
    out.error = std::move(run.error);
    out.dropped = run.dropped;
    out.dead_letters = std::move(run.dead_letters);
    return out;
  }
  const std::uint64_t checkpoint = 2 * *cut + 1;
  std::vector<Step> before = steps(0, *cut);
  add(before, CaseElement::Side::both, StreamElement<Row>(CheckpointBarrier{checkpoint}));
  const auto kept = backend(first);
  OnceRun run = run_once(stages, std::move(before), c.two_inputs, kept, std::nullopt, first.memory_budget);
  // Stops at the cut's barrier. The first part's input ends right behind it, and what the
  // operators give at that end doesn't belong to the case; the second part gives the real
  // continuation.
  if (run.sink) append_lines(*run.sink, checkpoint, out.lines);
  // An operator that failed before the cut leaves nothing to go on with, so its error is the
  // result.
  if (!run.error.empty()) {
    out.error = std::move(run.error);
    return out;
  }
  const std::optional<Snapshot> snapshot = kept->kept(checkpoint);
  if (!snapshot) throw std::runtime_error("checkpoint " + std::to_string(checkpoint) + " was not taken");
  // The steps keep their places in the whole input, so the barriers of this part have ids above
  // the checkpoint's.
  run = run_once(stages, steps(*cut, c.input.size()), c.two_inputs, backend(restored), snapshot,
                 restored.memory_budget);
  if (run.sink) append_lines(*run.sink, std::nullopt, out.lines);
  // Filtered after joining, so a watermark the restored part repeats or gives below the first
  // part's highest is dropped. Drops and dead letters aren't filled in for a cut run.
  out.lines = advancing(out.lines);
  out.error = std::move(run.error);
  return out;
}

// An input of n elements can be cut before each of them and after the last, so cuts run from 0 to
// n. A case that expects an error has none.
std::size_t cuts_of(const OperatorCase& c) { return c.error ? 0 : c.input.size() + 1; }

namespace {

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "\n  " + line;
  return out;
}

}  // namespace

// The difference of `actual` from `expected` when rows may leave before a
// watermark they came after but never after one they came before: the same
// watermarks and rows, and before each watermark at least the rows
// `expected` has before it; nothing when there is none.
std::optional<std::string> rows_ahead_difference(const std::vector<std::string>& actual,
                                                 const std::vector<std::string>& expected) {
  const auto mark = [](const std::string& line) { return line == "barrier" || line.starts_with("watermark"); };
  const auto marks = [&](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), mark);
    return out;
  };
  // Equal marks let the loop below walk both lists in step, one mark at a time.
  if (marks(actual) != marks(expected)) return "other watermarks or barriers";
  // Multisets, so that a row expected twice has to come twice.
  std::multiset<std::string> seen;
  std::multiset<std::string> due;
  auto a = actual.begin();
  for (auto e = expected.begin();; ++e) {
    if (e != expected.end() && !mark(*e)) {
      due.insert(*e);
      continue;
    }
    for (; a != actual.end() && !mark(*a); ++a) seen.insert(*a);
    // Expected "r1, watermark 5, r2" accepts "r1, r2, watermark 5": at the mark r1 is due and both
    // are seen. Expected "r1, r2, watermark 5" refuses "r1, watermark 5, r2", since r2 is due at
    // the mark and not yet seen.
    if (!std::includes(seen.begin(), seen.end(), due.begin(), due.end())) {
      return "a row comes out after " + (e == expected.end() ? std::string("the end") : *e);
    }
    if (e == expected.end()) break;
    // Steps over the mark that equals the one in expected.
    if (a != actual.end()) ++a;
  }
  // At the end everything expected has been seen, so a difference here is a row too many.
  if (seen != due) return "other rows";
  return std::nullopt;
}

// The error text must match exactly, and a case that expects one has no lines compared. Where rows
// may pass watermarks, the order function isn't used, as that comparison doesn't depend on the
// order of rows.
void expect_case_run(const OperatorCase& c, const CaseRun& run, bool whole, const LineOrder& order) {
  const auto ordered = [&](const std::vector<std::string>& lines) { return order.order ? order.order(lines) : lines; };
  if (c.error) {
    EXPECT_EQ(run.error, *c.error);
  } else if (order.rows_pass_watermarks) {
    EXPECT_EQ(run.error, "");
    const auto difference = rows_ahead_difference(run.lines, c.output);
    EXPECT_FALSE(difference) << *difference << "; expected:" << listed(c.output) << "\ngot:" << listed(run.lines);
  } else {
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(ordered(run.lines), ordered(c.output)) << "expected:" << listed(c.output) << "\ngot:" << listed(run.lines);
  }
  // Counts and reports are filled in by an uncut run alone, so a cut run stops here.
  if (!whole) return;
  EXPECT_EQ(run.dropped, c.dropped) << "rows counted as dropped";
  EXPECT_EQ(run.dead_letters, c.dead_letters) << "reports to the dead-letter queue";
}

// Runs the file's cases in each mode of the table below. The modes marked whole run a case uncut
// and at every cut; the others, which change the kind of state at the restore, run one cut in the
// middle.
void expect_in_every_state_mode(const fs::path& file, const TaskOrder& tasks_order, bool order_partitioned,
                                const std::vector<std::string>& rows_pass_watermarks) {
  rivul::testing::TempDir spill;
  // Set for as long as this function runs. The partitioned lists need this directory and a memory
  // budget together, so the modes without a budget aren't partitioned by it.
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  const CaseState in_memory;
  const CaseState partitioned{nullptr, std::uint64_t{64} << 20};
  const CaseState async{[] { return std::make_shared<RemoteReadBackend>(nullptr, 1, 0); }, 0};
  const struct {
    std::string what;
    CaseState first, restored;
    bool whole;
    bool tasks;
  } modes[] = {
      {"partitioned", partitioned, partitioned, true, false},
      {"asynchronous", async, async, true, true},
      {"in memory, restored partitioned", in_memory, partitioned, false, false},
      {"in memory, restored asynchronous", in_memory, async, false, true},
      {"asynchronous, restored in memory", async, in_memory, false, true},
      {"asynchronous, restored partitioned", async, partitioned, false, true},
  };
  const std::vector<OperatorCase> cases = read_cases(file);
  // A file without cases would otherwise pass without testing anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& mode : modes) {
    for (const OperatorCase& c : cases) {
      SCOPED_TRACE(mode.what + ", case at line " + std::to_string(c.line) + ": " + c.title);
      LineOrder order;
      // Order is loosened where a part of the run reads asynchronously, or for the partitioned
      // modes when the caller asks; elsewhere lines must match as they stand.
      if (mode.tasks || order_partitioned) order.order = tasks_order;
      order.rows_pass_watermarks = mode.tasks && std::find(rows_pass_watermarks.begin(), rows_pass_watermarks.end(),
                                                           c.kind) != rows_pass_watermarks.end();
      try {
        if (mode.whole) expect_case_run(c, run_case(c, std::nullopt, mode.first), true, order);
        // With 5 elements a whole mode tries the cuts 0 to 5, the others just 2. A case that
        // expects an error has no cuts, so it runs in the whole modes alone, uncut.
        for (std::size_t cut = mode.whole ? 0 : c.input.size() / 2; cut < cuts_of(c); ++cut) {
          SCOPED_TRACE("cut before " + std::to_string(cut));
          expect_case_run(c, run_case(c, cut, mode.first, mode.restored), false, order);
          if (!mode.whole) break;
        }
      } catch (const std::exception& e) {
        // Caught per case, so one that throws is reported and the rest still run.
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// Sorts each stretch of rows between marks and leaves the marks in place: "b, a, watermark 5, d,
// c" becomes "a, b, watermark 5, c, d". A row on the wrong side of a mark still shows as a
// difference.
std::vector<std::string> rows_unordered_between_marks(const std::vector<std::string>& lines) {
  std::vector<std::string> out = lines;
  const auto mark = [](const std::string& line) { return line == "barrier" || line.starts_with("watermark"); };
  for (auto from = out.begin(); from != out.end();) {
    const auto to = std::find_if(from, out.end(), mark);
    std::sort(from, to);
    // Goes on behind the mark; at the end there is none to step over.
    from = to == out.end() ? to : std::next(to);
  }
  return out;
}

// Looks one level deep and keys each file by its directory's name. The map sorts the names, as
// directory_iterator gives no fixed order.
std::map<std::string, fs::path> case_files(const fs::path& root) {
  std::map<std::string, fs::path> out;
  for (const auto& entry : fs::directory_iterator(root)) {
    const fs::path file = entry.path() / "cases.txt";
    if (entry.is_directory() && fs::exists(file)) out.emplace(entry.path().filename().string(), file);
  }
  return out;
}

}  // namespace rivul::sql_ops::testing
