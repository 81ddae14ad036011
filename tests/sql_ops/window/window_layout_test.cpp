// Where the window operator keeps its windows: the layout open chooses from
// what a restored backend holds, the keyed slot migrated into the
// partitioned lists, what a partitioned checkpoint holds, and stored lists
// it must refuse. The operator is driven by hand on a context of the test's
// making, so the backend can be read between the steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/codec.h"
#include "json/json.h"
#include "memory/memory_budget.h"
#include "runtime/emitter_impl.h"
#include "sql/rows/row_json_codec.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/window/window_row.h"
#include "sql_ops/window/window_state.h"
#include "sql_ops/window/window_value_cell.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_read_backend.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::window_layout {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using config::JsonValue;
using Params = std::map<std::string, std::string>;

// The operator's context and each direct backend access below use this id, so the helpers read the
// same state the operator wrote.
constexpr OperatorId kOp{91};
// As a watermark this lies past the end of each window used here, so it fires whatever is still
// held.
constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();

// With a size of 1000 ms, a row at ts 1500 falls in the window from 1000 to 2000. The map is
// returned by value, so a test can override one entry before it builds the operator.
Params window_params(const char* aggregates) {
  return {{"time_column", "ts"}, {"size_ms", "1000"}, {"group_keys", "k"}, {"aggregates", aggregates}};
}

// The window operator driven by hand.
struct Driven {
  // The constructor stops short of open(), so a test can plant state first and catch what open
  // throws. The operator gets the address of ctx and the emitter captures this, so a Driven must
  // stay where it was built. ctx is declared before op and is therefore destroyed after it.
  Driven(const Params& values, StateBackend* backend, bool budget)
      : op(operator_of("tumbling_window_row", values)) {
    ctx.state_backend = backend;
    // Without a budget the pointer stays null, which is one of the conditions the layout choice
    // depends on. With one, the limit is 1 GiB, far above what these few rows need.
    if (budget) ctx.memory_budget = std::make_shared<MemoryBudget>(std::uint64_t{1} << 30, "test");
    ctx.operator_id = kOp;
    op->set_context(&ctx);
  }
  // The rows go in as one batch, in the order given, with no watermark between them.
  void rows(const std::vector<std::string>& json) {
    Batch<sql::Row> batch;
    for (const std::string& j : json) batch.emplace(row_from(j));
    op->process(StreamElement<sql::Row>::data(std::move(batch)), out);
  }
  void watermark(std::int64_t t) { op->process(StreamElement<sql::Row>(Watermark{t, false}), out); }
  // Writes the operator's state into the backend. The tests call it before they read the slots,
  // since what they assert is the content of a checkpoint.
  void checkpoint() { op->snapshot_timers(*ctx.state_backend, kOp, std::string()); }

  RuntimeContext ctx;
  RowOp op;
  std::vector<std::string> lines;
  // Only rows are recorded, as JSON text in order of arrival; other elements such as watermarks
  // are dropped. Returning true accepts each element.
  Emitter<sql::Row> out{[this](StreamElement<sql::Row> e) {
    if (e.is_data()) {
      for (const auto& r : e.batch().rows()) lines.push_back(text(r.value));
    }
    return true;
  }};
};

// Opens a slot with plain string codecs instead of the operator's own, so a test can plant bytes
// the operator cannot decode and compare stored bytes exactly.
KeyedState<std::string, std::string> raw_slot(StateBackend& backend, const std::string& slot) {
  return KeyedState<std::string, std::string>(backend, kOp, slot, string_codec(), string_codec());
}

std::map<std::string, std::string> slot_of(StateBackend& backend, const std::string& slot) {
  std::map<std::string, std::string> out;
  raw_slot(backend, slot).scan([&](const std::string& k, const std::string& v) { out[k] = v; });
  return out;
}

// Looks for the marker under the prefixed operator key, not under its bare name, and tests only
// its presence, not its value.
bool has_marker(StateBackend& backend, const std::string& list) {
  return backend.get(kOp, StateBackend::prefix_operator_key_(list + ".format")).has_value();
}

// A stored count is 8 bytes, little endian: count_bytes(1) is 01 followed by seven zero bytes. The
// table below plants counts of 5 and 9 bytes to break this rule.
std::string count_bytes(std::uint64_t n) {
  Bytes out;
  detail::append_le(out, n);
  return std::string(detail::as_chars(out));
}

// One group's stored window map: a window of the given end per entry, its
// states folded from the values v (one row per value, in order).
std::string stored_windows(const std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>& windows,
                           const std::vector<sql::AggSpec>& aggs) {
  // The entries keep the order of the argument, with no sorting here, so a caller can store
  // windows out of order.
  sql::WindowMap map;
  for (const auto& [end, values] : windows) {
    sql::WindowBucket bucket;
    // The start assumes the 1000 ms size of window_params, so these maps do not fit an operator
    // given another size.
    bucket.start = end - 1000;
    // One state per aggregate must exist before the fold below indexes into them. A map built with
    // a different list of aggregates is what the table uses as an element of other aggregates.
    bucket.states.resize(aggs.size());
    bucket.key_values = row_from(R"({"k":"a"})");
    for (const std::int64_t v : values) {
      const sql::Row row = row_from("{\"v\":" + std::to_string(v) + "}");
      for (std::size_t i = 0; i < aggs.size(); ++i) sql::update_agg(bucket.states[i], aggs[i], row);
    }
    map.emplace_back(end, std::move(bucket));
  }
  const Bytes bytes = sql::window_map_codec().encode(map);
  return std::string(detail::as_chars(bytes));
}

// Reads the same JSON text that the operator gets as its parameter, so planted states line up with
// the operator's aggregates by index.
std::vector<sql::AggSpec> specs_of(const char* aggregates) {
  std::vector<sql::AggSpec> out;
  const JsonValue entries = config::parse(aggregates);
  for (const JsonValue& entry : entries.get<JsonValue::Array>()) {
    out.push_back(sql::read_agg_entry(entry));
  }
  return out;
}

// In all three lists the count is aggregate 0. The sum or percentile is aggregate 1, which is the
// index that shows up in the value cells.
constexpr char kCount[] = R"([{"name":"n","fn":"count"}])";
constexpr char kSum[] = R"([{"name":"n","fn":"count"},{"name":"t","fn":"sum","input_column":"v"}])";
constexpr char kPercentile[] =
    R"([{"name":"n","fn":"count"},{"name":"p","fn":"percentile","input_column":"v","percentile":0.5}])";

// The windows of one group (key "a"), as the keyed slot holds them: one
// ending at 2000 and one at 1000, and a group "b" of none.
void plant_win(StateBackend& backend, const char* aggregates) {
  // The window ending at 2000 is stored before the one at 1000, so an ascending result proves the
  // migration orders them. The value 3 occurs twice, so it must come out as one cell of
  // multiplicity 2.
  const auto aggs = specs_of(aggregates);
  raw_slot(backend, "win").put("\"a\"", stored_windows({{2000, {3, 1, 3}}, {1000, {5}}}, aggs));
  raw_slot(backend, "win").put("\"b\"", stored_windows({}, aggs));
}

// The ends of a group's elements in the checkpoint, in index order.
std::vector<std::int64_t> stored_element_ends(StateBackend& backend, const std::string& group) {
  std::vector<std::int64_t> out;
  const auto counts = slot_of(backend, "win.entries.groups");
  const auto count = counts.find(group);
  // A group without a count reads as empty, the same result as a count of zero.
  if (count == counts.end()) return out;
  const auto n = static_cast<std::uint64_t>(detail::read_i64_le(reinterpret_cast<const std::byte*>(count->second.data())));
  const auto rows = slot_of(backend, "win.entries.rows");
  for (std::uint64_t i = 0; i < n; ++i) {
    // The cell key is the length of the group key, the key and the index. The group "a" includes
    // its quotes, so its length is 3 and its first cell is 3:"a":0.
    const std::string cell = std::to_string(group.size()) + ":" + group + ":" + std::to_string(i);
    const auto element = rows.find(cell);
    // The single -1 stands for a broken list: an index below the count has no row. It equals none
    // of the expected ends, so the comparison fails instead of passing on a partial list.
    if (element == rows.end()) return {-1};
    const auto map = sql::window_map_codec().decode(
        std::span(reinterpret_cast<const std::byte*>(element->second.data()), element->second.size()));
    // Each element must be a window map of exactly one window; more or fewer counts as broken too.
    if (!map || map->size() != 1) return {-1};
    out.push_back(map->front().first);
  }
  return out;
}

// Each stored value cell as "<end> <agg> <value> x<multiplicity>", in
// index order; a double value is marked "d".
std::vector<std::string> stored_cells(StateBackend& backend, const std::string& group) {
  std::vector<std::string> out;
  const auto rows = slot_of(backend, "win.values.rows");
  // The walk ends at the first missing index and does not consult the stored count, so a cell
  // behind a gap would not be seen. The count is compared separately where it matters.
  for (std::uint64_t i = 0;; ++i) {
    const auto cell = rows.find(std::to_string(group.size()) + ":" + group + ":" + std::to_string(i));
    if (cell == rows.end()) return out;
    const auto value = sql::window_value_cell_codec().decode(
        std::span(reinterpret_cast<const std::byte*>(cell->second.data()), cell->second.size()));
    if (!value) return {"undecodable"};
    // For example "2000 1 3d x2" is the double 3, held twice by aggregate 1 in the window ending
    // at 2000. The "d" is needed because a whole double prints here without a fraction and would
    // look like an integer.
    out.push_back(std::to_string(value->window_end) + " " + std::to_string(value->agg_index) + " " +
                  value->value.serialize(0) + (value->value.is<double>() ? "d" : "") + " x" + std::to_string(value->multiplicity));
  }
}

TEST(WindowRowLayout, OpenChoosesTheLayoutFromWhatTheBackendHolds) {
  const auto entries_marker = [](StateBackend& b) { b.put(kOp, StateBackend::prefix_operator_key_("win.entries.format"), "1"); };
  const auto values_marker = [](StateBackend& b) { b.put(kOp, StateBackend::prefix_operator_key_("win.values.format"), "1"); };
  const std::string synchronous = "SQL_SPILL_ERROR: entry partitions require a synchronous backend";
  const struct {
    const char* title;
    const char* aggregates;
    // Runs on the empty backend before the operator is opened, so it decides what open finds.
    std::function<void(StateBackend&)> plant;
    bool async;
    bool budget;
    bool spill_dir;
    std::string result;  // "partitioned", "working set", or the open's error
  } cases[] = {
      {"nothing stored, no budget", kSum, [](StateBackend&) {}, false, false, true, "working set"},
      {"nothing stored, no spill directory", kSum, [](StateBackend&) {}, false, true, false, "working set"},
      {"nothing stored, a budget and a spill directory", kSum, [](StateBackend&) {}, false, true, true, "partitioned"},
      {"nothing stored, a budget and a spill directory, read asynchronously", kSum, [](StateBackend&) {}, true, true,
       true, "working set"},
      {"the marker, without budget or spill directory", kSum, entries_marker, false, false, false, "partitioned"},
      {"the marker under its bare name only", kSum, [](StateBackend& b) { b.put(kOp, "win.entries.format", "1"); },
       false, false, false, "partitioned"},
      {"both markers and value cells", kPercentile, [&](StateBackend& b) { entries_marker(b); values_marker(b); },
       false, false, false, "partitioned"},
      {"the marker, read asynchronously", kSum, entries_marker, true, true, true, synchronous},
      {"the bare marker, read asynchronously", kSum, [](StateBackend& b) { b.put(kOp, "win.entries.format", "1"); },
       true, false, false, synchronous},
      {"value cells without their windows", kPercentile, values_marker, false, true, true,
       "SQL_SPILL_ERROR: window value format has no pane metadata"},
      {"value cells without their windows, for aggregates that keep none", kSum, values_marker, false, true, true,
       "partitioned"},
      {"value cells without their windows, in the working set", kPercentile, values_marker, false, true, false,
       "working set"},
      {"a stored count of 5 bytes", kSum,
       [&](StateBackend& b) {
         // The marker makes open take the partitioned layout and read the counts, even with
         // neither budget nor spill directory. The 5 bytes are then refused, as a count takes 8.
         entries_marker(b);
         raw_slot(b, "win.entries.groups").put("\"a\"", "12345");
       },
       false, false, false, "SQL_SPILL_ERROR: invalid partition length"},
      {"a stored value count of 9 bytes", kPercentile,
       [&](StateBackend& b) {
         entries_marker(b);
         values_marker(b);
         raw_slot(b, "win.values.groups").put("\"a\"", "123456789");
       },
       false, false, false, "SQL_SPILL_ERROR: invalid partition length"},
      {"an element that does not decode", kSum,
       [&](StateBackend& b) {
         entries_marker(b);
         // A count of 1 makes open read the element at index 0, where the undecodable byte is
         // planted.
         raw_slot(b, "win.entries.groups").put("\"a\"", count_bytes(1));
         raw_slot(b, "win.entries.rows").put("3:\"a\":0", "x");
       },
       false, false, false, "SQL_STATE_ERROR: slot 'win.entries.rows' holds an entry that does not decode (key '3:\"a\":0')"},
      {"an element of other aggregates", kSum,
       [&](StateBackend& b) {
         entries_marker(b);
         raw_slot(b, "win.entries.groups").put("\"a\"", count_bytes(1));
         // These bytes are a well-formed window map, but its window holds one state while the
         // operator has two aggregates, so it is refused with the same error as garbage.
         raw_slot(b, "win.entries.rows").put("3:\"a\":0", stored_windows({{1000, {1}}}, specs_of(kCount)));
       },
       false, false, false, "SQL_STATE_ERROR: slot 'win.entries.rows' holds an entry that does not decode (key '3:\"a\":0')"},
      {"a value cell that does not decode", kPercentile,
       [&](StateBackend& b) {
         entries_marker(b);
         values_marker(b);
         raw_slot(b, "win.values.groups").put("\"a\"", count_bytes(1));
         raw_slot(b, "win.values.rows").put("3:\"a\":0", "x");
       },
       false, false, false, "SQL_STATE_ERROR: slot 'win.values.rows' holds an entry that does not decode (key '3:\"a\":0')"},
      {"a window map cut short, met by the migration", kSum,
       [&](StateBackend& b) { raw_slot(b, "win").put("\"a\"", std::string("\x01\x00\x00", 3)); }, false, true, true,
       "SQL_STATE_ERROR: slot 'win' holds an entry that does not decode (key '\"a\"')"},
      {"a window map cut short, met by the working set", kSum,
       [&](StateBackend& b) { raw_slot(b, "win").put("\"a\"", std::string("\x01\x00\x00", 3)); }, false, false, false,
       "SQL_STATE_ERROR: slot 'win' holds an entry that does not decode (key '\"a\"')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    rivul::testing::TempDir spill;
    rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR",
                                        c.spill_dir ? std::optional<std::string>(spill.path().string()) : std::nullopt);
    // The temporary directory points at the same place, so a spill directory made there without
    // the setting would also be caught by the emptiness check at the end.
    rivul::testing::ScopedEnv temp_dir("TMPDIR", spill.path().string());
    std::unique_ptr<StateBackend> backend;
    if (c.async) {
      backend = std::make_unique<RemoteReadBackend>(std::make_shared<InMemoryRemotePool>(), 1, 0);
    } else {
      backend = std::make_unique<InMemoryStateBackend>();
    }
    c.plant(*backend);
    {
      // The inner scope destroys the operator before the spill directory is inspected, also when
      // open has thrown.
      Driven driven(window_params(c.aggregates), backend.get(), c.budget);
      std::string result;
      try {
        driven.op->open();
        // No case plants the group "c", so the slot it lands in after the checkpoint shows which
        // layout the operator writes. No watermark follows, so its window is still held at that
        // point.
        driven.rows({R"({"k":"c","ts":1500,"v":2})"});
        driven.checkpoint();
        result = slot_of(*backend, "win.entries.groups").contains("\"c\"") ? "partitioned" : "";
        // Appending keeps wrong outcomes visible: a group in both places gives a joined text and
        // one in neither gives an empty string, and no case expects either.
        if (slot_of(*backend, "win").contains("\"c\"")) result += "working set";
      } catch (const std::exception& e) {
        result = e.what();
      }
      EXPECT_EQ(result, c.result);
    }
    EXPECT_TRUE(std::filesystem::is_empty(spill.path())) << "a spill directory stayed";
  }
}

// The keyed slot of a working-set checkpoint restored into the partitioned
// layout: one element per window in ascending end, a percentile's values
// moved to cells, and the slot emptied of the migrated groups by the first
// checkpoint.
TEST(WindowRowLayout, TheKeyedSlotMigratesIntoTheLists) {
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  InMemoryStateBackend backend;
  plant_win(backend, kPercentile);
  Driven driven(window_params(kPercentile), &backend, true);
  driven.op->open();
  // No row was processed before this checkpoint, so what the lists hold comes from the migration
  // alone.
  driven.checkpoint();
  EXPECT_EQ(stored_element_ends(backend, "\"a\""), (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_EQ(stored_element_ends(backend, "\"b\""), std::vector<std::int64_t>{});
  // The values 3, 1, 3 of the later window become the cells 1 and 3 in ascending order, the second
  // with multiplicity 2. Cells of the earlier window come first.
  EXPECT_EQ(stored_cells(backend, "\"a\""), (std::vector<std::string>{"1000 1 5d x1", "2000 1 1d x1", "2000 1 3d x2"}));
  // The group "b" had no windows to move, yet its entry must go too.
  EXPECT_TRUE(slot_of(backend, "win").empty()) << "a migrated group stayed in the slot";
  EXPECT_TRUE(has_marker(backend, "win.entries") && has_marker(backend, "win.values"));
  // Firing from the migrated state shows that nothing was lost on the way: the median of 1, 3, 3
  // is 3 and the count is still 3.
  driven.watermark(kEnd);
  EXPECT_EQ(driven.lines, (std::vector<std::string>{R"({"k":"a","n":1,"p":5.0,"window_end":1000,"window_start":0})",
                                                    R"({"k":"a","n":3,"p":3.0,"window_end":2000,"window_start":1000})"}));
}

// Windows ending at 10, 20 and 30 with watermark 25: the first two fire in
// order, the one at 30 moves down to index 0 and the count becomes 1; a
// group whose windows all fired leaves the lists.
TEST(WindowRowLayout, AFiringMovesTheWindowsLeftDown) {
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  InMemoryStateBackend backend;
  Params values = window_params(R"([{"name":"n","fn":"count"},{"name":"vs","fn":"array_agg","input_column":"v"}])");
  // With a size of 10, the timestamps 5, 15 and 25 fall in the windows ending at 10, 20 and 30.
  values["size_ms"] = "10";
  Driven driven(values, &backend, true);
  driven.op->open();
  // The latest row of "a" comes first, so the order of firing cannot simply be the order of
  // arrival.
  driven.rows({R"({"k":"a","ts":25,"v":3})", R"({"k":"a","ts":5,"v":1})", R"({"k":"a","ts":15,"v":2})",
               R"({"k":"b","ts":7,"v":4})"});
  driven.watermark(25);
  // The order of groups within a firing is free; a group's windows fire in order.
  std::vector<std::string> fired = driven.lines;
  // The first nine characters are {"k":"a", and so cover just the group. The stable sort brings
  // the groups into a fixed order but keeps the order of lines within each, so windows fired out
  // of order would still fail the comparison.
  std::stable_sort(fired.begin(), fired.end(), [](const std::string& x, const std::string& y) {
    return x.substr(0, 9) < y.substr(0, 9);
  });
  EXPECT_EQ(fired, (std::vector<std::string>{R"({"k":"a","n":1,"vs":[1],"window_end":10,"window_start":0})",
                                             R"({"k":"a","n":1,"vs":[2],"window_end":20,"window_start":10})",
                                             R"({"k":"b","n":1,"vs":[4],"window_end":10,"window_start":0})"}));
  driven.checkpoint();
  EXPECT_EQ(stored_element_ends(backend, "\"a\""), std::vector<std::int64_t>{30});
  // The whole slot is compared, so a count of zero left behind for "b" would fail as well.
  EXPECT_EQ(slot_of(backend, "win.entries.groups"), (std::map<std::string, std::string>{{"\"a\"", count_bytes(1)}}));
  // One row in total means the fired windows' elements are gone, not merely hidden behind a lower
  // count.
  EXPECT_EQ(slot_of(backend, "win.entries.rows").size(), 1u);
  // The array's values live in value cells too. The cell of the window ending at 30 is now at
  // index 0, and its integer value carries no "d".
  EXPECT_EQ(stored_cells(backend, "\"a\""), std::vector<std::string>{"30 1 3 x1"});
  EXPECT_EQ(slot_of(backend, "win.values.groups"), (std::map<std::string, std::string>{{"\"a\"", count_bytes(1)}}));
}

}  // namespace
}  // namespace rivul::sql_ops::window_layout
