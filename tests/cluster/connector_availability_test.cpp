/*
 * Checks how a job graph that uses a connector absent from this build is refused, and how operator
 * type names are mapped to connectors and build flags. An operator counts as available once its
 * type is registered with either the operator or the runner registry, while the lists of
 * alternatives in the message come from the CapabilityRegistry. The tests edit that process-wide
 * registry, so the fixture restores the built-in declarations around each of them.
 */
#include "cluster/connector_availability.h"

#include <gtest/gtest.h>

#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "connectors/support/registry_reset.h"
#include "support/graph_builders.h"

namespace rivul::cluster {
namespace {

using test::make_graph;
using test::make_op;

class AvailabilityTest : public ::testing::Test {
 protected:
  // Resetting before as well as after keeps a test independent of whatever ran earlier in the
  // process, and keeps its own changes from reaching later ones.
  void SetUp() override { connectors::testing::reset_to_builtins(); }
  void TearDown() override { connectors::testing::reset_to_builtins(); }

  OperatorRegistry operators;
  RunnerRegistry runners;
};

TEST_F(AvailabilityTest, RefusesTheFirstKnownConnectorWithoutAFactory) {
  // 'mystery' has no factory either, but its type matches no known connector, so it is passed over
  // here. Of the two known ones, 'k' comes first in the graph and is the one reported.
  const auto graph = make_graph({make_op("gen", "generator_source"), make_op("mystery", "frobnicate", {"gen"}),
                                 make_op("k", "kafka_source_string"), make_op("pg", "postgres_sink", {"k"})});
  EXPECT_EQ(check_connector_availability(graph, operators, runners),
            "connector 'kafka' is not available in this rivul build: operator 'kafka_source_string' (op id 'k') has "
            "no registered factory.\n\n"
            "Available source connectors: file, generator, parquet\n"
            "Available sink connectors: blackhole, file, file_2pc, parquet, parquet_2pc\n\n"
            "Rebuild with RIVUL_WITH_KAFKA=ON.");

  // Once a plugin registers the type, the next unavailable operator is named.
  operators.register_source("kafka_source_string", {"string", nullptr});
  const std::string next = check_connector_availability(graph, operators, runners);
  EXPECT_TRUE(next.starts_with("connector 'postgres' is not available in this rivul build: operator 'postgres_sink' "
                               "(op id 'pg')"))
      << next;
  EXPECT_TRUE(next.ends_with("Rebuild with RIVUL_WITH_POSTGRES=ON."));
  // An entry in the runner registry alone is enough: the operator registry still has no
  // postgres_sink. As with the null factory above, what counts is that the type is registered.
  runners.register_sink("postgres_sink", "string", nullptr);
  EXPECT_EQ(check_connector_availability(graph, operators, runners), "");

  // A registry with no declarations says so on both lines.
  for (const auto& c : connectors::CapabilityRegistry::instance().all()) {
    connectors::CapabilityRegistry::instance().undeclare(c.name);
  }
  const std::string bare = check_connector_availability(make_graph({make_op("m", "mongo_sink")}), operators, runners);
  EXPECT_EQ(bare, "connector 'mongodb' is not available in this rivul build: operator 'mongo_sink' (op id 'm') has no "
                  "registered factory.\n\nAvailable source connectors: (none declared)\n"
                  "Available sink connectors: (none declared)\n\nRebuild with RIVUL_WITH_MONGODB=ON.");
}

TEST_F(AvailabilityTest, VocabularyMatchesWholeWordsLongestFirst) {
  // A word matches when the type equals it or continues with '_', so "s3x" and "kafkaesque_source"
  // find nothing. The longest match wins: "s3_parquet_string_source" gives s3_parquet, although s3
  // would fit too. Nothing has to follow the '_', so "s3_" still matches s3.
  const struct {
    const char* type;
    const char* connector;  // null: no row
    const char* flag;
  } cases[] = {
      {"s3", "s3", "RIVUL_WITH_AWS_S3"},
      {"s3_parquet", "s3_parquet", "RIVUL_WITH_AWS_S3"},
      {"s3_parquet_string_source", "s3_parquet", "RIVUL_WITH_AWS_S3"},
      {"s3_text_sink", "s3", "RIVUL_WITH_AWS_S3"},
      {"s3x", nullptr, nullptr},
      {"s3_", "s3", "RIVUL_WITH_AWS_S3"},
      {"kafkaesque_source", nullptr, nullptr},
      {"mongo_source", "mongodb", "RIVUL_WITH_MONGODB"},
      {"mongodb_sink", "mongodb", "RIVUL_WITH_MONGODB"},
      {"http_poll_source", "http_poll", "RIVUL_WITH_HTTP"},
      {"http_sink", "http", "RIVUL_WITH_HTTP"},
      {"splunk_hec_sink", "splunk_hec", "RIVUL_WITH_HTTP"},
      {"splunk_sink", "splunk_hec", "RIVUL_WITH_HTTP"},  // a connector's other name
      {"file_sink", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto entry = connector_vocabulary_lookup(c.type);
    if (c.connector == nullptr) {
      EXPECT_FALSE(entry.has_value()) << c.type;
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << c.type;
    EXPECT_EQ(entry->connector, c.connector) << c.type;
    EXPECT_EQ(entry->build_flag, c.flag) << c.type;
  }
  // Adding or removing a vocabulary row requires changing this count too.
  EXPECT_EQ(connector_vocabulary().size(), 33u);
}

TEST_F(AvailabilityTest, DeclaredAvailability) {
  for (const auto& c : connectors::CapabilityRegistry::instance().all()) {
    connectors::CapabilityRegistry::instance().undeclare(c.name);
  }
  // The registry is empty at this point, so these families are accepted without any declaration.
  for (const char* family : {"file", "filesystem", "parquet", "nexmark", "blackhole", "generator", "changelog",
                             "delta", "print"}) {
    EXPECT_TRUE(connector_declared_available(family)) << family;
  }
  EXPECT_FALSE(connector_declared_available("kafka"));

  const auto declare = [](const char* name) {
    connectors::ConnectorCapabilities c;
    c.name = name;
    connectors::CapabilityRegistry::instance().declare(c);
  };
  // The prefix rule works in both directions, always at a '_': this one declaration covers the
  // shorter "kafka" and the longer "kafka_confluent_x", but not "kafk", where the next character
  // is 'a'.
  declare("kafka_confluent");
  EXPECT_TRUE(connector_declared_available("kafka"));  // a declaration extends it after '_'
  EXPECT_FALSE(connector_declared_available("kafk"));
  EXPECT_TRUE(connector_declared_available("kafka_confluent_x"));
  declare("redis");
  EXPECT_TRUE(connector_declared_available("redis"));
  EXPECT_TRUE(connector_declared_available("redis_streams"));  // it extends a declaration
  EXPECT_FALSE(connector_declared_available("redis_"));        // needs a character after '_'
  EXPECT_FALSE(connector_declared_available("redisx"));
}

}  // namespace
}  // namespace rivul::cluster
