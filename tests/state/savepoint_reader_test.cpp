// The savepoint reader lists a snapshot's operators, slots, keys and values:
// on the payload a job on the executor left in a file-backed state
// directory, and on hand-made keys that are not plain keyed-state keys.
#include "state/savepoint_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "core/key_group.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "runtime/support/parallel_io.h"
#include "runtime/support/pipeline.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "support/scratch.h"

namespace rivul {
namespace {

using state_processor::collect_entries;
using state_processor::EntryMap;
using state_processor::Savepoint;
using state_processor::StateEntry;
using Int = std::int64_t;

// Counts its values per key "k|<value % 5>" in the slot "count", as text.
class SavepointCountPerKey final : public Operator<Int, Int> {
 public:
  // Filled in by open() and read by the test once the job has ended; it is how the test finds this
  // operator's entries in the savepoint.
  OperatorId id{};

  // counts_ can only be made from ctx_, so it stays empty until this has run; process()
  // dereferences it without checking.
  void open() override {
    id = ctx_->operator_id;
    counts_.emplace(ctx_->keyed_state<std::string, std::string>("count", string_codec(), string_codec()));
  }
  // Watermarks and barriers go to their handlers and stop at the is_data() check, so only data
  // elements reach the counting loop.
  void process(const Input& e, Output& out) override {
    if (e.kind() == Input::kWatermark) on_watermark(e.watermark(), out);
    if (e.kind() == Input::kBarrier) on_barrier(e.barrier(), out);
    if (!e.is_data()) return;
    for (const auto& r : e.batch().rows()) {
      // Value 7 gives "k|2". The '|' is the byte that also ends the slot name in a stored key, so
      // these keys show that only the first one splits.
      const std::string key = "k|" + std::to_string(r.value % 5);
      const std::optional<std::string> n = counts_->get(key);
      // Counts are kept as decimal text, a missing key counting as 0, so the test can compare the
      // stored bytes with "12" directly.
      counts_->put(key, std::to_string((n ? std::stoll(*n) : 0) + 1));
    }
    out.emit_data(Batch<Int>(e.batch()));
  }
  std::string name() const override { return "count_per_key"; }

 private:
  std::optional<KeyedState<std::string, std::string>> counts_;
};

// Builds a stored key from exact leading bytes and then text: raw_key({7}, "slot|user") is byte 7
// followed by nine characters. The head is unsigned char so that 0xFF fits in the braces without
// narrowing.
std::string raw_key(std::initializer_list<unsigned char> head, std::string_view rest) {
  std::string key(head.begin(), head.end());
  key.append(rest);
  return key;
}

TEST(SavepointReaderTest, ListsTheStateAJobCheckpointedToAFileBackend) {
  testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  testing::ScratchDir scratch;
  auto pace = std::make_shared<testing::Pace>(1);
  auto counter = std::make_shared<SavepointCountPerKey>();
  auto sink = std::make_shared<testing::CollectingSink>();
  Dag dag(16);
  const auto source = dag.add_source<Int>(std::make_shared<testing::RangeSource>(pace, 0, 1, 1000, 10));
  dag.add_sink<Int>(dag.add_operator<Int, Int>(source, counter), sink);
  // Taken before the Dag is moved into the executor below; after that, dag is a moved-from object.
  const std::vector<Dag::BarrierInjector> injectors = dag.barrier_injectors();

  auto backend = std::make_shared<FileBackedStateBackend>(scratch / "state");
  testing::AckLog acks;
  JobConfig config;
  config.state_backend = backend;
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(dag), std::move(config));
  // The limit of 60 is what makes the counts exact: the source stops there, the test waits until
  // all 60 are out, and only then injects the barrier, so checkpoint 1 covers the values 0 to 59.
  pace->allow(60);
  executor.start();
  pace->wait_emitted(60);
  for (const auto& inject : injectors) inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
  pace->poke();
  // The job is cancelled only after the acknowledgement; cancelling earlier could end it before
  // the checkpoint file exists.
  acks.wait_for(1);
  executor.cancel();
  executor.await_termination();
  ASSERT_EQ(acks.entries(), (std::vector<testing::AckLog::Entry>{{1, true, ""}}));

  const Savepoint savepoint = Savepoint::load_from_file(backend->path_for(CheckpointId(1)));
  // The id is 0 although the file belongs to checkpoint 1: loading from a file does not recover it
  // from the path. Loading from a Snapshot does carry the id over, as the 17 in the next test
  // shows.
  EXPECT_EQ(savepoint.checkpoint_id, 0u);
  const EntryMap entries = collect_entries(savepoint);
  // Only the counter and the source have state; the sink adds no operator. The choice of source_id
  // further down relies on there being exactly two.
  ASSERT_EQ(savepoint.operators().size(), 2u);
  ASSERT_TRUE(entries.contains(counter->id));

  // Each of the five keys counted 12 of the first 60 values; the key's own
  // '|' stays in the key.
  const auto& slots = entries.at(counter->id);
  ASSERT_EQ(slots.size(), 1u);
  std::map<std::string, StateEntry> expected;
  for (int k = 0; k < 5; ++k) {
    const std::string key = "k|" + std::to_string(k);
    // The group is computed from the user key alone, such as "k|0", without the slot name or the
    // leading group byte.
    expected[key] = StateEntry{key_group_of(key), key, "12"};
  }
  const auto& keys = slots.at("count");
  // Equal sizes, together with finding each expected key below, rule out extra keys.
  ASSERT_EQ(keys.size(), expected.size());
  for (const auto& [key, want] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(keys.contains(key));
    EXPECT_EQ(keys.at(key).key_group, want.key_group);
    EXPECT_EQ(keys.at(key).key, want.key);
    EXPECT_EQ(keys.at(key).value, want.value);
  }

  // The source's position is operator state: listed raw, with its 0xFF byte.
  const OperatorId source_id = savepoint.operators().front() == counter->id ? savepoint.operators().back()
                                                                            : savepoint.operators().front();
  const std::string position = raw_key({0xFF}, "position");
  ASSERT_EQ(entries.at(source_id).size(), 1u);
  const auto& raw = entries.at(source_id).at("<raw>");
  ASSERT_TRUE(raw.contains(position));
  // Raw entries report group 0, not the 255 of their first byte. The value 60 is the position
  // after the values 0 to 59.
  EXPECT_EQ(raw.at(position).key_group, 0u);
  EXPECT_EQ(raw.at(position).value, "60");
}

// Stored keys of every shape, written straight into a backend and read back
// through a snapshot of it.
TEST(SavepointReaderTest, DecomposesEveryShapeOfStoredKey) {
  // stored is the exact key put into the backend; slot, group and key are what the reader must
  // make of it.
  struct Case {
    const char* what;
    std::string stored;
    std::string slot;
    std::uint8_t group;
    std::string key;
  };
  // Byte 0 is the group, the slot runs up to the first '|' after it, and the rest is the key: byte
  // 7 with "slot|user" gives group 7, slot "slot", key "user". The search has to start at byte 1,
  // because group 124 is itself '|'. A key that does not split this way is listed under "<raw>"
  // with group 0 and its full stored bytes, group byte included.
  const Case cases[] = {
      {"one byte", "x", "<raw>", 0, "x"},
      {"keyed", raw_key({7}, "slot|user"), "slot", 7, "user"},
      {"empty slot name", raw_key({9}, "|user"), "", 9, "user"},
      {"two separators", raw_key({3}, "slot|a|b"), "slot", 3, "a|b"},
      {"group 124 is the separator byte", raw_key({124}, "slot|g"), "slot", 124, "g"},
      {"operator state", raw_key({0xFF}, "txn-handle"), "<raw>", 0, raw_key({0xFF}, "txn-handle")},
      {"no separator after byte 0", raw_key({5}, "plain"), "<raw>", 0, raw_key({5}, "plain")},
      {"separator only at byte 0", raw_key({'|'}, "abc"), "<raw>", 0, raw_key({'|'}, "abc")},
  };
  InMemoryStateBackend backend;
  const OperatorId op(4);
  // The value names its case, so an entry filed under the wrong key is noticed. No two cases share
  // both slot and key, since such entries would merge into one.
  for (const Case& c : cases) backend.put(op, c.stored, "v:" + std::string(c.what));
  // Written after operator 4 but expected before it: operators are listed by ascending id, not in
  // order of writing.
  backend.put(OperatorId(2), raw_key({1}, "s|k"), "other");

  const Savepoint savepoint = Savepoint::load_from_snapshot(backend.snapshot(CheckpointId(17)));
  EXPECT_EQ(savepoint.checkpoint_id, 17u);
  EXPECT_EQ(savepoint.operators(), (std::vector<OperatorId>{OperatorId(2), OperatorId(4)}));
  const EntryMap entries = collect_entries(savepoint);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.begin()->first, OperatorId(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& slots = entries.at(op);
    ASSERT_TRUE(slots.contains(c.slot));
    ASSERT_TRUE(slots.at(c.slot).contains(c.key));
    const StateEntry& e = slots.at(c.slot).at(c.key);
    EXPECT_EQ(e.key_group, c.group);
    EXPECT_EQ(e.key, c.key);
    EXPECT_EQ(e.value, "v:" + std::string(c.what));
  }
}

// Keys differing only in their key-group byte meet at one slot and key: one
// entry remains, whole, of one of them.
TEST(SavepointReaderTest, KeysDifferingOnlyInTheirGroupByteKeepOneEntry) {
  InMemoryStateBackend backend;
  backend.put(OperatorId(1), raw_key({1}, "s|k"), "from 1");
  backend.put(OperatorId(1), raw_key({2}, "s|k"), "from 2");
  const EntryMap entries = collect_entries(Savepoint::load_from_snapshot(backend.snapshot(CheckpointId(1))));
  const auto& keys = entries.at(OperatorId(1)).at("s");
  ASSERT_EQ(keys.size(), 1u);
  const StateEntry& e = keys.at("k");
  // Either survivor passes, but a mixture such as group 1 with "from 2" fails.
  EXPECT_EQ(e.value, "from " + std::to_string(e.key_group));
}

TEST(SavepointReaderTest, EmptySnapshotsAndFilesThatAreNotSnapshots) {
  InMemoryStateBackend empty;
  const Savepoint nothing = Savepoint::load_from_snapshot(empty.snapshot(CheckpointId(2)));
  EXPECT_TRUE(nothing.operators().empty());
  EXPECT_TRUE(collect_entries(nothing).empty());
  EXPECT_TRUE(collect_entries(Savepoint::load_from_snapshot(Snapshot{})).empty());

  testing::ScratchDir scratch;
  const std::filesystem::path missing = scratch / "missing.snap";
  EXPECT_EQ(testing::error_of<std::runtime_error>([&] { Savepoint::load_from_file(missing); }),
            "Savepoint::load_from_file: cannot open " + missing.string());

  const std::filesystem::path garbage = scratch / "garbage.snap";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(garbage) << "not a snapshot at all";
  const std::string error = testing::error_of([&] { Savepoint::load_from_file(garbage); });
  // The wording of the decoding error is left open; it only has to be an error, and a different
  // one from the failure to open.
  EXPECT_NE(error, "<no error>");
  EXPECT_EQ(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
}  // namespace rivul
