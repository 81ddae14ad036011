/*
 * Checks connector declarations at three levels: the text and ranking of the enums they use, the
 * consistency rules of self_check, and the process-wide registry that holds them by name. The enum
 * and self_check tests work on local values and need no set-up. The registry tests share one
 * instance, so their fixture empties it around each test, and the built-in set is present only
 * where a test declares it.
 */
#include "connectors/capabilities/capability.h"

#include <gtest/gtest.h>

#include "connectors/capabilities/builtin_capabilities.h"

namespace rivul::connectors {
namespace {

// The registry is process-wide: every test starts and ends with it empty.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Undeclares while it walks the list, so it depends on all() handing out a list that undeclare
  // does not alter.
  static void clear() {
    for (const auto& c : CapabilityRegistry::instance().all()) {
      CapabilityRegistry::instance().undeclare(c.name);
    }
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : CapabilityRegistry::instance().all()) out.push_back(c.name);
    return out;
  }
};

TEST(DeliveryGuaranteeTest, TextFormsRoundTripAndLegacySpelling) {
  // Covers the six enumerators by number, so a new one needs a higher bound here and in the "?"
  // check below.
  for (int i = 0; i <= 5; ++i) {
    const auto g = static_cast<DeliveryGuarantee>(i);
    EXPECT_EQ(delivery_from_string(to_string(g)), g);
  }
  // The short spelling is accepted on input only; to_string gives the long name back.
  EXPECT_EQ(delivery_from_string("exactly_once"), DeliveryGuarantee::exactly_once_two_phase_commit);
  // Matching is exact: other case, a hyphen, a trailing space or an abbreviation gives no value
  // instead of a near match.
  for (const char* bad : {"", "EXACTLY_ONCE", "exactly-once", "Exactly_once", "at_least_once ",
                          "exactly_once_2pc"}) {
    EXPECT_FALSE(delivery_from_string(bad).has_value()) << bad;
  }
  EXPECT_EQ(to_string(static_cast<DeliveryGuarantee>(6)), "?");
  EXPECT_EQ(to_string(static_cast<OffsetModel>(6)), "?");
  EXPECT_EQ(to_string(static_cast<Boundedness>(3)), "?");
  EXPECT_EQ(to_string(OffsetModel::opaque_token), "opaque_token");
  EXPECT_EQ(to_string(Boundedness::either), "either");
}

TEST(DeliveryGuaranteeTest, Strength) {
  EXPECT_EQ(strength(DeliveryGuarantee::no_durable_restart_guarantee), 0);
  EXPECT_EQ(strength(DeliveryGuarantee::at_most_once), 1);
  EXPECT_EQ(strength(DeliveryGuarantee::at_least_once), 2);
  EXPECT_EQ(strength(DeliveryGuarantee::effectively_once_idempotent), 3);
  // The two exactly-once forms rank equal, so neither counts as an upgrade of the other when
  // guarantees are compared.
  EXPECT_EQ(strength(DeliveryGuarantee::exactly_once_atomic_publish),
            strength(DeliveryGuarantee::exactly_once_two_phase_commit));
  // An unknown value ranks with the weakest guarantee, so it cannot pass for a strong one.
  EXPECT_EQ(strength(static_cast<DeliveryGuarantee>(9)), 0);
}

TEST(SelfCheckTest, FindsEachInconsistencyInOrder) {
  ConnectorCapabilities c;
  c.name = "x";
  EXPECT_EQ(c.self_check(), std::vector<std::string>{"x: declared neither source nor sink"});

  // Findings add up instead of stopping at the first. With no name, the second message starts with
  // a bare colon.
  c.name = "";
  EXPECT_EQ(c.self_check(),
            (std::vector<std::string>{"name is empty", ": declared neither source nor sink"}));

  ConnectorCapabilities s;
  s.name = "s";
  s.sink = true;
  // One claim breaks two rules, since transactional and checkpoint_integrated are both still
  // false.
  s.delivery_guarantee = DeliveryGuarantee::exactly_once_two_phase_commit;
  EXPECT_EQ(s.self_check(),
            (std::vector<std::string>{
                "s: claims two-phase-commit delivery but is not marked transactional",
                "s: claims exactly-once delivery but does not participate in checkpointing; the "
                "commit has nothing to be tied to"}));

  // The weaker claim clears both findings, which leaves the option list as the one contradiction.
  s.delivery_guarantee = DeliveryGuarantee::at_least_once;
  s.required_options_for_exactly_once = {"dir|path"};
  EXPECT_EQ(s.self_check(),
            std::vector<std::string>{
                "s: lists options required for exactly-once but does not claim it"});

  s.required_options_for_exactly_once.clear();
  s.delivery_guarantee = DeliveryGuarantee::effectively_once_idempotent;
  ASSERT_EQ(s.self_check().size(), 1u);
  EXPECT_NE(s.self_check()[0].find("names no option carrying the key"), std::string::npos);
  // Naming the key option is enough: this guarantee does not need checkpointing.
  s.idempotency_key_option = "key";
  EXPECT_TRUE(s.self_check().empty());

  ConnectorCapabilities src;
  src.name = "src";
  src.source = true;
  src.replayable = true;
  EXPECT_EQ(src.self_check(),
            std::vector<std::string>{
                "src: a replayable source must declare the offset model it replays from"});
  src.replayable = false;
  src.delivery_guarantee = DeliveryGuarantee::at_least_once;
  ASSERT_EQ(src.self_check().size(), 1u);
  EXPECT_NE(src.self_check()[0].find("cannot offer better than at-most-once"), std::string::npos);
  // Taking part in checkpoints lifts the at-most-once limit even though replayable is still false.
  src.checkpoint_integrated = true;
  EXPECT_TRUE(src.self_check().empty());
}

TEST_F(RegistryTest, DeclareReplacesAndUndeclareIgnoresUnknownNames) {
  auto& reg = CapabilityRegistry::instance();
  ConnectorCapabilities k;
  k.name = "kafka";
  k.version = "1";
  reg.declare(k);
  k.version = "2";
  reg.declare(k);
  EXPECT_EQ(reg.size(), 1u);
  ASSERT_TRUE(reg.find("kafka").has_value());
  EXPECT_EQ(reg.find("kafka")->version, "2");
  // Names are compared with case.
  EXPECT_FALSE(reg.find("Kafka").has_value());

  reg.undeclare("never-declared");
  EXPECT_EQ(reg.size(), 1u);
  // What find returned outlives the declaration.
  const auto kept = reg.find("kafka");
  reg.undeclare("kafka");
  EXPECT_FALSE(reg.find("kafka").has_value());
  EXPECT_EQ(kept->version, "2");
  EXPECT_EQ(reg.size(), 0u);
}

TEST_F(RegistryTest, BuiltinsAreConsistentAndSortedByName) {
  declare_builtin_capabilities();
  // The second call shows that repeating the declaration adds no duplicates.
  declare_builtin_capabilities();
  auto& reg = CapabilityRegistry::instance();
  EXPECT_EQ(reg.size(), 6u);
  EXPECT_EQ(names(), (std::vector<std::string>{"blackhole", "file", "file_2pc", "generator",
                                                "parquet", "parquet_2pc"}));
  for (const auto& c : reg.all()) {
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(c.self_check().empty()) << c.name << ": " << c.self_check().front();
    EXPECT_EQ(c.version, "1");
  }
  for (const char* name : {"file_2pc", "parquet_2pc"}) {
    const auto c = reg.find(name);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->required_options_for_exactly_once, std::vector<std::string>{"dir|path"});
    EXPECT_TRUE(c->transactional && c->checkpoint_integrated);
    EXPECT_EQ(c->boundedness, Boundedness::either);
  }
  const auto bh = reg.find("blackhole");
  ASSERT_TRUE(bh.has_value());
  EXPECT_EQ(bh->delivery_guarantee, DeliveryGuarantee::no_durable_restart_guarantee);
  EXPECT_FALSE(bh->checkpoint_integrated);
  const auto pq = reg.find("parquet");
  ASSERT_TRUE(pq.has_value());
  EXPECT_EQ(pq->build_dependencies, (std::vector<std::string>{"arrow", "parquet"}));
  EXPECT_TRUE(pq->schema_evolution && pq->partition_discovery);
  EXPECT_EQ(pq->limitations.size(), 2u);
  EXPECT_EQ(pq->offset_model, OffsetModel::file_offset);
  EXPECT_FALSE(reg.find("generator")->available_in_sql);
  EXPECT_EQ(reg.find("generator")->formats, (std::vector<std::string>{"int64", "text/lines"}));

  // A later declaration replaces a built-in one of the same name and leaves the others alone.
  ConnectorCapabilities plugin;
  plugin.name = "parquet";
  plugin.version = "9";
  reg.declare(plugin);
  EXPECT_EQ(reg.size(), 6u);
  EXPECT_EQ(reg.find("parquet")->version, "9");
  EXPECT_EQ(reg.find("file")->version, "1");
}

TEST(SqlFrontendFlagTest, StaysSetOnceMarked) {
  // The flag belongs to the process, not to a test, and stays set for tests that run later.
  CapabilityRegistry::mark_sql_frontend_present();
  EXPECT_TRUE(CapabilityRegistry::sql_frontend_present());
}

}  // namespace
}  // namespace rivul::connectors
