#pragma once

// Row operators built by their registered kind, as a worker builds them,
// with the small inputs their tests feed and the lines a run leaves: what
// the window family's tests share.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/operator_registry.h"
#include "common/collecting_queue.h"
#include "common/keeping_backend.h"
#include "common/sql_installed.h"
#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "state/in_memory_state_backend.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::testing {

using rivul::testing::CollectingQueue;

inline RowOp operator_of(const std::string& kind, const std::map<std::string, std::string>& values) {
  rivul::testing::install_sql_once();
  const auto factory = cluster::OperatorRegistry::default_instance().find_operator(kind, "row", "row");
  if (!factory) throw std::runtime_error(kind + " is not registered");
  return std::static_pointer_cast<Operator<sql::Row, sql::Row>>(factory->build(params(values)));
}

inline sql::Row row_from(const std::string& json) {
  return sql::row_columns_from_json(config::parse(json).get<config::JsonValue::Object>());
}

// One batch of rows given as JSON objects.
inline StreamElement<sql::Row> rows(std::initializer_list<const char*> objects) {
  Batch<sql::Row>::Rows records;
  for (const char* object : objects) records.push_back(record(row_from(object)));
  return StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records)));
}

inline StreamElement<sql::Row> wm(std::int64_t t, bool idle = false) {
  return StreamElement<sql::Row>(Watermark{t, idle});
}

// What reached the sink, in order: "@<time> <row>" per record,
// "watermark <time>[ idle]" per watermark below the end of input.
inline std::vector<std::string> lines(const GraphRun<sql::Row>& run) {
  constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
  std::vector<std::string> out;
  std::size_t batch = 0;
  for (const std::string& entry : run.sink->log) {
    if (entry == "data") {
      for (const auto& r : run.sink->batches.at(batch++).rows()) {
        out.push_back("@" + std::to_string(r.event_time.value_or(std::numeric_limits<std::int64_t>::min())) + " " +
                      text(r.value));
      }
    } else if (entry.starts_with("watermark:") && entry != "watermark:" + std::to_string(kEnd)) {
      std::string w = "watermark " + entry.substr(10);
      if (w.ends_with(":idle")) w.replace(w.size() - 5, 5, " idle");
      out.push_back(w);
    }
  }
  return out;
}

// The entries of slot "win" a checkpoint holds, (group key, stored bytes)
// by group key.
inline std::vector<std::pair<std::string, std::string>> window_slot(const rivul::testing::KeepingBackend& kept,
                                                                    std::uint64_t checkpoint, OperatorId op) {
  InMemoryStateBackend restored;
  restored.restore(*kept.kept(checkpoint), KeyGroupRange{});
  std::vector<std::pair<std::string, std::string>> entries;
  restored.scan(op, [&](std::string_view key, std::string_view value) {
    if (key.size() > 5 && key.substr(1, 4) == "win|") entries.emplace_back(key.substr(5), value);
  });
  std::sort(entries.begin(), entries.end());
  return entries;
}

inline std::vector<std::string> window_slot_keys(const rivul::testing::KeepingBackend& kept, std::uint64_t checkpoint,
                                                 OperatorId op) {
  std::vector<std::string> keys;
  for (auto& [key, value] : window_slot(kept, checkpoint, op)) keys.push_back(std::move(key));
  return keys;
}

}  // namespace rivul::sql_ops::testing
