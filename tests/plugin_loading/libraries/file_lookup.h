#pragma once

// An asynchronous lookup of a JSON-lines file by one probe column, answered
// on a pool thread of its own: what the user-code plugin registers for the
// tests, and the Nexmark benchmark in its own process for q13's side input.
// A probe without a match gets an empty row.

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "async/completion.h"
#include "async/completion_executor.h"
#include "expr/async_function_registry.h"
#include "json/json.h"

// In a namespace of each including file's own, so that a plugin's copy is
// never bound to its host's.
namespace rivul::testing::file_lookup {
namespace {

using sql::Row;
using config::JsonValue;

rivul::async::ThreadPoolCompletionExecutor& pool() {
  static rivul::async::ThreadPoolCompletionExecutor threads(4);
  return threads;
}

std::string cell_text(const Row& row, const std::string& column) {
  const auto it = row.find(std::string_view(column));
  return it == row.end() ? std::string() : it->second.serialize();
}

// The rows of a JSON-lines file by the text of one column.
using Table = std::map<std::string, Row>;

std::shared_ptr<const Table> table_of(const std::string& path, const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Table>> tables;
  std::lock_guard lock(mutex);
  if (auto it = tables.find(path); it != tables.end()) return it->second;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("user code plugin: cannot read " + path);
  auto table = std::make_shared<Table>();
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const JsonValue value = rivul::config::parse(line);
    Row row;
    for (const auto& [name, cell] : value.get<JsonValue::Object>()) row[std::string_view(name)] = cell;
    (*table)[cell_text(row, key)] = std::move(row);
  }
  tables.emplace(path, table);
  return table;
}

// The probe row is the task's own copy; the answer comes from a pool thread.
rivul::async::Task<Row> look_up(std::shared_ptr<const Table> table, std::string probe_key, Row probe) {
  auto found = std::make_shared<Row>();
  rivul::async::Completion done;
  pool().submit_blocking([table, key = cell_text(probe, probe_key), found, done] {
    if (auto it = table->find(key); it != table->end()) *found = it->second;
    done.complete();
  });
  co_await done;
  co_return std::move(*found);
}

rivul::sql::AsyncFunctionRegistry::Function file_lookup(std::string name, std::string (*path)(), std::string probe_key,
                                                        std::string dim_key) {
  return [name, path, probe_key, dim_key](const Row& probe) {
    const std::string file = path();
    if (file.empty()) throw std::runtime_error(name + ": no file to look up in");
    return look_up(table_of(file, dim_key), probe_key, probe);
  };
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The lookup of q13's side input: ${NEXMARK_DATA}/side_input.jsonl by "key",
// probed by "side_key".
rivul::sql::AsyncFunctionRegistry::Function nexmark_side_input() {
  return file_lookup(
      "nexmark_side_input",
      [] {
        const std::string dir = env_or_empty("NEXMARK_DATA");
        return dir.empty() ? dir : dir + "/side_input.jsonl";
      },
      "side_key", "key");
}

}  // namespace
}  // namespace rivul::testing::file_lookup
