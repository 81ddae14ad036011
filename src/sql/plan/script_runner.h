#pragma once

// Runs one SQL script against a catalog: DDL changes the catalog, every
// INSERT and bare SELECT becomes a job graph handed to a submit callback,
// and the first failing statement ends the script. Progress goes to `out`,
// diagnostics ("error: ", "warning: ", parse and compile errors) to `err`.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cluster/job_graph.h"
#include "sql/plan/analyze.h"

namespace rivul::sql {

class Catalog;

struct ScriptRunOptions {
  bool explain = false;
  std::uint32_t parallelism = 1;
  std::string job_name;
  // A bare SELECT runs into a generated print table.
  bool print_bare_select = false;
  // When set, a bare SELECT runs into a generated collect table, whose name
  // is appended here once its job is submitted; takes precedence over
  // print_bare_select.
  std::vector<std::string>* collect_tables = nullptr;
  // The memory ANALYZE may hold for its counts, and the budget it charges.
  AnalyzeLimits analyze_limits;
};

struct ScriptIO {
  std::ostream& out;
  std::ostream& err;
};

// The job graph and its name; 0 when submitted. A non-zero answer ends the
// script with that status.
using SubmitCallback = std::function<int(const cluster::JobGraphSpec& graph, const std::string& job_name)>;

// Takes the functions a catalog created out of the process-wide registries,
// for an engine that closes: its catalog registers them again before its next
// script if it was persisted, and another engine may create them anew.
void unregister_catalog_functions(const Catalog& catalog);

// 0 when every statement succeeded, 1 for a failure the runner reports, or
// the submit callback's non-zero answer. Never throws.
int run_script(const std::string& script, Catalog& catalog, const ScriptRunOptions& options, const ScriptIO& io,
               const SubmitCallback& submit);

}  // namespace rivul::sql
