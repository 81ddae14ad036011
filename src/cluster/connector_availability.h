#pragma once

// Whether the connectors a job graph names can be built in this process, so a
// job that needs a connector this build lacks is refused with a clear remedy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::cluster {

struct JobGraphSpec;
class OperatorRegistry;
class RunnerRegistry;

// One known connector: the operator-type prefix that names it, the connector
// and the build flag that adds it.
struct ConnectorVocabularyEntry {
  std::string_view prefix;
  std::string_view connector;
  std::string_view build_flag;
};

// The connectors of the connector table that a build flag adds, under their
// names and aliases. Matched in order: a longer prefix comes before the
// shorter one it extends.
const std::vector<ConnectorVocabularyEntry>& connector_vocabulary();

// The first entry whose prefix is the whole type or the type's start followed
// by '_'.
std::optional<ConnectorVocabularyEntry> connector_vocabulary_lookup(std::string_view op_type);

// Whether this process has the connector: one of the table that needs no
// build flag, or a declared capability of that name, or one extending it (or
// extended by it) after '_'.
bool connector_declared_available(std::string_view connector);

// Empty when every operator can be built or names no known connector; else
// the refusal text for the first operator that names a known connector and
// has neither a factory nor a runner.
std::string check_connector_availability(const JobGraphSpec& graph, const OperatorRegistry& operators,
                                         const RunnerRegistry& runners);

namespace detail {
// "Available source connectors: ..." and, on a second line, the sinks.
std::string available_connectors_by_role();
}  // namespace detail

}  // namespace rivul::cluster
