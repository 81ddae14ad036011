#pragma once

// Checks of a job's checkpoint configuration, its graph and a coordinator's
// timing settings. They return findings and never throw for what they find;
// job submission refuses a job with an error and logs the warnings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/checkpoint_config.h"

namespace rivul::cluster {

struct JobGraphSpec;

struct ConfigProblem {
  enum class Severity : std::int32_t { error = 0, warning = 1 };

  Severity severity = Severity::error;
  std::string key;      // the setting as the user wrote it
  std::string message;  // what is wrong, what follows, and the remedy

  bool operator==(const ConfigProblem&) const = default;
};

enum class ConfigProfile : std::int32_t { development = 0, production = 1 };

// Settings that only make sense together, in the order the rules are tested.
std::vector<ConfigProblem> lint_checkpoint_config(const CheckpointConfig& config);

// Empty when the configuration has no error; else "job configuration is not
// coherent:" and one line per error. When problems is given, it receives
// every finding, warnings included.
std::string check_config(const CheckpointConfig& config, std::vector<ConfigProblem>* problems = nullptr);

// Errors first, then warnings, one line each.
std::string render_problems(const std::vector<ConfigProblem>& problems);

std::string_view to_string(ConfigProfile profile) noexcept;
// "dev"/"development" and "prod"/"production", exact and case-sensitive.
std::optional<ConfigProfile> profile_from_string(std::string_view text) noexcept;
// Production gives a job without an explicit interval a 30 s interval.
void apply_profile(ConfigProfile profile, CheckpointConfig& config, bool flag, bool interval_explicit);
std::vector<ConfigProblem> lint_profile(ConfigProfile profile, const CheckpointConfig& config);

// Keyed operators wider than the key groups, rescale bounds no rescale can
// reach, and a graph wider than the free slots (when they are given).
std::vector<ConfigProblem> lint_job_graph(const JobGraphSpec& graph, const CheckpointConfig& checkpoint,
                                          std::optional<std::uint32_t> free_slots = std::nullopt);

// Heartbeat and watchdog settings, in milliseconds, that would declare healthy
// workers lost.
std::vector<ConfigProblem> lint_liveness_config(std::int64_t heartbeat_interval, std::int64_t heartbeat_timeout,
                                                std::int64_t watchdog_interval);

// A coordinator's outbound queue bounds and the timeouts they interact with.
struct OutboundLintInput {
  std::int64_t outbound_stall_timeout = 0;  // ms
  std::int64_t heartbeat_timeout = 0;       // ms
  std::int64_t watchdog_interval = 0;       // ms
  std::int64_t restart_drain_timeout = 0;   // ms
  std::uint64_t max_outbound_control_frames = 0;
  std::uint64_t max_outbound_control_bytes = 0;
  std::uint64_t max_outbound_bulk_bytes = 0;
};

std::vector<ConfigProblem> lint_outbound_config(const OutboundLintInput& input);

}  // namespace rivul::cluster
