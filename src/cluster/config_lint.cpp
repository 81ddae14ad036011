/*
 * Compares settings that depend on one another and turns each conflict into a ConfigProblem. The
 * rules of lint_checkpoint_config are tested independently, so one configuration can yield several
 * findings; check_config builds its refusal text from the errors among them and can hand the whole
 * list to the caller. The profile functions supply a default interval and add stricter rules for
 * production. Since apply_profile changes the configuration, it has to run before any lint that
 * should see the default it fills in.
 */
#include "cluster/config_lint.h"

#include "capture/capture.h"

namespace rivul::cluster {

namespace {

using Severity = ConfigProblem::Severity;

bool memory_backend(std::string_view uri) { return uri.starts_with("memory"); }

void add(std::vector<ConfigProblem>& out, Severity severity, std::string key, std::string message) {
  out.push_back(ConfigProblem{severity, std::move(key), std::move(message)});
}

// Expects a mode other than 0, since it words 2 as adaptive and any other value as unaligned. The
// second half depends on whether periodic checkpoints run at all, which takes both a directory and
// a positive interval.
std::string unaligned_message(const CheckpointConfig& c) {
  std::string m = c.checkpoint_mode == 2 ? "adaptive checkpoint alignment was requested"
                                         : "unaligned checkpoints were requested";
  if (!c.checkpoint_dir.empty() && c.interval_ms > 0) {
    m += ", but every fan-in aligns its barriers as aligned checkpoints do: a union, a join, a keyed exchange "
         "and a sink fed by several subtasks each hold a barrier until every input has delivered it. Each "
         "checkpoint is a consistent cut, with the latency of aligned checkpoints under backpressure.";
  } else {
    m += " but this job takes no periodic checkpoints, so the setting has nothing to apply to.";
  }
  return m;
}

}  // namespace

std::vector<ConfigProblem> lint_checkpoint_config(const CheckpointConfig& c) {
  std::vector<ConfigProblem> out;
  const bool no_dir = c.checkpoint_dir.empty();
  if (c.interval_ms > 0 && no_dir) {
    add(out, Severity::error, "checkpoint_interval_ms",
        "a checkpoint interval of " + std::to_string(c.interval_ms) +
            "ms was set but checkpoint_dir is empty, so NO checkpoint will ever be taken. The coordinator's "
            "trigger loop skips any job without a directory. Set checkpoint_dir, or drop the interval to say "
            "plainly that this job has no recovery.");
  }
  // -1 and 0 are left out because neither asks for a restart that needs a directory: -1 already
  // means no restarts without one, and 0 fails at the first loss. A value of 3 without a directory
  // is reported.
  if (c.max_restarts_on_worker_loss != -1 && c.max_restarts_on_worker_loss != 0 && no_dir) {
    add(out, Severity::error, "max_restarts_on_worker_loss",
        "max_restarts_on_worker_loss=" + std::to_string(static_cast<std::uint32_t>(c.max_restarts_on_worker_loss)) +
            " was set but checkpoint_dir is empty, so it has no effect: a restart resumes from the latest "
            "completed checkpoint, and without a directory there are none. The job will fail fast on the first "
            "worker loss.");
  }
  // The restore directory and the checkpoint id work only as a pair. This rule and the next cover
  // the two halves, so at most one of them fires, under the key of the setting that was given.
  if (c.restore_from_checkpoint_id != 0 && c.restore_from_dir.empty()) {
    add(out, Severity::error, "restore_from_checkpoint_id",
        "restore_from_checkpoint_id=" + std::to_string(c.restore_from_checkpoint_id) +
            " was set but restore_from_dir is empty, so nothing is restored and the job starts from scratch. "
            "Both are required.");
  }
  if (!c.restore_from_dir.empty() && c.restore_from_checkpoint_id == 0) {
    add(out, Severity::error, "restore_from_dir",
        "restore_from_dir was set but restore_from_checkpoint_id is 0, so nothing is restored and the job "
        "starts from scratch. Both are required.");
  }
  if (auto problem = capture::unbound_capture_problem(c.capture_dir, c.capture_records)) {
    add(out, Severity::error, "capture_records", std::move(*problem));
  }
  if (c.checkpoint_mode != 0) add(out, Severity::warning, "unaligned_checkpoints", unaligned_message(c));
  // Without a directory a memory backend passes here, since no completed checkpoint would then
  // claim state that is lost with the process.
  if (memory_backend(c.state_backend_uri) && !no_dir) {
    add(out, Severity::error, "state_backend_uri",
        "state_backend_uri is a memory backend but checkpoint_dir is set. The coordinator will record completed "
        "checkpoints while the state they describe does not survive the process, so a restart or failover "
        "restores nothing. Use a durable backend (a filesystem path, rocksdb://, remote-read://, ...) or drop "
        "checkpoint_dir.");
  }
  // The mirror of the first rule: that one needs an empty directory, this one a set directory, so
  // the interval key is reported at most once. This is a warning because a bounded source still
  // gets its final checkpoint.
  if (!no_dir && c.interval_ms < 1) {
    add(out, Severity::warning, "checkpoint_interval_ms",
        "checkpoint_dir is set but no interval, so no PERIODIC checkpoint is taken. A bounded source still gets "
        "its end-of-stream checkpoint; an unbounded job gets none at all and replays from the beginning after "
        "any failure.");
  }
  return out;
}

std::string check_config(const CheckpointConfig& config, std::vector<ConfigProblem>* problems) {
  std::vector<ConfigProblem> found = lint_checkpoint_config(config);
  std::string text;
  for (const auto& p : found) {
    if (p.severity != Severity::error) continue;
    // The heading is written with the first error, so a configuration with warnings alone leaves
    // the text empty and counts as accepted.
    if (text.empty()) text = "job configuration is not coherent:\n";
    text.append("  - ").append(p.key).append(": ").append(p.message).push_back('\n');
  }
  // The move comes after the loop because the loop still reads the list. The caller's vector is
  // replaced, not appended to.
  if (problems != nullptr) *problems = std::move(found);
  return text;
}

std::string render_problems(const std::vector<ConfigProblem>& problems) {
  std::string out;
  // Two passes over the list, errors first, keep the findings of one severity in the order they
  // were found.
  for (const bool errors : {true, false}) {
    for (const auto& p : problems) {
      if ((p.severity == Severity::error) != errors) continue;
      out.append(errors ? "error" : "warning").append(": ").append(p.key).append(": ").append(p.message);
      out.push_back('\n');
    }
  }
  return out;
}

std::string_view to_string(ConfigProfile profile) noexcept {
  switch (profile) {
    case ConfigProfile::development: return "development";
    case ConfigProfile::production: return "production";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

std::optional<ConfigProfile> profile_from_string(std::string_view text) noexcept {
  if (text == "dev" || text == "development") return ConfigProfile::development;
  if (text == "prod" || text == "production") return ConfigProfile::production;
  return std::nullopt;
}

// Fills in the interval only for production, and only when the caller says the user gave none. An
// unset interval of 0 becomes 30000 and a preset 5000 stays, while an explicit 0 stays 0, so that
// switching periodic checkpoints off remains possible.
void apply_profile(ConfigProfile profile, CheckpointConfig& config, bool /*flag*/, bool interval_explicit) {
  if (profile == ConfigProfile::production && !interval_explicit && config.interval_ms <= 0) {
    config.interval_ms = 30000;
  }
}

// Adds to lint_checkpoint_config rather than replacing it. Under production a memory backend is an
// error even without a directory; with one, both functions report it, under different keys.
std::vector<ConfigProblem> lint_profile(ConfigProfile profile, const CheckpointConfig& config) {
  std::vector<ConfigProblem> out;
  if (profile != ConfigProfile::production) return out;
  if (config.checkpoint_dir.empty()) {
    add(out, Severity::error, "profile",
        "profile=production requires a checkpoint_dir: without one no checkpoint is taken, no restart can "
        "resume, and the profile's guarantees do not exist. Set checkpoint_dir, or use profile=development to "
        "say plainly that this job has no recovery.");
  }
  if (memory_backend(config.state_backend_uri)) {
    add(out, Severity::error, "profile",
        "profile=production requires a durable state backend, but state_backend_uri is a memory backend, which "
        "does not survive the process. Recovery would restore nothing.");
  }
  if (config.max_restarts_on_worker_loss == 0) {
    add(out, Severity::warning, "max_restarts_on_worker_loss",
        "profile=production with max_restarts_on_worker_loss=0 fails the job on the first worker loss rather "
        "than recovering from its last checkpoint. That is a deliberate choice if you want it, and unusual for "
        "production.");
  }
  return out;
}

}  // namespace rivul::cluster
