// The user code a host brings to its SQL, as a plugin would bring it:
// - "person_by_bidder" and "nexmark_side_input", asynchronous lookups of a
//   JSON-lines file by one probe column, answered on a pool thread of the
//   plugin's own. "person_by_bidder" reads the file USER_CODE_PERSON_FILE
//   names and looks up the probe's "bidder" by "id"; "nexmark_side_input"
//   reads ${NEXMARK_DATA}/side_input.jsonl and looks up "side_key" by "key".
//   A probe without a match gets an empty row.
// - the model provider "test": score = 2.5 x + 1 and label "big" from x 10 up,
//   else "small", for the feature x, and batch_rows, the rows of the call that
//   predicted it; a negative x fails. The model option "form" picks how it is
//   called: "batch" (three rows at a time, a negative x failing the batch),
//   "async" (on several threads, each prediction taking x % 3 ms) or one row at
//   a time.
// - the process table function "count_per_key" of count_per_key.h.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/completion.h"
#include "async/completion_executor.h"
#include "columnar/type.h"
#include "core/codec.h"
#include "expr/async_function_registry.h"
#include "expr/model_provider_registry.h"
#include "expr/ptf_registry.h"
#include "json/json.h"
#include "plugin/abi_version.h"
#include "plugin/plugin_impl.h"
#include "rivul_abi_facts.h"
#include "count_per_key.h"

namespace {

using rivul::sql::Row;
using rivul::config::JsonValue;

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

class TestModel final : public rivul::sql::ModelProvider {
 public:
  explicit TestModel(std::string form) : form_(std::move(form)) {}

  Row predict(const Row& features) override {
    const auto it = features.find(std::string_view("x"));
    const double x = it == features.end() ? 0 : it->second.as_number();
    if (x < 0) throw std::runtime_error("test model: cannot score a negative x");
    if (form_ == "async") std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(x) % 3));
    Row out;
    out["score"] = JsonValue(2.5 * x + 1);
    out["label"] = JsonValue(x >= 10 ? "big" : "small");
    out["batch_rows"] = JsonValue(std::int64_t{1});
    return out;
  }
  std::vector<Row> predict_batch(const std::vector<Row>& features) override {
    std::vector<Row> out;
    for (const Row& row : features) {
      out.push_back(predict(row));
      out.back()["batch_rows"] = JsonValue(static_cast<std::int64_t>(features.size()));
    }
    return out;
  }
  bool supports_async() const override { return form_ == "async"; }
  std::size_t preferred_batch_size() const override { return form_ == "batch" ? 3 : 0; }

 private:
  std::string form_;
};

}  // namespace

RIVUL_PLUGIN_DEFINE_BUILD_FACTS()

RIVUL_PLUGIN_EXPORT const rivul::cluster::PluginMetadata* rivul_plugin_metadata() {
  static const rivul::cluster::PluginMetadata metadata{"user_code", "1.0.0"};
  return &metadata;
}

RIVUL_PLUGIN_EXPORT int rivul_plugin_register(rivul::plugin::PluginRegistry*, char* error, std::size_t error_len) {
  try {
    auto& functions = rivul::sql::AsyncFunctionRegistry::global();
    functions.register_function(
        "person_by_bidder",
        file_lookup("person_by_bidder", [] { return env_or_empty("USER_CODE_PERSON_FILE"); }, "bidder", "id"));
    functions.register_function(
        "nexmark_side_input",
        file_lookup(
            "nexmark_side_input",
            [] {
              const std::string dir = env_or_empty("NEXMARK_DATA");
              return dir.empty() ? dir : dir + "/side_input.jsonl";
            },
            "side_key", "key"));
    rivul::sql::ModelProviderRegistry::global().register_provider(
        "test", [](const rivul::sql::ModelProviderRegistry::Options& options) {
          const auto form = options.find("form");
          return std::make_shared<TestModel>(form == options.end() ? "" : form->second);
        });
    rivul::sql::PtfRegistry::global().register_function(
        "count_per_key",
        {[] { return std::make_shared<rivul::testing::CountPerKey>(); },
         {{"k", rivul::columnar::utf8()}, {"window_end", rivul::columnar::int64()}, {"n", rivul::columnar::int64()}}});
    return 0;
  } catch (const std::exception& e) {
    std::snprintf(error, error_len, "%s", e.what());
    return 1;
  }
}
