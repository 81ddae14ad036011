/*
 * Builds the callbacks that receive each job graph of a script: one prints its JSON, the other
 * posts it to a coordinator and turns the outcome into a status. The HTTP callback gets its path
 * and query from http_submit_target, which adds a parameter for each option that is set. Both
 * callbacks keep references to the caller's streams, so the streams must outlive them.
 */
#include "sql/plan/submit_callbacks.h"

#include <cstdlib>
#include <utility>

#include "http/http_client.h"

namespace rivul::sql {

namespace {

// Every byte but letters, digits and "-._~" as %XX.
std::string encode_query_value(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The byte is taken as unsigned because a negative char would index outside kHex after the
  // shift. As an example, "/a b" becomes "%2Fa%20b".
  for (const unsigned char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string http_submit_target(const std::string& job_name, const SubmitCheckpointOptions& options) {
  std::string target = "/api/v1/jobs/spec";
  char separator = '?';
  // The first parameter written takes '?' and the later ones '&', whichever options happen to be
  // set. Only values are encoded; the keys are literals that need no escaping.
  const auto append = [&](const char* key, const std::string& value) {
    target += separator;
    target += key;
    target += '=';
    target += encode_query_value(value);
    separator = '&';
  };
  if (!job_name.empty()) append("name", job_name);
  if (!options.state_backend.empty()) append("state_backend", options.state_backend);
  if (!options.checkpoint_dir.empty()) append("checkpoint_dir", options.checkpoint_dir);
  if (options.checkpoint_interval_ms >= 1) {
    append("checkpoint_interval_ms", std::to_string(options.checkpoint_interval_ms));
  }
  if (!options.restore_from_dir.empty()) append("restore_from_dir", options.restore_from_dir);
  if (options.restore_from_checkpoint_id != 0) {
    append("restore_from_checkpoint_id", std::to_string(options.restore_from_checkpoint_id));
  }
  if (options.max_restarts_on_worker_loss != 0) {
    append("max_restarts_on_worker_loss", std::to_string(options.max_restarts_on_worker_loss));
  }
  if (!options.alignment.empty()) append("alignment", options.alignment);
  return target;
}

SubmitCallback make_print_submit(std::ostream& out) {
  return [&out](const cluster::JobGraphSpec& graph, const std::string&) {
    out << graph.to_json() << '\n';
    return 0;
  };
}

SubmitCallback make_http_submit(std::string host, std::uint16_t port, SubmitCheckpointOptions options,
                                std::ostream& out, std::ostream& err) {
  return [host = std::move(host), port, options = std::move(options), &out, &err](
             const cluster::JobGraphSpec& graph, const std::string& job_name) {
    http::HttpClient client(host, port);
    // Read at each submission, so a changed token applies from the next job on. An empty variable
    // counts as unset.
    if (const char* token = std::getenv("RIVUL_AUTH_TOKEN"); token != nullptr && *token != '\0') {
      client.set_bearer_token(token);
    }
    const auto response = client.post(http_submit_target(job_name, options), graph.to_json(), "application/json");
    if (response.status == 0) {
      err << "error: HTTP transport failure: " << response.error << '\n';
      return 1;
    }
    // The body is written before the status is checked, so the coordinator's own explanation of a
    // refusal still reaches the user.
    out << response.body << '\n';
    if (response.status != 200) {
      err << "error: coordinator returned status " << response.status << '\n';
      return 1;
    }
    return 0;
  };
}

}  // namespace rivul::sql
