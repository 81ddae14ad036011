/*
 * Checks how a migration registry turns stored state bytes of one version into another, through
 * registered functions or through automatic conversion between Arrow schemas. The function tests
 * use migrations that append a label to their input, so the output text shows which edges ran and
 * in what order. The schema tests write a small id/name stream, migrate it and read it back to
 * compare schema, values and nulls. Failure cases compare exception text, in full or by prefix, so
 * the wording of those messages is part of what is pinned. Each test builds its own registry, and
 * later checks within a test often depend on what was registered earlier.
 */
#include "state/state_migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/error_of.h"
#include "support/arrow_streams.h"

namespace rivul {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using rivul::testing::error_of;
using rivul::testing::read_stream;
using Bytes = StateMigrationRegistry::Bytes;

Bytes bytes_of(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}
// Builds the string from pointer and length, so embedded zero bytes survive and no terminator is
// needed.
std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A migration that appends "<from>><to><tag>;" so the result spells the chain.
StateMigrationRegistry::MigrationFn step(std::uint32_t from, std::uint32_t to, std::string tag = "") {
  // The label is built once and captured by value, so the returned function does not depend on the
  // arguments of step. For example, step(1, 2, "b") captures "1>2b;" and turns "x" into "x1>2b;".
  return [label = std::to_string(from) + ">" + std::to_string(to) + tag + ";"](std::span<const std::byte> in) {
    // The input is a read-only view, so the bytes are copied before the label is added.
    Bytes out(in.begin(), in.end());
    const Bytes more = bytes_of(label);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
}

// Covers planning over registered edges. In the two-step case "x" first becomes "x1>2;" and then
// "x1>2;2>3;", so the expected string fixes the functions chosen as well as their order.
TEST(StateMigrationRegistryTest, PathCases) {
  struct Edge {
    // The constructor lets the table write an edge as {1, 2} and add a tag only where two
    // registrations of the same pair must be told apart.
    Edge(std::uint32_t f, std::uint32_t t, std::string g = "") : from(f), to(t), tag(std::move(g)) {}
    std::uint32_t from, to;
    std::string tag;
  };
  struct Case {
    std::string name;
    std::vector<Edge> edges;  // registered in this order
    std::uint32_t from, to;
    // Empty can stand for "no path" because step only appends: any successful run still starts
    // with "x".
    std::string migrated;  // what "x" becomes; empty: no path
  };
  // Several cases depend on the order of their edges. With 1>2 listed before 1>4, both routes to 3
  // have two steps and the earlier branch is expected. In the last case 1>2 is registered again
  // after 1>4 and must keep its first place while using the new function.
  const std::vector<Case> cases = {
      {"the single edge beats a longer chain", {{1, 2}, {2, 3}, {1, 3}}, 1, 3, "x1>3;"},
      {"two-step chain through the first-registered branch", {{1, 2}, {1, 4}, {2, 3}, {4, 3}}, 1, 3, "x1>2;2>3;"},
      {"a second branch when the first is a dead end", {{1, 2}, {1, 4}, {4, 3}}, 1, 3, "x1>4;4>3;"},
      {"three steps", {{1, 2}, {2, 3}, {3, 4}}, 1, 4, "x1>2;2>3;3>4;"},
      {"a downgrade is an ordinary edge", {{3, 2}}, 3, 2, "x3>2;"},
      {"no revisit of the start: 1>2>1>3 is never planned", {{1, 2}, {2, 1}, {3, 4}}, 1, 3, ""},
      {"edges point the other way", {{2, 1}}, 1, 2, ""},
      {"unchanged version with nothing registered", {}, 5, 5, "x"},
      {"re-registration replaces in place", {{1, 2, "a"}, {1, 4}, {2, 3}, {4, 3}, {1, 2, "b"}}, 1, 3, "x1>2b;2>3;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateMigrationRegistry registry;
    for (const auto& e : c.edges) registry.register_migration("agg", e.from, e.to, step(e.from, e.to, e.tag));
    // The query and the migration must agree: a path is reported exactly when the migrate call
    // below is expected to succeed.
    EXPECT_EQ(registry.has_path("agg", c.from, c.to), !c.migrated.empty());
    // Equal versions are exempt, since an unchanged version counts as reachable even for a state
    // type with nothing registered.
    EXPECT_FALSE(registry.has_path("other", c.from, c.to) && c.from != c.to) << "edges belong to their state type";
    if (c.migrated.empty()) {
      EXPECT_EQ(error_of<std::runtime_error>([&] { registry.migrate("agg", c.from, c.to, bytes_of("x")); }),
                "StateMigrationRegistry: no migration path for state_type=\"agg\" from v" + std::to_string(c.from) +
                    " to v" + std::to_string(c.to));
    } else {
      EXPECT_EQ(text_of(registry.migrate("agg", c.from, c.to, bytes_of("x"))), c.migrated);
    }
  }

  StateMigrationRegistry registry;
  registry.register_migration("agg", 1, 2, step(1, 2));
  // Repeating the pair 1>2 must leave one entry for it in the list checked below. The "win" edge
  // must not show up there at all.
  registry.register_migration("agg", 1, 2, step(1, 2, "again"));
  registry.register_migration("agg", 2, 3, step(2, 3));
  registry.register_migration("win", 1, 2, step(1, 2));
  auto edges = registry.edges_for("agg");
  // Sorting keeps the check independent of the order in which the edges are returned.
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(edges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 3}}));
  EXPECT_TRUE(registry.edges_for("none").empty());
}

TEST(StateMigrationRegistryTest, RegistrationErrorsAndFailingFunctions) {
  StateMigrationRegistry registry;
  EXPECT_EQ(error_of<std::invalid_argument>([&] { registry.register_migration("agg", 2, 2, step(2, 2)); }),
            "StateMigrationRegistry: from_version == to_version is not a migration");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { registry.register_migration("agg", 1, 2, nullptr); }),
            "StateMigrationRegistry: null migration function");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { registry.register_arrow_schema("agg", 1, nullptr); }),
            "StateMigrationRegistry::register_arrow_schema: null schema");
  // The rejected calls above must leave nothing behind, neither an edge nor a schema.
  EXPECT_TRUE(registry.edges_for("agg").empty());
  EXPECT_EQ(registry.arrow_schema_for("agg", 1), nullptr);

  // A function's own exception passes through, and the registry stays usable
  // (its lock was released).
  registry.register_migration("agg", 1, 2, [](std::span<const std::byte>) -> Bytes {
    throw std::domain_error("value 17 is corrupt");
  });
  EXPECT_EQ(error_of<std::domain_error>([&] { registry.migrate("agg", 1, 2, bytes_of("v")); }), "value 17 is corrupt");
  // Registering the same pair again replaces the throwing function, so the next migrate call runs
  // the label function and gives "v1>2;".
  registry.register_migration("agg", 1, 2, step(1, 2));
  EXPECT_EQ(text_of(registry.migrate("agg", 1, 2, bytes_of("v"))), "v1>2;");
}

// ---------------------------------------------------------------------------
// Automatic migration of Arrow-stream values

using columnar::field;
using columnar::schema;

std::shared_ptr<columnar::Schema> v1_schema() { return rivul::testing::id_name_schema(); }

// The schema may differ from v1_schema() in metadata or nullability, but it needs an int32 column
// followed by a utf8 column, because those are the arrays put into the batch.
Bytes stream_of(const std::shared_ptr<columnar::Schema>& s, const std::vector<std::int32_t>& ids) {
  return rivul::testing::id_name_stream(s, ids);
}

// Decides which schema pairs can be converted without a function. Source columns must all be found
// by name in the target with the same type or a wider integer of the same signedness, and added
// columns must be nullable.
TEST(StateMigrationRegistryTest, AdditiveSchemaCases) {
  using columnar::int32;
  using columnar::int64;
  struct Case {
    std::string name;
    columnar::FieldVector to;  // from is always v1_schema()
    bool compatible;
  };
  // Fields are nullable unless false is passed, so "n" is accepted in the first case and refused
  // where it is marked non-nullable. In the last case the doubled "id" cannot be matched by name,
  // which leaves the source column without a target.
  const std::vector<Case> cases = {
      {"adds a nullable int64", {field("id", int32(), false), field("name", columnar::utf8()), field("n", int64())},
       true},
      {"widens int32 to int64", {field("id", int64(), false), field("name", columnar::utf8())}, true},
      {"reorders the fields", {field("name", columnar::utf8()), field("id", int32(), false)}, true},
      {"narrows int32 to int16", {field("id", columnar::int16(), false), field("name", columnar::utf8())}, false},
      {"int32 to uint32", {field("id", columnar::uint32(), false), field("name", columnar::utf8())}, false},
      {"int32 to float64", {field("id", columnar::float64(), false), field("name", columnar::utf8())}, false},
      {"string kind changes", {field("id", int32(), false), field("name", columnar::large_utf8())}, false},
      {"adds a non-nullable column",
       {field("id", int32(), false), field("name", columnar::utf8()), field("n", int64(), false)}, false},
      {"drops a column", {field("id", int32(), false)}, false},
      {"a name twice in the target is absent",
       {field("id", int32(), false), field("id", int32(), false), field("name", columnar::utf8())}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateMigrationRegistry registry;
    registry.register_arrow_schema("row", 1, v1_schema());
    registry.register_arrow_schema("row", 2, schema(c.to));
    // No functions are registered here, so a path can come only from the two schemas and both
    // queries must give the same answer.
    EXPECT_EQ(registry.has_path("row", 1, 2), c.compatible);
    EXPECT_EQ(registry.can_auto_arrow_migrate("row", 1, 2), c.compatible);
    if (!c.compatible) {
      EXPECT_EQ(error_of<std::runtime_error>([&] { registry.migrate("row", 1, 2, stream_of(v1_schema(), {1})); }),
                "StateMigrationRegistry: no migration path for state_type=\"row\" from v1 to v2");
    }
  }
  // Other numeric widenings within one signedness.
  EXPECT_TRUE(detail::schemas_additively_compatible(*schema({field("a", columnar::uint8())}),
                                                    *schema({field("a", columnar::uint64())})));
  // Widening covers integers only: float32 to float64 is refused although no value would be lost.
  EXPECT_FALSE(detail::schemas_additively_compatible(*schema({field("a", columnar::float32())}),
                                                     *schema({field("a", columnar::float64())})));
  EXPECT_FALSE(detail::schemas_additively_compatible(*schema({field("a", int64())}), *schema({field("a", int32())})));

  StateMigrationRegistry registry;
  // Equal versions need no conversion, so both queries hold before any schema is registered.
  EXPECT_TRUE(registry.has_path("row", 4, 4));
  EXPECT_TRUE(registry.can_auto_arrow_migrate("row", 4, 4));
  EXPECT_FALSE(registry.can_auto_arrow_migrate("row", 1, 2)) << "no schemas";
  registry.register_arrow_schema("row", 1, v1_schema());
  EXPECT_FALSE(registry.has_path("row", 1, 2)) << "only one side registered";
}

TEST(StateMigrationRegistryTest, AutomaticMigrationAddsNullColumnsAndWidens) {
  // Combines three changes from v1: "name" moves to the front, "id" widens to int64, and "extra"
  // has no source column.
  const auto v2 = schema({field("name", columnar::utf8()), field("id", columnar::int64(), false),
                          field("extra", columnar::int64())});
  StateMigrationRegistry registry;
  registry.register_arrow_schema("row", 1, v1_schema());
  registry.register_arrow_schema("row", 2, v2);

  // The ids include a negative number, to check that the sign survives widening, and the largest
  // int32 value.
  const auto r = read_stream(registry.migrate("row", 1, 2, stream_of(v1_schema(), {7, -3, 2147483647})));
  EXPECT_TRUE(r.schema->Equals(*v2));
  // Stops the test here on a mismatch, because the next line indexes the first batch.
  ASSERT_EQ(r.batches.size(), 1u);
  const auto& b = *r.batches[0];
  ASSERT_EQ(b.num_rows(), 3);
  // Columns come out in target order, so index 0 is "name" although the input stream has "id"
  // first.
  const auto& names = static_cast<const columnar::StringArray&>(*b.column(0));
  const auto& ids = static_cast<const columnar::Int64Array&>(*b.column(1));
  EXPECT_EQ(names.GetView(0), "n7");
  EXPECT_EQ(names.GetView(2), "n2147483647");
  EXPECT_EQ(ids.Value(0), 7);
  EXPECT_EQ(ids.Value(1), -3);
  EXPECT_EQ(ids.Value(2), 2147483647);
  // All three rows of the added column must be null, and the column must still carry the target
  // type.
  EXPECT_EQ(b.column(2)->null_count(), 3);
  EXPECT_TRUE(b.column(2)->type()->Equals(*columnar::int64()));

  // Zero bytes: a stream of the new schema alone.
  const auto empty = read_stream(registry.migrate("row", 1, 2, {}));
  EXPECT_TRUE(empty.schema->Equals(*v2));
  EXPECT_TRUE(empty.batches.empty());

  // A registered edge chain wins over compatible schemas.
  registry.register_migration("row", 1, 2, step(1, 2));
  // The input "x" is not an Arrow stream, so this result can come only from the registered
  // function.
  EXPECT_EQ(text_of(registry.migrate("row", 1, 2, bytes_of("x"))), "x1>2;");
}

// The two registered schemas are compatible, so a path exists and every failure below comes from
// the input bytes.
TEST(StateMigrationRegistryTest, AutomaticMigrationRefusesForeignInput) {
  StateMigrationRegistry registry;
  registry.register_arrow_schema("row", 1, v1_schema());
  registry.register_arrow_schema("row", 2, schema({field("id", columnar::int64(), false), field("name", columnar::utf8())}));

  // Differs from v1 only in "id" being nullable, which is enough for the input to be refused.
  const auto other = schema({field("id", columnar::int32(), true), field("name", columnar::utf8())});
  EXPECT_EQ(error_of<std::runtime_error>([&] { registry.migrate("row", 1, 2, stream_of(other, {1})); }),
            "rivul::StateMigrationRegistry::migrate: input Arrow schema does not match the registered from-schema for "
            "this version");
  EXPECT_THAT(error_of<std::runtime_error>([&] { registry.migrate("row", 1, 2, bytes_of("not a stream at all")); }),
              StartsWith("rivul::StateMigrationRegistry auto_migrate (open reader): "));
  // Cut after the schema message: the batches are damaged, not the opening.
  Bytes cut = stream_of(v1_schema(), {1, 2});
  // Taking 20 bytes off the end leaves the schema readable, so the expected prefix names the batch
  // step instead of the open step.
  cut.resize(cut.size() - 20);
  EXPECT_THAT(error_of<std::runtime_error>([&] { registry.migrate("row", 1, 2, cut); }),
              StartsWith("rivul::StateMigrationRegistry auto_migrate (read batch): "));

  // A stream of a snapshot format this build does not read.
  auto md = std::make_shared<columnar::KeyValueMetadata>();
  // The version travels as schema metadata inside the stream. Columns still match v1, so the
  // version alone causes the refusal.
  md->Append("rivul.format_version", "2");
  EXPECT_THAT(error_of<std::runtime_error>(
                  [&] { registry.migrate("row", 1, 2, stream_of(v1_schema()->WithMetadata(md), {1})); }),
              StartsWith("state migration: snapshot is format version 2 but this build reads at most version 1."));
  // Schema metadata is not part of the comparison.
  md = std::make_shared<columnar::KeyValueMetadata>();
  // A new metadata object is used so that the format version key above is not carried over. The
  // unrelated key must not stop the migration, and the single input batch must come through.
  md->Append("owner", "job 4");
  EXPECT_EQ(read_stream(registry.migrate("row", 1, 2, stream_of(v1_schema()->WithMetadata(md), {1}))).batches.size(),
            1u);
}

}  // namespace
}  // namespace rivul
