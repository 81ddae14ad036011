#include "cluster/connector_availability.h"

#include <fmt/format.h>

#include <vector>

#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "connectors/capabilities/capability.h"

namespace rivul::cluster {

const std::array<ConnectorVocabularyEntry, 32> kVocabulary = {{
    {"webhdfs_parquet", "webhdfs_parquet", "RIVUL_WITH_WEBHDFS"},
    {"azure_parquet", "azure_parquet", "RIVUL_WITH_AZURE"},
    {"gcs_parquet", "gcs_parquet", "RIVUL_WITH_GCS"},
    {"s3_parquet", "s3_parquet", "RIVUL_WITH_AWS_S3"},
    {"elasticsearch", "elasticsearch", "RIVUL_WITH_HTTP"},
    {"splunk_hec", "splunk_hec", "RIVUL_WITH_HTTP"},
    {"opensearch", "opensearch", "RIVUL_WITH_HTTP"},
    {"prometheus", "prometheus", "RIVUL_WITH_HTTP"},
    {"influxdb", "influxdb", "RIVUL_WITH_HTTP"},
    {"http_poll", "http_poll", "RIVUL_WITH_HTTP"},
    {"clickhouse", "clickhouse", "RIVUL_WITH_CLICKHOUSE"},
    {"cassandra", "cassandra", "RIVUL_WITH_CASSANDRA"},
    {"websocket", "websocket", "RIVUL_WITH_WEBSOCKET"},
    {"rabbitmq", "rabbitmq", "RIVUL_WITH_RABBITMQ"},
    {"dynamodb", "dynamodb", "RIVUL_WITH_AWS"},
    {"firehose", "firehose", "RIVUL_WITH_AWS"},
    {"postgres", "postgres", "RIVUL_WITH_POSTGRES"},
    {"kinesis", "kinesis", "RIVUL_WITH_AWS"},
    {"iceberg", "iceberg", "RIVUL_WITH_ICEBERG"},
    {"mongodb", "mongodb", "RIVUL_WITH_MONGODB"},
    {"pulsar", "pulsar", "RIVUL_WITH_PULSAR"},
    {"pubsub", "pubsub", "RIVUL_WITH_HTTP"},
    {"mongo", "mongodb", "RIVUL_WITH_MONGODB"},
    {"kafka", "kafka", "RIVUL_WITH_KAFKA"},
    {"mysql", "mysql", "RIVUL_WITH_MYSQL"},
    {"redis", "redis", "RIVUL_WITH_REDIS"},
    {"http", "http", "RIVUL_WITH_HTTP"},
    {"nats", "nats", "RIVUL_WITH_NATS"},
    {"mqtt", "mqtt", "RIVUL_WITH_MQTT"},
    {"avro", "avro", "RIVUL_WITH_AVRO"},
    {"etcd", "etcd", "RIVUL_WITH_ETCD"},
    {"s3", "s3", "RIVUL_WITH_AWS_S3"},
}};

namespace {

// text begins with prefix and goes on with '_'.
bool continues_with_underscore(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == '_';
}

std::string joined_or_none(const std::vector<std::string>& names) {
  std::string out = fmt::format("{}", fmt::join(names, ", "));
  return out.empty() ? std::string("(none declared)") : out;
}

}  // namespace

std::optional<ConnectorVocabularyEntry> connector_vocabulary_lookup(std::string_view op_type) {
  for (const auto& entry : kVocabulary) {
    if (op_type == entry.prefix || continues_with_underscore(op_type, entry.prefix)) return entry;
  }
  return std::nullopt;
}

bool connector_declared_available(std::string_view connector) {
  static constexpr std::string_view kBuiltInFamilies[] = {"file",      "filesystem", "parquet",
                                                          "nexmark",   "blackhole",  "generator",
                                                          "changelog", "delta",      "print"};
  for (auto family : kBuiltInFamilies) {
    if (connector == family) return true;
  }
  for (const auto& c : connectors::CapabilityRegistry::instance().all()) {
    const std::string_view declared = c.name;
    if (declared == connector || continues_with_underscore(declared, connector)) return true;
    if (connector.size() > declared.size() + 1 && continues_with_underscore(connector, declared)) return true;
  }
  return false;
}

namespace detail {

std::string available_connectors_by_role() {
  std::vector<std::string> sources, sinks;
  for (auto& c : connectors::CapabilityRegistry::instance().all()) {
    if (c.source) sources.push_back(c.name);
    if (c.sink) sinks.push_back(std::move(c.name));
  }
  return "Available source connectors: " + joined_or_none(sources) +
         "\nAvailable sink connectors: " + joined_or_none(sinks);
}

}  // namespace detail

std::string check_connector_availability(const JobGraphSpec& graph, const OperatorRegistry& operators,
                                         const RunnerRegistry& runners) {
  for (const auto& op : graph.ops) {
    if (operators.knows_type(op.type) || runners.knows_type(op.type)) continue;
    const auto entry = connector_vocabulary_lookup(op.type);
    if (!entry) continue;
    std::string message = "connector '";
    message.append(entry->connector).append("' is not available in this rivul build: operator '");
    message.append(op.type).append("' (op id '").append(op.id).append("') has no registered factory.\n\n");
    message.append(detail::available_connectors_by_role());
    if (!entry->build_flag.empty()) message.append("\n\nRebuild with ").append(entry->build_flag).append("=ON.");
    return message;
  }
  return {};
}

}  // namespace rivul::cluster
