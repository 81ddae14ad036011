/*
 * Reads another job's state with one HTTP scan and turns the JSON entries into rows. The factory
 * checks the parameters and fills in defaults; produce() then chooses a token, requests
 * scan_path(), checks the reply, coerces the declared numeric columns and emits the rows in
 * batches. The calls share done_: produce() sets it, snapshot_offset() stores it as one byte and
 * restore_offset() sets it again, so a restore has to come before the first produce() to keep the
 * source silent.
 */
#include "connectors/queryable_state_source.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "json/json.h"
#include "connectors/connector_params.h"
#include "core/leading_int64.h"
#include "http/http_client.h"
#include "http/http_responder.h"
#include "runtime/base/emitter.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_schema.h"
#include "state/state_backend.h"

namespace rivul::sql {

namespace {

constexpr std::string_view kDoneKey = "__queryable_state_source_done__";
constexpr char kMessagePrefix[] = "queryable_state source: ";

// One path segment: unreserved bytes as they are, every other byte %XX, so
// that a '/' or '?' in a name cannot change what the request addresses.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // The cast comes first because plain char may be signed, and a negative value would index
    // outside kHex. Bytes are encoded one at a time: '/' is 0x2F, so digits 2 and 15 give "%2F",
    // and the UTF-8 pair C3 A9 gives "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The host a connection goes to, without a scheme prefix.
std::string_view bare_host(std::string_view host) {
  if (host.starts_with("http://")) host.remove_prefix(7);
  return host;
}

}  // namespace

QueryableStateSource::QueryableStateSource(std::string host, std::uint16_t port, std::string job_id, std::string role,
                                           std::string slot, std::int64_t limit, std::int64_t batch_size,
                                           DeclaredNumericColumns numeric)
    : host_(std::move(host)),
      port_(port),
      job_id_(std::move(job_id)),
      role_(std::move(role)),
      slot_(std::move(slot)),
      limit_(limit),
      batch_size_(batch_size),
      numeric_(std::move(numeric)) {}

QueryableStateSource::~QueryableStateSource() = default;

std::string QueryableStateSource::scan_path() const {
  // The cast sends a negative limit as a large unsigned number, -1 as 18446744073709551615, so the
  // query never carries a minus sign.
  return "/api/v1/queryable_state/job/" + path_segment(job_id_) + "/op/" + path_segment(role_) + "/json/" +
         path_segment(slot_) + "/scan?limit=" + std::to_string(static_cast<std::uint64_t>(limit_));
}

bool QueryableStateSource::produce(Emitter<Row>& out) {
  if (done_) return false;
  done_ = true;
  const char* token = std::getenv("RIVUL_AUTH_TOKEN");
  // A variable set to the empty string counts as unset, which leaves room for the local token
  // below.
  const bool has_token = token != nullptr && *token != '\0';
  // A token travels in the clear only to this machine.
  if (has_token && !host_.starts_with("https://") && !http::is_loopback_host(bare_host(host_))) {
    // Thrown before the client exists, so the token is never handed to a connection that would
    // expose it.
    throw std::runtime_error(std::string(kMessagePrefix) +
                             "the bearer token goes in the clear only to a loopback coordinator, not to " + host_);
  }
  http::HttpClient client(host_, port_);
  if (has_token) {
    client.set_bearer_token(token);
  } else if (http::is_loopback_host(bare_host(host_))) {
    // An endpoint of this process asks for its own token.
    if (auto local = http::HttpResponder::local_token(port_)) client.set_bearer_token(*local);
  }
  const http::HttpClientResponse response = client.get(scan_path());
  if (response.status != 200) {
    std::string message = std::string(kMessagePrefix) + "coordinator scan for job " + job_id_ + " op " + role_ +
                          " returned status " + std::to_string(response.status);
    if (!response.body.empty()) message += ": " + http::cut_error_body(response.body);
    throw std::runtime_error(message);
  }
  const config::JsonValue document = config::parse(response.body);
  if (!document.is<config::JsonValue::Object>() || !document.contains("entries") ||
      !document.at("entries").is<config::JsonValue::Array>()) {
    throw std::runtime_error(std::string(kMessagePrefix) + "malformed scan response");
  }
  // With a batch size of 256, 600 usable entries go out as 256, 256 and 88, the last by the emit
  // after the loop. A negative size becomes a huge unsigned number that no batch reaches, so all
  // rows then leave in that final emit.
  const auto batch_size = static_cast<std::uint64_t>(batch_size_);
  Batch<Row> batch;
  for (const config::JsonValue& entry : document.at("entries").get<config::JsonValue::Array>()) {
    if (!entry.is<config::JsonValue::Object>()) continue;
    const auto& object = entry.get<config::JsonValue::Object>();
    const auto value = object.find("value");
    // An entry without an object under "value" is passed over and does not fail the scan.
    if (value == object.end() || !value->second.is<config::JsonValue::Object>()) continue;
    Row row = row_columns_from_json(value->second.get<config::JsonValue::Object>());
    coerce_row_floats(row, numeric_.floats);
    coerce_row_doubles(row, numeric_.doubles);
    coerce_row_integers(row, numeric_.integers);
    batch.emplace(std::move(row));
    if (static_cast<std::uint64_t>(batch.records.size()) == batch_size) {
      out.emit_data(std::move(batch));
      // The old batch was moved from, so a new one is assigned before more rows are added.
      batch = Batch<Row>();
    }
  }
  if (!batch.records.empty()) out.emit_data(std::move(batch));
  return false;
}

void QueryableStateSource::snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) {
  // Nothing is written before the scan, so a restore from such a checkpoint finds no mark and the
  // source scans as usual.
  if (done_) backend.put(op, StateBackend::prefix_operator_key_(kDoneKey), std::string_view("\x01", 1));
}

bool QueryableStateSource::restore_offset(StateBackend& backend, OperatorId op) {
  const auto value = backend.get(op, StateBackend::prefix_operator_key_(kDoneKey));
  // A missing value, an empty one or a first byte other than 1 all mean "not scanned yet" and
  // leave done_ as it is.
  if (!value || value->empty() || static_cast<unsigned char>((*value)[0]) != 1) return false;
  done_ = true;
  return true;
}

}  // namespace rivul::sql

namespace rivul::connectors {

namespace {

constexpr const char* kKind = "queryable_state source";

std::string resolved_or(const plugin::BuildContext& ctx, const std::string& name, std::string fallback) {
  std::string value = string_param(ctx, kKind, name).value;
  // An empty value is treated like an absent one and yields the fallback.
  return value.empty() ? std::move(fallback) : value;
}

// A numeric parameter read as it stands; absent or unreadable gives nothing.
std::optional<std::int64_t> numeric_param(const plugin::BuildContext& ctx, const std::string& name) {
  const auto it = ctx.params.find(name);
  if (it == ctx.params.end()) return std::nullopt;
  return parse_leading_int64(it->second);
}

// A name that becomes one segment of the request path.
std::string segment_param(const plugin::BuildContext& ctx, const std::string& name, std::string fallback) {
  std::string value = resolved_or(ctx, name, std::move(fallback));
  // Both names consist of unreserved bytes, so percent-encoding would leave them as they are, and
  // a URL path reads them as "this level" and "one level up".
  if (value == "." || value == "..") {
    throw std::runtime_error("queryable_state source: '" + name + "' may not be '" + value + "'");
  }
  return value;
}

}  // namespace

std::shared_ptr<Source<sql::Row>> make_queryable_state_row_source(const plugin::BuildContext& ctx) {
  std::string host = resolved_or(ctx, "coordinator_host", "127.0.0.1");
  const std::int64_t port = numeric_param(ctx, "coordinator_port").value_or(0);
  // An absent or unreadable port arrives here as 0 and is refused too. The check also protects the
  // cast to 16 bits below, which would turn 70000 into 4464.
  if (port < 1 || port > 65535) {
    throw std::runtime_error(
        "queryable_state source: 'coordinator_port' param is required (the Coordinator's HTTP port)");
  }
  std::string job_id = segment_param(ctx, "job_id", "");
  if (job_id.empty()) throw std::runtime_error("queryable_state source: 'job_id' param is required");
  std::string role = segment_param(ctx, "role", "__rivul_subtask");
  std::string slot = segment_param(ctx, "slot", "agg");
  const std::int64_t limit = numeric_param(ctx, "limit").value_or(100000);
  std::int64_t batch_size = numeric_param(ctx, "batch_size").value_or(256);
  // The batch is compared after a row is added, when its size is at least 1, so a size of 0 would
  // never match.
  if (batch_size == 0) batch_size = 256;
  const std::vector<sql::RowColumn> schema = sql::parse_row_schema(string_param(ctx, kKind, "schema_columns").value,
                                                                   sql::RowLayout::text_timestamps);
  return std::make_shared<sql::QueryableStateSource>(std::move(host), static_cast<std::uint16_t>(port),
                                                     std::move(job_id), std::move(role), std::move(slot), limit,
                                                     batch_size, sql::declared_numeric_columns(schema));
}

}  // namespace rivul::connectors
