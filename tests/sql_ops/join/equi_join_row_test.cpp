// The equi join beyond its cases: its parameters, the stored form of its
// state and what it refuses to read back, the state modes (partitioned
// output batches, a budget that runs out, asynchronous reads), the state
// time-to-live in the synchronous and asynchronous modes, and columnar
// output.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/keeping_backend.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "memory/memory_budget.h"
#include "metrics/metric_names.h"
#include "sql/rows/row_columnar_output.h"
#include "sql/rows/row_kind.h"
#include "sql_ops/join/equi_join_row.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_pool.h"
#include "state/remote_read_backend.h"
#include "support/operator_cases.h"
#include "support/planted_state.h"
#include "support/row_graph.h"
#include "support/two_inputs.h"
#include "test_paths.h"

namespace rivul::sql_ops::join_test {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using namespace testing::two_inputs;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;
using sql::Row;
using Entries = sql::EquiJoinRowOp::Entries;

// Builds a new operator from plain name/value pairs. A parameter the factory refuses surfaces here
// as a std::runtime_error, before a graph is run, and the factory test relies on that.
CoRowOp join(Params values) { return make_equi_join_row(params(std::move(values))); }

// The smallest parameters the tests run with. They name no join_type, which the factory accepts
// and runs as an inner join. Entries of extra replace defaults of the same name, so
// inner({{"join_type", "left_outer"}}) is an outer join in spite of the function's name.
Params inner(Params extra = {}) {
  Params p = {{"left_key_column", "k"}, {"right_key_column", "k"}, {"left_columns", "id"}, {"right_columns", "v"}};
  for (auto& [k, v] : extra) p[k] = v;
  return p;
}

// Rows given as JSON texts in one record batch of the columns; a cell a
// row lacks is null.
std::shared_ptr<columnar::RecordBatch> record_batch_of(std::vector<sql::RowColumn> layout,
                                                       const std::vector<std::string>& rows) {
  sql::RowColumnarOutput columns(layout);
  // Lives outside the loop because cells holds pointers, and each absent cell points at this one
  // value.
  const config::JsonValue null_cell;
  for (const std::string& text : rows) {
    const config::JsonValue row = config::parse(text);
    const auto& members = row.get<config::JsonValue::Object>();
    // One pointer for each layout column, in layout order, pointing into row, so the cells have to
    // be appended before this iteration ends.
    std::vector<const config::JsonValue*> cells;
    for (const sql::RowColumn& column : layout) {
      // The lookup goes from layout to row: a member that the layout does not name is dropped
      // without a failure, so a test has to list every column it wants to see.
      const auto found = members.find(column.name);
      cells.push_back(found == members.end() ? &null_cell : &found->second);
    }
    // EXPECT rather than ASSERT, since a gtest ASSERT needs a function that returns void. A
    // refused row marks the test as failed and the remaining rows are still tried.
    EXPECT_TRUE(columns.try_append_row(cells, std::nullopt));
  }
  return columns.finish();
}

// For runs whose records may leave in a different order from one state mode to another. Tests that
// check order compare texts() directly.
std::vector<std::string> sorted_texts(const GraphRun<Row>& run) {
  std::vector<std::string> out = texts(run.sink->records());
  std::sort(out.begin(), out.end());
  return out;
}

// The table also fixes the order of the checks: join_type comes first, then the left key column,
// then the right one, so empty parameters are reported by the left column's name. An empty column
// name counts as a missing one.
TEST(EquiJoinRowFactory, RefusesABadParameterWithItsText) {
  const struct {
    Params values;
    std::string error;
  } cases[] = {
      {{{"join_type", "LEFT_OUTER"}, {"left_key_column", "k"}, {"right_key_column", "k"}},
       "equi_join_row: unknown join_type 'LEFT_OUTER'"},
      // Reported before the missing key columns.
      {{{"join_type", "left"}}, "equi_join_row: unknown join_type 'left'"},
      // Used as written, never as a reference to resolve.
      {{{"join_type", "env://HOME"}, {"left_key_column", "k"}, {"right_key_column", "k"}},
       "equi_join_row: unknown join_type 'env://HOME'"},
      {{}, "equi_join_row: 'left_key_column' param is required"},
      {{{"left_key_column", ""}, {"right_key_column", "k"}}, "equi_join_row: 'left_key_column' param is required"},
      {{{"left_key_column", "k"}}, "equi_join_row: 'right_key_column' param is required"},
  };
  for (const auto& c : cases) {
    try {
      (void)join(c.values);
      ADD_FAILURE() << "built: " << c.error;
    } catch (const std::runtime_error& e) {
      // The whole message is compared, so a change of wording fails here. An exception of a type
      // not derived from std::runtime_error would leave the loop and fail the test as well.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The counterpart of the refusals: the same factory accepts parameters without a join_type.
  EXPECT_EQ(join(inner())->name(), "equi_join_row");
}

TEST(EquiJoinRowState, EntryListsReadBackWhatTheyWroteAndRefuseWhatIsNotOne) {
  const auto codec = sql::EquiJoinRowOp::entry_list_codec();
  Row odd = parse_row(R"({"d":"\u00011.50","f":2.0,"n":null,"s":"x"})");
  // JSON text has no NaN, so this cell cannot come from parse_row and is set on the row directly.
  odd[config::InternedName::intern("nan")] = config::JsonValue(std::numeric_limits<double>::quiet_NaN());
  // These two bytes are not valid UTF-8, so writing them unescaped would not give valid JSON text.
  // The codec still has to return the same string.
  odd[config::InternedName::intern("bytes")] = config::JsonValue(std::string("\xff\xfe", 2));
  sql::set_row_kind(odd, "update_after");
  // One entry has the flag set and one has it clear, so a codec that dropped it or returned a
  // constant would fail.
  const Entries written = {{odd, true}, {parse_row(R"({"a":1})"), false}};
  const auto read = codec.decode(codec.encode(written));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE(sql::testing::same_row((*read)[0].row, odd)) << sql::testing::text((*read)[0].row);
  EXPECT_TRUE((*read)[0].padded);
  EXPECT_FALSE((*read)[1].padded);

  // Decodes text written by hand, which allows forms that encode would not produce.
  const auto decode = [&](const std::string& text) { return codec.decode(rivul::detail::as_bytes(text)); };
  EXPECT_EQ(decode("[]")->size(), 0u);
  // A missing n reads as not padded, and the unknown member x is ignored. A missing r, by
  // contrast, is damage, as the list below shows.
  const auto no_flag = decode(R"([{"r":{"a":1},"x":true}])");
  ASSERT_TRUE(no_flag.has_value());
  ASSERT_EQ(no_flag->size(), 1u);
  EXPECT_FALSE(no_flag->front().padded);
  // In turn: an element that is no object, a document that is no array, text that is not JSON, an
  // entry without a row, and a row that is no object. Each one gives an empty optional, not an
  // exception or a shortened list.
  for (const char* damaged : {"[1]", "{}", "[", R"([{"n":true}])", R"([{"n":false,"r":3}])"}) {
    EXPECT_FALSE(decode(damaged).has_value()) << damaged;
  }

  // The single-entry codec shares the list's text form but takes exactly one element: two entries
  // and an empty list are both refused, although the list codec reads "[]" as a valid empty list.
  const auto entry = sql::EquiJoinRowOp::entry_codec();
  EXPECT_TRUE(entry.decode(rivul::detail::as_bytes(R"([{"n":true,"r":{"a":1}}])")).has_value());
  EXPECT_FALSE(entry.decode(rivul::detail::as_bytes(R"([{"n":true,"r":{"a":1}},{"n":true,"r":{"a":2}}])")).has_value());
  EXPECT_FALSE(entry.decode(rivul::detail::as_bytes("[]")).has_value());
}

// An "ejL"/"ejR" value holding the given entries.
std::string stored_list(const std::vector<std::pair<std::string, bool>>& entries) {
  Entries list;
  for (const auto& [row, padded] : entries) list.push_back({parse_row(row), padded});
  // The result is copied into a string of its own because bytes ends with this function.
  const Bytes bytes = sql::EquiJoinRowOp::entry_list_codec().encode(list);
  return std::string(rivul::detail::as_chars(bytes));
}

// Lists a checkpoint stored are found by the keys of rows that arrive (rows
// and record batches), joined cell for cell, retracted by a row that prints
// alike, and written again in the bytes the stored form has always had,
// which a restore reads back: in memory and under a budget.
TEST(EquiJoinRowState, StoredListsAreFoundJoinedAndWrittenInTheirStoredBytes) {
  // A left outer join makes the padded flag visible: a left row without partners has gone out with
  // a null v, and that output must be retracted once a partner arrives.
  const Params values = {{"join_type", "left_outer"}, {"left_key_column", "k"}, {"right_key_column", "k"},
                         {"left_columns", "id,k,s"},  {"right_columns", "v"},   {"columnar_output", "id:i64;k:i64;s:str;v:i64"}};
  const std::string lone = R"({"id":1,"k":1,"s":"\u00e9\n\""})";
  // The stored row carries a row kind of its own, update_after. It stays in the stored bytes,
  // while the output rows built from this entry are marked delete or insert.
  const std::string paired = R"({"__row_kind":"update_after","id":2,"k":"x","s":[1.5,-0.0,{"y":null}]})";
  const std::string partner = R"({"k":"x","v":1.0})";
  // Zero stands for no budget at all, and 1 << 20 gives one of 1 MiB. Output and stored bytes must
  // be the same for both.
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
    SCOPED_TRACE(budget);
    InMemoryStateBackend backend;
    RuntimeContext ctx;
    ctx.state_backend = &backend;
    ctx.operator_id = OperatorId(5);
    if (budget > 0) ctx.memory_budget = std::make_shared<MemoryBudget>(budget, "test");
    // Slot keys are the JSON text of the key cell: the number 1 is stored under 1 and the string x
    // under "x" with its quotes, so a number and a string that look alike stay apart. This entry
    // is padded because nothing is planted on the right under key 1.
    plant_slot(backend, ctx.operator_id, "ejL", "1", stored_list({{lone, true}}));
    plant_slot(backend, ctx.operator_id, "ejL", "\"x\"", stored_list({{paired, false}}));
    plant_slot(backend, ctx.operator_id, "ejR", "\"x\"", stored_list({{partner, false}}));
    std::vector<std::string> seen;
    Emitter<Row> out([&](StreamElement<Row> e) {
      if (e.is_data()) {
        for (const auto& r : e.batch().rows()) seen.push_back(text(r.value));
      }
      return true;
    });
    CoRowOp op = join(values);
    // The slots are planted before the operator gets its context and opens, so it starts on state
    // it did not write, as after a restore.
    op->set_context(&ctx);
    op->open();
    // 1.0 keys as 1 does; 1 retracts the stored 1.0.
    Step right = rows(kRight, {R"({"k":1.0,"v":7})", R"({"__row_kind":"delete","k":"x","v":1})"});
    // The first row finds the padded entry under key 1, retracts its null row and emits the pair.
    // The second takes away the one partner of "x", so the pair is retracted and the left row goes
    // out again with a null v.
    op->process_element2(right.element, out);
    // The batch has no column s although left_columns asks for one. The output shows null for it,
    // and the stored row is {"id":3,"k":1} with no s at all.
    sql::RowColumnarOutput columns({{"id", columnar::int64()}, {"k", columnar::int64()}});
    const config::JsonValue id(std::int64_t{3}), key(std::int64_t{1});
    const std::vector<const config::JsonValue*> cells = {&id, &key};
    ASSERT_TRUE(columns.try_append_row(cells, std::nullopt));
    auto left = columnar(columns.finish());
    op->process_element1(left, out);
    // The retracted pair shows v as 1.0, the cell that was stored, and not the 1 of the row that
    // asked for the deletion. A consumer matching retractions by their text needs the form it was
    // first given.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"__row_kind":"delete","id":1,"k":1,"s":"é\n\"","v":null})",
                        R"({"__row_kind":"insert","id":1,"k":1,"s":"é\n\"","v":7})",
                        R"({"__row_kind":"delete","id":2,"k":"x","s":[1.5,-0.0,{"y":null}],"v":1.0})",
                        R"({"__row_kind":"insert","id":2,"k":"x","s":[1.5,-0.0,{"y":null}],"v":null})",
                        R"({"__row_kind":"insert","id":3,"k":1,"s":null,"v":7})",
                    }));
    // Stands in for the checkpoint: the slots are compared after this call, once the operator has
    // had the chance to write its state back.
    op->snapshot_timers(backend, ctx.operator_id, "");
    const auto slot = [&](const char* name) {
      std::map<std::string, std::string> held;
      // Read with the string codec, so the comparison is on the raw stored bytes. Decoding the
      // lists first would hide a change in their form.
      KeyedState<std::string, std::string>(backend, ctx.operator_id, name, string_codec(), string_codec())
          .scan([&](const std::string& k, const std::string& bytes) { held[k] = bytes; });
      return held;
    };
    // Both flags have flipped. Key 1 gained a partner and is no longer padded, "x" lost its
    // partner and now is, and row 3 joined on arrival, so it is stored unpadded.
    EXPECT_EQ(slot("ejL"), (std::map<std::string, std::string>{
                               {"1", stored_list({{lone, false}, {R"({"id":3,"k":1})", false}})},
                               {"\"x\"", stored_list({{paired, true}})},
                           }));
    // A list that loses its last entry stays in the slot as "[]" and its key is not erased. The
    // row keyed by 1.0 is filed under 1 but keeps 1.0 in its own text.
    EXPECT_EQ(slot("ejR"), (std::map<std::string, std::string>{
                               {"1", stored_list({{R"({"k":1.0,"v":7})", false}})},
                               {"\"x\"", "[]"},
                           }));
    // What that checkpoint wrote comes back.
    seen.clear();
    // The first operator is destroyed before the second one opens, so nothing but the backend
    // carries state across.
    op.reset();
    const CoRowOp restored = join(values);
    restored->set_context(&ctx);
    restored->open();
    Step again = rows(kRight, {R"({"k":"x","v":2})", R"({"k":1,"v":8})"});
    restored->process_element2(again.element, out);
    // Under "x" the padded flag read back from the slot causes the delete before the insert. Under
    // key 1 both left rows were stored unpadded, so the new partner gives two inserts and no
    // retraction.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"__row_kind":"delete","id":2,"k":"x","s":[1.5,-0.0,{"y":null}],"v":null})",
                        R"({"__row_kind":"insert","id":2,"k":"x","s":[1.5,-0.0,{"y":null}],"v":2})",
                        R"({"__row_kind":"insert","id":1,"k":1,"s":"é\n\"","v":8})",
                        R"({"__row_kind":"insert","id":3,"k":1,"s":null,"v":8})",
                    }));
  }
}

TEST(EquiJoinRowOutput, PairsOfAnInnerJoinCarryNoRowKindAndThoseOfAnOuterJoinAreInserts) {
  for (const char* type : {"inner", "left_outer", "right_outer", "full_outer"}) {
    SCOPED_TRACE(type);
    // The left row arrives first and alone, so left_outer and full_outer emit a padded row and
    // later retract it, while inner and right_outer emit nothing until the partner comes.
    const auto run = run_co({rows(kLeft, {R"({"id":1,"k":1})"}), rows(kRight, {R"({"k":1,"v":2})"})},
                            join(inner({{"join_type", type}})));
    ASSERT_EQ(first_error(run), "");
    const auto records = run.sink->records();
    ASSERT_FALSE(records.empty());
    // The pair is the last record in each join type, whatever padded rows and retractions came
    // before it.
    const Row& pair = records.back().value;
    EXPECT_EQ(pair.at("id"), config::JsonValue(std::int64_t{1}));
    if (std::string(type) == "inner") {
      EXPECT_FALSE(pair.contains(sql::kRowKindColumn));
    } else {
      EXPECT_EQ(sql::row_kind_of(pair), "insert");
    }
    for (const auto& r : records) EXPECT_FALSE(r.event_time.has_value());
  }
}

TEST(EquiJoinRowOutput, InnerPairsLeaveColumnarWhateverTheSizeOfTheirBatches) {
  // 64 keys on the right, then a left batch meeting all of them, and six
  // left batches of one pair each: a pair is written once, into the
  // columns, however few leave together.
  std::vector<std::string> right, left;
  for (int k = 0; k < 64; ++k) {
    right.push_back(R"({"k":)" + std::to_string(k) + R"(,"v":)" + std::to_string(k * 10) + "}");
    left.push_back(R"({"id":)" + std::to_string(k) + R"(,"k":)" + std::to_string(k) + "}");
  }
  // All partners are stored before any left row arrives, so the first left batch yields 64 pairs
  // at once and each later batch exactly one.
  std::vector<Step> steps = {rows(kRight, right), rows(kLeft, left)};
  for (int i = 0; i < 6; ++i) steps.push_back(rows(kLeft, {R"({"id":)" + std::to_string(100 + i) + R"(,"k":1})"}));

  // The counter keeps its value from one run to the next, so each check takes the difference
  // around a single run.
  const auto bails = [] { return rivul::detail::columnar_output_bail_counter().load(); };
  const auto as_rows = run_co(steps, join(inner()));
  const std::uint64_t before = bails();
  const auto columnar = run_co(steps, join(inner({{"columnar_output", "id:i64;v:i64"}})));
  EXPECT_EQ(bails() - before, 0u);
  ASSERT_EQ(first_error(columnar), "");
  EXPECT_EQ(texts(columnar.sink->records()), texts(as_rows.sink->records()));
  std::vector<std::pair<bool, std::size_t>> batches;
  for (const auto& b : columnar.sink->batches) batches.emplace_back(b.is_columnar(), b.size());
  // One output batch for each left batch, with no merging of the small ones: 64 pairs, then six
  // batches of a single pair, all columnar.
  EXPECT_EQ(batches, (std::vector<std::pair<bool, std::size_t>>{
                         {true, 64}, {true, 1}, {true, 1}, {true, 1}, {true, 1}, {true, 1}, {true, 1}}));

  // An outer join gives rows from its first output row on.
  const std::uint64_t outer_before = bails();
  const auto outer = run_co(steps, join(inner({{"join_type", "left_outer"}, {"columnar_output", "id:i64;v:i64"}})));
  // One bail for the whole run: after the first refusal the operator stays with rows and does not
  // try the columns again for each batch.
  EXPECT_EQ(bails() - outer_before, 1u);
  for (const auto& b : outer.sink->batches) EXPECT_FALSE(b.is_columnar());
}

TEST(EquiJoinRowOutput, ARecordBatchsRowsKeepThePairsTheirChecksPassAsRowsWould) {
  // Under key 1 forty partners y = 0..39, under key 2 one (y = 5); each left
  // row of a record batch, with its x against each partner's y, keeps no
  // pair, a few, or many, or meets a null.
  std::vector<std::string> right = {R"({"k":2,"y":5})"};
  for (int y = 0; y < 40; ++y) right.push_back(R"({"k":1,"y":)" + std::to_string(y) + "}");
  const std::vector<std::string> left = {
      R"({"id":1,"k":2,"x":4})",   // none
      R"({"id":2,"k":2,"x":5})",   // its one partner
      R"({"id":3,"k":1,"x":2})",   // a few
      R"({"id":4,"k":1,"x":-1})",  // none of many
      R"({"id":5,"k":1,"x":39})",  // many
      R"({"id":6,"k":1})",         // a null x
      R"({"id":7,"k":3,"x":9})",   // no partner
      R"({"id":8,"k":2,"x":6})",   // its one partner again
  };
  // The filter keeps a pair when l_x >= r_y. The aliases give the output names their l_ and r_
  // prefixes, and both the filter and the column layout use those prefixed names.
  Params p = inner({{"left_alias", "l"},
                    {"right_alias", "r"},
                    {"left_columns", "id,k,x"},
                    {"right_columns", "y"},
                    {"pair_filter", R"({"op":"ge","col":"l_x","rhs_col":"r_y"})"},
                    {"columnar_output", "l_id:i64;l_k:i64;l_x:i64;r_y:i64"}});
  const auto batch =
      record_batch_of({{"id", columnar::int64()}, {"k", columnar::int64()}, {"x", columnar::int64()}}, left);
  // The same left rows go in once as a record batch and once as rows. Row 6 has a null x in the
  // batch and no x at all as a row, and neither form passes the filter.
  const auto as_batch = run_co({rows(kRight, right), Step{kLeft, columnar(batch)}}, join(p));
  const auto as_rows = run_co({rows(kRight, right), rows(kLeft, left)}, join(p));
  ASSERT_EQ(first_error(as_batch), "");
  ASSERT_EQ(first_error(as_rows), "");
  std::vector<std::string> want;
  const auto pair = [&](int id, int k, int x, int y) {
    want.push_back(R"(- {"l_id":)" + std::to_string(id) + R"(,"l_k":)" + std::to_string(k) + R"(,"l_x":)" +
                   std::to_string(x) + R"(,"r_y":)" + std::to_string(y) + "}");
  };
  // Worked out by hand from x >= y: row 2 has 5 against 5, row 3 has 2 against 0, 1 and 2, row 5
  // has 39 against all forty, and row 8 has 6 against 5. Rows 1, 4, 6 and 7 leave nothing.
  pair(2, 2, 5, 5);
  for (int y = 0; y <= 2; ++y) pair(3, 1, 2, y);
  for (int y = 0; y < 40; ++y) pair(5, 1, 39, y);
  pair(8, 2, 6, 5);
  // Both runs are held against the written list and not just against each other, so an error
  // common to both paths still shows.
  EXPECT_EQ(texts(as_rows.sink->records()), want);
  EXPECT_EQ(texts(as_batch.sink->records()), want);
}

TEST(EquiJoinRowOutput, RowsOfManyKeysMeetEachKeysPartnersAsTheyAreNow) {
  // Keys 0 to 69 with one partner each (1 and 65 come in that order, 64
  // apart), key 200 with 70; left rows of keys 1, 65 and 200 in turns and
  // one of key 2, then a change of each key's partners, then left rows of
  // them again.
  std::vector<std::string> right;
  for (int k = 0; k < 70; ++k) right.push_back(R"({"k":)" + std::to_string(k) + R"(,"v":)" + std::to_string(k * 10) + "}");
  for (int i = 0; i < 70; ++i) right.push_back(R"({"k":200,"v":)" + std::to_string(2000 + i) + "}");
  // Builds a left row. The ids are unique over the whole test, so each output line can be traced
  // to the row that caused it.
  const auto left = [](int id, int k) {
    return R"({"id":)" + std::to_string(id) + R"(,"k":)" + std::to_string(k) + "}";
  };
  const std::vector<Step> steps = {
      rows(kRight, right),
      rows(kLeft, {left(1, 1), left(2, 65), left(3, 200), left(4, 1), left(5, 65), left(6, 200), left(10, 2)}),
      rows(kRight, {R"({"k":1,"v":10,"__row_kind":"delete"})", R"({"k":1,"v":11})",
                    R"({"k":200,"v":2000,"__row_kind":"delete"})", R"({"k":65,"v":651})",
                    R"({"k":2,"v":20,"__row_kind":"delete"})", R"({"k":2,"v":21})"}),
      rows(kLeft, {left(7, 1), left(8, 65), left(9, 200), left(11, 2)}),
  };
  std::vector<std::string> want;
  const auto pair = [&](int id, int v, const char* kind = "insert") {
    want.push_back(std::to_string(id) + "/" + std::to_string(v) + "/" + kind);
  };
  // Round 0 covers ids 1, 2 and 3, round 1 ids 4, 5 and 6, each for keys 1, 65 and 200. In round
  // 1, for example, 2 + 3 * 1 is id 5, which meets 650 again. Id 10 follows, being last in its
  // batch.
  for (const int round : {0, 1}) {
    pair(1 + 3 * round, 10);
    pair(2 + 3 * round, 650);
    for (int i = 0; i < 70; ++i) pair(3 + 3 * round, 2000 + i);
  }
  pair(10, 20);
  // A change on the right meets the stored left rows in the order they arrived: deleting v 10
  // retracts it for ids 1 and 4, and only then does 11 pair with both.
  pair(1, 10, "delete");
  pair(4, 10, "delete");
  pair(1, 11);
  pair(4, 11);
  pair(3, 2000, "delete");
  pair(6, 2000, "delete");
  pair(2, 651);
  pair(5, 651);
  pair(10, 20, "delete");
  pair(10, 21);
  pair(7, 11);
  // Key 65 gained 651 and lost nothing, so id 8 meets both partners, the older one first. A
  // partner list remembered from the first left batch would miss 651.
  pair(8, 650);
  pair(8, 651);
  // Starts at 1 because the partner with v 2000 was deleted between the two left batches.
  for (int i = 1; i < 70; ++i) pair(9, 2000 + i);
  pair(11, 21);
  for (const bool columns : {false, true}) {
    SCOPED_TRACE(columns ? "columnar" : "rows");
    // The layout names __row_kind because this inner join also emits deletes, and the kind has to
    // survive in the columns. The row run needs no such setting.
    const auto run =
        run_co(steps, join(columns ? inner({{"columnar_output", "id:i64;v:i64;__row_kind:str"}}) : inner()));
    ASSERT_EQ(first_error(run), "");
    std::vector<std::string> got;
    for (const auto& r : run.sink->records()) {
      // Inner pairs sent as rows carry no row kind, and row_kind_of reads that as insert, so both
      // runs can be compared with one list.
      got.push_back(r.value.at("id").serialize() + "/" + r.value.at("v").serialize() + "/" +
                    sql::row_kind_of(r.value));
    }
    EXPECT_EQ(got, want);
  }
}

// A record batch's row meeting one partner: the pair's cells, those read
// from the batch included, go into the columns as they are, or the pair
// goes out as a row where the columns cannot hold one.
TEST(EquiJoinRowOutput, APairOfABatchRowIsWrittenAsItsRowWouldBe) {
  // A v that is null or absent fits an i64 column as a null. A text or 2.5 does not fit, and the
  // pair has to leave as a row with its value unchanged.
  const struct {
    const char* partner;
    bool refused;
  } cases[] = {
      {R"({"k":1,"v":7})", false},
      {R"({"k":1,"v":null})", false},
      {R"({"k":1})", false},
      {R"({"k":1,"v":"x"})", true},
      {R"({"k":1,"v":2.5})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    sql::RowColumnarOutput columns({{"id", columnar::int64()}, {"k", columnar::int64()}, {"s", columnar::utf8()}});
    const config::JsonValue id(std::int64_t{3}), key(std::int64_t{1}), text(std::string("é\n"));
    const std::vector<const config::JsonValue*> cells = {&id, &key, &text};
    ASSERT_TRUE(columns.try_append_row(cells, std::nullopt));
    const std::vector<Step> steps = {rows(kRight, {c.partner}), Step{kLeft, columnar(columns.finish())}};
    // The key k is in the batch but not among the output columns: it is read for the lookup and
    // left out of the pair.
    const Params values = inner({{"left_columns", "id,s"}});
    const auto as_rows = run_co(steps, join(values));
    Params with_columns = values;
    with_columns["columnar_output"] = "id:i64;s:str;v:i64";
    const std::uint64_t before = rivul::detail::columnar_output_bail_counter().load();
    const auto run = run_co(steps, join(with_columns));
    ASSERT_EQ(first_error(run), "");
    // The output text is the same either way, so the counter and the batch's form are what tell
    // the two paths apart.
    EXPECT_EQ(rivul::detail::columnar_output_bail_counter().load() - before, c.refused ? 1u : 0u);
    EXPECT_EQ(texts(run.sink->records()), texts(as_rows.sink->records()));
    ASSERT_EQ(run.sink->batches.size(), 1u);
    EXPECT_EQ(run.sink->batches[0].is_columnar(), !c.refused);
  }
}

// Pairs of one batch leave in their order whatever comes between them: a
// retraction (whose row goes back to the slab and is taken by the next
// insert) or a pair the columns refuse, after which the rest go as rows.
TEST(EquiJoinRowOutput, PairsOfOneBatchLeaveInOrderAroundRetractionsAndRefusedCells) {
  // One partner under key 2, forty under key 1 (the 21st a text if refused).
  const auto many_partners = [](bool refused) {
    std::vector<std::string> right = {R"({"k":2,"v":5})"};
    // The refused partner sits in the middle, at i = 20, so pairs already written to the columns
    // precede it and others follow it within the same left row.
    for (int i = 0; i < 40; ++i) {
      right.push_back(refused && i == 20 ? std::string(R"({"k":1,"v":"x"})")
                                         : R"({"k":1,"v":)" + std::to_string(i) + "}");
    }
    return right;
  };
  const auto many_pairs = [](bool refused) {
    // Rows a and c meet the single partner under key 2, one on each side of the forty pairs of row
    // b. Their places in the list show whether a waiting pair was overtaken.
    std::vector<std::string> pairs = {"a/5/insert"};
    for (int i = 0; i < 40; ++i) {
      pairs.push_back("b/" + (refused && i == 20 ? std::string("x") : std::to_string(i)) + "/insert");
    }
    pairs.push_back("c/5/insert");
    return pairs;
  };
  const struct {
    const char* name;
    std::vector<std::string> right;
    std::vector<std::string> left;  // one batch
    const char* layout;
    std::vector<std::string> pairs;  // id/v/kind, in order
    std::uint64_t bails;
  } cases[] = {
      {"retraction",
       {R"({"k":1,"v":"ten"})", R"({"k":1,"v":"twenty"})"},
       {R"({"id":"one","k":1})", R"({"id":"two","k":1})", R"({"id":"one","k":1,"__row_kind":"delete"})",
        R"({"id":"three","k":1})"},
       "id:str;v:str;__row_kind:str",
       {"one/ten/insert", "one/twenty/insert", "two/ten/insert", "two/twenty/insert", "one/ten/delete",
        "one/twenty/delete", "three/ten/insert", "three/twenty/insert"},
       0},
      {"refused cell",
       {R"({"k":1,"v":10})", R"({"k":2,"v":"x"})"},
       {R"({"id":"a","k":1})", R"({"id":"b","k":1})", R"({"id":"c","k":2})", R"({"id":"d","k":1})"},
       "id:str;v:i64",
       {"a/10/insert", "b/10/insert", "c/x/insert", "d/10/insert"},
       1},
      // A row meeting many partners behind a pair that waits and before
      // another, with and without a partner the columns refuse.
      {"many partners", many_partners(false), {R"({"id":"a","k":2})", R"({"id":"b","k":1})", R"({"id":"c","k":2})"},
       "id:str;v:i64", many_pairs(false), 0},
      {"many partners, one refused", many_partners(true),
       {R"({"id":"a","k":2})", R"({"id":"b","k":1})", R"({"id":"c","k":2})"}, "id:str;v:i64", many_pairs(true), 1},
  };
  // The left batch as rows, and as a record batch whose rows' pairs read
  // the rows' cells from its columns as they are written.
  const auto record_batch = [](const std::vector<std::string>& left) {
    // The layout has a row kind column, so rows without that member get a null there. The expected
    // kinds show that a null kind counts as insert.
    return record_batch_of(
        {{"id", columnar::utf8()}, {"k", columnar::int64()}, {std::string(sql::kRowKindColumn), columnar::utf8()}},
        left);
  };
  for (const auto& c : cases) {
    for (const bool columns : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (columns ? ", a record batch" : ", rows"));
      const std::vector<Step> steps = {rows(kRight, c.right),
                                       columns ? Step{kLeft, columnar(record_batch(c.left))} : rows(kLeft, c.left)};
      const auto bails = [] { return rivul::detail::columnar_output_bail_counter().load(); };
      const std::uint64_t before = bails();
      const auto run = run_co(steps, join(inner({{"columnar_output", c.layout}})));
      ASSERT_EQ(first_error(run), "");
      EXPECT_EQ(bails() - before, c.bails);
      std::vector<std::string> pairs;
      for (const auto& r : run.sink->records()) {
        const config::JsonValue& v = r.value.at("v");
        // Text is taken bare and other values serialized, so the string x prints as x without
        // quotes and the expected lists stay readable.
        pairs.push_back(r.value.at("id").get<std::string>() + "/" +
                        (v.kind() == config::JsonValue::string_kind ? v.get<std::string>() : v.serialize()) + "/" +
                        sql::row_kind_of(r.value));
      }
      EXPECT_EQ(pairs, c.pairs);
    }
  }
}

TEST(EquiJoinRowModes, APartitionedRunSendsItsPairsInBatchesOf64InStoredOrder) {
  // Declared before the environment override, so it is destroyed after it, and the directory
  // outlasts the variable that names it.
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  std::vector<std::string> left;
  for (int id = 0; id < 200; ++id) left.push_back(R"({"id":)" + std::to_string(id) + R"(,"k":1})");
  const std::vector<Step> steps = {rows(kLeft, left), rows(kRight, {R"({"k":1,"v":0})"})};
  // An in-memory backend together with a memory budget selects the partitioned mode here. At 1 GiB
  // the budget is far above what 200 small rows need, so the run cannot fail for lack of memory.
  const auto with_budget = [](JobConfig& config, const std::vector<OperatorId>&) {
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    config.memory_budget = std::make_shared<MemoryBudget>(std::uint64_t{1} << 30, "execution");
  };
  const auto run = run_co(steps, join(inner()), with_budget);
  ASSERT_EQ(first_error(run), "");
  std::vector<std::size_t> sizes;
  for (const auto& b : run.sink->batches) sizes.push_back(b.size());
  // One right row meets 200 stored left rows, and 200 = 3 * 64 + 8, so a short fourth batch closes
  // the run.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 64, 8}));
  const auto records = run.sink->records();
  ASSERT_EQ(records.size(), 200u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].value.at("id"), config::JsonValue(static_cast<std::int64_t>(i)));
  }
  // In memory the same pairs leave together.
  EXPECT_EQ(run_co(steps, join(inner())).sink->batches.size(), 1u);
}

TEST(EquiJoinRowModes, AWorkingSetChargesTheBudgetAndARefusalFailsTheStage) {
  std::vector<std::string> left;
  // Each row has a key of its own, so the state grows by one list per row rather than by one long
  // list.
  for (int id = 0; id < 2000; ++id) left.push_back(R"({"id":)" + std::to_string(id) + R"(,"k":)" + std::to_string(id) + "}");
  const auto budget = [](std::uint64_t bytes) {
    return [bytes](JobConfig& config, const std::vector<OperatorId>&) {
      config.memory_budget = std::make_shared<MemoryBudget>(bytes, "execution");
    };
  };
  // The same input under a large budget has to succeed, which shows that the failure below comes
  // from the budget's size and not from the rows.
  EXPECT_EQ(first_error(run_co({rows(kLeft, left)}, join(inner()), budget(std::uint64_t{1} << 30))), "");
  // 64 KiB over 2000 rows leaves less than 33 bytes for each. Just the error code is looked for,
  // since the rest of the message may carry amounts.
  EXPECT_NE(first_error(run_co({rows(kLeft, left)}, join(inner()), budget(64 * 1024))).find("MEMORY_LIMIT_EXCEEDED"),
            std::string::npos);
}

// Every case of the family in each state mode and across modes. As its
// records run as tasks, the interval join's rows of other keys and the
// watermarks after them may pass one another.
TEST(EquiJoinRowModes, EveryCaseGivesItsOutputInEveryModeAndAcrossModes) {
  expect_in_every_state_mode(std::filesystem::path(RIVUL_SOURCE_DIR) / "tests/sql_ops/join/cases.txt",
                             rows_unordered_between_marks, false, {"interval_join_row"});
}

// The keys of one keyed slot of the operator.
std::vector<std::string> keys(StateBackend& backend, OperatorId op, const char* slot) {
  std::vector<std::string> out;
  KeyedState<std::string, std::string>(backend, op, slot, string_codec(), string_codec())
      .scan([&](const std::string& key, const std::string&) { out.push_back(key); });
  // Sorted so that backends which scan in different orders can be compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EquiJoinRowTtl, AnExpiredKeyLeavesNoStateAndTheAsynchronousModeExpiresTheSameKeys) {
  // Asynchronously the records after a watermark are taken while those
  // before it still read their state.
  const std::vector<Step> steps = join_steps({
      {rows(kLeft, {R"({"id":1,"k":1})"}, 1000)},
      {rows(kRight, {R"({"k":2,"v":"b"})"}, 1100)},
      {rows(kLeft, {R"({"id":3,"k":3})"}, 1200)},
      both(StreamElement<Row>(Watermark{1500})),
      {rows(kRight, {R"({"k":3,"v":"c"})"}, 1600)},
      // Keys 1 (deadline 2000) and 2 (2100) expire; key 3 was touched at 1600.
      both(StreamElement<Row>(Watermark{2300})),
      {rows(kRight, {R"({"k":1,"v":"a"})"}, 2400)},
      {rows(kLeft, {R"({"id":4,"k":1})", R"({"id":5,"k":2})"}, 2500)},
      both(StreamElement<Row>(CheckpointBarrier{7})),
  });
  // A key's deadline is its last touch plus 1000. Key 3, stored at 1200 and touched at 1600, lives
  // until 2600 and so outlasts the watermark of 2300.
  const Params ttl = inner({{"state_ttl_ms", "1000"}});
  // If keys 1 and 2 had not expired, id 1 would also pair with a, and id 5 with b. Id 4 pairs
  // because its partner arrived again after the expiry.
  const std::vector<std::string> expected_pairs = {"- {\"id\":3,\"v\":\"c\"}", "- {\"id\":4,\"v\":\"a\"}"};

  struct Outcome {
    std::vector<std::string> pairs;
    std::map<std::string, std::vector<std::string>> slots;  // at the checkpoint
    std::int64_t expired = 0;
  };
  const auto outcome = [&](bool asynchronous) {
    Outcome o;
    MetricsRegistry metrics;
    auto pool = std::make_shared<InMemoryRemotePool>();
    auto kept = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
    OperatorId op{};
    const auto run = run_co(steps, join(ttl), [&](JobConfig& config, const std::vector<OperatorId>& ids) {
      // The operator's id is first known in this callback. It is kept for reading the slots and
      // the metric after the run.
      op = ids.at(0);
      config.metrics = &metrics;
      if (asynchronous) {
        config.state_backend = std::make_shared<RemoteReadBackend>(pool, 2, 0);
      } else {
        config.state_backend = kept;
      }
    });
    EXPECT_EQ(first_error(run), "");
    o.pairs = sorted_texts(run);
    // The slots are read from checkpoint 7, since the end of the input expires the remaining keys
    // and the state after the run would say nothing about them.
    std::shared_ptr<StateBackend> stored;
    if (asynchronous) {
      // A second backend over the same pool, restored to the checkpoint, so it sees what was
      // stored there and nothing the first one held in memory.
      stored = std::make_shared<RemoteReadBackend>(pool, 1, 0);
      stored->restore(Snapshot{CheckpointId(7), {}}, KeyGroupRange{});
    } else {
      stored = std::make_shared<InMemoryStateBackend>();
      const auto snapshot = kept->kept(7);
      EXPECT_TRUE(snapshot.has_value());
      // The lambda returns a value, so the check above cannot be an ASSERT. The guard keeps a
      // missing snapshot from being dereferenced.
      if (snapshot) stored->restore(*snapshot, KeyGroupRange{});
    }
    for (const char* slot : {"ejL", "ejR", "ej_ttl"}) o.slots[slot] = keys(*stored, op, slot);
    // The end of the input expires the three keys left.
    o.expired = metrics.gauge(metrics::state::ttl_metric_name(metrics::ttl_measure::expired_total, op.value())).value();
    return o;
  };

  const Outcome sync = outcome(false);
  EXPECT_EQ(sync.pairs, expected_pairs);
  EXPECT_EQ(sync.slots.at("ejL"), (std::vector<std::string>{"1", "2", "3"}));
  // Key 2 is absent on the right because its row b expired. On the left it is present again
  // through id 5, which arrived after the expiry.
  EXPECT_EQ(sync.slots.at("ejR"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(sync.slots.at("ej_ttl"), (std::vector<std::string>{"1", "2", "3"}));
  // Two keys expire at the watermark of 2300 and three more at the end of the input. Keys 1 and 2
  // are counted twice, as they came back in between.
  EXPECT_EQ(sync.expired, 5);
  const Outcome async = outcome(true);
  EXPECT_EQ(async.pairs, sync.pairs);
  EXPECT_EQ(async.slots, sync.slots);
  EXPECT_EQ(async.expired, sync.expired);
}

TEST(EquiJoinRowState, StoredStateThatCannotBeReadFailsTheOperator) {
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR", spill.path().string());
  // Writes through the string codec, which accepts arbitrary bytes, so a slot can hold a value
  // that its own codec refuses. The lambda captures by value because it is stored in the table and
  // called later.
  const auto plant = [](const char* slot, std::string key, std::string bytes) {
    return [=](StateBackend& backend, OperatorId op) {
      KeyedState<std::string, std::string>(backend, op, slot, string_codec(), string_codec()).put(key, bytes);
    };
  };
  // Writes the format entry of one partitioned list. Both markers together let the operator go on
  // to read the lists, while one without the other is refused as inconsistent.
  const auto marker = [](const char* list) {
    return [=](StateBackend& backend, OperatorId op) {
      backend.put(op, StateBackend::prefix_operator_key_(std::string(list) + ".format"), "1");
    };
  };
  const auto damaged = [](const char* slot, const char* key) {
    return "SQL_STATE_ERROR: slot '" + std::string(slot) + "' holds an entry that does not decode (key '" + key + "')";
  };
  const std::string inconsistent = "SQL_SPILL_ERROR: inconsistent join entry format";
  enum Mode { memory, partitioned, asynchronous };
  // Most damage is planted under key 7, the key of the one record sent, so that a mode which reads
  // state by record meets it. The group size case plants both markers, or it would stop at the
  // marker check and never reach the size.
  const struct {
    const char* title;
    Mode mode;
    std::vector<std::function<void(StateBackend&, OperatorId)>> plants;
    std::string error;
  } cases[] = {
      {"an entry list that is no list", memory, {plant("ejL", "7", "[1]")}, damaged("ejL", "7")},
      {"an entry whose row is no object", memory, {plant("ejR", "7", R"([{"n":false,"r":3}])")}, damaged("ejR", "7")},
      {"an entry list moved into the lists", partitioned, {plant("ejL", "7", "[1]")}, damaged("ejL", "7")},
      {"a deadline that is no number", memory, {plant("ej_ttl", "7", "abc")}, damaged("ej_ttl", "7")},
      {"a group size that is no size",
       partitioned,
       {marker("join.left.entries"), marker("join.right.entries"), plant("join.left.entries.groups", "7", "abc")},
       damaged("join.left.entries.groups", "7")},
      {"the left list's marker alone", memory, {marker("join.left.entries")}, inconsistent},
      {"the right list's marker alone", memory, {marker("join.right.entries")}, inconsistent},
      {"an entry list read by a record", asynchronous, {plant("ejL", "7", "[1]")}, damaged("ejL", "7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Planted before the run, behind a wrapper that takes no budget.
    std::shared_ptr<StateBackend> backend;
    if (c.mode == asynchronous) {
      backend = std::make_shared<RemoteReadBackend>(nullptr, 1, 0);
    } else {
      backend = std::make_shared<rivul::testing::KeepingBackend>(std::make_shared<InMemoryStateBackend>());
    }
    // The time-to-live is set so that the ej_ttl slot is in use, which the deadline case depends
    // on.
    const auto run = run_co({rows(kLeft, {R"({"id":1,"k":7})"})}, join(inner({{"state_ttl_ms", "1000"}})),
                            [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                              // The damage goes in before the job gets the backend, so the
                              // operator already finds it when it opens.
                              for (const auto& p : c.plants) p(*backend, ids.at(0));
                              config.state_backend = backend;
                              if (c.mode == partitioned) {
                                config.memory_budget = std::make_shared<MemoryBudget>(std::uint64_t{1} << 30, "job");
                              }
                            });
    // Compared in full, so slot name and key must both be right: a maintainer looking for the
    // damaged entry has nothing else to go by.
    EXPECT_EQ(first_error(run), c.error);
  }
}

}  // namespace
}  // namespace rivul::sql_ops::join_test
