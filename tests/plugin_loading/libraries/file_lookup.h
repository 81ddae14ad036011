#pragma once

// An asynchronous lookup of a JSON-lines file by one integer column, answered
// on a pool thread of its own: what the user-code plugin registers for the
// tests, and the Nexmark benchmark in its own process for q13's side input.
// The file is read once per process into a hash map by its key column; each
// operator that calls the function finds the file on its first call. A probe
// without a match, or whose probe column holds no integer, gets an empty row;
// a negative probe fails its call, as a store that refuses a key would.
// Both forms of an asynchronous function: one call per row, or one per batch
// of rows (one pool job and one wake-up per batch).

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

std::optional<std::int64_t> integer_cell(const Row& row, std::string_view column) {
  const auto it = row.find(column);
  if (it == row.end() || it->second.kind() != JsonValue::int_kind) return std::nullopt;
  return it->second.get<std::int64_t>();
}

// The rows of a JSON-lines file by the integer in one column.
using Table = std::unordered_map<std::int64_t, Row>;

std::shared_ptr<const Table> load(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("user code plugin: cannot read " + path);
  auto table = std::make_shared<Table>();
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const JsonValue value = rivul::config::parse(line);
    Row row;
    for (const auto& [name, cell] : value.get<JsonValue::Object>()) row[std::string_view(name)] = cell;
    if (const auto k = integer_cell(row, key)) (*table)[*k] = std::move(row);
  }
  return table;
}

// Each file is read once per process.
std::shared_ptr<const Table> table_of(const std::string& path, const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Table>> tables;
  std::lock_guard lock(mutex);
  if (auto it = tables.find(path); it != tables.end()) return it->second;
  return tables.emplace(path, load(path, key)).first->second;
}

// The keys are taken on the stage thread; the rows come from a pool thread.
rivul::async::Task<std::vector<Row>> look_up(std::string name, std::shared_ptr<const Table> table,
                                             std::vector<std::optional<std::int64_t>> keys) {
  std::optional<std::int64_t> refused;
  for (const auto& key : keys) {
    if (key && *key < 0 && !refused) refused = key;
  }
  auto found = std::make_shared<std::vector<Row>>(keys.size());
  rivul::async::Completion done;
  pool().submit_blocking([table = std::move(table), keys = std::move(keys), found, done] {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i]) continue;
      if (const auto it = table->find(*keys[i]); it != table->end()) (*found)[i] = it->second;
    }
    done.complete();
  });
  co_await done;
  if (refused) throw std::runtime_error(name + ": no row has a negative key (" + std::to_string(*refused) + ")");
  co_return std::move(*found);
}

rivul::async::Task<Row> only_row(rivul::async::Task<std::vector<Row>> rows) {
  std::vector<Row> found = co_await std::move(rows);
  co_return std::move(found.front());
}

// One lookup: the file a function of no arguments names, by `dim_key`, probed
// by `probe_key`. Each copy (each operator's) finds its table once.
struct FileLookup {
  std::string name;
  std::string (*path)();
  std::string probe_key;
  std::string dim_key;
  mutable std::shared_ptr<const Table> table;

  const std::shared_ptr<const Table>& table_() const {
    if (!table) {
      const std::string file = path();
      if (file.empty()) throw std::runtime_error(name + ": no file to look up in");
      table = table_of(file, dim_key);
    }
    return table;
  }
  rivul::async::Task<std::vector<Row>> operator()(std::span<const Row> probes) const {
    std::vector<std::optional<std::int64_t>> keys;
    keys.reserve(probes.size());
    for (const Row& probe : probes) keys.push_back(integer_cell(probe, probe_key));
    return look_up(name, table_(), std::move(keys));
  }
  rivul::async::Task<Row> operator()(const Row& probe) const {
    return only_row(look_up(name, table_(), {integer_cell(probe, probe_key)}));
  }
};

FileLookup file_lookup(std::string name, std::string (*path)(), std::string probe_key, std::string dim_key) {
  return FileLookup{std::move(name), path, std::move(probe_key), std::move(dim_key), nullptr};
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The lookup of q13's side input: ${NEXMARK_DATA}/side_input.jsonl by "key",
// probed by "side_key".
FileLookup nexmark_side_input() {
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
