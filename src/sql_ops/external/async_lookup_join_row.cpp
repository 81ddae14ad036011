#include "sql_ops/external/async_lookup_join_row.h"

#include <coroutine>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expr/async_function_registry.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/external/async_lookup_row.h"
#include "sql_ops/external/call_params.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql_ops {

namespace {

using sql::Row;

// One output cell: the output name, and the column it is read from.
struct Carried {
  config::InternedName output;
  std::string input;
};

struct JoinShape {
  sql::AsyncFunctionRegistry::Function function;
  std::vector<Carried> probe;
  std::vector<Carried> dim;
};

std::vector<Carried> carried(const std::string& alias, const std::vector<std::string>& columns) {
  std::vector<Carried> out;
  out.reserve(columns.size());
  for (const std::string& c : columns) out.push_back({config::InternedName::intern(alias + "_" + c), c});
  return out;
}

void carry(const Row& from, const std::vector<Carried>& columns, Row& to) {
  for (const Carried& c : columns) {
    const auto it = from.find(std::string_view(c.input));
    to[c.output] = it == from.end() ? config::JsonValue() : it->second;
  }
}

// Awaits the looked-up task so that a resumption of the join before that
// task finished (the operator's poll of a call that waits without a
// Completion) is passed on to it: the join goes on only once it finished.
struct ResumeLookup {
  std::coroutine_handle<async::Task<Row>::promise_type> lookup;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> join) {
    auto& promise = lookup.promise();
    promise.continuation = join;
    promise.arrived.store(false, std::memory_order_relaxed);
    lookup.resume();
    // As a task's own await: whichever side arrives second goes on.
    return !promise.arrived.exchange(true, std::memory_order_acq_rel);
  }
  void await_resume() const noexcept {}
};

// The probe row is the task's own copy: the batch it came in is gone
// before a lookup that waits completes.
async::Task<Row> join_call(std::shared_ptr<const JoinShape> shape, Row probe) {
  async::Task<Row> lookup = shape->function(probe);
  if (!lookup.valid()) throw std::logic_error("rivul::async::Task::get(): empty task");
  while (!lookup.done()) co_await ResumeLookup{lookup.handle()};
  const Row dim = lookup.get();
  Row joined;
  carry(probe, shape->probe, joined);
  carry(dim, shape->dim, joined);
  sql::copy_row_kind(probe, joined);
  co_return joined;
}

}  // namespace

std::shared_ptr<Operator<sql::Row, sql::Row>> make_async_lookup_join_row(const plugin::BuildContext& ctx) {
  const std::string kind = kind::async_lookup_join_row;
  const std::string name = param(ctx, "function_name").value_or("");
  if (name.empty()) throw std::runtime_error(kind + ": 'function_name' param is required");
  auto shape = std::make_shared<JoinShape>();
  shape->function = sql::AsyncFunctionRegistry::global().lookup(name);
  if (!shape->function) {
    throw std::runtime_error(kind + ": function '" + name + "' is not registered in AsyncFunctionRegistry::global()");
  }
  shape->probe = carried(param(ctx, "probe_alias").value_or(""), split_list(param(ctx, "probe_columns").value_or("")));
  shape->dim = carried(param(ctx, "dim_alias").value_or(""), split_list(param(ctx, "dim_columns").value_or("")));
  const std::size_t max_in_flight = max_in_flight_param(ctx, kind);
  return std::make_shared<RowLookupOperator>(
      [shape = std::shared_ptr<const JoinShape>(shape)](const Row& probe) { return join_call(shape, probe); },
      max_in_flight, ordered_param(ctx), kind);
}

}  // namespace rivul::sql_ops
