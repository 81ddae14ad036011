#pragma once

// Asynchronous row functions, called by asynchronous lookups and lookup joins.
//
// A function gets the input row and returns a task of its result row. The
// row is valid only during the call: a task that reads it after it first
// suspends keeps a copy (take it by value). The task runs on the stage
// thread, is started there and is resumed only there. It may finish at once,
// or wait in one of two ways:
// - For work done elsewhere (a pool thread, a client library's callback) it
//   awaits an async::Completion that the other side completes from any
//   thread. The stage then sleeps until the completion comes, and the task is
//   never resumed before it.
// - Suspended on anything else, it is resumed every 100 microseconds, also
//   before its work is done: it must then look again and suspend again.
// A task that throws fails the stage when its result is due. Work handed to
// other threads keeps what it needs by shared ownership: a stage that is
// cancelled destroys the tasks still waiting, and a later completion resumes
// nothing.
//
// A function may offer a batch form instead: one call with the rows of a
// whole input batch, whose task gives one result row per input row, in the
// same order (an empty row where a lookup finds nothing). The rows are
// valid as the one row is above. Lookups then make one call, and wait
// once, per batch; a caller of the row form gets a batch of one row.

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/task.h"
#include "sql/rows/row.h"

namespace rivul::sql {

class AsyncFunctionRegistry {
 public:
  using Function = std::function<async::Task<Row>(const Row&)>;
  using BatchFunction = std::function<async::Task<std::vector<Row>>(std::span<const Row>)>;

  static AsyncFunctionRegistry& global();

  // Creates or replaces the entry; an empty function is refused with std::invalid_argument.
  void register_function(std::string name, Function function);
  // As register_function, for a function in its batch form.
  void register_batch_function(std::string name, BatchFunction function);
  // Empty when the name is not registered. A function registered in its
  // batch form is called with a batch of the one row.
  Function lookup(const std::string& name) const;
  // Empty when the name is not registered or has no batch form.
  BatchFunction lookup_batch(const std::string& name) const;
  bool contains(const std::string& name) const;
  // Sorted by bytes.
  std::vector<std::string> names() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  struct Entry {
    Function row;
    BatchFunction batch;  // empty for a function without a batch form
  };
  std::unordered_map<std::string, Entry> functions_;
};

}  // namespace rivul::sql
