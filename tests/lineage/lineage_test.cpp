#include "lineage/lineage_graph.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/job_graph.h"
#include "json/json.h"

namespace rivul::lineage {
namespace {

using Params = std::map<std::string, std::string>;

cluster::OperatorSpec op(std::string id, std::string type, std::vector<std::string> inputs = {}, Params params = {}) {
  cluster::OperatorSpec o;
  o.id = std::move(id);
  o.type = std::move(type);
  o.inputs = std::move(inputs);
  o.params = std::move(params);
  return o;
}

cluster::JobGraphSpec graph(std::vector<cluster::OperatorSpec> ops, std::string column_lineage = {}) {
  cluster::JobGraphSpec g;
  g.ops = std::move(ops);
  g.column_lineage = std::move(column_lineage);
  return g;
}

struct NamingCase {
  const char* family;
  Params params;
  const char* ns;
  const char* name;
};

TEST(ConnectorFamilyTest, DropsRoleAndFormatWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"kafka_source", "kafka"},         {"s3_parquet_sink", "s3_parquet"}, {"file_2pc_sink_string", "file"},
      {"postgres_cdc_source", "postgres"}, {"http_poll_source", "http"},    {"int64_range_source", "int64"},
      {"", ""},                          {"source", "source"},              {"a__source", "a_"},
      {"Kafka_Source", "Kafka_Source"},  {"_kafka_", "_kafka_"},
  };
  for (const auto& [type, family] : cases) EXPECT_EQ(connector_family(type), family) << type;
}

TEST(DatasetNamingTest, NamespaceAndNameByFamily) {
  const NamingCase cases[] = {
      {"kafka", {}, "kafka://", ""},
      {"kafka", {{"brokers", ""}, {"bootstrap.servers", "b1:9092,b2:9092"}, {"topic", "orders"}},
       "kafka://b1:9092,b2:9092", "orders"},
      {"redis", {{"host", "r1"}, {"port", "6379"}, {"stream", "s"}}, "redis://r1:6379", "s"},
      {"redis", {{"port", "6379"}}, "redis://", ""},
      {"redis", {{"endpoints", "e1:1,e2:2"}, {"port", "9"}}, "redis://e1:1", ""},
      {"postgres", {{"conninfo", "host=h1 port=5 dbname=d1"}, {"table", "t"}}, "postgres://h1:5", "d1.t"},
      {"postgres", {{"conninfo", "host=h1 port=5 dbname=d1"}, {"table", "t"}, {"port", "7"}}, "postgres://h1:7", "d1.t"},
      {"postgres", {{"dsn", "HOST=h2 DbName=d2"}, {"slot_name", "slot"}, {"topic", "tp"}}, "postgres://h2", "slot"},
      {"mysql", {{"connection_string", "host='q' dbname=\"d\""}, {"table", "t"}}, "mysql://'q'", "\"d\".t"},
      {"mysql", {{"conninfo", "mysql://h/db"}, {"query", "select 1"}}, "mysql://", "select 1"},
      {"cassandra", {{"host", "c1"}, {"keyspace", "ks"}, {"table_name", "tb"}}, "cassandra://c1", "ks.tb"},
      {"iceberg", {{"database", "db"}}, "iceberg", "db"},
      {"iceberg", {{"warehouse", "s3://wh"}, {"namespace", "n"}, {"table", "t"}}, "s3://wh", "n.t"},
      {"iceberg", {{"table", "t"}}, "iceberg", "t"},
      {"rabbitmq", {{"uri", "amqp://mq"}, {"exchange", "ex"}}, "amqp://amqp://mq", "ex"},
      {"kinesis", {{"region", "eu-west-1"}, {"stream_name", "st"}}, "kinesis://eu-west-1", "st"},
      {"firehose", {{"delivery_stream", "ds"}}, "firehose://", "ds"},
      {"s3_parquet", {{"bucket", "bk"}, {"prefix", "p/"}}, "s3://bk", "p/"},
      {"gcs_parquet", {{"bucket", "bk"}, {"key", "k"}}, "gs://bk", "k"},
      {"file", {{"base_path", "/data"}}, "file", "/data"},
      {"delta", {{"location", "/d"}}, "delta", "/d"},
      {"splunk_hec", {{"endpoint", "e"}, {"source", "src"}}, "splunk://e", "src"},
      {"http", {{"endpoint", "http://api/x"}}, "http", "http://api/x"},
      {"nexmark", {}, "nexmark", "events"},
      {"blackhole", {{"topic", "t"}}, "blackhole", ""},
      {"changelog", {{"name", "n"}}, "changelog", "n"},
      {"int64", {}, "generator", "int64"},
      {"generator", {}, "generator", "generator"},
      {"vertica", {}, "vertica", ""},
      {"vertica", {{"region", "r"}, {"url", "u"}, {"query", "q"}, {"path", "p"}}, "vertica://u", "p"},
  };
  for (const auto& c : cases) {
    const LineageDataset d = dataset_from_family(c.family, c.params, "");
    EXPECT_EQ(d.ns, c.ns) << c.family;
    EXPECT_EQ(d.name, c.name) << c.family;
    EXPECT_EQ(d.facets, (std::map<std::string, std::string>{{"connector", c.family}})) << c.family;
  }
}

TEST(DatasetNamingTest, FacetsAndSchema) {
  const LineageDataset d =
      dataset_for("kafka_source_json", {{"format", "json"}, {"mode", "upsert"}, {"schema_columns",
                                         "a:i64;b:dec_10_2;;c;d:x:str;e:dec_5;f:list_f32;g:tstz_ms;:bool"}},
                  "row");
  EXPECT_EQ(d.facets, (std::map<std::string, std::string>{
                          {"channel", "row"}, {"connector", "kafka"}, {"format", "json"}, {"mode", "upsert"}}));
  EXPECT_EQ(d.schema, (std::vector<SchemaField>{{"a", "bigint"},
                                                {"b", "decimal(10,2)"},
                                                {"d:x", "string"},
                                                {"e", "dec_5"},
                                                {"f", "list_f32"},
                                                {"g", "timestamptz"},
                                                {"", "boolean"}}));
}

// Credentials in connector parameters never reach a namespace or a name.
TEST(DatasetNamingTest, CredentialsAreStripped) {
  const NamingCase cases[] = {
      {"kafka", {{"brokers", "SASL_SSL://alice:PW1@b1:9092,SSL://bob@b2:9093"}, {"topic", "t"}},
       "kafka://SASL_SSL://b1:9092,SSL://b2:9093", "t"},
      {"http", {{"url", "https://u:PW2@api.example.com/v1/events?access_token=PW3&x=1#frag"}}, "http",
       "https://api.example.com/v1/events"},
      {"http", {{"url", "https://api.example.com/v1#PW4"}}, "http", "https://api.example.com/v1"},
      {"elasticsearch", {{"host", "https://elastic:PW5@es:9200/"}, {"index", "logs"}}, "elasticsearch://https://es:9200/",
       "logs"},
      {"vertica",
       {{"conninfo", "host=h1 user=u Password=PW6 SSLPASSWORD='PW7 PW8' api_key=PW9 access_token = PW10 port=5"}},
       "vertica://host=h1 user=u port=5", ""},
      {"vertica", {{"conninfo", "Server=h;Uid=u;PWD=PW20;client_secret=PW11;Database=d"}},
       "vertica://Server=h;Uid=u;Database=d", ""},
      {"vertica", {{"conninfo", "postgresql://u:PW12@h/db?sslpassword=PW13"}}, "vertica://postgresql://h/db", ""},
      {"postgres", {{"conninfo", "host=h1 password=PW14 dbname=d1"}, {"table", "t"}}, "postgres://h1", "d1.t"},
      {"vertica", {{"conninfo", "passwd=PW15"}, {"path", "/data/token=1/x"}}, "vertica", "/data/token=1/x"},
      // User information without a scheme, and passwords holding '/', '?' or '#'.
      {"kafka", {{"brokers", "alice:PW21@b1:9092,b2:9093"}, {"topic", "alerts@team"}}, "kafka://b1:9092,b2:9093",
       "alerts@team"},
      {"http", {{"url", "https://u:P/W22@api/x"}}, "http", "https://api/x"},
      {"http", {{"url", "https://u:P#W23@api/x?q=a@b#f"}}, "http", "https://api/x"},
      {"http", {{"url", "https://u:P?W31@api"}}, "http", "https://api"},
      {"http", {{"url", "https://u:P@W32@api/x"}}, "http", "https://api/x"},
      {"http", {{"url", "https://api/users?who=a@b"}}, "http", "https://api/users"},
      {"file", {{"path", "/data/a:b@c/x"}}, "file", "/data/a:b@c/x"},
      // Keys of cloud connection texts and JSON members.
      {"vertica", {{"conninfo", "DefaultEndpointsProtocol=https;AccountName=acc;AccountKey=PW24==;EndpointSuffix=e"}},
       "vertica://DefaultEndpointsProtocol=https;AccountName=acc;EndpointSuffix=e", ""},
      {"vertica", {{"conninfo", "Endpoint=sb://ns/;SharedAccessKeyName=root;SharedAccessKey=PW25"}},
       "vertica://Endpoint=sb://ns/", ""},
      {"vertica", {{"conninfo", "user=u private_key=PW26 credentials=PW27 sig=PW28 signal=on"}},
       "vertica://user=u signal=on", ""},
      {"vertica", {{"conninfo", R"({"user":"u","password":"PW29","host":"h"})"}}, R"(vertica://{"user":"u","host":"h"})",
       ""},
      {"vertica", {{"conninfo", R"({"h":1, "Password" : "P\"W30"})"}}, R"(vertica://{"h":1})", ""},
  };
  for (const auto& c : cases) {
    const LineageDataset d = dataset_from_family(c.family, c.params, "");
    EXPECT_EQ(d.ns, c.ns) << c.params.begin()->second;
    EXPECT_EQ(d.name, c.name) << c.params.begin()->second;
  }

  // Through extraction, nothing of a secret reaches the JSON the coordinator publishes.
  const auto g = graph({op("in", "http_poll_source",
                           {}, {{"url", "https://svc:PW16@api/x?token=PW17"}, {"format", "json"}}),
                        op("out", "oracle_sink", {"in"},
                           {{"conninfo", "host=db1 password=PW19 port=1521"}, {"table", "t"}})});
  const std::string json = extract_lineage(g).to_json();
  EXPECT_EQ(json.find("PW"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("namespace":"oracle://host=db1 port=1521","name":"t")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("namespace":"http","name":"https://api/x")"), std::string::npos) << json;
}

TEST(ExtractionTest, SourcesSinksAndEdges) {
  auto g = graph({op("src", "kafka_source", {}, {{"brokers", "b"}, {"topic", "in"}}),
                  op("a", "map_row", {"src"}), op("b", "filter_row", {"src"}),
                  op("snk", "file_sink", {"a", "b"}, {{"path", "/out"}}),
                  op("split", "split_row", {"src"}), op("tagger", "map_row", {"split.1"}),
                  op("late", "blackhole_sink", {"tagger::late"}),
                  op("alone", "int64_range_source"), op("orphan", "print_sink", {"missing"}),
                  op("cdc", "postgres_cdc_source", {}, {{"mode", "cdc"}}),
                  op("cdc2", "postgres_cdc_source", {}, {{"mode", "CDC"}}), op("mix", "union_row", {"cdc", "cdc2"}),
                  op("snk2", "kafka_sink", {"mix", "src"})});
  g.ops[0].uid = "u-src";
  g.ops[3].display_name = "Output";
  const LineageGraph l = extract_lineage(g);

  std::vector<std::string> sources, sinks, edges;
  for (const auto& v : l.sources) sources.push_back(v.id + ":" + v.boundedness);
  for (const auto& v : l.sinks) sinks.push_back(v.id + ":" + v.boundedness);
  for (const auto& e : l.edges) edges.push_back(e.from + ">" + e.to);
  EXPECT_EQ(sources, (std::vector<std::string>{"src:unbounded", "alone:bounded", "cdc:unbounded", "cdc2:bounded"}));
  EXPECT_EQ(sinks, (std::vector<std::string>{"snk:", "late:", "orphan:", "snk2:"}));
  // tagger is read through its side output, so it is no sink.
  // Edges follow a breadth-first walk from each source.
  EXPECT_EQ(edges, (std::vector<std::string>{"src>snk2", "src>snk", "src>late", "cdc>snk2", "cdc2>snk2"}));

  EXPECT_EQ(l.sources[0].uid, "u-src");
  EXPECT_EQ(l.sources[0].name, "kafka_source");
  EXPECT_EQ(l.sinks[0].name, "Output");
  const LineageDataset& alone = l.sources[1].datasets.at(0);
  EXPECT_EQ(alone.ns, "generator");
  EXPECT_EQ(alone.name, "int64");
  EXPECT_EQ(alone.facets, (std::map<std::string, std::string>{{"channel", "int64"}, {"connector", "int64"}}));
}

// The edges of a breadth-first walk from each source, walked the plain way.
std::vector<std::string> walked_edges(const cluster::JobGraphSpec& g) {
  std::map<std::string, std::vector<std::string>> consumers;
  std::map<std::string, bool> read;
  for (const auto& o : g.ops) {
    for (const auto& in : o.inputs) {
      consumers[cluster::parse_input_ref(in).op_id].push_back(o.id);
      read[cluster::parse_input_ref(in).op_id] = true;
    }
  }
  std::map<std::string, bool> sink;
  for (const auto& o : g.ops) {
    if (!o.inputs.empty() && !read[o.id]) sink[o.id] = true;
  }
  std::vector<std::string> edges;
  for (const auto& o : g.ops) {
    if (!o.inputs.empty()) continue;
    std::map<std::string, bool> seen{{o.id, true}};
    std::vector<std::string> queue{o.id};
    for (std::size_t at = 0; at < queue.size(); ++at) {
      for (const auto& c : consumers[queue[at]]) {
        if (seen[c]) continue;
        seen[c] = true;
        if (sink[c]) edges.push_back(o.id + ">" + c);
        queue.push_back(c);
      }
    }
  }
  return edges;
}

std::vector<std::string> edges_of(const LineageGraph& l) {
  std::vector<std::string> out;
  for (const auto& e : l.edges) out.push_back(e.from + ">" + e.to);
  return out;
}

// Random graphs with shared paths, diamonds, repeated and side references,
// references to no operator, repeated ids and cycles: the edges and their
// order are those of one breadth-first walk per source.
TEST(ExtractionTest, EdgesAreThoseOfAWalkFromEachSource) {
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    const int n = 2 + int(random() % 30);
    std::vector<cluster::OperatorSpec> ops;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> inputs;
      const bool source = i == 0 || random() % 4 == 0;
      const int count = source ? 0 : 1 + int(random() % 3);
      for (int k = 0; k < count; ++k) {
        // Mostly earlier operators; now and then a later one (a cycle) or none.
        const int pick = random() % 20 == 0 ? int(random() % n) : int(random() % i);
        std::string ref = "o" + std::to_string(pick);
        if (random() % 6 == 0) ref += "::side";
        if (random() % 25 == 0) ref = "missing";
        inputs.push_back(ref);
      }
      // Now and then an id given twice.
      const std::string id = random() % 30 == 0 && i > 0 ? "o" + std::to_string(i - 1) : "o" + std::to_string(i);
      ops.push_back(op(id, source ? "kafka_source" : "map_row", inputs));
    }
    const auto g = graph(ops);
    EXPECT_EQ(edges_of(extract_lineage(g)), walked_edges(g)) << "round " << round;
  }
}

// Many sources in front of one long chain that ends in a few sinks: each
// source reaches every sink, and the chain is walked once, not once per
// source (20,000 sources took minutes before).
TEST(ExtractionTest, ManySourcesBeforeALongChain) {
  std::vector<cluster::OperatorSpec> ops;
  std::vector<std::string> sources;
  for (int i = 0; i < 20'000; ++i) {
    sources.push_back("s" + std::to_string(i));
    ops.push_back(op(sources.back(), "kafka_source"));
  }
  ops.push_back(op("c0", "union_row", sources));
  for (int i = 1; i < 2'000; ++i) ops.push_back(op("c" + std::to_string(i), "map_row", {"c" + std::to_string(i - 1)}));
  for (const char* sink : {"k1", "k2", "k3"}) ops.push_back(op(sink, "file_sink", {"c1999"}));
  const LineageGraph l = extract_lineage(graph(std::move(ops)));
  ASSERT_EQ(l.edges.size(), 60'000u);
  EXPECT_EQ(edges_of(l)[0], "s0>k1");
  EXPECT_EQ(edges_of(l)[59'999], "s19999>k3");
}

TEST(ExtractionTest, ColumnLineageGoesToSinksOnly) {
  const std::string lineage =
      R"({"a":[{"output":"x","inputs":[{"namespace":"kafka://b","name":"in","field":"v"}]}],)"
      R"("snk":[{"output":"y","transformation":"sum","inputs":[]},7,{"output":"z"}],"other":{"output":"q"}})";
  auto g = graph({op("src", "kafka_source"), op("a", "map_row", {"src"}), op("snk", "file_sink", {"a"})}, lineage);
  const LineageGraph l = extract_lineage(g);
  EXPECT_TRUE(l.sources[0].datasets[0].column_lineage.empty());
  EXPECT_EQ(l.sinks[0].datasets[0].column_lineage,
            (std::vector<ColumnLineageField>{{"y", "sum", {}}, {"z", "", {}}}));

  for (const char* bad : {"not json", "[1,2]", R"({"snk":[{"output":5}]})"}) {
    g.column_lineage = bad;
    EXPECT_TRUE(extract_lineage(g).sinks.at(0).datasets[0].column_lineage.empty()) << bad;
  }
  // Reading stops at the first bad member; members read before it stay.
  g.column_lineage = R"({"a":[{"output":1}],"snk":[{"output":"kept"}]})";
  EXPECT_TRUE(extract_lineage(g).sinks[0].datasets[0].column_lineage.empty());
  g.column_lineage = R"({"b":[{"output":1}],"snk":[{"output":"kept"}]})";
  EXPECT_TRUE(extract_lineage(g).sinks[0].datasets[0].column_lineage.empty());
  g.column_lineage = R"({"snk":[{"output":"kept"}],"zz":[{"output":1}]})";
  EXPECT_EQ(extract_lineage(g).sinks[0].datasets[0].column_lineage.size(), 1u);
}

TEST(LineageJsonTest, ExactForm) {
  EXPECT_EQ(LineageGraph{}.to_json(), R"({"sources":[],"sinks":[],"edges":[]})");

  auto g = graph({op("src", "kafka_source", {}, {{"brokers", "b1"}, {"topic", "in"}, {"schema_columns", "k:str"}}),
                  op("snk", "blackhole_sink", {"src"})},
                 R"({"snk":[{"output":"k","inputs":[{"namespace":"kafka://b1","name":"in","field":"k"}]}]})");
  g.ops[1].out_channel = "";
  const LineageGraph l = extract_lineage(g);
  const std::string json = l.to_json();
  EXPECT_EQ(json,
            R"({"sources":[{"id":"src","uid":"","name":"kafka_source","op_type":"kafka_source",)"
            R"("boundedness":"unbounded","datasets":[{"namespace":"kafka://b1","name":"in",)"
            R"("facets":{"channel":"int64","connector":"kafka"},"schema":[{"name":"k","type":"string"}]}]}],)"
            R"("sinks":[{"id":"snk","uid":"","name":"blackhole_sink","op_type":"blackhole_sink",)"
            R"("datasets":[{"namespace":"blackhole","name":"","facets":{"connector":"blackhole"},)"
            R"("column_lineage":[{"output":"k","inputs":[{"namespace":"kafka://b1","name":"in","field":"k"}]}]}]}],)"
            R"("edges":[{"from":"src","to":"snk"}]})");
  EXPECT_EQ(LineageGraph::from_json(json), l);

  const std::vector<ColumnLineageField> fields{{"o", "", {}}, {"p", "cast", {{"ns", "n", "f"}}}};
  const std::string cl = column_lineage_to_json(fields);
  EXPECT_EQ(cl, R"([{"output":"o","inputs":[]},{"output":"p","transformation":"cast","inputs":[{"namespace":"ns","name":"n","field":"f"}]}])");
  EXPECT_EQ(column_lineage_from_json(cl), fields);
  EXPECT_EQ(column_lineage_to_json({}), "[]");
}

TEST(LineageJsonTest, EscapingAndRoundTrip) {
  LineageGraph l;
  LineageVertex v;
  v.id = std::string("a\x01") + "b\tc\fd\x7f" + "\xc3\xa9\"/\\";
  v.name = "n";
  LineageDataset d;
  d.ns = "x";
  d.facets["k"] = "line\nbreak";
  v.datasets.push_back(d);
  l.sinks.push_back(v);
  l.edges.push_back({"s", "t"});
  const std::string json = l.to_json();
  EXPECT_NE(json.find(R"("id":"a\u0001b\tc\fd)" "\x7f\xc3\xa9" R"(\"/\\")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("facets":{"k":"line\nbreak"})"), std::string::npos);
  EXPECT_EQ(LineageGraph::from_json(json), l);
}

TEST(LineageJsonTest, Readers) {
  EXPECT_EQ(LineageGraph::from_json("[]"), LineageGraph{});
  EXPECT_EQ(LineageGraph::from_json("{}"), LineageGraph{});
  EXPECT_EQ(LineageGraph::from_json(R"({"sources":{"id":"x"},"sinks":[1,{"id":"s"}],"edges":[{"from":"a"}]})"),
            (LineageGraph{{}, {LineageVertex{"s", "", "", "", "", {}}}, {LineageEdge{"a", ""}}}));
  const LineageGraph facets = LineageGraph::from_json(
      R"({"sinks":[{"id":"s","datasets":[{"namespace":"n","facets":{"a":"1","b":2},"schema":"x",)"
      R"("column_lineage":[{"output":"o","inputs":{"namespace":"x"}}]}]}]})");
  ASSERT_EQ(facets.sinks.at(0).datasets.size(), 1u);
  EXPECT_EQ(facets.sinks[0].datasets[0].facets, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(facets.sinks[0].datasets[0].column_lineage, (std::vector<ColumnLineageField>{{"o", "", {}}}));

  for (const char* bad : {R"({"sources":[{"id":5}]})", R"({"sources":[{"id":null}]})"}) {
    try {
      LineageGraph::from_json(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "JsonValue::string_or: 'id' is not a string");
    }
  }
  EXPECT_THROW(LineageGraph::from_json("{"), config::ParseError);
  EXPECT_TRUE(column_lineage_from_json(R"({"output":"o"})").empty());
  EXPECT_EQ(column_lineage_from_json(R"([{"output":"o","inputs":5},"x"])"),
            (std::vector<ColumnLineageField>{{"o", "", {}}}));
}

}  // namespace
}  // namespace rivul::lineage
