// The user code a host brings to its SQL, as a plugin would bring it:
// - "person_by_bidder", "person_by_bidder_batch" and "nexmark_side_input",
//   asynchronous lookups of a JSON-lines file by one probe column, answered
//   on a pool thread of the plugin's own (file_lookup.h). "person_by_bidder"
//   (one call per row) and "person_by_bidder_batch" (one per batch) read the
//   file USER_CODE_PERSON_FILE names and look up the probe's "bidder" by
//   "id"; "nexmark_side_input" (one call per batch) reads
//   ${NEXMARK_DATA}/side_input.jsonl and looks up "side_key" by "key". A
//   probe without a match gets an empty row.
// - the model provider "test": score = 2.5 x + 1 and label "big" from x 10 up,
//   else "small", for the feature x, and batch_rows, the rows of the call that
//   predicted it; a negative x fails. The model option "form" picks how it is
//   called: "batch" (three rows at a time, a negative x failing the batch),
//   "async" (on several threads, each prediction taking x % 3 ms) or one row at
//   a time.
// - the process table function "count_per_key" of count_per_key.h.
// - the process table function "held_when_freed", which passes its rows on
//   and whose instance, as it is freed, waits up to 20 s for the file that
//   USER_CODE_FREE_GATE names, then writes "<that file>.freed" holding
//   "after the gate" or "before the gate": whether the host made the file
//   before the state of the job was freed.
// - the process table function "held_at_first_row", which passes its rows
//   on, its first one only once the file USER_CODE_HOLD_GATE names exists
//   (waiting up to 20 s).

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
#include "plugin/plugin.h"
#include "rivul_abi_facts.h"
#include "count_per_key.h"
#include "file_lookup.h"

namespace {

using namespace rivul::testing::file_lookup;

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

// Waits up to 20 s for the file at `path`; whether it came.
bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (std::ifstream(path).good()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class HeldAtFirstRow final : public rivul::KeyedProcessFunction<std::string, rivul::sql::Row, rivul::sql::Row> {
 public:
  void process_element(const rivul::Record<rivul::sql::Row>& record, Context&,
                       rivul::Collector<rivul::sql::Row>& out) override {
    if (!held_) {
      held_ = true;
      (void)wait_for_file(env_or_empty("USER_CODE_HOLD_GATE"));
    }
    out.collect(rivul::sql::Row(record.value));
  }

 private:
  bool held_ = false;
};

class HeldWhenFreed final : public rivul::KeyedProcessFunction<std::string, rivul::sql::Row, rivul::sql::Row> {
 public:
  HeldWhenFreed() : gate_(env_or_empty("USER_CODE_FREE_GATE")) {}
  ~HeldWhenFreed() override {
    if (gate_.empty()) return;
    const bool opened = wait_for_file(gate_);
    std::ofstream(gate_ + ".freed") << (opened ? "after the gate" : "before the gate");
  }
  void process_element(const rivul::Record<rivul::sql::Row>& record, Context&,
                       rivul::Collector<rivul::sql::Row>& out) override {
    out.collect(rivul::sql::Row(record.value));
  }

 private:
  std::string gate_;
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
    const auto persons = [] { return env_or_empty("USER_CODE_PERSON_FILE"); };
    functions.register_function("person_by_bidder", file_lookup("person_by_bidder", persons, "bidder", "id"));
    functions.register_batch_function("person_by_bidder_batch",
                                      file_lookup("person_by_bidder_batch", persons, "bidder", "id"));
    functions.register_batch_function("nexmark_side_input", nexmark_side_input());
    rivul::sql::ModelProviderRegistry::global().register_provider(
        "test", [](const rivul::sql::ModelProviderRegistry::Options& options) {
          const auto form = options.find("form");
          return std::make_shared<TestModel>(form == options.end() ? "" : form->second);
        });
    rivul::sql::PtfRegistry::global().register_function(
        "count_per_key",
        {[] { return std::make_shared<rivul::testing::CountPerKey>(); },
         {{"k", rivul::columnar::utf8()}, {"window_end", rivul::columnar::int64()}, {"n", rivul::columnar::int64()}}});
    rivul::sql::PtfRegistry::global().register_function(
        "held_when_freed", {[] { return std::make_shared<HeldWhenFreed>(); }, {{"k", rivul::columnar::utf8()}}});
    rivul::sql::PtfRegistry::global().register_function(
        "held_at_first_row", {[] { return std::make_shared<HeldAtFirstRow>(); },
                              {{"k", rivul::columnar::utf8()}, {"v", rivul::columnar::int64()}}});
    return 0;
  } catch (const std::exception& e) {
    std::snprintf(error, error_len, "%s", e.what());
    return 1;
  }
}
