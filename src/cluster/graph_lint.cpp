// The job graph lint and the coordinator's liveness and outbound lints.

#include <algorithm>

#include "cluster/config_lint.h"
#include "cluster/job_graph.h"
#include "cluster/job_planner.h"

namespace rivul::cluster {

namespace {

using Severity = ConfigProblem::Severity;

// Candidates past this many are counted, not listed: the bounds come from a
// client's graph and may span billions of values.
constexpr std::size_t kListedCandidates = 32;

// v can be a rescale target from p, or is p.
bool reachable(std::uint64_t v, std::uint64_t p) {
  // The zero checks keep both remainders defined. From 4, the values 2 and 8 are reachable, but 6
  // is not: neither number divides the other.
  return v == p || (p != 0 && v != 0 && (v % p == 0 || p % v == 0));
}

// The rescale targets in [lo, hi] other than p: divisors of p (all below p)
// ascending, then multiples of p. Lists at most kListedCandidates of them.
struct Candidates {
  std::vector<std::uint64_t> listed;
  // Counts every target, including those left out of the list, so the message can state the full
  // number.
  std::uint64_t count = 0;
};

// Divisors and multiples are gathered separately. For the range [2, 20] and p = 6, the divisors 2
// and 3 qualify, then the multiples 12 and 18, which gives a count of 4.
Candidates rescale_candidates(std::uint64_t lo, std::uint64_t hi, std::uint64_t p) {
  Candidates c;
  // A lower bound of 0 yields no candidates, even when the upper bound is set. The check on p also
  // protects the divisions below.
  if (lo == 0 || lo > hi || p == 0) return c;
  std::vector<std::uint64_t> divisors;
  // Each d up to the square root brings its partner p / d along. The caller passes a 32-bit
  // parallelism, so the loop runs at most 65535 times, whatever the client sent.
  for (std::uint64_t d = 1; d * d <= p; ++d) {
    if (p % d != 0) continue;
    divisors.push_back(d);
    // Keeps a square root from being added twice: 9 gives 1, 9 and a single 3.
    if (d != p / d) divisors.push_back(p / d);
  }
  // The pairs arrive out of order, as 1, 12, 2, 6, 3, 4 for p = 12, and the listing is meant to
  // ascend.
  std::sort(divisors.begin(), divisors.end());
  const auto take = [&](std::uint64_t v) {
    ++c.count;
    if (c.listed.size() < kListedCandidates) c.listed.push_back(v);
  };
  for (std::uint64_t d : divisors) {
    if (d != p && d >= lo && d <= hi) take(d);
  }
  // The smallest multiple not below lo, by division rounded up, but at least 2 because k = 1 is p
  // itself. For lo = 13 and p = 4 this is 4, that is 16.
  const std::uint64_t first_k = std::max<std::uint64_t>(2, (lo + p - 1) / p);
  const std::uint64_t last_k = hi / p;
  if (first_k <= last_k) {
    // The loop stops once the list is full, and the count is computed instead of stepped. For p =
    // 1 and [1, 4000000000] it lists 32 values and counts 3999999999 without visiting them.
    for (std::uint64_t k = first_k; k <= last_k && c.listed.size() < kListedCandidates; ++k) c.listed.push_back(k * p);
    c.count += last_k - first_k + 1;
  }
  return c;
}

std::string listed_text(const Candidates& c) {
  std::string out;
  for (std::size_t i = 0; i < c.listed.size(); ++i) out.append(i == 0 ? "" : ", ").append(std::to_string(c.listed[i]));
  // The total appears only when values were left out, so a short list reads as complete.
  if (c.count > c.listed.size()) out.append(", ... (" + std::to_string(c.count) + " in all)");
  return out;
}

void add_problem(std::vector<ConfigProblem>& out, Severity severity, std::string key, std::string message) {
  out.push_back(ConfigProblem{severity, std::move(key), std::move(message)});
}

std::string ms(std::int64_t v) { return std::to_string(v) + "ms"; }

}  // namespace

// Checks each operator on its own and then the graph's total against the free slots. One operator
// can draw several findings, since the key-group, range and checkpoint rules do not exclude one
// another.
std::vector<ConfigProblem> lint_job_graph(const JobGraphSpec& graph, const CheckpointConfig& checkpoint,
                                          std::optional<std::uint32_t> free_slots) {
  std::vector<ConfigProblem> out;
  const std::string groups = std::to_string(kPlanKeyGroups);
  const bool periodic = !checkpoint.checkpoint_dir.empty() && checkpoint.interval_ms >= 1;
  // 64 bits wide, so that adding up 32-bit parallelisms does not wrap and hide a graph that is far
  // too large.
  std::uint64_t total = 0;
  for (const auto& op : graph.ops) {
    total += op.parallelism;
    const std::string label = "operator '" + op.id + "'";
    const std::uint32_t p = op.parallelism;
    // Only keyed operators are bound by the key groups; one without key_by may be wider.
    if (!op.key_by.empty() && p > kPlanKeyGroups) {
      add_problem(out, Severity::error, label + " parallelism",
          "parallelism " + std::to_string(p) + " exceeds the " + groups +
              " key groups the engine partitions keyed state into, so " + std::to_string(p - kPlanKeyGroups) +
              " subtask(s) would own an empty key-group range: they receive no records, hold a slot each, and "
              "any keyed state written through them is dropped by the range filter at restore. Cap a keyed "
              "operator at " + groups + ".");
    }
    // Both bounds at 0 mean that none were declared, so the rescale rules do not apply.
    if (op.min_parallelism == 0 && op.max_parallelism == 0) continue;
    const std::string key = label + " min_parallelism/max_parallelism";
    const std::string lo = std::to_string(op.min_parallelism), hi = std::to_string(op.max_parallelism);
    const Candidates candidates = rescale_candidates(op.min_parallelism, op.max_parallelism, p);
    // The current parallelism is not a candidate, so a range holding nothing else, such as [4, 4]
    // at 4, also ends up here.
    if (candidates.count == 0) {
      add_problem(out, Severity::warning, key,
          "the range [" + lo + ", " + hi + "] contains no parallelism this operator can actually be rescaled to "
              "from " + std::to_string(p) + ": a rescale target must be an integer multiple or divisor of the "
              "current parallelism, so every request against this range will be refused. The operator is "
              "effectively not scalable.");
    } else if (!reachable(op.min_parallelism, p) || !reachable(op.max_parallelism, p)) {
      add_problem(out, Severity::warning, key,
          "the ends of the range [" + lo + ", " + hi + "] are not both reachable from parallelism " +
              std::to_string(p) + " - a rescale target must be an integer multiple or divisor. Reachable values "
              "in this range: " + listed_text(candidates) + ".");
    }
    // Tested apart from the range itself: even well-chosen bounds are of no use without a
    // completed checkpoint to restore from.
    if (!periodic) {
      add_problem(out, Severity::warning, key,
          "rescale bounds are declared but this job has no periodic checkpointing (checkpoint_dir set and "
          "interval_ms > 0), and a rescale restores the new subtasks from a completed checkpoint - so every "
          "rescale request for this operator will be refused, and the autoscaler cannot act on it either.");
    }
  }
  // Skipped when the caller gives no slot count. A graph that needs exactly the free slots passes.
  if (free_slots && *free_slots < total) {
    add_problem(out, Severity::error, "total parallelism",
        "the graph needs " + std::to_string(total) + " subtask slots and the cluster has " +
            std::to_string(*free_slots) + " free, so the deploy cannot be placed.");
  }
  return out;
}

// A setting of 0 or less takes no part in the comparisons, so each rule first asks that the values
// it compares are positive.
std::vector<ConfigProblem> lint_liveness_config(std::int64_t interval, std::int64_t timeout, std::int64_t watchdog) {
  std::vector<ConfigProblem> out;
  if (interval > 0 && timeout > 0) {
    if (interval >= timeout) {
      add_problem(out, Severity::error, "heartbeat_timeout",
          "heartbeat_interval (" + ms(interval) + ") is not shorter than heartbeat_timeout (" + ms(timeout) +
              "), so a HEALTHY worker will be declared lost: the timeout expires before its next heartbeat is "
              "due. Make the interval roughly a third of the timeout.");
    } else if (timeout / 2 < interval) {
      add_problem(out, Severity::warning, "heartbeat_timeout",
          "heartbeat_timeout (" + ms(timeout) + ") is less than twice the heartbeat interval (" + ms(interval) +
              "), so ONE dropped heartbeat declares the worker lost and restarts its subtasks.");
    }
  }
  // Compared even when the heartbeat interval is not set. A watchdog period equal to the timeout
  // is accepted.
  if (timeout > 0 && watchdog > 0 && watchdog > timeout) {
    add_problem(out, Severity::warning, "watchdog_interval",
        "watchdog_interval (" + ms(watchdog) + ") is longer than heartbeat_timeout (" + ms(timeout) +
            "), so worker loss is detected on the watchdog's schedule rather than the timeout's. The effective "
            "timeout is the watchdog period.");
  }
  return out;
}

std::vector<ConfigProblem> lint_outbound_config(const OutboundLintInput& in) {
  std::vector<ConfigProblem> out;
  // Pairs each setting's name with its value and the kind of frame it would block, so that a
  // single loop can word all three errors.
  const struct {
    const char* name;
    std::uint64_t value;
    const char* what;
  } bounds[] = {{"max_outbound_control_frames", in.max_outbound_control_frames, "control frame"},
                {"max_outbound_control_bytes", in.max_outbound_control_bytes, "control frame"},
                {"max_outbound_bulk_bytes", in.max_outbound_bulk_bytes, "Deploy"}};
  for (const auto& b : bounds) {
    if (b.value != 0) continue;
    add_problem(out, Severity::error, b.name,
        std::string("a bound of 0 refuses every ") + b.what +
            ", so every worker is declared lost at its first one. Leave it at its default unless you have "
            "measured a reason to change it.");
  }
  constexpr std::uint64_t kLargestFrame = 268435456;  // the largest control frame a reader accepts
  // A bound of 0 has already been reported as an error above, so this warning starts at 1.
  if (in.max_outbound_bulk_bytes >= 1 && in.max_outbound_bulk_bytes < kLargestFrame) {
    add_problem(out, Severity::warning, "max_outbound_bulk_bytes",
        "max_outbound_bulk_bytes (" + std::to_string(in.max_outbound_bulk_bytes) + ") is below the largest frame (" +
            std::to_string(kLargestFrame) + " bytes), so a Deploy queued behind another, as when two jobs deploy "
            "to one worker together, can cost a HEALTHY worker its connection.");
  }
  const std::int64_t stall = in.outbound_stall_timeout;
  // Without a positive stall timeout there is nothing to compare, so all three rules are skipped.
  // With a stall timeout of 30000, a heartbeat timeout of 10000, a drain timeout of 60000 and a
  // watchdog of 5000 pass without a finding.
  if (stall > 0) {
    if (in.heartbeat_timeout >= stall) {
      add_problem(out, Severity::warning, "outbound_stall_timeout",
          "outbound_stall_timeout (" + ms(stall) + ") is not longer than heartbeat_timeout (" +
              ms(in.heartbeat_timeout) + "), so a worker whose reader is held up briefly is declared lost before "
              "the heartbeat would declare it. Keep it well above the heartbeat timeout.");
    }
    // Together with the rule above, this places the stall timeout strictly between the heartbeat
    // and drain timeouts; equality at either end is reported.
    if (in.restart_drain_timeout > 0 && stall >= in.restart_drain_timeout) {
      add_problem(out, Severity::warning, "outbound_stall_timeout",
          "outbound_stall_timeout (" + ms(stall) + ") is not shorter than restart_drain_timeout (" +
              ms(in.restart_drain_timeout) + "), so a survivor that stops reading during a restart fails the job "
              "at the drain deadline instead of being declared lost and restarted.");
    }
    if (in.watchdog_interval > stall) {
      add_problem(out, Severity::warning, "watchdog_interval",
          "watchdog_interval (" + ms(in.watchdog_interval) + ") is longer than outbound_stall_timeout (" + ms(stall) +
              "), so a stalled worker is detected on the watchdog's schedule. The effective stall timeout is the "
              "watchdog period.");
    }
  }
  return out;
}

}  // namespace rivul::cluster
