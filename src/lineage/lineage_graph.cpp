/*
 * Turns a job graph into a lineage graph: its sources, its sinks and which source reaches which
 * sink. extract_lineage numbers the operator ids, builds consumer lists from the input references,
 * makes a vertex for each end of the graph and takes the edges from SinkReach, or walks from each
 * source when the ids form a cycle. A vertex carries a dataset whose family comes from the
 * operator type and whose namespace and name fill_location picks from the parameters. Parameter
 * values reach those locations through first_of, which strips credentials, so a new connector
 * branch has to read them the same way.
 */
#include "lineage/lineage_graph.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "cluster/job_graph.h"
#include "connectors/capabilities/connector_table.h"
#include "json/json.h"

namespace rivul::lineage {

namespace {

using Params = std::map<std::string, std::string>;

// Pieces of an operator type that say nothing about which connector it is; connector_family skips
// them. The views point at string literals, so they stay valid for the life of the program.
const std::unordered_set<std::string_view>& dropped_tokens() {
  static const std::unordered_set<std::string_view> tokens = {
      "source", "sink",      "2pc",    "upsert", "cdc",    "string", "int64", "row",   "json",
      "text",   "range",     "poll",   "partition", "double", "bool", "boolean", "native"};
  return tokens;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a__b" split at '_' is "a", "", "b". The
// result has at least one piece even for empty text, which connector_family relies on when it
// calls front().
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool in_set(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text == w) return true;
  }
  return false;
}

// Independent of the locale and defined for negative char values, unlike std::isspace.
bool c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// ---- credentials ----------------------------------------------------------

// Ends a URL or a key=value pair inside a longer value.
bool pair_separator(char c) { return c_space(c) || c == ',' || c == ';' || c == '&'; }

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Matches without regard to ASCII case and anywhere in the key, so "db_Password" counts. "sig" has
// to be the whole key, since as a substring it would also hit words such as "design". A key with a
// byte outside key_char is not taken for a key at all.
bool secret_key(std::string_view key) {
  if (key.empty()) return false;
  std::string lower;
  for (char c : key) {
    if (!key_char(c)) return false;
    lower.push_back(ascii_lower(c));
  }
  if (lower == "sig") return true;  // the signature of a shared access token
  for (std::string_view word : {"password", "passwd", "pwd", "secret", "token", "api_key", "apikey", "accountkey",
                                "accesskey", "access_key", "sharedaccess", "private_key", "privatekey", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Ends a URL inside a longer value (a list of brokers, a connection text).
bool url_end(char c) { return c_space(c) || c == ','; }

bool authority_end(char c) { return c == '/' || c == '?' || c == '#'; }

// Whether `head`, the text of a URL or host item before an at-sign, is user
// information. After a scheme, without a path, query or fragment in it, it
// is; with one, only when a colon comes first (a password holding '/', '?'
// or '#'). Without a scheme only user:password counts. Where in doubt the
// text is taken for user information: a lost host beats a leaked password.
bool user_info(std::string_view head, bool after_scheme) {
  // The colon counts only before the first '/', '?' or '#'. After a scheme, "user:pa/ss" has one
  // in "user:pa" and is user information, while "host/path" has none and is kept as host and path.
  const auto end = static_cast<std::size_t>(std::find_if(head.begin(), head.end(), authority_end) - head.begin());
  const bool colon = head.substr(0, end).find(':') != std::string_view::npos;
  return after_scheme ? (end == head.size() || colon) : colon;
}

// One item of a value (a URL, a host:port, a path) without its user
// information, query and fragment.
void strip_item(std::string_view item, std::string& out) {
  std::size_t i = 0;
  if (item.find("://") == std::string_view::npos) {
    // Without a scheme only a user:password head goes: "bob:pw@db:5432" becomes "db:5432", while
    // "bob@db" stays whole because no colon comes before the at-sign.
    const std::size_t at = item.rfind('@');
    if (at != std::string_view::npos && user_info(item.substr(0, at), false)) i = at + 1;
    out.append(item.substr(i));
    return;
  }
  // An item may hold several URLs run together. Each round copies the text through "://", then
  // handles what follows up to the next "://".
  while (true) {
    const std::size_t scheme_end = item.find("://", i);
    if (scheme_end == std::string_view::npos) {
      out.append(item.substr(i));
      return;
    }
    const std::size_t start = scheme_end + 3;
    out.append(item.substr(i, start - i));
    const std::size_t next = item.find("://", start);
    const std::size_t stop = next == std::string_view::npos ? item.size() : next;
    const std::string_view rest = item.substr(start, stop - start);
    // The last at-sign before the path that follows the first one: a
    // password may hold '@' as well as '/', '?' or '#'.
    std::size_t at = rest.find('@');
    // For "u:p@x@host/a@b" the first at-sign is at 3 and the path starts at 10, so the last
    // at-sign between them, at 5, ends the user information and "host/a@b" remains. The at-sign
    // inside the path is not considered.
    if (at != std::string_view::npos) {
      const auto path = static_cast<std::size_t>(std::find_if(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                                              rest.end(), authority_end) -
                                                 rest.begin());
      at = rest.substr(0, path).rfind('@');
    }
    std::size_t pos = at != std::string_view::npos && user_info(rest.substr(0, at), true) ? start + at + 1 : start;
    // Up to the query or fragment; the rest of the item goes with them.
    while (pos < stop && item[pos] != '?' && item[pos] != '#') out.push_back(item[pos++]);
    if (pos < stop) return;
    // Now at the next "://" or at the end of the item; in the second case the next round finds no
    // scheme, appends an empty rest and returns.
    i = pos;
  }
}

// Takes the user information, the query and the fragment out of every item.
std::string strip_url_parts(std::string_view v) {
  // Separators are copied as they are, so a broker list keeps its shape and each broker is cleaned
  // on its own.
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (url_end(v[i])) {
      out.push_back(v[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < v.size() && !url_end(v[j])) ++j;
    strip_item(v.substr(i, j - i), out);
    i = j;
  }
  return out;
}

// Past the closing quote of the JSON string that opens at `open`.
std::size_t json_string_end(std::string_view v, std::size_t open) {
  // A backslash skips the byte after it, so an escaped quote does not close the string. The bound
  // on k + 1 keeps a final backslash from stepping past the end; an unclosed string ends at
  // v.size().
  std::size_t k = open + 1;
  while (k < v.size() && v[k] != '"') k += (v[k] == '\\' && k + 1 < v.size()) ? 2 : 1;
  return k < v.size() ? k + 1 : k;
}

// Takes every JSON member whose key looks secret ("password":"...") out,
// with one comma beside it.
std::string strip_json_secret_members(std::string_view v) {
  if (v.find('"') == std::string_view::npos) return std::string(v);
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] != '"') {
      out.push_back(v[i++]);
      continue;
    }
    // Strings are consumed whole, whether they turn out to be keys or values, so a comma, brace or
    // quote inside one is never read as structure.
    const std::size_t key_end = json_string_end(v, i);
    std::size_t k = key_end;
    while (k < v.size() && c_space(v[k])) ++k;
    // A string followed by no colon is a value and is copied. The key handed to secret_key is the
    // text between the quotes, hence the offset of 1 and the length less 2.
    if (k >= v.size() || v[k] != ':' || key_end - i < 2 || !secret_key(v.substr(i + 1, key_end - i - 2))) {
      out.append(v.substr(i, key_end - i));
      i = key_end;
      continue;
    }
    ++k;
    while (k < v.size() && c_space(v[k])) ++k;
    if (k < v.size() && v[k] == '"') {
      k = json_string_end(v, k);
    } else {
      while (k < v.size() && v[k] != ',' && v[k] != '}' && v[k] != ']' && !c_space(v[k])) ++k;
    }
    std::size_t after = k;
    while (after < v.size() && c_space(v[after])) ++after;
    // Taking one neighbouring comma keeps the list well formed: {"password":"x","b":2} becomes
    // {"b":2}, and {"a":1,"password":"x"} becomes {"a":1}.
    if (after < v.size() && v[after] == ',') {
      k = after + 1;  // the comma after the member
    } else {
      // The last member: the comma before it goes instead.
      std::size_t back = out.size();
      while (back > 0 && c_space(out[back - 1])) --back;
      if (back > 0 && out[back - 1] == ',') out.resize(back - 1);
    }
    i = k;
  }
  return out;
}

// Takes every key=value pair whose key looks secret out, with one separator.
std::string strip_secret_pairs(std::string_view v) {
  // "host=db password=x port=1" becomes "host=db port=1": the separator after the removed pair
  // goes with it. With the pair last, "host=db password=x" becomes "host=db", because the
  // separator already written is popped instead.
  std::string out;
  std::size_t i = 0;
  const std::size_t n = v.size();
  while (i < n) {
    if (pair_separator(v[i])) {
      out.push_back(v[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < n && !pair_separator(v[j]) && v[j] != '=') ++j;
    // Looks past whitespace so that "password = x" is recognised as well. j still marks the end of
    // the key, so the key passed on carries no trailing space.
    std::size_t k = j;
    while (k < n && c_space(v[k])) ++k;
    if (k < n && v[k] == '=' && secret_key(v.substr(i, j - i))) {
      ++k;
      while (k < n && c_space(v[k])) ++k;
      // A quoted value may contain separators, so it is skipped to its closing quote first;
      // whatever is glued to that quote goes too, up to the next separator.
      if (k < n && (v[k] == '\'' || v[k] == '"')) {
        const char quote = v[k++];
        while (k < n && v[k] != quote) k += (v[k] == '\\' && k + 1 < n) ? 2 : 1;
        if (k < n) ++k;
      }
      while (k < n && !pair_separator(v[k])) ++k;
      if (k < n) {
        ++k;  // the separator after the pair
      } else if (!out.empty() && pair_separator(out.back())) {
        out.pop_back();  // the pair ended the value: drop the separator before it
      }
      i = k;
      continue;
    }
    while (j < n && !pair_separator(v[j])) ++j;
    out.append(v.substr(i, j - i));
    i = j;
  }
  return out;
}

// ---- parameters -----------------------------------------------------------

const std::string* present(const Params& params, std::string_view key) {
  // An absent key and an empty value both give null. The pointer refers into params and holds only
  // while that map keeps the entry.
  auto it = params.find(std::string(key));
  return it == params.end() || it->second.empty() ? nullptr : &it->second;
}

// The first key present with a non-empty value, cleaned of credentials.
std::string first_of(const Params& params, std::initializer_list<std::string_view> keys) {
  // The key is chosen before its value is cleaned: if cleaning leaves nothing, the result is empty
  // and later keys are not tried.
  for (auto key : keys) {
    if (const auto* v = present(params, key)) return detail::strip_credentials(*v);
  }
  return {};
}

// Parts of a connection text; a part the text does not name stays empty.
struct ConnInfo {
  std::string host;
  std::string port;
  std::string dbname;
};

// Reads whitespace-separated key=value pairs. Keys are lowercased, values are kept as written,
// unknown keys are dropped and a repeated key overwrites the earlier value. Only the first '=' of
// a pair divides it, so "dbname=a=b" gives "a=b".
ConnInfo parse_conninfo(const std::string& text) {
  ConnInfo info;
  std::string key, value;
  bool in_value = false;
  const auto store = [&] {
    if (key == "host" || key == "hostaddr") {
      info.host = value;
    } else if (key == "port") {
      info.port = value;
    } else if (key == "dbname" || key == "database") {
      info.dbname = value;
    }
    key.clear();
    value.clear();
    in_value = false;
  };
  for (char c : text) {
    if (c == '=' && !in_value) {
      in_value = true;
    } else if (c_space(c)) {
      if (in_value || !key.empty()) store();
    } else if (in_value) {
      value.push_back(c);
    } else {
      key.push_back(ascii_lower(c));
    }
  }
  // The last pair usually has no whitespace after it to trigger the store.
  if (in_value || !key.empty()) store();
  return info;
}

std::string conninfo_text(const Params& params) { return first_of(params, {"conninfo", "connection_string", "dsn"}); }

// Tries the host keys, then the first of the endpoints, then the connection text. An endpoint is
// returned as it stands, without the port parameter. An explicit port wins over the one in the
// connection text: port "6000" with conninfo "host=db port=5432" gives "db:6000". A port without a
// host gives an empty result.
std::string host_port(const Params& params) {
  std::string host = first_of(params, {"host", "hostname"});
  std::string port = first_of(params, {"port"});
  if (host.empty()) {
    const std::string endpoints = first_of(params, {"endpoints"});
    if (!endpoints.empty()) return endpoints.substr(0, endpoints.find(','));
  }
  if (host.empty()) {
    const std::string conn = conninfo_text(params);
    if (!conn.empty()) {
      ConnInfo info = parse_conninfo(conn);
      host = std::move(info.host);
      if (port.empty()) port = std::move(info.port);
    }
  }
  if (host.empty()) return {};
  return port.empty() ? host : host + ":" + port;
}

// The database comes from its own parameters or else from the connection text, and is joined only
// to a table. With no table, the query, slot name or topic stands alone and the database is left
// out.
std::string db_table(const Params& params) {
  std::string db = first_of(params, {"database", "dbname", "db", "schema", "keyspace"});
  if (db.empty()) {
    const std::string conn = conninfo_text(params);
    if (!conn.empty()) db = parse_conninfo(conn).dbname;
  }
  const std::string table = first_of(params, {"table", "table_name"});
  if (!table.empty()) return db.empty() ? table : db + "." + table;
  return first_of(params, {"query", "slot_name", "topic"});
}

// "dec_10_2" becomes "decimal(10,2)": the text after "dec_" is cut at its first underscore. A code
// that matches neither the table nor this form is returned unchanged.
std::string schema_type(const std::string& code) {
  static const std::unordered_map<std::string_view, std::string_view> plain = {
      {"str", "string"}, {"bool", "boolean"}, {"i32", "int"},          {"i64", "bigint"},
      {"f32", "float"},  {"f64", "double"},   {"ts_ms", "timestamp"}, {"tstz_ms", "timestamptz"}};
  if (auto it = plain.find(code); it != plain.end()) return std::string(it->second);
  if (code.starts_with("dec_")) {
    const std::string rest = code.substr(4);
    if (const auto u = rest.find('_'); u != std::string::npos) {
      return "decimal(" + rest.substr(0, u) + "," + rest.substr(u + 1) + ")";
    }
  }
  return code;
}

// In each key list the order is the precedence: the first key with a non-empty value wins. A
// namespace built from a prefix keeps the bare prefix when no key is present.
void fill_location(LineageDataset& d, const std::string& family, const Params& p) {
  const auto prefixed = [&](std::string_view prefix, std::initializer_list<std::string_view> keys) {
    return std::string(prefix) + first_of(p, keys);
  };
  const std::string& f = family;
  if (f == "kafka") {
    d.ns = prefixed("kafka://", {"brokers", "bootstrap.servers", "bootstrap_servers"});
    d.name = first_of(p, {"topic"});
  } else if (f == "pulsar") {
    d.ns = prefixed("pulsar://", {"service_url", "brokers", "url"});
    d.name = first_of(p, {"topic"});
  } else if (f == "nats") {
    d.ns = prefixed("nats://", {"url", "servers", "brokers"});
    d.name = first_of(p, {"subject", "stream"});
  } else if (f == "rabbitmq") {
    d.ns = prefixed("amqp://", {"uri", "url", "host"});
    d.name = first_of(p, {"queue", "routing_key", "exchange"});
  } else if (f == "redis") {
    d.ns = "redis://" + host_port(p);
    d.name = first_of(p, {"stream", "key", "channel"});
  } else if (in_set(f, {"kinesis", "firehose"})) {
    d.ns = f + "://" + first_of(p, {"region"});
    d.name = first_of(p, {"stream", "stream_name", "delivery_stream"});
  } else if (f == "dynamodb") {
    d.ns = prefixed("dynamodb://", {"region"});
    d.name = first_of(p, {"table", "table_name"});
  } else if (f == "pubsub") {
    d.ns = prefixed("pubsub://", {"project", "project_id"});
    d.name = first_of(p, {"topic", "subscription"});
  } else if (in_set(f, {"postgres", "mysql", "clickhouse", "cassandra"})) {
    d.ns = f + "://" + host_port(p);
    d.name = db_table(p);
  } else if (in_set(f, {"s3", "s3_parquet"})) {
    d.ns = prefixed("s3://", {"bucket"});
    d.name = first_of(p, {"key", "prefix", "key_prefix"});
  } else if (f == "gcs_parquet") {
    d.ns = prefixed("gs://", {"bucket"});
    d.name = first_of(p, {"key", "prefix", "key_prefix"});
  } else if (f == "azure_parquet") {
    d.ns = prefixed("azure://", {"container", "bucket", "account"});
    d.name = first_of(p, {"key", "prefix", "key_prefix"});
  } else if (f == "webhdfs_parquet") {
    d.ns = prefixed("webhdfs://", {"host", "namenode", "url"});
    d.name = first_of(p, {"path", "key"});
  } else if (in_set(f, {"file", "filesystem", "parquet"})) {
    d.ns = "file";
    d.name = first_of(p, {"path", "base_path", "dir"});
  } else if (f == "iceberg") {
    d.ns = first_of(p, {"catalog_uri", "warehouse"});
    if (d.ns.empty()) d.ns = "iceberg";
    const std::string db = first_of(p, {"namespace", "namespace_levels", "database"});
    const std::string table = first_of(p, {"table", "table_name"});
    // Either part may be missing; the dot appears only between two non-empty parts.
    d.name = db.empty() ? table : table.empty() ? db : db + "." + table;
  } else if (f == "delta") {
    d.ns = "delta";
    d.name = first_of(p, {"path", "table_path", "location", "table"});
  } else if (in_set(f, {"elasticsearch", "opensearch"})) {
    d.ns = f + "://" + first_of(p, {"host", "url", "endpoint"});
    d.name = first_of(p, {"index"});
  } else if (in_set(f, {"splunk", "splunk_hec"})) {
    d.ns = prefixed("splunk://", {"host", "url", "endpoint"});
    d.name = first_of(p, {"index", "source"});
  } else if (f == "prometheus") {
    d.ns = prefixed("prometheus://", {"endpoint", "url", "gateway"});
    d.name = first_of(p, {"job", "metric"});
  } else if (f == "influxdb") {
    d.ns = prefixed("influxdb://", {"url", "host"});
    d.name = first_of(p, {"bucket", "measurement", "database"});
  } else if (f == "http") {
    d.ns = "http";
    d.name = first_of(p, {"url", "endpoint"});
  } else if (f == "nexmark") {
    d.ns = "nexmark";
    d.name = "events";
  } else if (f == "blackhole") {
    d.ns = "blackhole";
  } else if (f == "changelog") {
    d.ns = "changelog";
    d.name = first_of(p, {"topic", "name"});
  } else if (in_set(f, {"int64", "generator"})) {
    // "int64" is itself a dropped token, so connector_family yields it only when every piece was
    // dropped and the first one stands in, as for "int64_range_source".
    d.ns = "generator";
    d.name = f;
  } else {
    const std::string endpoint = first_of(p, {"brokers", "bootstrap.servers", "host", "conninfo", "bucket", "warehouse",
                                              "catalog_uri", "service_url", "url", "endpoint", "region", "uri"});
    d.ns = endpoint.empty() ? f : f + "://" + endpoint;
    d.name = first_of(p, {"topic", "table", "stream", "subject", "queue", "index", "name", "path", "key", "query",
                          "url", "endpoint"});
  }
}

// A family missing from the connector table counts as unknown. For one that is unbounded only in
// CDC mode, the mode has to be exactly "cdc"; any other value, or none, means bounded.
std::string source_boundedness(const std::string& family, const Params& params) {
  const connectors::ConnectorRow* row = connectors::find_connector(family);
  switch (row == nullptr ? connectors::SourceBounds::unknown : row->bounds) {
    case connectors::SourceBounds::bounded:
      return "bounded";
    case connectors::SourceBounds::unbounded:
      return "unbounded";
    case connectors::SourceBounds::unbounded_in_cdc_mode:
      return first_of(params, {"mode"}) == "cdc" ? "unbounded" : "bounded";
    case connectors::SourceBounds::unknown:
      break;
  }
  return "unknown";
}

// The sinks each operator id reaches, in the order of a breadth-first walk
// from it, for all ids at once: an id with one consumer shares its
// consumer's list one step further out, and an id with several merges their
// lists layer by layer, so that many sources in front of one chain cost one
// walk of the chain, not one each.
class SinkReach {
 public:
  struct Entry {
    std::uint32_t sink;
    std::uint32_t dist;  // steps from the id the list belongs to, before `shift`
  };
  // The distance of a sink is the entry's dist plus shift. In a -> b -> c -> s with s a sink, c
  // holds {s, 1} with shift 0, while b and a share that vector with shifts 1 and 2, so a is 3
  // steps away. The vector is const because many ids may hold it.
  struct List {
    std::shared_ptr<const std::vector<Entry>> entries;
    std::uint32_t shift = 0;
  };

  // False when the ids form a cycle: then every walk is made on its own.
  static bool compute(const std::vector<std::vector<std::uint32_t>>& consumers, const std::vector<char>& sink,
                      std::vector<List>& lists) {
    const std::size_t n = consumers.size();
    // Consumers before producers: the reverse of Kahn's order.
    std::vector<std::uint32_t> in_degree(n, 0);
    // An operator that reads the same producer twice is counted twice here and counted down twice
    // below, so repeated references do not disturb the order.
    for (const auto& cs : consumers) {
      for (std::uint32_t c : cs) ++in_degree[c];
    }
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::uint32_t v = 0; v < n; ++v) {
      if (in_degree[v] == 0) order.push_back(v);
    }
    // order doubles as the queue and grows while it is read, which is why the loop goes by index.
    for (std::size_t at = 0; at < order.size(); ++at) {
      for (std::uint32_t c : consumers[order[at]]) {
        if (--in_degree[c] == 0) order.push_back(c);
      }
    }
    // Ids on a cycle, or downstream of one, never drop to zero and so are missing from order.
    // lists has not been touched at this point.
    if (order.size() < n) return false;

    const auto empty = std::make_shared<const std::vector<Entry>>();
    // Ids without consumers, the sinks among them, keep this shared empty list.
    lists.assign(n, List{empty, 0});
    // stamp[s] == round means sink s is already in the list being merged. Rounds start at 1, so
    // the initial 0 matches none, and the array needs no clearing between merges.
    std::vector<std::uint32_t> stamp(n, 0);
    std::uint32_t round = 0;
    struct Found {
      std::uint32_t dist;  // from the merging id
      std::uint32_t sink;
    };
    std::vector<Found> found;
    // Backwards through the order, so the lists of an id's consumers are complete before the id
    // uses them.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const auto& cs = consumers[*it];
      if (cs.empty()) continue;
      // Sharing is possible only when the single consumer is not a sink: a sink's own list does
      // not contain the sink, so that case needs a new entry.
      if (cs.size() == 1 && !sink[cs.front()]) {
        lists[*it] = List{lists[cs.front()].entries, lists[cs.front()].shift + 1};
        continue;
      }
      // Layer 1 is the consumers themselves; deeper layers come from their
      // lists, child by child within a layer, each child in its own order.
      found.clear();
      for (std::uint32_t c : cs) {
        if (sink[c]) found.push_back({1, c});
      }
      for (std::uint32_t c : cs) {
        // One step to the consumer, then the entry's distance as seen from there: dist 1 with
        // shift 2 becomes 4.
        for (const Entry& e : *lists[c].entries) found.push_back({e.dist + lists[c].shift + 1, e.sink});
      }
      // Has to be stable: sinks at equal distance must keep the child-by-child order in which they
      // were collected, since it decides the order of the edges.
      std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.dist < b.dist; });
      ++round;
      auto merged = std::make_shared<std::vector<Entry>>();
      for (const Found& f : found) {
        if (stamp[f.sink] == round) continue;  // met nearer, or earlier in its layer
        stamp[f.sink] = round;
        merged->push_back({f.sink, f.dist});
      }
      lists[*it] = List{std::move(merged), 0};
    }
    return true;
  }
};

// Adds exactly one dataset, so callers may use datasets.front(). Boundedness is not set here;
// extract_lineage fills it in for sources.
LineageVertex make_vertex(const cluster::OperatorSpec& op) {
  LineageVertex v;
  v.id = op.id;
  v.uid = op.uid;
  v.name = op.display_name.empty() ? op.type : op.display_name;
  v.op_type = op.type;
  v.datasets.push_back(dataset_from_family(connector_family(op.type), op.params, op.out_channel));
  return v;
}

}  // namespace

namespace detail {

std::string strip_credentials(std::string_view value) {
  return strip_secret_pairs(strip_json_secret_members(strip_url_parts(value)));
}

}  // namespace detail

std::string connector_family(const std::string& op_type) {
  const std::vector<std::string> pieces = split(op_type, '_');
  std::string family;
  // Tracks whether a piece was kept rather than testing family for emptiness, since an empty piece
  // is kept too and leaves family empty.
  bool kept = false;
  for (const auto& piece : pieces) {
    if (dropped_tokens().contains(piece)) continue;
    if (kept) family.push_back('_');
    family.append(piece);
    kept = true;
  }
  // "kafka_2pc_sink" gives "kafka" and "s3_parquet_sink" gives "s3_parquet". When all pieces are
  // dropped the first one is used, so the family of "int64_range_source" is "int64".
  return kept ? family : pieces.front();
}

LineageDataset dataset_for(const std::string& op_type, const Params& params, const std::string& channel) {
  return dataset_from_family(connector_family(op_type), params, channel);
}

LineageDataset dataset_from_family(const std::string& family, const Params& params, const std::string& channel) {
  LineageDataset d;
  d.facets["connector"] = family;
  if (!channel.empty()) d.facets["channel"] = channel;
  // The facet is set only for a non-empty value, so its presence in the map already means
  // something.
  if (std::string format = first_of(params, {"format"}); !format.empty()) d.facets["format"] = std::move(format);
  if (std::string mode = first_of(params, {"mode"}); !mode.empty()) d.facets["mode"] = std::move(mode);
  if (const auto* columns = present(params, "schema_columns")) {
    for (const auto& item : split(*columns, ';')) {
      // The last colon divides name from type, so a column name may hold colons itself: "a:b:i64"
      // gives column "a:b" of type "bigint". Items without a colon are skipped.
      const auto colon = item.rfind(':');
      if (item.empty() || colon == std::string::npos) continue;
      d.schema.push_back(SchemaField{item.substr(0, colon), schema_type(item.substr(colon + 1))});
    }
  }
  fill_location(d, family, params);
  return d;
}

LineageGraph extract_lineage(const cluster::JobGraphSpec& spec) {
  LineageGraph graph;
  // Keyed by operator id. Only sinks take their entry further down; entries for other ids are
  // ignored.
  std::unordered_map<std::string, std::vector<ColumnLineageField>> column_lineage;
  if (!spec.column_lineage.empty()) {
    try {
      const config::JsonValue doc = config::parse(spec.column_lineage);
      if (const auto* members = std::get_if<config::JsonValue::Object>(&doc.value)) {
        for (const auto& [op_id, entries] : *members) {
          if (!entries.is<config::JsonValue::Array>()) continue;
          column_lineage[op_id] = detail::parse_cl_array(entries);
        }
      }
    } catch (...) {
      // Unreadable column lineage is left out; what was read before stays.
    }
  }

  // Every id named as an operator or an input is a node.
  std::unordered_map<std::string_view, std::uint32_t> node_of;
  // The inverse of node_of: id_of[n] is the id numbered n. The views refer to strings in spec and
  // in producers, which both have to outlive them.
  std::vector<std::string_view> id_of;
  const auto node = [&](std::string_view id) {
    auto [it, added] = node_of.try_emplace(id, static_cast<std::uint32_t>(id_of.size()));
    if (added) id_of.push_back(id);
    return it->second;
  };
  std::vector<std::string> producers;  // the ids the references name; node_of keeps views of them
  std::size_t references = 0;
  for (const auto& op : spec.ops) references += op.inputs.size();
  producers.reserve(references);
  for (const auto& op : spec.ops) {
    node(op.id);
    for (const auto& in : op.inputs) producers.push_back(cluster::parse_input_ref(in).op_id);
  }
  // Runs only once producers is complete: growing the vector afterwards could move its strings and
  // leave the views in node_of and id_of dangling.
  for (const auto& p : producers) node(p);
  std::vector<std::vector<std::uint32_t>> consumers(id_of.size());
  std::vector<char> read(id_of.size(), 0);
  // Steps through producers in the order in which they were filled, so both loops must visit
  // operators and inputs identically.
  std::size_t next_producer = 0;
  for (const auto& op : spec.ops) {
    const std::uint32_t reader = node_of.at(op.id);
    for (std::size_t j = 0; j < op.inputs.size(); ++j) {
      const std::uint32_t producer = node_of.at(producers[next_producer++]);
      // Consumers are listed in the order of spec.ops, which carries through to the order of the
      // edges. A repeated input adds the reader twice; the merge and the walk below both drop the
      // repeat.
      consumers[producer].push_back(reader);
      read[producer] = 1;
    }
  }

  std::vector<char> sink(id_of.size(), 0);
  for (const auto& op : spec.ops) {
    // An operator without inputs is a source even if nothing reads it. One with inputs that
    // nothing reads is a sink; those in between, and ids named only as inputs, get no vertex.
    if (op.inputs.empty()) {
      LineageVertex v = make_vertex(op);
      v.boundedness = source_boundedness(connector_family(op.type), op.params);
      graph.sources.push_back(std::move(v));
    } else if (!read[node_of.at(op.id)]) {
      LineageVertex v = make_vertex(op);
      if (auto it = column_lineage.find(op.id); it != column_lineage.end()) {
        v.datasets.front().column_lineage = std::move(it->second);
      }
      // The flags have to be final before SinkReach::compute, which uses them to decide which
      // consumers become entries.
      sink[node_of.at(op.id)] = 1;
      graph.sinks.push_back(std::move(v));
    }
  }

  std::vector<SinkReach::List> lists;
  if (SinkReach::compute(consumers, sink, lists)) {
    // Edges are grouped by source, nearest sinks first; the fallback walk below yields the same
    // grouping and order.
    for (const auto& source : graph.sources) {
      for (const auto& e : *lists[node_of.at(source.id)].entries) {
        graph.edges.push_back(LineageEdge{source.id, std::string(id_of[e.sink])});
      }
    }
    return graph;
  }
  // Ids that form a cycle: one walk per source, each id visited once.
  std::vector<std::uint32_t> seen(id_of.size(), 0);
  std::uint32_t walk = 0;
  std::deque<std::uint32_t> queue;
  for (const auto& source : graph.sources) {
    const std::uint32_t from = node_of.at(source.id);
    seen[from] = ++walk;
    queue.assign(1, from);
    while (!queue.empty()) {
      const std::uint32_t id = queue.front();
      queue.pop_front();
      for (std::uint32_t c : consumers[id]) {
        if (seen[c] == walk) continue;
        // Marked when queued rather than when taken out, so an id reached along two paths enters
        // the queue once and a sink gives one edge per source.
        seen[c] = walk;
        if (sink[c]) graph.edges.push_back(LineageEdge{source.id, std::string(id_of[c])});
        queue.push_back(c);
      }
    }
  }
  return graph;
}

}  // namespace rivul::lineage
