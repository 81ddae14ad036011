// Decimal keys by value across a job: two row files keyed by decimals of
// different scales and an integer, each keyed by row_compute_key and routed
// by that key to a two-input operator at parallelism 2, planned as a
// coordinator plans it and run on a worker. Rows whose cells have one key
// text reach one subtask and meet there.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/built_in_factories.h"
#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "common/scripted_worker_session.h"
#include "common/sql_installed.h"
#include "common/temp_dir.h"
#include "operators/co_operator.h"
#include "plugin/plugin.h"
#include "sql_ops/basic/row_stages.h"
#include "sql_ops/key_text.h"
#include "worker/worker.h"

namespace rivul::sql_ops {
namespace {

using namespace std::chrono_literals;
using config::JsonValue;
using sql::Row;

constexpr char kPairing[] = "test_pairing_co_op";

// A cell as it was written: a decimal's digits, anything else its JSON text.
std::string written(const JsonValue& cell) {
  if (cell.is<std::string>() && cell.get<std::string>().starts_with('\x01')) return cell.get<std::string>().substr(1);
  return cell.serialize();
}

// Pairs the rows of both inputs whose "k" cells have one key text, as each
// arrives: {"pair": "<left k> ~ <right k>"}; at the end each row that met
// none: {"alone": "<k>"}.
class Pairing final : public CoOperator<Row, Row, Row> {
 public:
  void process_element1(Input1& element, Output& out) override { take(element, left_, right_, true, out); }
  void process_element2(Input2& element, Output& out) override { take(element, right_, left_, false, out); }
  void flush(Output& out) override {
    Batch<Row> batch;
    for (const auto* side : {&left_, &right_}) {
      for (const auto& [key, cells] : *side) {
        for (const Kept& kept : cells) {
          if (!kept.met) batch.emplace(row("alone", written(kept.cell)));
        }
      }
    }
    if (!batch.empty()) out.emit_data(std::move(batch));
  }
  std::string name() const override { return kPairing; }

 private:
  struct Kept {
    JsonValue cell;
    bool met = false;
  };
  using Side = std::map<std::string, std::vector<Kept>>;

  static Row row(const char* name, std::string text) {
    Row r;
    r[name] = JsonValue(std::move(text));
    return r;
  }

  void take(Input1& element, Side& own, Side& other, bool left, Output& out) {
    Batch<Row> batch;
    for (const auto& record : element.batch().rows()) {
      const JsonValue& cell = record.value.at("k");
      const std::string key = key_text(cell);
      Kept mine{cell, false};
      for (Kept& theirs : other[key]) {
        theirs.met = mine.met = true;
        const std::string l = written(left ? cell : theirs.cell);
        const std::string r = written(left ? theirs.cell : cell);
        batch.emplace(row("pair", l + " ~ " + r));
      }
      own[key].push_back(std::move(mine));
    }
    if (!batch.empty()) out.emit_data(std::move(batch));
  }

  Side left_;
  Side right_;
};

cluster::OperatorSpec op(std::string id, std::string type, std::vector<std::string> inputs,
                         std::map<std::string, std::string> params, std::uint32_t parallelism = 1,
                         std::string key_by = {}) {
  cluster::OperatorSpec spec;
  spec.id = std::move(id);
  spec.type = std::move(type);
  spec.inputs = std::move(inputs);
  spec.parallelism = parallelism;
  spec.out_channel = "row";
  spec.params = std::move(params);
  spec.key_by = std::move(key_by);
  return spec;
}

void write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const auto& line : lines) out << line << "\n";
}

TEST(DecimalKeys, MeetAcrossScalesAndTheIntegerOnOneSubtask) {
  rivul::testing::install_sql_once();
  cluster::ensure_built_ins_registered();
  static const bool registered = [] {
    plugin::PluginRegistry registry;
    registry.register_co_operator<Row, Row, Row>(
        kPairing, [](const plugin::BuildContext&) { return std::make_shared<Pairing>(); });
    return true;
  }();
  ASSERT_TRUE(registered);

  rivul::testing::TempDir dir;
  const auto left = dir.path() / "left.jsonl";
  const auto right = dir.path() / "right.jsonl";
  const auto out = dir.path() / "out.jsonl";
  // A decimal cell is a string behind the byte 0x01.
  write_lines(left, {R"({"k":"\u00011.50"})", R"({"k":"\u00012.00"})", R"({"k":"\u00013.25"})"});
  write_lines(right, {R"({"k":"\u00011.5"})", R"({"k":"\u00013.2"})", R"({"k":2})"});

  cluster::JobGraphSpec graph;
  graph.ops = {
      op("left", "file_json_source", {}, {{"path", left.string()}}),
      op("right", "file_json_source", {}, {{"path", right.string()}}),
      op("left_key", "row_compute_key", {"left"}, {{"columns", "k"}}),
      op("right_key", "row_compute_key", {"right"}, {{"columns", "k"}}),
      op("pair", kPairing, {"left_key", "right_key"}, {}, 2, "row_key"),
      op("out", "file_json_sink", {"pair"}, {{"path", out.string()}}),
  };
  const cluster::JobPlan plan =
      cluster::plan_job(graph, cluster::OperatorRegistry::default_instance(), cluster::RunnerRegistry::default_instance());
  ASSERT_EQ(plan.tasks.size(), 7u);  // the pairing operator in two subtasks

  rivul::testing::ScriptedCoordinator coordinator;
  cluster::Worker::Config config;
  config.heartbeat_interval = 200ms;
  config.slots = 16;
  cluster::Worker worker("w1", "127.0.0.1", config);
  auto session = rivul::testing::connect_worker(worker, coordinator);
  ASSERT_TRUE(session);
  rivul::testing::ScriptedJob job(1, plan, {session.get()});
  ASSERT_TRUE(job.run());
  EXPECT_TRUE(worker.await_all_tasks(20s));

  std::vector<std::string> seen;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const JsonValue row = config::parse(line);
    seen.push_back(row.contains("pair") ? "pair " + row.at("pair").get<std::string>()
                                        : "alone " + row.at("alone").get<std::string>());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"alone 3.2", "alone 3.25", "pair 1.50 ~ 1.5", "pair 2.00 ~ 2"}));
}

}  // namespace
}  // namespace rivul::sql_ops
