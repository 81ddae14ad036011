/*
 * Decides whether a query over unbounded input keeps state that grows without limit, and words the
 * resulting error. A plan is first searched for its scanned tables, whose properties give the
 * retention time and whose connectors tell whether the input is bounded. A second walk then lists
 * the operators that retain state. Bounded inputs or an explicit override end the check before
 * that walk, so findings stay empty in both cases. check_bounded_state takes retention and
 * boundedness from its caller instead of the tables.
 */
#include "sql/bind/state_retention.h"

#include <array>
#include <functional>
#include <optional>

#include "connectors/capabilities/capability.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/catalog/table_options.h"

namespace rivul::sql {

namespace {

struct UnboundedKind {
  std::string_view kind;
  std::string_view retains;
  std::string_view fix;
  bool bounded_by_ttl;
};

// Matched against the text of the plan node's kind(), so a renamed or new operator that retains
// state needs a change here; a kind without an entry produces no finding.
constexpr std::array<UnboundedKind, 6> kUnboundedKinds = {{
    {"Aggregate", "one accumulator per group, kept for the life of the job",
     "add a window (TUMBLE / HOP / SESSION), set 'state_ttl', or write ALLOW UNBOUNDED STATE", true},
    {"Distinct", "every distinct row seen so far", "add a window, set 'state_ttl', or write ALLOW UNBOUNDED STATE",
     true},
    {"EquiJoin", "every row from both inputs, so either side can match a future row from the other",
     "use an interval join (a time-bounded ON condition), set 'state_ttl', or write ALLOW UNBOUNDED STATE", true},
    {"SemiJoin", "every row from the probed side",
     "use an interval join, set 'state_ttl', or write ALLOW UNBOUNDED STATE", true},
    {"SetOp", "every row seen on both sides, to evaluate the set semantics",
     "set 'state_ttl' or write ALLOW UNBOUNDED STATE", true},
    {"RowNumber", "the running row count per partition",
     "bound the query with a window, or write ALLOW UNBOUNDED STATE. Note that 'state_ttl' does NOT bound this "
     "operator: it is not applied to ROW_NUMBER / TopN state",
     false},
}};

const UnboundedKind* unbounded_kind(std::string_view kind) {
  for (const auto& k : kUnboundedKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// The tables the plan scans, in pre-order.
std::vector<const TableDef*> scanned_tables(const LogicalPlan& plan) {
  std::vector<const TableDef*> tables;
  const std::function<void(const LogicalPlan&)> visit = [&](const LogicalPlan& node) {
    if (const auto* scan = dynamic_cast<const LogicalScan*>(&node); scan != nullptr && scan->table != nullptr) {
      tables.push_back(scan->table);
    }
    for (const LogicalPlan* input : node.inputs()) {
      if (input != nullptr) visit(*input);
    }
  };
  visit(plan);
  return tables;
}

const std::string* retention_property(const TableDef& table, std::string_view key) {
  const auto it = table.properties.find(key);
  return it == table.properties.end() ? nullptr : &it->second;
}

// The shortest positive retention wins, and 0 means none was set. With values of 3600000, 0 and
// 600000 ms, the result becomes 3600000, stays there because 0 is skipped, then drops to 600000.
int64_t retention_of(const std::vector<const TableDef*>& tables) {
  int64_t smallest = 0;
  for (const TableDef* table : tables) {
    const std::string* ttl = retention_property(*table, "state_ttl");
    if (ttl == nullptr) continue;
    const int64_t ms = parse_retention_ms(*ttl);
    if (ms > 0 && (smallest == 0 || ms < smallest)) smallest = ms;
  }
  return smallest;
}

void walk(const LogicalPlan& node, bool retention_applies, std::vector<UnboundedStateFinding>& findings) {
  // A retention time silences only the kinds it bounds: with one set, an Aggregate passes but a
  // RowNumber is still reported.
  if (const UnboundedKind* k = unbounded_kind(node.kind()); k != nullptr && (!retention_applies || !k->bounded_by_ttl)) {
    findings.push_back({std::string(k->kind), std::string(k->retains), std::string(k->fix)});
  }
  for (const LogicalPlan* input : node.inputs()) {
    if (input != nullptr) walk(*input, retention_applies, findings);
  }
}

}  // namespace

// Empty when there are no findings, which includes queries let through by the override.
std::string BoundedStateReport::error_message() const {
  if (findings.empty()) return {};
  std::string text = "this query retains state without bound over an unbounded input:\n";
  for (const auto& f : findings) {
    text += "  - " + f.operator_kind + " retains " + f.retains + "\n";
    text += "    fix: " + f.fix + "\n";
  }
  text +=
      "State that only grows will eventually exhaust the worker. Choose one of the fixes above, read from a bounded "
      "table, or state the risk explicitly with ALLOW UNBOUNDED STATE.";
  return text;
}

bool retains_unbounded_state(std::string_view kind) { return unbounded_kind(kind) != nullptr; }

int64_t resolve_plan_retention(const LogicalPlan& plan) { return retention_of(scanned_tables(plan)); }

// One table set to processing_time switches the whole plan; a missing property or any other value
// counts as event time, as does a plan without scanned tables.
bool plan_retention_uses_event_time(const LogicalPlan& plan) {
  for (const TableDef* table : scanned_tables(plan)) {
    const std::string* domain = retention_property(*table, "state_ttl_domain");
    if (domain != nullptr && *domain == "processing_time") return false;
  }
  return true;
}

BoundedStateReport check_plan_bounded_state(const LogicalPlan& plan, bool allow_unbounded) {
  const std::vector<const TableDef*> tables = scanned_tables(plan);
  const int64_t retention = retention_of(tables);
  BoundedStateReport report;
  auto& registry = connectors::CapabilityRegistry::instance();
  for (const TableDef* table : tables) {
    const std::string* connector = retention_property(*table, "connector");
    const std::optional<connectors::ConnectorCapabilities> caps =
        connector != nullptr ? registry.find(*connector) : std::nullopt;
    // A connector that is not named or not in the registry is treated as unbounded, so the check
    // errs towards reporting. It is recorded even if the override applies later.
    if (!caps) {
      report.unknown_connectors.push_back(connector != nullptr ? *connector : "(unnamed connector)");
      report.all_inputs_bounded = false;
    } else if (caps->boundedness == connectors::Boundedness::unbounded) {
      report.all_inputs_bounded = false;
    }
  }
  // Boundedness is tested before the override, so override_applied marks only plans with an input
  // not known to be bounded.
  if (report.all_inputs_bounded) return report;
  if (allow_unbounded) {
    report.override_applied = true;
    return report;
  }
  walk(plan, retention > 0, report.findings);
  return report;
}

BoundedStateReport check_bounded_state(const LogicalPlan& plan, const StateRetention& retention,
                                       bool all_inputs_bounded) {
  BoundedStateReport report;
  report.all_inputs_bounded = all_inputs_bounded;
  if (all_inputs_bounded) return report;
  if (retention.allow_unbounded) {
    report.override_applied = true;
    return report;
  }
  // Only a positive ttl counts as retention; with 0, each kind in the table above is reported.
  walk(plan, retention.ttl_ms > 0, report.findings);
  return report;
}

}  // namespace rivul::sql
