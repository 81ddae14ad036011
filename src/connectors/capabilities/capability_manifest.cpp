// The capability manifest: what this binary is and which connectors it declares.

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "connectors/capabilities/builtin_capabilities.h"
#include "core/version.h"
#include "http/json_writer.h"

#ifndef RIVUL_GIT_SHA
// Stands in when the build passes no RIVUL_GIT_SHA, so the code still compiles; a value defined by
// the build wins.
#define RIVUL_GIT_SHA "0000000000000000000000000000000000000000"
#endif

namespace rivul::connectors {

namespace {

// Returns views of string literals, which stay valid for the whole run.
std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

// Entries joined by sep; "-" for an empty result.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  // {"arrow", "parquet"} with ", " becomes "arrow, parquet". The dash keeps a label from standing
  // without a value.
  std::string out = fmt::format("{}", fmt::join(items, sep));
  return out.empty() ? std::string("-") : out;
}

// Collects the text in one string. header and field write the padded label and return that same
// string, so the caller appends the value to it and must close the line with end(); line() writes
// a whole line including its newline.
class TextOut {
 public:
  std::string text;

  void line(std::string_view s = {}) {
    text.append(s);
    text.push_back('\n');
  }
  // A header line: the label padded to 30 characters, then the value.
  std::string& header(std::string_view label) { return padded(label, 30); }
  // A connector line: two blanks and the label padded to 22 characters in all.
  std::string& field(std::string_view label) {
    text.append("  ");
    return padded(label, 20);
  }
  void end() { text.push_back('\n'); }

 private:
  std::string& padded(std::string_view label, std::size_t width) {
    text.append(label);
    // The test keeps the unsigned subtraction from wrapping. A label as long as the width or
    // longer gets no blank after it; the longest field label, "partition discovery" with 19
    // characters, still gets one.
    if (label.size() < width) text.append(width - label.size(), ' ');
    return text;
  }
};

// Writes one connector as a block that opens with its own blank line, so the caller adds no
// separators. Lines that would say nothing for this connector are left out, unlike in the JSON
// form.
void render_connector(TextOut& t, const ConnectorCapabilities& c) {
  t.line();
  std::string roles;
  if (c.source) roles = "source";
  // Gives "source", "sink" or "source+sink"; the file connector's first line reads "file
  // (source+sink, v1)".
  if (c.sink) roles += roles.empty() ? "sink" : "+sink";
  if (roles.empty()) roles = "-";
  t.text.append(c.name).append("  (").append(roles).append(", v").append(c.version).append(")");
  t.end();
  t.field("delivery").append(to_string(c.delivery_guarantee));
  t.end();
  // These three lines describe reading, so a connector that is only a sink does not get them.
  if (c.source) {
    t.field("boundedness").append(to_string(c.boundedness));
    t.end();
    // The returned reference is t.text itself, so a chain may be broken off and continued on
    // t.text, as the next line does.
    t.field("replayable").append(yes_no(c.replayable)).append(" (offsets: ").append(to_string(c.offset_model));
    t.text.push_back(')');
    t.end();
    t.field("partition discovery").append(yes_no(c.partition_discovery));
    t.end();
  }
  t.field("checkpointed").append(yes_no(c.checkpoint_integrated));
  t.end();
  t.field("transactional").append(yes_no(c.transactional));
  t.end();
  // The line exists only when an option is named, which is why it can say "(required)" outright.
  if (!c.idempotency_key_option.empty()) {
    t.field("idempotency key").append(c.idempotency_key_option).append(" (required)");
    t.end();
  }
  t.field("formats").append(joined(c.formats, ", "));
  t.end();
  t.field("auth").append(joined(c.auth_methods, ", ")).append("   tls: ").append(yes_no(c.tls));
  t.end();
  t.field("backpressure").append(yes_no(c.backpressure)).append("   retries: ").append(yes_no(c.retries));
  t.end();
  t.field("timeout options").append(joined(c.timeout_options, ", "));
  t.end();
  // Zero drops the line here, while the JSON form passes the number on as it is.
  if (c.max_message_bytes != 0) {
    t.field("max message bytes").append(std::to_string(c.max_message_bytes));
    t.end();
  }
  t.field("schema evolution").append(yes_no(c.schema_evolution));
  t.end();
  t.field("surfaces").append("sql: ").append(yes_no(c.available_in_sql)).append("   c++: ");
  t.text.append(yes_no(c.available_in_cpp));
  t.end();
  t.field("build deps").append(joined(c.build_dependencies, ", "));
  t.end();
  if (!c.required_options_for_exactly_once.empty()) {
    t.field("exactly-once needs").append(joined(c.required_options_for_exactly_once, ", "));
    t.end();
  }
  // Each limitation gets a line with its own label, and long ones are not wrapped.
  for (const auto& limitation : c.limitations) {
    t.field("limitation").append(limitation);
    t.end();
  }
}

}  // namespace

// Mixes values fixed in the code with two read at the time of the call: the SQL flag and the
// environment variable. Two calls in one process can therefore differ.
BuildFacts current_build_facts() {
  BuildFacts f;
  f.version = std::string(kEngineVersion);
  f.git_sha = RIVUL_GIT_SHA;
  f.git_clean = true;
  // Still false if the SQL layer has not called mark_sql_frontend_present yet, so take the facts
  // after its installation.
  f.sql = CapabilityRegistry::sql_frontend_present();
  f.http = true;
  f.tls = false;
  f.wasm = false;
  f.onnx = false;
  f.fault_injection = false;
  f.allocator = "system";
  const char* unverified = std::getenv("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS");
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty
  // view.
  const std::string_view v = unverified == nullptr ? std::string_view() : std::string_view(unverified);
  // Unset, empty, "0" and "false" mean no. The comparison is exact, so any other text, even "no"
  // or "FALSE", means yes.
  f.allows_unverified_checkpoints = !v.empty() && v != "0" && v != "false";
  f.checkpoint_meta_version = 1;
  return f;
}

// Renders only what it is given and asks neither the registry nor the environment, so the same
// arguments give the same text. The build facts come first, then the connector count and one block
// per connector.
std::string render_manifest_text(const BuildFacts& facts, const std::vector<ConnectorCapabilities>& connectors) {
  TextOut t;
  t.line("rivul capability manifest");
  t.line("=========================");
  t.line("This manifest describes THIS BINARY, not the rivul project. A");
  t.line("connector absent here was not compiled in.");
  t.line();
  t.header("version").append(facts.version);
  t.end();
  t.header("built from").append(facts.git_sha);
  // Remarks like this one must come before end(), or they would start a line of their own.
  if (!facts.git_clean) t.text.append(" (tree had uncommitted changes)");
  t.end();
  t.header("sql frontend").append(yes_no(facts.sql));
  t.end();
  t.header("http subsystem").append(yes_no(facts.http));
  t.end();
  t.header("tls").append(yes_no(facts.tls));
  t.end();
  t.header("wasm udfs").append(yes_no(facts.wasm));
  t.end();
  t.header("onnx inference").append(yes_no(facts.onnx));
  t.end();
  t.header("checkpoint metadata version").append(std::to_string(facts.checkpoint_meta_version));
  t.end();
  t.header("allocator").append(facts.allocator);
  t.end();
  t.header("fault injection compiled in").append(yes_no(facts.fault_injection));
  if (facts.fault_injection) t.text.append("   (test/debug surface; RIVUL_FAULT_INJECT is live)");
  t.end();
  t.header("unverified checkpoints").append(yes_no(facts.allows_unverified_checkpoints));
  // The remark explains a yes and names the variable behind it; the JSON form carries only the
  // flag.
  if (facts.allows_unverified_checkpoints) {
    t.text.append("   (RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS is set - recovery integrity is WEAKENED)");
  }
  t.end();
  t.line();
  t.line("connectors (" + std::to_string(connectors.size()) + " declared)");
  t.line(std::string(30, '-'));
  if (connectors.empty()) t.line("(none declared in this binary)");
  for (const auto& c : connectors) render_connector(t, c);
  // A member of a local object is not moved on return by itself, so without std::move the whole
  // text would be copied.
  return std::move(t.text);
}

// Carries the same facts as the text form, for programs, plus the runtime dependencies, which the
// text leaves out. The key names are what a reader looks up, so renaming one changes the output
// format.
std::string render_manifest_json(const BuildFacts& facts, const std::vector<ConnectorCapabilities>& connectors) {
  http::JsonWriter w;
  w.begin_object();
  w.kv_number("schema_version", 1);
  w.kv("rivul_version", facts.version);
  // Each key() is followed by the object or array that is its value, and each begin needs its
  // matching end in reverse order.
  w.key("build");
  w.begin_object();
  w.kv("git_sha", facts.git_sha);
  w.kv_bool("git_clean", facts.git_clean);
  w.kv_bool("sql", facts.sql);
  w.kv_bool("http", facts.http);
  w.kv_bool("tls", facts.tls);
  w.kv_bool("wasm", facts.wasm);
  w.kv_bool("onnx", facts.onnx);
  w.kv_bool("fault_injection", facts.fault_injection);
  w.kv("allocator", facts.allocator);
  w.kv_bool("allows_unverified_checkpoints", facts.allows_unverified_checkpoints);
  w.kv_number("checkpoint_meta_version", facts.checkpoint_meta_version);
  w.end_object();
  w.key("connectors");
  w.begin_array();
  // Every connector gets the same keys whatever its role, so a plain sink also reports boundedness
  // and offset_model.
  for (const auto& c : connectors) {
    w.begin_object();
    w.kv("name", c.name);
    w.kv("version", c.version);
    w.kv_bool("source", c.source);
    w.kv_bool("sink", c.sink);
    w.kv_strings("build_dependencies", c.build_dependencies);
    w.kv_strings("runtime_dependencies", c.runtime_dependencies);
    w.kv_strings("formats", c.formats);
    // Enums go out by name through to_string, not by number, so the output matches the text form
    // and delivery_from_string can read the guarantee back.
    w.kv("boundedness", to_string(c.boundedness));
    w.kv_bool("replayable", c.replayable);
    w.kv("offset_model", to_string(c.offset_model));
    w.kv_bool("checkpoint_integrated", c.checkpoint_integrated);
    w.kv("delivery_guarantee", to_string(c.delivery_guarantee));
    w.kv_bool("transactional", c.transactional);
    w.kv("idempotency_key_option", c.idempotency_key_option);
    w.kv_bool("schema_evolution", c.schema_evolution);
    w.kv_bool("partition_discovery", c.partition_discovery);
    w.kv_strings("auth_methods", c.auth_methods);
    w.kv_bool("tls", c.tls);
    w.kv_bool("backpressure", c.backpressure);
    w.kv_bool("retries", c.retries);
    w.kv_strings("timeout_options", c.timeout_options);
    w.kv_number("max_message_bytes", c.max_message_bytes);
    w.kv_bool("available_in_sql", c.available_in_sql);
    w.kv_bool("available_in_cpp", c.available_in_cpp);
    w.kv_strings("required_options_for_exactly_once", c.required_options_for_exactly_once);
    w.kv_strings("limitations", c.limitations);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // Moved for the same reason as in the text form: w.out is a member, not a local variable.
  return std::move(w.out);
}

}  // namespace rivul::connectors
