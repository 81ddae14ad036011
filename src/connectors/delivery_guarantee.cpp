/*
 * Works out the end-to-end guarantee a pipeline can give from its facts and its connectors'
 * registered capabilities, and renders the result as text or JSON. analyse_pipeline looks at
 * checkpointing, then sources, then sinks, and returns early where checkpointing or a source
 * already settles the level. Otherwise it adds warnings about replay determinism and several
 * transactional sinks, and last compares the level with the requested guarantee. Findings gather
 * in one GuaranteeReport, where reasons explain the level, warnings leave it acceptable and
 * rejections do not.
 */
#include "connectors/delivery_guarantee.h"

#include <fmt/format.h>

#include <algorithm>

#include "http/json_writer.h"

namespace rivul::connectors {

namespace {

// The two exactly-once forms differ in mechanism but count as equal when the level is chosen and a
// request is checked.
bool guarantees_exactly_once(DeliveryGuarantee g) {
  return g == DeliveryGuarantee::exactly_once_atomic_publish || g == DeliveryGuarantee::exactly_once_two_phase_commit;
}

std::string quoted(std::string_view role, const std::string& op_type) {
  return std::string(role) + " '" + op_type + "'";
}

// The first `count` items joined by sep.
std::string join(const std::vector<std::string>& items, std::string_view sep,
                 std::size_t count = std::string::npos) {
  // Clamping before the signed cast keeps the default npos from running past the end, so it means
  // "all items".
  const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), count));
  return fmt::format("{}", fmt::join(items.begin(), end, sep));
}

std::optional<ConnectorCapabilities> declaration(const std::string& name) {
  return CapabilityRegistry::instance().find(name);
}

bool supplied(const PipelineConnector& sink, std::string_view option) {
  for (const auto& s : sink.supplied_options) {
    if (s == option) return true;
  }
  return false;
}

// The guarantee one sink gives, with the sentences that explain it.
DeliveryGuarantee effective_sink_guarantee(const PipelineConnector& sink, GuaranteeReport& r) {
  const std::string who = quoted("sink", sink.op_type);
  // An undeclared sink is settled without a registry lookup. It is assumed to be at-least-once,
  // which keeps the whole pipeline below exactly-once but doesn't reject it by itself.
  if (sink.undeclared) {
    r.reasons.push_back(who + " has no capability declaration; assuming at-least-once");
    return DeliveryGuarantee::at_least_once;
  }
  const auto caps = declaration(sink.connector);
  if (!caps) {
    r.reasons.push_back(who + " is not in the capability registry; assuming at-least-once");
    return DeliveryGuarantee::at_least_once;
  }
  DeliveryGuarantee effective = caps->delivery_guarantee;
  bool all_met = true;
  // Every entry has to be met, but an entry may list alternatives separated by '|', of which one
  // is enough: "a|b" is met when only b was supplied. The first unmet entry degrades the sink and
  // ends the loop, so later unmet entries aren't reported.
  for (const auto& entry : caps->required_options_for_exactly_once) {
    std::vector<std::string> alternatives;
    bool met = false;
    std::size_t start = 0;
    while (start <= entry.size()) {
      const std::size_t bar = std::min(entry.find('|', start), entry.size());
      std::string alternative = entry.substr(start, bar - start);
      start = bar + 1;
      if (alternative.empty()) continue;
      met = met || supplied(sink, alternative);
      alternatives.push_back("'" + alternative + "'");
    }
    if (met) continue;
    r.reasons.push_back(who + " declares " + std::string(to_string(caps->delivery_guarantee)) + " but option " +
                        join(alternatives, " or ") + " was not supplied, so it degrades to at-least-once");
    effective = DeliveryGuarantee::at_least_once;
    all_met = false;
    break;
  }
  // A sink that already degraded above skips this, since its key no longer matters. An empty
  // idempotency_key_option means there is no option to look for, so the sink keeps its guarantee
  // with a warning; a named option that wasn't supplied drops it to at-least-once.
  if (all_met && caps->delivery_guarantee == DeliveryGuarantee::effectively_once_idempotent) {
    const std::string& key = caps->idempotency_key_option;
    if (key.empty() || supplied(sink, key)) {
      r.warnings.push_back(who +
                           " collapses duplicates only if the configured key uniquely identifies a row; rivul "
                           "cannot verify that");
    } else {
      r.reasons.push_back(who + " is idempotent-upsert but '" + key + "' was not supplied, so duplicates would not "
                          "collapse");
      effective = DeliveryGuarantee::at_least_once;
    }
  }
  // Added after the checks so that it states the guarantee left after any degrading, next to the
  // reason for it.
  r.reasons.push_back(who + " provides " + std::string(to_string(effective)));
  return effective;
}

}  // namespace

std::string_view to_string(EndToEndGuarantee g) noexcept {
  switch (g) {
    case EndToEndGuarantee::no_recovery_guarantee: return "NO_RECOVERY_GUARANTEE";
    case EndToEndGuarantee::at_most_once_source: return "AT_MOST_ONCE_SOURCE";
    case EndToEndGuarantee::state_exactly_once_output_at_least_once: return "STATE_EXACTLY_ONCE_OUTPUT_AT_LEAST_ONCE";
    case EndToEndGuarantee::effectively_once_requires_idempotent_key: return "EFFECTIVELY_ONCE_REQUIRES_IDEMPOTENT_KEY";
    case EndToEndGuarantee::end_to_end_exactly_once: return "END_TO_END_EXACTLY_ONCE";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new enumerator lacks a case.
  return "?";
}

GuaranteeReport analyse_pipeline(const PipelineFacts& facts) {
  using L = EndToEndGuarantee;
  GuaranteeReport r;
  const auto& request = facts.requested_guarantee;
  // Dereferences the optional, so call it only where a request is known to be set;
  // asks_more_than_at_most_once being true implies that.
  const auto request_name = [&] { return std::string(to_string(*request)); };
  const bool asks_more_than_at_most_once =
      request && strength(*request) > strength(DeliveryGuarantee::at_most_once);

  // Comes first because without checkpoints neither replay positions nor sink commits have
  // anything to resume from. The report then holds no findings about single connectors.
  if (!facts.checkpointing_enabled) {
    r.level = L::no_recovery_guarantee;
    r.limiting_factor = "checkpointing disabled";
    r.reasons.emplace_back("checkpointing is not enabled, so there is no point a restart can resume from");
    if (asks_more_than_at_most_once) {
      r.rejections.push_back("requested " + request_name() +
                             " but checkpointing is disabled; enable periodic checkpointing (checkpoint_dir + "
                             "interval) or drop the requested guarantee");
    }
    return r;
  }
  r.reasons.emplace_back("checkpointing is enabled");
  r.reasons.emplace_back(facts.durable_state
                             ? "the state backend is durable across a process restart"
                             : "the state backend does not survive a process restart, so operator state is rebuilt "
                               "from nothing on recovery");

  bool any_source = false;
  bool source_not_replayable = false;
  std::string limiting_source;  // the last source that cannot replay
  // Goes through all sources even after one fails, so that each gets its own reason in the report.
  for (const auto& c : facts.connectors) {
    if (!c.is_source) continue;
    any_source = true;
    const std::string who = quoted("source", c.op_type);
    if (c.undeclared) {
      r.reasons.push_back(who +
                          " has no capability declaration, so its replayability cannot be established and is "
                          "assumed absent");
      source_not_replayable = true;
      limiting_source = c.op_type;
      continue;
    }
    const auto caps = declaration(c.connector);
    // Both flags are needed: a source that can replay but doesn't tie its position to checkpoints
    // has no position to restart from. A connector missing from the registry is treated the same
    // way.
    if (caps && caps->replayable && caps->checkpoint_integrated) {
      r.reasons.push_back(who + " replays from " + std::string(to_string(caps->offset_model)));
    } else {
      r.reasons.push_back(who + " cannot be replayed from a checkpointed position");
      source_not_replayable = true;
      limiting_source = c.op_type;
    }
  }
  if (!any_source) r.reasons.emplace_back("no declared sources in the plan");
  // One source that cannot replay limits the whole pipeline, however strong the sinks are, because
  // lost input can't be made up downstream; so the sinks aren't examined.
  if (source_not_replayable) {
    r.level = L::at_most_once_source;
    r.limiting_factor = quoted("source", limiting_source);
    if (asks_more_than_at_most_once) {
      r.rejections.push_back("requested " + request_name() + " but source '" + limiting_source +
                             "' cannot replay from a checkpointed position; records in flight at the moment of "
                             "failure are lost, so no stronger guarantee is achievable");
    }
    return r;
  }

  bool any_sink = false;
  // Starting from two-phase commit lets a lower-ranked sink take over. The strict comparison below
  // names the first of several equally weak sinks, and limiting_sink stays empty when none ranks
  // lower.
  DeliveryGuarantee weakest = DeliveryGuarantee::exactly_once_two_phase_commit;
  std::string limiting_sink;
  for (const auto& c : facts.connectors) {
    if (c.is_source) continue;
    any_sink = true;
    const DeliveryGuarantee effective = effective_sink_guarantee(c, r);
    if (strength(effective) < strength(weakest)) {
      weakest = effective;
      limiting_sink = c.op_type;
    }
  }
  if (!any_sink) {
    // With no external output the level rests on the state backend alone.
    r.level = facts.durable_state ? L::state_exactly_once_output_at_least_once : L::no_recovery_guarantee;
    if (!facts.durable_state) r.limiting_factor = "non-durable state backend";
    r.reasons.emplace_back("no sinks in the plan, so there is no external output to guarantee");
    return r;
  }

  const std::string limiting_sink_text = quoted("sink", limiting_sink);
  // Tested before the sinks' own guarantee, so it caps even two-phase sinks: CommittingSink keeps
  // the handles of staged transactions in operator state, and a restart can publish them again
  // only if that state survived.
  if (!facts.durable_state) {
    r.level = L::state_exactly_once_output_at_least_once;
    r.limiting_factor = "non-durable state backend";
    r.warnings.emplace_back(
        "state is held in a backend that does not survive a restart, so the 'state exactly once' half of this "
        "label applies only within a single process lifetime");
  } else if (weakest == DeliveryGuarantee::at_least_once) {
    r.level = L::state_exactly_once_output_at_least_once;
    r.limiting_factor = limiting_sink_text;
  } else if (weakest == DeliveryGuarantee::effectively_once_idempotent) {
    r.level = L::effectively_once_requires_idempotent_key;
    r.limiting_factor = limiting_sink_text;
  } else if (guarantees_exactly_once(weakest)) {
    r.level = L::end_to_end_exactly_once;
  } else {
    // Left for a weakest sink that is at-most-once. The label's "output at least once" would
    // promise too much for it, hence the added warning.
    r.level = L::state_exactly_once_output_at_least_once;
    r.limiting_factor = limiting_sink_text;
    r.warnings.push_back(limiting_sink_text + " offers no restart guarantee of its own");
  }

  // Known non-determinism takes precedence, so the UNKNOWN warning below appears only when none
  // was reported. Neither case lowers the level, which speaks of delivery and not of equal output.
  if (facts.external_calls || facts.nondeterministic_code) {
    const std::string notes =
        facts.nondeterminism_notes.empty() ? std::string("unspecified") : join(facts.nondeterminism_notes, ", ");
    r.warnings.push_back("this job contains non-deterministic operations (" + notes +
                         "), so a replay from a checkpoint can produce different output than the original run even "
                         "where each record is committed once");
    if (r.level == L::end_to_end_exactly_once) {
      r.reasons.emplace_back("delivery is exactly-once, but the OUTPUT is not reproducible across a replay");
    }
  } else if (!facts.determinism_declared) {
    const auto& undeclared = facts.undeclared_operators;
    // Names at most four operators and counts the rest: six undeclared ones give "a, b, c, d, +2
    // more".
    std::string list = join(undeclared, ", ", 4);
    if (undeclared.size() > 4) list += ", +" + std::to_string(undeclared.size() - 4) + " more";
    r.warnings.push_back("replay determinism is UNKNOWN: " + std::to_string(undeclared.size()) +
                         " operator(s) carry native code with no determinism declaration (" + list +
                         "); declare each with params[\"determinism\"] = \"deterministic\" or "
                         "\"nondeterministic:<reason>\"");
  }

  if (r.level == L::end_to_end_exactly_once) {
    std::vector<std::string> transactional;
    for (const auto& c : facts.connectors) {
      if (c.is_source) continue;
      const auto caps = declaration(c.connector);
      // The declared guarantee can stand for the effective one here, because a sink that had
      // missed a required option would have pulled the level below end-to-end exactly-once.
      if (caps && guarantees_exactly_once(caps->delivery_guarantee)) transactional.push_back(c.op_type);
    }
    // A single transactional sink has no other to disagree with, so the warning starts at two.
    if (transactional.size() >= 2) {
      r.warnings.push_back(
          "this job has " + std::to_string(transactional.size()) + " transactional sinks (" +
          join(transactional, ", ") +
          "). Each is exactly-once on its own, and rivul commits them together: commit is broadcast per checkpoint "
          "once every subtask has acked, and one failed ack aborts that checkpoint for all of them. What is NOT "
          "atomic is the commits themselves - one sink can finish committing and another lose its worker before "
          "finishing, leaving the outputs briefly disagreeing about the last checkpoint. A restart repairs it by "
          "resolving staged transactions against the completed-checkpoint marker; a job that never restarts keeps "
          "the disagreement. A commit_group does NOT change this, and setting one to avoid it will not work.");
    }
  }

  if (request) {
    // Remembered so that the warning at the end is added only when neither branch below refused
    // the request.
    const std::size_t rejections_before = r.rejections.size();
    // Either exactly-once request accepts only the top level. For example, a two-phase request
    // over durable state with one at-least-once sink is rejected as limited by that sink.
    if (guarantees_exactly_once(*request) && r.level != L::end_to_end_exactly_once) {
      std::string text = "requested " + request_name() + " but the strongest guarantee this pipeline can provide is " +
                         std::string(to_string(r.level));
      if (!r.limiting_factor.empty()) text += ", limited by " + r.limiting_factor;
      r.rejections.push_back(std::move(text));
    } else if (*request == DeliveryGuarantee::effectively_once_idempotent &&
               r.level == L::state_exactly_once_output_at_least_once) {
      r.rejections.emplace_back(
          "requested effectively-once via idempotent upsert, but no sink in this pipeline performs keyed upserts");
    }
    // An accepted request that a sink cannot honour is reported, not refused.
    if (r.rejections.size() == rejections_before && strength(*request) > strength(weakest)) {
      // Reached, for example, when at-least-once is requested and a sink is at-most-once: no
      // branch above rejects that, yet the sink ranks below the request.
      r.warnings.push_back("requested " + request_name() + " but " + limiting_sink_text + " offers only " +
                           std::string(to_string(weakest)) +
                           ", so the request is not met for that sink's output: what it received before a failure "
                           "is not delivered again after a restart");
    }
  }
  return r;
}

std::string GuaranteeReport::render_text() const {
  std::string out = "delivery guarantee: " + std::string(to_string(level)) + "\n";
  // Left out when nothing limits the level, whereas the JSON form writes the key with an empty
  // string.
  if (!limiting_factor.empty()) out += "  limited by: " + limiting_factor + "\n";
  for (const auto& s : reasons) out += "  - " + s + "\n";
  for (const auto& s : warnings) out += "  ! " + s + "\n";
  for (const auto& s : rejections) out += "  REJECTED: " + s + "\n";
  return out;
}

std::string GuaranteeReport::render_json() const {
  http::JsonWriter w;
  w.begin_object();
  w.kv("level", to_string(level));
  w.kv("limiting_factor", limiting_factor);
  w.kv_strings("reasons", reasons);
  w.kv_strings("warnings", warnings);
  w.kv_strings("rejections", rejections);
  // Depends on rejections alone, so a report full of warnings is still acceptable.
  w.kv_bool("acceptable", rejections.empty());
  w.end_object();
  return std::move(w.out);
}

}  // namespace rivul::connectors
