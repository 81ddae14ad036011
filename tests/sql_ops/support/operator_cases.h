#pragma once

// Operator behaviour as case files: each family of SQL operators keeps its
// cases in tests/sql_ops/<family>/cases.txt, and the runner plays every case
// through the operator built by its kind (or the operators the planner makes
// of a SQL text), once whole and once cut by a checkpoint and a restore at
// every point between two input elements, and expects the case's output each
// time. docs/adding-a-row-operator.md describes the format, and the
// functions the cases of the operators that call out of the engine name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/stream_element.h"
#include "sql/rows/row.h"
#include "state/state_backend.h"

namespace rivul::sql_ops::testing {

// One element of an input: a batch of rows with their times and kinds, a
// watermark or a barrier. An operator of two inputs is given each element on
// the side it names; a watermark that names none reaches both sides, and so
// does every barrier.
struct CaseElement {
  enum class Kind { rows, watermark, barrier } kind = Kind::rows;
  enum class Side { both, left, right } side = Side::both;
  Records<sql::Row> rows;
  Watermark watermark;
};

struct OperatorCase {
  std::string title;
  int line = 0;  // of the case's first line, for messages
  // Either an operator kind and its parameters...
  std::string kind;
  std::map<std::string, std::string> params;
  // ... or a SELECT over the tables, each "<name> (<columns>)" with options
  // after " with ", read from files by the planner's own source.
  std::string sql;
  std::vector<std::string> tables;
  // An input line names a side: the operator reads two inputs.
  bool two_inputs = false;
  std::vector<CaseElement> input;
  std::vector<std::string> output;  // the expected lines, written as the runner writes them
  // The error an operator fails the run with; a case that fails gives no
  // output and runs whole only.
  std::optional<std::string> error;
  // What its operators count as dropped in a whole run, and report to the
  // dead-letter queue, as run_case writes the reports.
  std::uint64_t dropped = 0;
  std::vector<std::string> dead_letters;
};

// The cases of one file; throws std::runtime_error naming the line of a
// malformed one.
std::vector<OperatorCase> read_cases(const std::filesystem::path& file);

// Where a run keeps its state: the backend under the runner's keeping one
// (null: in memory) and the job's memory budget in bytes (0: none).
struct CaseState {
  std::function<std::shared_ptr<StateBackend>()> backend;
  std::uint64_t memory_budget = 0;
};

// What a run of a case gave. `lines`: what the case's operators emit for
// its input, rows as "<+I|-U|+U|-D> [@<time>] <JSON object>", "watermark
// <time>|max [idle]" for each watermark that advances, "barrier" for each
// barrier of the input. `error`: the first error an operator failed with,
// or "". Of a whole run, `dropped`: the rows its operators counted as
// dropped; `dead_letters`: their reports to the dead-letter queue as
// "<payload> <origin> <stage>: <error>".
struct CaseRun {
  std::vector<std::string> lines;
  std::string error;
  std::uint64_t dropped = 0;
  std::vector<std::string> dead_letters;
};

// The two inputs of an operator of two inputs reach it in the case's order,
// each element taken before the next is given; at the end the left input
// ends first, then the right.
// With `cut`, the run stops at a checkpoint taken before input element `cut`,
// and a new run restored from it plays the rest; the lines are those the
// first run emitted before the checkpoint and all the second run emits.
// `first` is the state of the whole run or of the run before the cut,
// `restored` that of the run after it.
CaseRun run_case(const OperatorCase& c, std::optional<std::size_t> cut = std::nullopt, const CaseState& first = {},
                 const CaseState& restored = {});

// The cuts a case is played at: none for a case that fails, else one before
// each input element and one after the last.
std::size_t cuts_of(const OperatorCase& c);

// How a family's test puts the lines of a run whose records ran as tasks
// into the order it compares: records of different keys finish in any order.
using TaskOrder = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// How the lines of a run are compared with the case's output: as they are;
// each put in an order first; or, for an operator whose records run as tasks
// and whose rows may leave before a watermark they came after, as the same
// watermarks and rows where before each watermark at least the rows the
// case has before it leave.
struct LineOrder {
  TaskOrder order;
  bool rows_pass_watermarks = false;
};

// Expects of the run what the case says: its output or its error, and of a
// whole run the rows dropped and the dead letters.
void expect_case_run(const OperatorCase& c, const CaseRun& run, bool whole, const LineOrder& order = {});

// A task order for operators whose firings come per key as their reads
// complete: the rows between two watermarks or barriers sorted, the marks
// kept in place.
std::vector<std::string> rows_unordered_between_marks(const std::vector<std::string>& lines);

// Every case of the file, whole and cut by a checkpoint before each input
// element, with the operator in the partitioned and the asynchronous mode;
// and cut in the middle and restored from one mode into another. Each run
// gives the case's output, both put in `tasks_order` when a run had its
// records as tasks, or in every run with `order_partitioned` (a family whose
// partitioned layout fires in the order of its lists); the rows of a run of
// tasks of the kinds `rows_pass_watermarks` names may leave before a
// watermark they came after.
void expect_in_every_state_mode(const std::filesystem::path& file, const TaskOrder& tasks_order,
                                bool order_partitioned = false,
                                const std::vector<std::string>& rows_pass_watermarks = {});

// An operator a case runs: its kind and parameters.
struct CaseOperator {
  std::string kind;
  std::map<std::string, std::string> params;
};

// The case's operator, or the operators the planner makes of its query
// between the table's source and the sink; the functions the cases name are
// registered once this returned.
std::vector<CaseOperator> operators_of(const OperatorCase& c);

// Every family's case file under `root`, by family name.
std::map<std::string, std::filesystem::path> case_files(const std::filesystem::path& root);

}  // namespace rivul::sql_ops::testing
