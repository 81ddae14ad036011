// The semi and anti join beyond its cases: its parameters, what it refuses
// to take, the state it stores and what it refuses to read back, output
// batches while its left rows live on disk, and the state time-to-live.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/keeping_backend.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "memory/memory_budget.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/join/semi_join_row.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_pool.h"
#include "state/remote_read_backend.h"
#include "support/row_graph.h"
#include "support/two_inputs.h"

namespace rivul::sql_ops::semi_join_test {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using namespace testing::two_inputs;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;
using sql::Row;
using Op = sql::SemiAntiJoinRowOp;

// Builds the operator through the same factory call a job plan would reach, so a refusal surfaces
// here as an exception, before any job runs. Parallelism is set on the build context and not in
// the parameters, because the factory checks the two against each other.
CoRowOp semi(Params values, std::uint32_t parallelism = 1) {
  plugin::BuildContext ctx = params(std::move(values));
  ctx.parallelism = parallelism;
  return make_semi_join_row(ctx);
}

// Starts from one key column k on both sides and lets entries of extra replace or add to it.
// Leaving out null_aware matters: with anti set to 1 and nothing else, the operator runs
// null-aware, which is why most tests below pass only the anti flag and the plain cases pass
// null_aware 0 explicitly.
Params keyed(Params extra = {}) {
  Params p = {{"left_key_column", "k"}, {"right_key_column", "k"}};
  for (auto& [k, v] : extra) p[k] = v;
  return p;
}

// The returned callback holds its own reference to the backend, so a caller may pass a temporary.
// A budget of 0 leaves the job's memory budget as the configuration already has it; a positive one
// is what moves the null-aware left rows to disk in the tests that set a spill directory.
ConfigureRun with_backend(std::shared_ptr<StateBackend> backend, std::uint64_t budget = 0) {
  return [backend, budget](JobConfig& config, const std::vector<OperatorId>&) {
    config.state_backend = backend;
    if (budget > 0) config.memory_budget = std::make_shared<MemoryBudget>(budget, "execution");
  };
}

// Opens a slot with string codecs for key and value, bypassing the operator's own codecs. That
// lets the tests plant bytes the operator could never have written, and read keys in exactly the
// form they are stored in, such as [7] for a key of the single number 7.
KeyedState<std::string, std::string> raw_slot(StateBackend& backend, OperatorId op, const char* slot) {
  return KeyedState<std::string, std::string>(backend, op, slot, string_codec(), string_codec());
}

// The scan order of a backend is not relied on, so the keys are sorted. They sort as text and not
// as numbers: ids 3, 10 and 11 come back as 10, 11, 3, and expected lists must be written in that
// order.
std::vector<std::string> keys(StateBackend& backend, OperatorId op, const char* slot) {
  std::vector<std::string> out;
  raw_slot(backend, op, slot).scan([&](const std::string& key, const std::string&) { out.push_back(key); });
  std::sort(out.begin(), out.end());
  return out;
}

// The refusals compare the whole message, so rewording an error in the factory breaks this test.
// The parallelism 4 case names no null_aware flag and is still refused as null-aware, which pins
// the default; the next case pins that "true" is accepted as a flag value like "1".
TEST(SemiJoinRowFactory, ReadsItsFlagsAndKeyListsAndRefusesWhatItCannotRun) {
  const struct {
    Params values;
    std::uint32_t parallelism;
    std::string error;
  } refused[] = {
      {{}, 1, "semi_join_row: 'left_key_column' param is required"},
      {{{"left_key_column", ""}, {"right_key_column", "k"}}, 1, "semi_join_row: 'left_key_column' param is required"},
      {{{"left_key_column", "k"}}, 1, "semi_join_row: 'right_key_column' param is required"},
      {keyed({{"anti", "1"}}), 4, "semi_join_row: null-aware NOT IN runs as one subtask; got parallelism 4"},
      {keyed({{"anti", "true"}, {"null_aware", "true"}}), 2,
       "semi_join_row: null-aware NOT IN runs as one subtask; got parallelism 2"},
  };
  // A build that succeeds is recorded as a failure without ending the loop, so the remaining cases
  // still run. Only std::runtime_error is caught here; another exception type would escape and
  // fail the whole test.
  for (const auto& c : refused) {
    try {
      (void)semi(c.values, c.parallelism);
      ADD_FAILURE() << "built: " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Every key's rows meet on one subtask: a semi join and a plain anti join
  // run at any parallelism.
  EXPECT_EQ(semi(keyed(), 4)->name(), "semi_join_row");
  EXPECT_EQ(semi(keyed({{"anti", "1"}, {"null_aware", "0"}}), 4)->name(), "semi_join_row");

  // "TRUE" is no flag: this is a semi join. A left row of a key that has a
  // right row is emitted, in either mode; a list cut at every comma keeps
  // its blanks and drops a final empty piece.
  const auto backend = std::make_shared<InMemoryStateBackend>();
  // The right row comes first, so the left row finds its match on arrival. The list "k, y," gives
  // the columns "k" and " y" with its leading blank, and "k, x" gives "k" and " x", so both rows
  // have the key values 1 and 2. With trimmed names the columns would not be found under the names
  // these rows use.
  const auto steps = join_steps({{rows(kRight, {R"({"k":1," x":2})"})}, {rows(kLeft, {R"({"k":1," y":2,"id":7})"})}});
  for (const char* null_aware : {"0", "1", "TRUE"}) {
    SCOPED_TRACE(null_aware);
    const auto run = run_co(steps,
                            semi({{"anti", "TRUE"},
                                  {"null_aware", null_aware},
                                  {"left_key_column", "k, y,"},
                                  {"right_key_column", "k, x"}}),
                            with_backend(std::make_shared<InMemoryStateBackend>()));
    ASSERT_EQ(first_error(run), "");
    // One insert tells the two joins apart: had "TRUE" been read as the anti flag, the matched
    // left row would have been held back and the output would be empty.
    EXPECT_EQ(texts(run.sink->records()), (std::vector<std::string>{R"(- {" y":2,"__row_kind":"insert","id":7,"k":1})"}));
  }
}

// Covers eight combinations of mode, side and row kind. A plain row of the same key precedes the
// retraction, so the refusal is tested on a key that already has state. The join counts and stores
// arrivals only and has no path that takes a row back out, hence the stage must fail instead of
// carrying on with wrong counts.
TEST(SemiJoinRowInput, ARetractionOnEitherInputFailsTheStage) {
  for (const bool null_aware : {false, true}) {
    for (const std::size_t side : {kLeft, kRight}) {
      for (const char* kind : {"delete", "update_before"}) {
        SCOPED_TRACE(std::string(kind) + (side == kLeft ? " on the left" : " on the right") +
                     (null_aware ? ", null-aware" : ", plain"));
        const std::string row = std::string(R"({"__row_kind":")") + kind + R"(","k":1})";
        const auto run = run_co({rows(side, {R"({"k":1})", row})},
                                semi(keyed({{"anti", "1"}, {"null_aware", null_aware ? "1" : "0"}})),
                                with_backend(std::make_shared<InMemoryStateBackend>()));
        EXPECT_EQ(first_error(run),
                  std::string("semi_join_row: received a '") + kind + "' row; this operator takes insert-only input");
      }
    }
  }
  // An update_after is an arrival.
  const auto run = run_co({rows(kLeft, {R"({"__row_kind":"update_after","k":1})"})}, semi(keyed({{"anti", "1"}})),
                          with_backend(std::make_shared<InMemoryStateBackend>()));
  EXPECT_EQ(first_error(run), "");
  // With no right rows at all, NOT IN holds for the left row, so it leaves as one record.
  EXPECT_EQ(run.sink->records().size(), 1u);
}

// Checkpoints outlive the process that wrote them, so both codecs are held to exact text as well
// as to a round trip. The first row carries a string that starts with a control character and a
// float with a whole value, two things a careless JSON round trip would change.
TEST(SemiJoinRowState, StoredFormsReadBackWhatTheyWroteAndRefuseWhatIsNotOne) {
  const auto list = Op::left_entry_list_codec();
  const Op::LeftEntries written = {{parse_row(R"({"d":"\u00011.50","f":2.0,"s":"x"})"), true},
                                   {parse_row(R"({"a":1})"), false}};
  const auto read = list.decode(list.encode(written));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE(sql::testing::same_row((*read)[0].row, written[0].row));
  EXPECT_TRUE((*read)[0].emitted);
  EXPECT_FALSE((*read)[1].emitted);
  // Pins the stored layout: a list of objects with e for the emitted flag and r for the row. The
  // planted probes further down are written by hand in this layout, so a change here has to be
  // carried over to them.
  EXPECT_EQ(rivul::detail::chars(list.encode({written[1]})), R"([{"e":false,"r":{"a":1}}])");

  const auto masked = Op::masked_codec();
  // Each part of the key is the JSON text of its value, or nothing where the part is absent. Text
  // keeps types apart: the number 1 is stored as "1", while the string a keeps its own quotes and
  // is stored as "\"a\"".
  const Op::MaskedKey key = {std::string("1"), std::nullopt, std::string("\"a\"")};
  EXPECT_EQ(rivul::detail::chars(masked.encode(key)), R"(["1",null,"\"a\""])");
  EXPECT_EQ(masked.decode(masked.encode(key)), key);
  // In turn: a part that is neither text nor null, an object in place of a list, a list cut short,
  // and a list nested in the list. Decoding must report no value for these, not throw or return a
  // partial key.
  for (const char* damaged : {"[1]", "{}", "[", R"([["1"]])"}) {
    EXPECT_FALSE(masked.decode(rivul::detail::as_bytes(damaged)).has_value()) << damaged;
  }
}

// Planted state, restored at open.
using Plant = std::function<void(StateBackend&, OperatorId)>;

// Captures its arguments by copy, since the plant runs later, inside the job's configuration
// callback, where the operator's id is first known.
Plant plant(const char* slot, std::string key, std::string bytes) {
  return [=](StateBackend& backend, OperatorId op) { raw_slot(backend, op, slot).put(key, bytes); };
}

// One probe entry in the left list layout: a left row with a NULL key that was already emitted. It
// is a list of exactly one row, as the slot refuses a list of two.
std::string probe(int id) { return R"([{"e":true,"r":{"id":)" + std::to_string(id) + R"(,"k":null}}])"; }

// Each case plants one unreadable entry and expects the job's first error to name both the slot
// and the key. Skipping such an entry would silently lose rows or counts and give wrong join
// results, so the operator has to stop.
TEST(SemiJoinRowState, StoredStateThatCannotBeReadFailsTheOpen) {
  const auto damaged = [](const char* slot, const char* key) {
    return "SQL_STATE_ERROR: slot '" + std::string(slot) + "' holds an entry that does not decode (key '" + key + "')";
  };
  // The parameters pick which slots are in use: the null slots belong to the null-aware anti join,
  // and the deadline case sets state_ttl_ms so that there are deadlines to read. The damage is
  // either in the value or, for the ids x1 and +1, in the key, where only a plain number is
  // accepted.
  const struct {
    const char* title;
    Params params;
    std::vector<Plant> plants;
    std::string error;
  } cases[] = {
      {"a left list that is no list", keyed({{"anti", "1"}}), {plant("saL", "[7]", "[1]")}, damaged("saL", "[7]")},
      {"a right count of 4 bytes", keyed({{"anti", "1"}}), {plant("saR", "[7]", "abcd")}, damaged("saR", "[7]")},
      {"a probe of two rows",
       keyed({{"anti", "1"}}),
       {plant("saNullProbes", "0", R"([{"e":true,"r":{}},{"e":true,"r":{}}])")},
       damaged("saNullProbes", "0")},
      {"a probe id that is no number", keyed({{"anti", "1"}}), {plant("saNullProbes", "x1", probe(1))},
       damaged("saNullProbes", "x1")},
      {"a null right holding a number", keyed({{"anti", "1"}}), {plant("saNullRights", "0", "[1]")},
       damaged("saNullRights", "0")},
      {"a null right id with a sign", keyed({{"anti", "1"}}), {plant("saNullRights", "+1", "[null]")},
       damaged("saNullRights", "+1")},
      {"a single value that is no JSON", keyed({{"anti", "1"}}), {plant("saNull", "", "{")}, damaged("saNull", "")},
      {"a single value without rights",
       keyed({{"anti", "1"}}),
       {plant("saNull", "", R"({"probes":[]})")},
       damaged("saNull", "")},
      {"a single value whose probe lacks its flag",
       keyed({{"anti", "1"}}),
       {plant("saNull", "", R"({"probes":[{"row":{}}],"rights":[]})")},
       damaged("saNull", "")},
      {"a single value whose right holds a number",
       keyed({{"anti", "1"}}),
       {plant("saNull", "", R"({"probes":[],"rights":[[1]]})")},
       damaged("saNull", "")},
      {"a deadline that is no number", keyed({{"state_ttl_ms", "1000"}, {"null_aware", "0"}}),
       {plant("sj_ttl", "[7]", "abc")}, damaged("sj_ttl", "[7]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto backend = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
    const auto run = run_co({rows(kLeft, {R"({"id":1,"k":7})"})}, semi(c.params),
                            [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                              // The plants go in while the job is being configured, before the
                              // operator opens, so it finds them as if they came from an earlier
                              // run. The join is the first operator, hence ids.at(0).
                              for (const auto& p : c.plants) p(*backend, ids.at(0));
                              config.state_backend = backend;
                            });
    EXPECT_EQ(first_error(run), c.error);
  }
}

// Stored probes have ids 3 and 10, so numbering resumes at 11: the probe from the single value
// becomes 11 and the new left row 12. Reusing an id would overwrite a stored probe, and its row
// could then never be retracted.
TEST(SemiJoinRowState, ProbesRestoredByIdKeepTheirIdsAndTheSingleValueIsNumberedAfterThem) {
  const auto backend = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
  OperatorId op{};
  // A NULL left row, a checkpoint, then a right row that retracts every probe.
  const auto steps = join_steps({{rows(kLeft, {R"({"id":4,"k":null})"})},
                               both(StreamElement<Row>(CheckpointBarrier{5})),
                               {rows(kRight, {R"({"k":1})"})}});
  // The new row is emitted at once because the right side is still empty. The right row then makes
  // NULL NOT IN unknown for every probe, so all four are deleted in numeric id order 3, 10, 11,
  // 12; text order would have put id 2 ahead of id 1.
  const auto run = run_co(steps, semi(keyed({{"anti", "1"}})), [&](JobConfig& config, const std::vector<OperatorId>& ids) {
    op = ids.at(0);
    plant("saNullProbes", "3", probe(1))(*backend, op);
    plant("saNullProbes", "10", probe(2))(*backend, op);
    plant("saNull", "", R"({"probes":[{"emitted":true,"row":{"id":3,"k":null}}],"rights":[]})")(*backend, op);
    config.state_backend = backend;
  });
  ASSERT_EQ(first_error(run), "");
  EXPECT_EQ(texts(run.sink->records()), (std::vector<std::string>{
                                             R"(- {"__row_kind":"insert","id":4,"k":null})",
                                             R"(- {"__row_kind":"delete","id":1,"k":null})",
                                             R"(- {"__row_kind":"delete","id":2,"k":null})",
                                             R"(- {"__row_kind":"delete","id":3,"k":null})",
                                             R"(- {"__row_kind":"delete","id":4,"k":null})",
                                         }));
  // The barrier sits between the left row and the right row, so this snapshot shows the probes
  // before they are retracted.
  const auto snapshot = backend->kept(5);
  ASSERT_TRUE(snapshot.has_value());
  InMemoryStateBackend stored;
  stored.restore(*snapshot, KeyGroupRange{});
  EXPECT_EQ(keys(stored, op, "saNullProbes"), (std::vector<std::string>{"10", "11", "12", "3"}));
  // The single value is moved into the per-id slot and removed. If it stayed, the next restore
  // would number its probes a second time.
  EXPECT_EQ(keys(stored, op, "saNull"), std::vector<std::string>{});
}

TEST(SemiJoinRowModes, LeftRowsOnDiskLeaveInBatchesOf64) {
  rivul::testing::TempDir spill;
  // Declared after the directory, so the variable is put back before the directory is destroyed.
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  std::vector<std::string> left;
  for (int id = 0; id < 150; ++id) left.push_back(R"({"id":)" + std::to_string(id) + R"(,"k":1})");
  const std::vector<Step> steps = {rows(kLeft, left), rows(kRight, {R"({"k":1})"})};
  const auto run = run_co(steps, semi(keyed({{"anti", "1"}})),
                          with_backend(std::make_shared<InMemoryStateBackend>(), std::uint64_t{1} << 30));
  ASSERT_EQ(first_error(run), "");
  std::vector<std::size_t> sizes;
  for (const auto& b : run.sink->batches) sizes.push_back(b.size());
  // 150 rows leave as 64 + 64 + 22, once as inserts when they arrive and once as deletes when the
  // matching right row comes. The last, short batch must be flushed too, or 22 rows would go
  // missing each time.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 22, 64, 64, 22}));
  const auto records = run.sink->records();
  ASSERT_EQ(records.size(), 300u);
  // Deletes come in the order the left rows arrived: record 150 + i retracts id i.
  for (std::size_t i = 0; i < 150; ++i) {
    EXPECT_EQ(sql::row_kind_of(records[150 + i].value), "delete");
    EXPECT_EQ(records[150 + i].value.at("id"), config::JsonValue(static_cast<std::int64_t>(i)));
  }
}

// Null-aware mode on a backend that reads asynchronously keeps its left rows
// in a working set, which a small budget spills with the others; a
// checkpoint of the spilled sets restores to the output of a run in memory.
TEST(SemiJoinRowModes, SpilledWorkingSetsCheckpointAndRestoreToTheOutputOfARunInMemory) {
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  const auto key = [](int v) { return v < 0 ? std::string("null") : std::to_string(v); };
  // In batches of 20 rows: a queue holds a few of them at once.
  const auto lefts = [&](int from, int to) {
    std::vector<Step> out;
    for (int id = from; id < to; ++id) {
      if ((id - from) % 20 == 0) out.push_back(rows(kLeft, {}));
      out.back().element.batch().rows().push_back(record(parse_row("{\"id\":" + std::to_string(id) + ",\"a\":" + key(id % 11 == 0 ? -1 : id % 40) +
                    ",\"b\":" + key(id % 13 == 0 ? -1 : id % 9) + ",\"pad\":\"" + std::string(64, 'p') + "\"}"),
                                                                 std::nullopt));
    }
    return out;
  };
  const auto rights = [&](int from, int to) {
    std::vector<std::string> out;
    // The right rows with a NULL part are n = 25 and n = 33, both after the checkpoint. They act
    // on left rows restored from it: n = 25 gives (NULL, 4), which makes NOT IN unknown for the
    // left row with id 4 and key (4, 4).
    for (int n = from; n < to; ++n) {
      out.push_back("{\"x\":" + key(n == 25 ? -1 : (n * 7) % 50) + ",\"y\":" + key(n == 33 ? -1 : (n * 5) % 11) +
                    "}");
    }
    return out;
  };
  // The barrier is the last step, so the first run emits nothing that the second run would repeat.
  const std::vector<Step> before = join_steps({lefts(0, 200), {rows(kRight, rights(0, 20))},
                                              {rows(kLeft, {R"({"a":null,"b":2,"id":-1})"})},
                                              both(StreamElement<Row>(CheckpointBarrier{1}))});
  const std::vector<Step> after = join_steps({lefts(200, 300), {rows(kRight, rights(20, 40))}, lefts(300, 350)});
  const Params not_in = {{"anti", "1"}, {"left_key_column", "a,b"}, {"right_key_column", "x,y"}};
  std::vector<Step> whole = before;
  whole.insert(whole.end(), after.begin(), after.end());
  // Changes may leave in a different order once sets are spilled, so lines are compared sorted.
  // Inserts and deletes are not folded, so an extra insert and delete pair would still show up as
  // a difference.
  const auto sorted = [](std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const auto in_memory = run_co(whole, semi(not_in), with_backend(std::make_shared<InMemoryStateBackend>()));
  ASSERT_EQ(first_error(in_memory), "");

  auto pool = std::make_shared<InMemoryRemotePool>();
  // The operator's own budget is small, the job's ample.
  const auto spilled = [&](std::shared_ptr<StateBackend> backend) -> ConfigureRun {
    return [backend](JobConfig& config, const std::vector<OperatorId>& ids) {
      config.state_backend = backend;
      config.memory_budget = std::make_shared<MemoryBudget>(std::uint64_t{1} << 30, "execution");
      // The limit of 24 KiB applies to the join alone and is what forces its working sets to
      // spill.
      config.operator_memory_limits[ids.at(0)] = std::uint64_t{24} << 10;
    };
  };
  const auto first = run_co(before, semi(not_in), spilled(std::make_shared<RemoteReadBackend>(pool, 2, 0)));
  ASSERT_EQ(first_error(first), "");
  auto stored = std::make_shared<RemoteReadBackend>(pool, 2, 0);
  // The snapshot carries an id and no bytes: the state itself is in the pool, which both backends
  // share.
  stored->restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
  const auto second = run_co(after, semi(not_in), spilled(stored));
  ASSERT_EQ(first_error(second), "");
  std::vector<std::string> restored = texts(first.sink->records());
  for (const auto& line : texts(second.sink->records())) restored.push_back(line);
  EXPECT_EQ(sorted(restored), sorted(texts(in_memory.sink->records())));
  // Guards against the comparison passing on two nearly empty outputs.
  EXPECT_GT(in_memory.sink->records().size(), 50u);
}

// Key 3 would expire at 2200, but the right row at 1600 moves its deadline to 2600, past the
// watermark of 2300. The right row of key 1 at 2400 then meets no left row, so it retracts nothing
// and only starts new right state for that key.
TEST(SemiJoinRowTtl, AnExpiredKeyLeavesNothingInItsSlotsInEveryMode) {
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  // Key 1 (deadline 2000) expires at 2300; key 3 was touched at 1600.
  const std::vector<Step> steps = join_steps({
      {rows(kLeft, {R"({"id":1,"k":1})"}, 1000)},
      {rows(kLeft, {R"({"id":3,"k":3})"}, 1200)},
      both(StreamElement<Row>(Watermark{1500})),
      {rows(kRight, {R"({"k":3})"}, 1600)},
      both(StreamElement<Row>(Watermark{2300})),
      {rows(kRight, {R"({"k":1})"}, 2400)},
      both(StreamElement<Row>(CheckpointBarrier{7})),
  });
  const struct {
    const char* title;
    const char* null_aware;
    bool asynchronous;
    std::uint64_t budget;
  } modes[] = {
      {"plain", "0", false, 0},
      {"plain, asynchronous", "0", true, 0},
      {"null-aware in memory", "1", false, 0},
      {"null-aware, left rows on disk", "1", false, std::uint64_t{1} << 30},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.title);
    auto pool = std::make_shared<InMemoryRemotePool>();
    auto kept = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
    OperatorId op{};
    const auto run = run_co(steps, semi(keyed({{"anti", "1"}, {"null_aware", mode.null_aware}, {"state_ttl_ms", "1000"}})),
                            [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                              op = ids.at(0);
                              if (mode.asynchronous) {
                                config.state_backend = std::make_shared<RemoteReadBackend>(pool, 2, 0);
                              } else {
                                config.state_backend = kept;
                              }
                              if (mode.budget > 0) {
                                config.memory_budget = std::make_shared<MemoryBudget>(mode.budget, "execution");
                              }
                            });
    ASSERT_EQ(first_error(run), "");
    // Nothing retracted at the expiry: the left row of key 1 stands.
    std::vector<std::string> out = texts(run.sink->records());
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{R"(- {"__row_kind":"delete","id":3,"k":3})",
                                             R"(- {"__row_kind":"insert","id":1,"k":1})",
                                             R"(- {"__row_kind":"insert","id":3,"k":3})"}));
    std::shared_ptr<StateBackend> stored;
    if (mode.asynchronous) {
      stored = std::make_shared<RemoteReadBackend>(pool, 1, 0);
      stored->restore(Snapshot{CheckpointId(7), {}}, KeyGroupRange{});
    } else {
      stored = std::make_shared<InMemoryStateBackend>();
      const auto snapshot = kept->kept(7);
      ASSERT_TRUE(snapshot.has_value());
      stored->restore(*snapshot, KeyGroupRange{});
    }
    // Key 1 came back on the right only; key 3 stays.
    const bool on_disk = mode.budget > 0;
    // The left rows' slot depends on the mode, while the right counts and deadlines use the same
    // slots in all four. Key 3 keeps its left row although it was retracted.
    EXPECT_EQ(keys(*stored, op, on_disk ? "saExact.entries.groups" : "saL"), (std::vector<std::string>{"[3]"}));
    // Rows kept on disk must not also be written to the in-memory slot, where a restore would find
    // them twice.
    if (on_disk) { EXPECT_EQ(keys(*stored, op, "saL"), std::vector<std::string>{}); }
    EXPECT_EQ(keys(*stored, op, "saR"), (std::vector<std::string>{"[1]", "[3]"}));
    EXPECT_EQ(keys(*stored, op, "sj_ttl"), (std::vector<std::string>{"[1]", "[3]"}));
  }
}

}  // namespace
}  // namespace rivul::sql_ops::semi_join_test
