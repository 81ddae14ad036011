/*
 * Explains why an operator type of a job graph cannot be built, by matching its name against the
 * connectors that build flags add. connector_vocabulary turns the connector table into a prefix
 * list once, and connector_vocabulary_lookup searches it. check_connector_availability asks the
 * two registries first and consults the vocabulary only for types that neither knows. The
 * capability registry supplies the lists of what this process does offer.
 */
#include "cluster/connector_availability.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "connectors/capabilities/capability.h"
#include "connectors/capabilities/connector_table.h"

namespace rivul::cluster {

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

const std::vector<ConnectorVocabularyEntry>& connector_vocabulary() {
  // Built at the first call and shared from then on; initialization of a function-local static is
  // thread-safe. The entries hold string views, so the text of the connector table must outlive
  // them.
  static const std::vector<ConnectorVocabularyEntry> entries = [] {
    std::vector<ConnectorVocabularyEntry> out;
    for (const auto& row : connectors::connector_table()) {
      // A connector without a build flag is left out, as there is no rebuild to suggest for it.
      if (row.build_flag.empty()) continue;
      out.push_back({row.name, row.name, row.build_flag});
      if (!row.alias.empty()) out.push_back({row.alias, row.name, row.build_flag});
    }
    // The lookup takes the first match, so longer prefixes must come first. With prefixes "ab" and
    // "ab_cd", the type "ab_cd_sink" fits both and has to find "ab_cd".
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
    return out;
  }();
  return entries;
}

std::optional<ConnectorVocabularyEntry> connector_vocabulary_lookup(std::string_view op_type) {
  for (const auto& entry : connector_vocabulary()) {
    if (op_type == entry.prefix || continues_with_underscore(op_type, entry.prefix)) return entry;
  }
  return std::nullopt;
}

bool connector_declared_available(std::string_view connector) {
  const connectors::ConnectorRow* row = connectors::find_connector(connector);
  if (row != nullptr && row->build_flag.empty()) return true;
  for (const auto& c : connectors::CapabilityRegistry::instance().all()) {
    const std::string_view declared = c.name;
    if (declared == connector || continues_with_underscore(declared, connector)) return true;
    // The size check asks for at least one character after the underscore: a declared "ab" covers
    // "ab_c" but not "ab_".
    if (connector.size() > declared.size() + 1 && continues_with_underscore(connector, declared)) return true;
  }
  return false;
}

namespace detail {

std::string available_connectors_by_role() {
  std::vector<std::string> sources, sinks;
  for (auto& c : connectors::CapabilityRegistry::instance().all()) {
    // The copy for the sources must come before the move below, or a connector with both roles
    // would lose its name here.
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
    // A type outside the vocabulary is passed over, so an empty result does not prove that every
    // operator has a factory.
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
