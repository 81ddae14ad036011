/*
 * Runs a SQL script against a catalog, statement by statement, and hands the jobs it plans to the
 * caller's submit callback. A parsed script goes through one Runner, whose overload for the
 * statement's type either changes the catalog and function registries or binds, optimizes and
 * compiles a plan. A bare SELECT is rewritten as an INSERT into a generated table, so it shares
 * the INSERT path. Failures travel as exceptions to run_script, which turns them into a message
 * and a status. Functions live in process-wide registries as well as in the catalog, so those the
 * catalog persists are loaded before the first statement runs.
 */
#include "sql/plan/script_runner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base64.h"
#include "expr/agg_function_registry.h"
#include "expr/scalar_function_registry.h"
#include "expr/udf_language_registry.h"
#include "sql/bind/binder.h"
#include "sql/bind/logical_plan.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/type_mapping.h"
#include "sql/front/errors.h"
#include "sql/front/parse.h"
#include "sql/front/sql_lexer.h"
#include "cluster/built_in_factories.h"
#include "cluster/checkpoint_config.h"
#include "plugin/function_module_trust.h"
#include "plugin/plugin.h"
#include "plugin/sql_install.h"
#include "cluster/pipeline_facts.h"
#include "sql/plan/function_deployment.h"
#include "sql/plan/optimizer.h"
#include "sql/plan/physical_planner.h"
#include "sql/plan/statistics.h"
#include "sql/plan/views.h"

namespace rivul::sql {

namespace {

// Shared by the whole process and atomic, so two Runners never generate the same collect table
// name, even on different threads. Print tables are numbered per Runner instead, by print_tables_.
std::atomic<std::uint64_t> g_collect_tables{0};

// A statement that failed and already said why on `err`.
struct Reported {
  // Becomes the return value of run_script, which prints nothing more for it.
  int status;
};

// Completed by the caller with the refused action, "replace it" or "drop it".
constexpr const char* kNotOwned =
    "was registered by the host or a plugin, not created in this catalog; a script cannot ";

// Looks only in the registry of the requested kind: a scalar function does not make the name taken
// for an aggregate.
bool function_registered(const std::string& name, bool aggregate) {
  return aggregate ? AggFunctionRegistry::global().lookup(name).has_value()
                   : ScalarFunctionRegistry::global().lookup(name).has_value();
}

// Rows travel as JSON rows unless the plan reads one column of a table in
// another format: then its lines pass as text.
bool is_row_channel(const LogicalPlan& plan) {
  // Follows the first input down to a leaf; the other inputs of a join or union have no say. A
  // scan of a one-column table with format "csv", or with no format, gives false; the same table
  // with two columns gives true.
  const LogicalPlan* node = &plan;
  for (;;) {
    if (const auto* scan = dynamic_cast<const LogicalScan*>(node)) {
      const auto format = scan->table->properties.find("format");
      return (format != scan->table->properties.end() && format->second == "json") || scan->table->columns.size() > 1;
    }
    const auto inputs = node->inputs();
    // A leaf that is no scan has no table format to preserve, so its output counts as rows.
    if (inputs.empty() || inputs.front() == nullptr) return true;
    node = inputs.front();
  }
}

// Holds the state that statements of one script share. Catalog, options, streams and callback are
// kept by reference, so they must outlive the Runner.
class Runner {
 public:
  Runner(const std::string& script, Catalog& catalog, const ScriptRunOptions& options, const ScriptIO& io,
         const SubmitCallback& submit, bool allow_unbounded_state)
      : script_(script), catalog_(catalog), options_(options), io_(io), submit_(submit), binder_(catalog) {
    planner_.allow_unbounded_state = allow_unbounded_state;
  }

  // Sets produced_ when the statement planned a job.
  void run(ast::Statement& statement) {
    // Overload resolution picks run_ by the statement's type. The statement is passed as mutable
    // because some overloads move its contents away, so it can be run only once.
    std::visit([this](auto& stmt) { run_(stmt); }, statement);
  }

  bool produced() const { return produced_; }

 private:
  // Statements that only change the catalog leave produced_ false; a script made up of them ends
  // with run_script's warning.
  void run_(const ast::CreateTableStmt& stmt) { catalog_.register_table(stmt); }
  void run_(const ast::CreateModelStmt& stmt) { catalog_.register_model(stmt); }
  void run_(const ast::AlterTableStmt& stmt) { catalog_.alter_table(stmt); }
  void run_(const ast::RenameStmt& stmt) { rename_object(catalog_, stmt); }

  void run_(const ast::ShowTablesStmt&) {
    for (const auto& name : catalog_.list_tables()) io_.out << name << '\n';
  }

  void run_(ast::InsertStmt& stmt) {
    check(insert_pipeline_(stmt));
    produced_ = true;
  }

  void run_(ast::SelectStmt& stmt) {
    // Explaining comes first, so it needs no destination for the rows and registers no table.
    if (options_.explain) {
      io_.out << explain_with_estimates(*optimize(binder_.bind_select(stmt)));
      produced_ = true;
      return;
    }
    if (options_.collect_tables == nullptr && !options_.print_bare_select) {
      io_.err << "error: bare SELECT must be wrapped in INSERT INTO ... SELECT (no print-to-stdout sink yet); "
                 "use --explain to inspect the LogicalPlan\n";
      throw Reported{1};
    }
    // Bound here to learn the output columns and the channel. The INSERT built below binds the
    // same SELECT again, this time with its sink.
    const auto plan = binder_.bind_select(stmt);
    TableDef table;
    const bool collect = options_.collect_tables != nullptr;
    // The first bare SELECT printed by a script goes to "__stdout_0", the next to "__stdout_1".
    table.name = collect ? "__collect_" + std::to_string(g_collect_tables.fetch_add(1))
                         : "__stdout_" + std::to_string(print_tables_);
    for (const auto& field : plan->schema()->fields()) table.columns.push_back({field->name(), field->type()});
    table.properties["connector"] = collect ? "collect" : "print";
    if (is_row_channel(*plan)) table.properties["format"] = "json";
    // A collected result whose rows can be updated is marked as a changelog; a print table does
    // not get the property.
    if (collect && contains_updating_stream(*plan)) table.properties["changelog"] = "true";
    // Must precede insert_pipeline_, which binds the INSERT to this table by name.
    catalog_.register_table(table);

    ast::InsertStmt insert;
    insert.target.name = table.name;
    insert.source = std::move(stmt);
    // Read from insert.source, since stmt has just been moved from.
    insert.loc = insert.source.loc;
    check(insert_pipeline_(insert));
    // The caller learns the name only once the submission has succeeded; check throws before this
    // point otherwise.
    if (collect) {
      options_.collect_tables->push_back(table.name);
    } else {
      ++print_tables_;
    }
    produced_ = true;
  }

  void run_(const ast::DropTableStmt& stmt) {
    const char* word = stmt.kind == ast::DropKind::Table              ? "table"
                       : stmt.kind == ast::DropKind::MaterializedView ? "materialized view"
                                                                      : "view";
    // A failing name does not stop the loop. DROP TABLE a, missing, b drops a and b, reports
    // missing, and then ends the script with status 1. IF EXISTS silences a missing object but not
    // one of the wrong kind.
    bool failed = false;
    for (const auto& name : stmt.names) {
      switch (catalog_.drop_object(name, stmt.kind)) {
        case DropOutcome::wrong_kind:
          io_.err << "error: \"" << name << "\" is not a " << word << '\n';
          failed = true;
          break;
        case DropOutcome::not_found:
          if (!stmt.if_exists) {
            io_.err << "error: " << word << " does not exist: " << name << '\n';
            failed = true;
          }
          break;
        case DropOutcome::dropped: break;
      }
    }
    if (failed) throw Reported{1};
  }

  void run_(const ast::CreateFunctionStmt& stmt) {
    const char* word = stmt.aggregate ? "aggregate" : "function";
    try {
      UdfLanguageRegistry::FunctionDecl decl;
      decl.name = stmt.name;
      decl.param_names = stmt.param_names;
      for (const auto& type : stmt.param_types) decl.param_types.push_back(sql_type_to_arrow(type));
      // The return type may be left out. It then stays null here and empty in the catalog entry,
      // which reregister_persisted_functions reads back as absent.
      if (!stmt.return_type.name.empty()) decl.return_type = sql_type_to_arrow(stmt.return_type);
      decl.definitions = stmt.definition;
      decl.is_aggregate = stmt.aggregate;
      if (function_registered(stmt.name, stmt.aggregate) && !stmt.or_replace) {
        throw std::runtime_error(std::string(word) + " '" + stmt.name + "' already exists (use CREATE OR REPLACE " +
                                 (stmt.aggregate ? "AGGREGATE" : "FUNCTION") + " to replace it)");
      }
      // Reached for a registered name only with OR REPLACE. Registered but unknown to the catalog
      // means that no script created it here.
      if (function_registered(stmt.name, stmt.aggregate) && catalog_.get_function(stmt.name) == nullptr) {
        throw std::runtime_error(std::string(word) + " '" + stmt.name + "' " + kNotOwned + "replace it");
      }
      check_shippable_signature(decl.param_names, decl.param_types, decl.return_type);
      plugin::check_function_module(stmt.name, stmt.language, {});
      // Loading comes before the catalog entry is written, so a definition that its language
      // refuses is never persisted.
      UdfLanguageRegistry::global().load(stmt.language, decl);
      FunctionDef def;
      def.name = stmt.name;
      def.language = stmt.language;
      def.arg_names = stmt.param_names;
      // Types are persisted as text; a later run turns them back with udf_type_from_wire_name.
      for (const auto& type : decl.param_types) def.arg_types.push_back(type->ToString());
      if (decl.return_type) def.return_type = decl.return_type->ToString();
      def.definitions = stmt.definition;
      // A language may package no bytes; then module_b64 stays empty and the function is later
      // reloaded from its definitions alone.
      const auto module = UdfLanguageRegistry::global().package(stmt.language, decl);
      if (!module.empty()) def.module_b64 = base64_encode(std::string_view(reinterpret_cast<const char*>(module.data()), module.size()));
      if (stmt.aggregate) def.kind = "aggregate";
      catalog_.register_function(std::move(def), true);
    } catch (const std::exception& e) {
      // Any failure above, including a refused type or signature, is reported under the function's
      // name rather than with a script position.
      io_.err << "error: CREATE " << (stmt.aggregate ? "AGGREGATE " : "FUNCTION ") << stmt.name << ": " << e.what()
              << '\n';
      throw Reported{1};
    }
    io_.out << "created " << word << ' ' << stmt.name << " (language " << stmt.language << ")\n";
  }

  void run_(const ast::DropFunctionStmt& stmt) {
    for (const auto& name : stmt.names) {
      // A function that the catalog holds but that could not be loaded is in neither registry; it
      // still passes this test and can be dropped.
      if (!function_registered(name, false) && !function_registered(name, true) &&
          catalog_.get_function(name) == nullptr) {
        if (stmt.if_exists) {
          io_.out << "function " << name << " does not exist, skipping\n";
          continue;
        }
        io_.err << "error: DROP FUNCTION: function '" << name << "' does not exist\n";
        // Ends at the first bad name, unlike DROP TABLE: names before it are already dropped,
        // names after it are untouched.
        throw Reported{1};
      }
      if (catalog_.get_function(name) == nullptr) {
        io_.err << "error: DROP FUNCTION: function '" << name << "' " << kNotOwned << "drop it\n";
        throw Reported{1};
      }
      ScalarFunctionRegistry::global().remove(name);
      AggFunctionRegistry::global().remove(name);
      catalog_.drop_function(name);
      io_.out << "dropped function " << name << '\n';
    }
  }

  void run_(ast::CreateViewStmt& stmt) { register_view(catalog_, std::move(stmt)); }

  void run_(ast::CreateMaterializedViewStmt& stmt) {
    MaterializedViewPlan mv = plan_materialized_view(std::move(stmt), catalog_, script_);
    // Refers into mv, which stays alive to the end of the method; the next line moves out only
    // mv.sink. For a view v the job is "mv_v", or "refresh_v" when the plan is a full refresh.
    const std::string& view = mv.table.name;
    maintain_view_(std::move(mv.sink), (mv.full_refresh != 0 ? "refresh_" : "mv_") + view);
  }

  void run_(const ast::RefreshMatViewStmt& stmt) {
    maintain_view_(plan_materialized_view_refresh(stmt.name, catalog_), "refresh_" + stmt.name);
  }

  // Optimizes a view's maintenance plan, then shows it or submits its job.
  void maintain_view_(std::unique_ptr<LogicalSink> sink, const std::string& job) {
    const PlanPtr plan = optimize(std::move(sink));
    if (options_.explain) {
      io_.out << explain_with_estimates(*plan);
      produced_ = true;
      return;
    }
    // A job name given in the options wins over the one derived from the view.
    check(submit_plan_(*plan, options_.job_name.empty() ? job : options_.job_name));
    produced_ = true;
  }

  void run_(const ast::AnalyzeStmt& stmt) {
    // The row source factories the scan is built from.
    if (!sql_operators_installed_) {
      // Done at the first ANALYZE only, so scripts without one skip the cost.
      cluster::ensure_built_ins_registered();
      plugin::PluginRegistry scratch;
      install(scratch);
      sql_operators_installed_ = true;
    }
    try {
      analyze_table(catalog_, stmt.table, stmt.columns, options_.analyze_limits);
    } catch (const std::exception& e) {
      io_.err << "error: ANALYZE " << stmt.table << ": " << e.what() << '\n';
      throw Reported{1};
    }
    io_.out << "analyzed " << stmt.table << '\n';
  }

  // Plans are shown optimized, with estimates; EXPLAIN never submits.
  void run_(const std::unique_ptr<ast::ExplainStmt>& stmt) {
    if (const auto* select = std::get_if<ast::SelectStmt>(&stmt->statement)) {
      io_.out << explain_with_estimates(*optimize(binder_.bind_select(*select)));
    } else if (const auto* insert = std::get_if<ast::InsertStmt>(&stmt->statement)) {
      explain_insert_(*optimize(binder_.bind_insert(*insert)));
    } else {
      io_.err << "error: EXPLAIN only supports SELECT / INSERT INTO\n";
      throw Reported{1};
    }
    produced_ = true;
  }

  // The plan with its estimates, then whether a replay of the job from its
  // captured input would produce the same output.
  void explain_insert_(const LogicalPlan& plan) {
    // Printed before the compilation below, so the plan is shown even when it does not compile.
    io_.out << explain_with_estimates(plan);
    try {
      const auto* sink = dynamic_cast<const LogicalSink*>(&plan);
      if (sink == nullptr) throw std::logic_error("an INSERT did not bind to a sink");
      // The graph is compiled only to be examined and is then discarded. A failure here becomes a
      // line of output, and EXPLAIN still succeeds.
      const auto facts = cluster::pipeline_facts_from_graph(planner_.compile(*sink), cluster::CheckpointConfig{});
      if (facts.nondeterministic_code || facts.external_calls) {
        io_.out << "replay determinism: NONDETERMINISTIC\n";
        for (const auto& note : facts.nondeterminism_notes) io_.out << "  - " << note << '\n';
      } else {
        io_.out << "replay determinism: deterministic\n";
      }
    } catch (const std::exception& e) {
      io_.out << "replay determinism: not computed (the plan does not compile: " << e.what() << ")\n";
    }
  }

  // Returns the callback's status, or 0 when only explaining; callers pass it through check.
  int insert_pipeline_(const ast::InsertStmt& stmt) {
    const auto plan = optimize(binder_.bind_insert(stmt));
    if (!plan) throw std::logic_error("an INSERT bound to no plan");
    if (options_.explain) {
      explain_insert_(*plan);
      return 0;
    }
    return submit_plan_(*plan, options_.job_name);
  }

  int submit_plan_(const LogicalPlan& plan, const std::string& job_name) {
    // The optimizer returns the base type, while compile accepts only a sink, so the root is cast
    // back.
    const auto* sink = dynamic_cast<const LogicalSink*>(&plan);
    if (sink == nullptr) throw std::logic_error("an INSERT did not bind to a sink");
    // Both refusals throw, so a rejected plan is never compiled or submitted.
    refuse_updating_inputs(plan, script_);
    refuse_reading_own_sink(*sink, script_);
    auto graph = planner_.compile(*sink);
    // Parallelism and user functions are added to the finished graph, and so must come after
    // compile and before submit_.
    cluster::apply_job_parallelism(graph, options_.parallelism);
    attach_user_functions(catalog_, graph);
    return submit_(graph, job_name);
  }

  // Prints nothing: a callback that returns a nonzero status must have reported the reason itself.
  static void check(int status) {
    if (status != 0) throw Reported{status};
  }

  const std::string& script_;
  Catalog& catalog_;
  const ScriptRunOptions& options_;
  const ScriptIO& io_;
  const SubmitCallback& submit_;
  Binder binder_;
  PhysicalPlanner planner_;
  // Set by INSERT, SELECT, EXPLAIN and the building or refreshing of a materialized view, whether
  // the plan was shown or submitted.
  bool produced_ = false;
  bool sql_operators_installed_ = false;
  std::uint64_t print_tables_ = 0;
};

// Loads the catalog's functions into the process registries. One that fails costs a warning and
// the rest still load; a statement that calls it fails later on its own.
void reregister_persisted_functions(const Catalog& catalog, std::ostream& err) {
  for (const auto& name : catalog.list_functions()) {
    const FunctionDef* def = catalog.get_function(name);
    if (def == nullptr) continue;
    const bool aggregate = def->kind == "aggregate";
    // Already loaded, for instance by an earlier script in this process; the registered one is
    // kept.
    if (function_registered(name, aggregate)) continue;
    try {
      UdfLanguageRegistry::FunctionDecl decl;
      decl.name = def->name;
      decl.param_names = def->arg_names;
      for (const auto& type : def->arg_types) decl.param_types.push_back(udf_type_from_wire_name(type));
      if (!def->return_type.empty()) decl.return_type = udf_type_from_wire_name(def->return_type);
      decl.definitions = def->definitions;
      if (!def->module_b64.empty()) {
        auto bytes = base64_decode(def->module_b64);
        if (!bytes) throw std::runtime_error("invalid persisted module payload");
        decl.module.assign(bytes->begin(), bytes->end());
      }
      decl.is_aggregate = aggregate;
      // Checked with the decoded module and before load, so refused code is not loaded.
      plugin::check_function_module(name, def->language, decl.module);
      UdfLanguageRegistry::global().load(def->language, decl);
    } catch (const std::exception& e) {
      err << "warning: persisted function '" << name << "' was not re-registered: " << e.what() << '\n';
    }
  }
}

using lex::starts_character;

// The byte offset of a 1-based character position in text.
std::size_t offset_of_character(std::string_view text, int32_t position) {
  // Counts only bytes that start a character. In "aéb", with é in two bytes, position 3 gives
  // offset 3, the b. A position past the end gives the size of the text.
  std::size_t offset = 0;
  for (int32_t seen = 0; offset < text.size(); ++offset) {
    if (starts_character(text[offset]) && ++seen == position) break;
  }
  return std::min(offset, text.size());
}

// "<kind> error at line <l>, column <c>: <message>" (1-based, columns in
// characters), then the first line of the statement that holds the offset,
// so that it can be told among the script's others.
void report_at(std::ostream& err, std::string_view kind, std::string_view script, std::size_t offset,
               std::string_view message) {
  offset = std::min(offset, script.size());
  // The statement begins after the last ';' before the offset that is no
  // part of a string, a quoted name or a comment.
  std::size_t start = 0;
  // skip_unit returns pos itself where nothing is to be skipped. In "SELECT ';'; SELEC x" with
  // offset 12, the quoted ';' is jumped over, the one at 10 sets start to 11, and skipping the
  // blank makes it 12.
  for (std::size_t pos = 0; pos < offset;) {
    const std::size_t past = lex::skip_unit(script, pos);
    if (past != pos) {
      pos = past;
      continue;
    }
    if (script[pos] == ';') start = pos + 1;
    ++pos;
  }
  // Blanks may reach beyond the offset; the bound keeps start from passing the place being
  // reported.
  start = std::min(lex::skip_blanks(script, start), offset);
  // Without a newline, find returns npos, and the minimum makes that the end of the script.
  std::size_t end = std::min(script.find('\n', start), script.size());
  while (end > start && lex::is_space(script[end - 1])) --end;
  std::string_view first = script.substr(start, end - start);
  constexpr std::size_t kShown = 120;
  std::string_view cut;
  std::size_t characters = 0;
  // Cuts where the 121st character starts, so a multi-byte character is never split. A line of
  // exactly 120 characters is shown whole, without the dots.
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (starts_character(first[i]) && ++characters > kShown) {
      cut = "...";
      first = first.substr(0, i);
      break;
    }
  }
  const lex::LineColumn at = lex::line_and_column(script, offset);
  err << kind << " error at line " << at.line << ", column " << at.column << ": " << message
      << "\n  in the statement at line " << lex::line_and_column(script, start).line << ": " << first << cut << '\n';
}

}  // namespace

// Takes the catalog's functions out of the registry of their kind but leaves the catalog entries,
// so a later run_script on the same catalog loads them again.
void unregister_catalog_functions(const Catalog& catalog) {
  for (const auto& name : catalog.list_functions()) {
    const FunctionDef* def = catalog.get_function(name);
    if (def == nullptr) continue;
    if (def->kind == "aggregate") {
      AggFunctionRegistry::global().remove(name);
    } else {
      ScalarFunctionRegistry::global().remove(name);
    }
  }
}

// Stops at the first failing statement; catalog changes and submissions made before it stay in
// effect. Returns 0 on success, the status of a failure already reported, or 1.
int run_script(const std::string& script, Catalog& catalog, const ScriptRunOptions& options, const ScriptIO& io,
               const SubmitCallback& submit) {
  // Where the statement being run begins: a refusal that knows no place of
  // its own points there.
  std::vector<int32_t> starts;
  // Declared outside the try, with starts, because the handler for TranslationError needs to know
  // which statement was running.
  std::size_t current = 0;
  try {
    ast::Script parsed = parse(script);
    starts = parsed.statement_offsets;
    Runner runner(script, catalog, options, io, submit, parsed.allow_unbounded_state);
    // Comes after parsing, so a script that does not parse leaves the registries untouched, and
    // before the first statement, which may call these functions.
    reregister_persisted_functions(catalog, io.err);
    for (; current < parsed.statements.size(); ++current) runner.run(parsed.statements[current]);
    // Only a warning: the status is still 0.
    if (!runner.produced()) {
      io.err << "warning: no INSERT / SELECT statement found; " << parsed.statements.size()
             << " statement(s) processed\n";
    }
    return 0;
  } catch (const Reported& reported) {
    return reported.status;
  } catch (const ParseError& e) {
    // A ParseError counts characters from 1, while report_at takes a byte offset, hence the
    // conversion. A position of 0 or less points to the start of the script.
    report_at(io.err, "parse", script, e.position() > 0 ? offset_of_character(script, e.position()) : 0, e.what());
  } catch (const TranslationError& e) {
    // Here the location is already a byte offset. Zero means that the error knows no place, so the
    // running statement's start is used, or the script's start if parsing had not finished.
    std::size_t offset = 0;
    if (e.location() > 0) {
      offset = static_cast<std::size_t>(e.location());
    } else if (current < starts.size()) {
      // The recorded start may lie on blanks before the statement, possibly on an earlier line;
      // skipping them points at its first word.
      offset = lex::skip_blanks(script, static_cast<std::size_t>(std::max(starts[current], 0)));
    }
    report_at(io.err, "compile", script, offset, e.what());
  } catch (const std::exception& e) {
    io.err << "error: " << e.what() << '\n';
  }
  return 1;
}

}  // namespace rivul::sql
