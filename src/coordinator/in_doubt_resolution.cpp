/*
 * Settles checkpoints one id at a time in ascending order and moves the confirmed id up as it
 * goes. For each id, the staged handles are collected from the participants' snapshots, matched
 * against receipts in the coordination store, and the remainder put to the resolvers named in the
 * handles. Walk holds the running confirmed id, the store and the cancel flag; its steps return
 * true to go on and false to end the walk. The order of writes matters: a CONFIRMED marker is
 * stored before the confirmed id advances, and a stop leaves markers for handles still open at
 * that checkpoint and above it.
 */
#include "coordinator/in_doubt_resolution.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "json/json.h"
#include "connectors/commit_receipt.h"
#include "connectors/txn_resume_registry.h"
#include "ha/checkpoint_markers.h"
#include "ha/coordination_store.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "state/checkpoint_integrity.h"
#include "state/savepoint_reader.h"
#include "state/state_backend_factory.h"

namespace rivul::cluster {

namespace {

constexpr const char* kRecoveryCategory = "coordinator.recovery";
// Counts passes over one checkpoint, not calls per handle. With 5 there are at most four pauses
// between passes.
constexpr int kAttempts = 5;
// The byte of operator-state keys, then the prefix every staged handle's key carries.
constexpr std::string_view kHandleKeyPrefix = "\xFF_rivul_txn_resume_";

// The handle's member `name` when it is a string; nothing when absent or of
// another kind. Throws config::ParseError or std::runtime_error when the text
// is not a JSON object.
std::optional<std::string> string_member(const std::string& text, std::string_view name) {
  // A parse error is left to the caller, since callers treat it differently: settle gives up on
  // the handle, while materialise_receipt goes on as if the member were absent.
  const config::JsonValue value = config::parse(text);
  if (!value.is<config::JsonValue::Object>()) throw std::runtime_error("the handle is not a JSON object");
  if (!value.contains(name)) return std::nullopt;
  const config::JsonValue& member = value.at(name);
  if (!member.is<std::string>()) return std::nullopt;
  return member.get<std::string>();
}

// The handles that the participants' snapshots of checkpoint c staged for c;
// nothing when a snapshot cannot be read or a handle key names no subtask.
std::optional<std::vector<StagedHandle>> read_resume_handles(const std::string& checkpoint_dir,
                                                             const CompletedMarkerInfo& marker, std::uint64_t c) {
  // The match is textual, so a handle must spell the member exactly this way, without spaces. The
  // closing quote matters: for c = 7 the tag is "ckpt":"7", which does not match a handle staged
  // for checkpoint 70.
  const std::string tag = "\"ckpt\":\"" + std::to_string(c) + "\"";
  std::vector<StagedHandle> handles;
  std::size_t snapshots = 0;
  std::vector<std::filesystem::path> missing;
  for (const std::uint32_t participant : marker.subtasks) {
    // The directory depends on the marker's generation as well as the participant, so a checkpoint
    // taken before a rescale is looked up under the generation it was written in.
    const std::filesystem::path path =
        std::filesystem::path(state_dir_for(local_checkpoint_dir(checkpoint_dir).value_or(checkpoint_dir), static_cast<std::uint32_t>(marker.generation),
                                            participant)) /
        ("checkpoint-" + std::to_string(c) + ".snap");
    // With an error code, exists() does not throw; a path that cannot be examined returns false
    // and is counted as missing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      // Missing snapshots are collected rather than ending the loop, because the decision below
      // depends on whether any snapshot was found and on the environment flag.
      missing.push_back(path);
      continue;
    }
    ++snapshots;
    state_processor::EntryMap entries;
    try {
      entries = state_processor::collect_entries(state_processor::Savepoint::load_from_file(path));
    } catch (const std::exception& e) {
      log::warn(kRecoveryCategory, "in-doubt resolution: snapshot " + path.string() + " could not be read (" + e.what() +
                               "); stopping resolution");
      // One unreadable snapshot discards the handles already gathered. A partial list could make
      // the checkpoint look fully proven while a handle in this snapshot is still open.
      return std::nullopt;
    }
    for (const auto& [op, slots] : entries) {
      for (const auto& [slot, keys] : slots) {
        for (const auto& [key, entry] : keys) {
          if (!key.starts_with(kHandleKeyPrefix)) continue;
          const std::string_view rest = std::string_view(key).substr(kHandleKeyPrefix.size());
          // The rest of the key must be "sub" plus at least one more character, so "sub3" passes
          // and "sub" does not. Without a subtask there is no receipt name to look up.
          if (rest.size() < 4 || !rest.starts_with("sub")) {
            log::warn(kRecoveryCategory, "in-doubt resolution: staged handle key '" + std::string(rest) +
                                     "' names no subtask; stopping resolution");
            return std::nullopt;
          }
          // State can hold handles staged for other checkpoints too. Those are passed over here,
          // so that a receipt or verdict for one checkpoint is not counted towards another.
          if (entry.value.find(tag) == std::string::npos) continue;
          // The two numbers come from different places: the subtask from the state key, the
          // participant from the snapshot's owner. Receipt names use the first, trace events the
          // second.
          handles.push_back({static_cast<std::uint32_t>(leading_number(rest.substr(3))), participant, entry.value});
        }
      }
    }
  }
  // Not one snapshot where the checkpoint's state should be (kept elsewhere,
  // or lost): what it staged cannot be known, so it is never confirmed blind.
  if (snapshots == 0 && !marker.subtasks.empty()) {
    // The environment flag below does not lift this stop. A marker with an empty participant set
    // does not come here; it yields an empty list, which settle confirms.
    log::warn(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) + " has no snapshot of any of its " +
                             std::to_string(marker.subtasks.size()) + " participant(s) under " + checkpoint_dir +
                             "; stopping resolution");
    return std::nullopt;
  }
  // A recorded participant without its snapshot lost its state: a restore
  // from the checkpoint would refuse it, so what it staged is not guessed
  // at either, unless restores take missing state as empty.
  if (!missing.empty() && !state::detail::env_flag_enabled("RIVUL_ALLOW_MISSING_RESTORE_STATE")) {
    std::string paths;
    for (const auto& path : missing) paths += (paths.empty() ? "" : ", ") + path.string();
    log::warn(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) + " is missing the snapshot of " +
                             std::to_string(missing.size()) + " of its " + std::to_string(marker.subtasks.size()) +
                             " participant(s) (" + paths +
                             "); a restore from it would refuse the lost state, so it is not confirmed; stopping "
                             "resolution");
    return std::nullopt;
  }
  // An empty list is an answer, "nothing was staged", and leads to confirmation. It must stay
  // distinct from nullopt, which stops the walk.
  return handles;
}

void count_recovery(const char* name) { MetricsRegistry::global().counter(name).inc(); }

// One run over the ids above the confirmed one. It is built for a single run() call, as confirmed_
// and cancel_logged_ carry over from one checkpoint to the next.
class Walk {
 public:
  Walk(std::shared_ptr<CoordinationStore> store, const std::string& dir, std::uint64_t job, std::uint64_t confirmed,
       std::uint64_t upper, std::chrono::milliseconds retry_delay, const std::atomic<bool>* cancel)
      : store_(std::move(store)),
        dir_(dir),
        job_(job),
        confirmed_(confirmed),
        upper_(upper),
        retry_delay_(retry_delay),
        cancel_(cancel) {}

  // Returns the last id that confirm() recorded, or the starting id if there was none. The closing
  // trace event is emitted when the walk gets past the upper bound, not when a checkpoint stops
  // it.
  std::uint64_t run() {
    // The test against 0 ends the loop on wraparound: if upper_ is the largest 64-bit value, ++c
    // gives 0, which is still <= upper_.
    for (std::uint64_t c = confirmed_ + 1; c <= upper_ && c != 0; ++c) {
      if (!settle(c)) return confirmed_;
    }
    trace("WalkFinishes").emit();
    return confirmed_;
  }

 private:
  // The three vectors share one index. A handle with both flags false has no final answer yet, and
  // it is these handles that write_orphans marks.
  struct Probe {
    std::vector<StagedHandle> handles;
    std::vector<bool> resolved;
    std::vector<bool> refused;
  };

  // True when c is confirmed and the walk goes on.
  bool settle(std::uint64_t c) {
    // An id without a COMPLETED marker is passed over without moving confirmed_. Starting at 4,
    // with 5 not completed and 6 settled, the result goes from 4 straight to 6.
    const std::optional<std::string> body = store_->get(completed_marker_key(job_, c));
    if (!body) {
      trace("WalkSkips").u("ckpt", c).emit();
      return true;
    }
    const std::optional<CompletedMarkerInfo> marker = read_completed_marker(*body);
    if (!marker) {
      log::info(kRecoveryCategory, "in-doubt resolution: COMPLETED-" + std::to_string(c) +
                               " carries no participant set; stopping at confirmed=" + std::to_string(confirmed_));
      return undecided(c);
    }
    std::optional<std::vector<StagedHandle>> handles = read_resume_handles(dir_, *marker, c);
    if (!handles) return undecided(c);
    if (handles->empty()) {
      // Nothing of it waits on an external system: the library's own
      // two-phase sinks republish their staged files from its state.
      log::info(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) +
                               " staged no resume handles; nothing of it waits on an external system");
      return confirm(c);
    }

    // The handles are moved out of the optional, so it must not be read after this line. Both flag
    // vectors are sized from the moved list.
    Probe probe{std::move(*handles), {}, {}};
    probe.resolved.assign(probe.handles.size(), false);
    probe.refused.assign(probe.handles.size(), false);
    // Receipts are checked before any resolver is called. If they cover every handle, the first
    // pass below asks nobody and goes straight to confirm().
    for (std::size_t i = 0; i < probe.handles.size(); ++i) {
      const StagedHandle& h = probe.handles[i];
      if (!store_->exists(receipt_key(h, c))) continue;
      probe.resolved[i] = true;
      trace("WalkReadsReceipt").u("ckpt", c).u("sub", h.participant).emit();
      // A receipt settles the handle, so a marker left by an earlier stop would send its sink
      // after a transaction already proven committed.
      store_->remove(receipt_key(h, c) + ".unresolved");
      log::info(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) + " subtask " +
                               std::to_string(h.subtask) + ": commit receipt on disk; COMMITTED without a wire call");
    }
    if (cancelled()) {
      trace("WalkCancelled").u("ckpt", c).emit();
      // No resolver has been asked yet, so every handle without a receipt is handed back to its
      // sink.
      write_orphans(c, probe);
      count_recovery(metrics::name::recovery_in_doubt_unresolved_total);
      return false;
    }

    // The loop has no condition of its own; it ends through the returns below, after kAttempts
    // passes at the latest.
    for (int attempt = 1;; ++attempt) {
      // Both flags describe the current pass alone. They are reset so that a broker that was
      // unreachable last time does not count against this pass.
      bool inconclusive = false;
      bool definitive = false;
      for (std::size_t i = 0; i < probe.handles.size(); ++i) {
        if (probe.resolved[i]) continue;
        if (cancelled()) {
          // Ends the pass early. The cancellation test after the loop takes precedence over this
          // flag, so the stop is traced as cancelled rather than as decided.
          definitive = true;
          break;
        }
        const StagedHandle& h = probe.handles[i];
        std::string resolver;
        try {
          const std::optional<std::string> name = string_member(h.handle, "resolver");
          if (!name) throw std::runtime_error("no string member \"resolver\"");
          resolver = *name;
        } catch (const std::exception& e) {
          log::warn(kRecoveryCategory, std::string("in-doubt resolution: handle did not parse: ") + e.what());
          definitive = true;
          // The pass goes on although this checkpoint can no longer be confirmed: a later handle
          // found committed still gets its receipt, which the replay after the restore relies on.
          continue;
        }
        // Looked up again in each pass, by the name the handle carries.
        const std::optional<connectors::InDoubtResolver> fn = connectors::TxnResumeRegistry::instance().find(resolver);
        if (!fn) {
          log::info(kRecoveryCategory, "in-doubt resolution: no resolver registered for '" + resolver +
                                   "' (plugin not loaded in this process?)");
          definitive = true;
          continue;
        }
        connectors::InDoubtResolution verdict;
        try {
          verdict = (*fn)(h.handle);
        } catch (const std::exception& e) {
          // A resolver that cannot answer proves nothing, so asking again cannot either.
          log::warn(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) + " subtask " +
                                   std::to_string(h.subtask) + ": resolver '" + resolver + "' failed (" + e.what() +
                                   "); counted as a definitive failure");
          definitive = true;
          continue;
        } catch (...) {
          log::warn(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) + " subtask " +
                                   std::to_string(h.subtask) + ": resolver '" + resolver +
                                   "' failed (unknown exception); counted as a definitive failure");
          definitive = true;
          continue;
        }
        // Cancellation may arrive while the resolver blocks. Its verdict is then dropped before
        // any receipt or marker is written, and the handle stays open for write_orphans.
        if (cancelled()) {
          definitive = true;
          break;
        }
        // If a verdict sets both flags, committed wins, here and in the branches below.
        const char* said = verdict.committed                ? "COMMITTED"
                           : verdict.transport_inconclusive ? "transport-inconclusive"
                                                            : "not committed";
        log::info(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) + " via '" + resolver +
                                 "': " + said + " (" + verdict.detail + ")");
        if (verdict.committed) {
          trace("WalkProbes").u("ckpt", c).u("sub", h.participant).s("verdict", "committed").emit();
          probe.resolved[i] = true;
          // The receipt is written before the old marker is removed, so an interruption between
          // the two leaves the marker in place rather than neither.
          materialise_receipt(c, h);
          store_->remove(receipt_key(h, c) + ".unresolved");
        } else if (!verdict.transport_inconclusive) {
          trace("WalkProbes").u("ckpt", c).u("sub", h.participant).s("verdict", "refused").emit();
          // A refusal is a final answer, so write_orphans leaves this handle out, unlike one whose
          // resolver failed or was not found.
          probe.refused[i] = true;
          store_->remove(receipt_key(h, c) + ".unresolved");
          definitive = true;
        } else {
          inconclusive = true;
        }
      }

      bool all_resolved = true;
      for (const bool r : probe.resolved) all_resolved = all_resolved && r;
      if (all_resolved) return confirm(c);
      if (cancelled()) return stop(c, probe, false);
      // A retry needs a pass whose open handles were all merely unreachable. With three handles,
      // one committed and two inconclusive, the next pass asks just those two; a single definitive
      // failure rules out confirmation, so waiting would gain nothing. On attempt 5 the test 5 < 5
      // fails and the walk stops as exhausted.
      if (inconclusive && !definitive && attempt < kAttempts) {
        trace("WalkRetries").u("ckpt", c).emit();
        log::info(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) +
                                 " has unreachable broker(s); retrying (attempt " + std::to_string(attempt + 1) +
                                 " of " + std::to_string(kAttempts) + ")");
        pause();
        continue;
      }
      return stop(c, probe, definitive);
    }
  }

  // Records c as confirmed. Cancellation is tested once more first, so a flag set after the last
  // verdict still prevents the marker. On either failure the handles above c are marked, while c's
  // own need none, being already resolved.
  bool confirm(std::uint64_t c) {
    if (cancelled()) {
      trace("WalkCancelled").u("ckpt", c).emit();
      count_recovery(metrics::name::recovery_in_doubt_unresolved_total);
      mark_above(c);
      return false;
    }
    try {
      store_->put(confirmed_marker_key(job_, c), "job=" + std::to_string(job_) + "\ncheckpoint=" +
                                                     std::to_string(c) + "\nresolved=in-doubt\n");
    } catch (const std::exception& e) {
      log::error(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) +
                                " committed but the CONFIRMED marker could not be written (" + e.what() +
                                "); stopping so the restore point never outruns its record");
      trace("WalkDecides").u("ckpt", c).b("confirmed", false).emit();
      mark_above(c);
      return false;
    }
    count_recovery(metrics::name::recovery_in_doubt_resolved_total);
    trace("WalkDecides").u("ckpt", c).b("confirmed", true).emit();
    log::info(kRecoveryCategory, "job_id=" + std::to_string(job_) + " checkpoint " + std::to_string(c) +
                             " commit-CONFIRMED by in-doubt resolution");
    // Advanced after the marker is stored, so the id returned to the caller has its record in the
    // store.
    confirmed_ = c;
    return true;
  }

  // The walk stops at c before probing: no participant set or unreadable handles.
  bool undecided(std::uint64_t c) {
    trace("WalkDecides").u("ckpt", c).b("confirmed", false).emit();
    count_recovery(metrics::name::recovery_in_doubt_unresolved_total);
    mark_above(c);
    return false;
  }

  // Common exit once probing has begun. Cancellation is tested first because it can coincide with
  // a definitive failure; neither of the two means the attempts ran out.
  bool stop(std::uint64_t c, const Probe& probe, bool definitive) {
    if (cancel_ != nullptr && cancel_->load(std::memory_order_acquire))
      trace("WalkCancelled").u("ckpt", c).emit();
    else if (definitive)
      trace("WalkDecides").u("ckpt", c).b("confirmed", false).emit();
    else
      trace("WalkExhausted").u("ckpt", c).emit();
    // Includes handles proven by receipts found on disk, not just those a resolver reported in
    // this walk.
    std::size_t committed = 0;
    for (const bool r : probe.resolved) committed += r ? 1 : 0;
    if (committed > 0)
      log::error(kRecoveryCategory, "in-doubt resolution: checkpoint " + std::to_string(c) + ": " +
                                std::to_string(committed) + " of " + std::to_string(probe.handles.size()) +
                                " handles committed before resolution failed; the restore below replays the committed "
                                "intervals, suppressed downstream by their (written or materialised) receipts");
    write_orphans(c, probe);
    mark_above(c);
    count_recovery(metrics::name::recovery_in_doubt_unresolved_total);
    return false;
  }

  // Writes the receipt for a commit that a resolver has confirmed. The content comes from the
  // handle's "wm" member: a value of 1500 is stored as the line "wm=1500".
  void materialise_receipt(std::uint64_t c, const StagedHandle& h) {
    std::optional<std::string> wm;
    try {
      wm = string_member(h.handle, "wm");
    } catch (const std::exception&) {
      // An unparsable handle is treated like one without the member, ending in the warning below
      // instead of an exception.
      wm.reset();
    }
    const std::string where = "in-doubt resolution: checkpoint " + std::to_string(c) + " subtask " +
                              std::to_string(h.subtask) + ": ";
    if (!wm || wm->empty()) {
      log::warn(kRecoveryCategory, where +
                               "handle carries no watermark horizon (staged by an older binary); no receipt can be "
                               "materialised, and a restore below this checkpoint replays its interval under the "
                               "bounded-replay contract");
      return;
    }
    // A failed write is logged and does not reverse the verdict: settle has already flagged the
    // handle as resolved, so the checkpoint can still be confirmed.
    try {
      store_->put(receipt_key(h, c), "wm=" + *wm + "\n");
      log::info(kRecoveryCategory, where + "receipt materialised by in-doubt resolution (wm=" + *wm + ")");
    } catch (const std::exception& e) {
      log::error(kRecoveryCategory, where + "receipt could not be materialised (" + e.what() +
                                "); if resolution stops below this checkpoint, the replay of this interval will NOT "
                                "be suppressed");
    }
  }

  void write_orphans(std::uint64_t c, const Probe& probe) {
    for (std::size_t i = 0; i < probe.handles.size(); ++i) {
      if (probe.resolved[i] || probe.refused[i]) continue;
      const StagedHandle& h = probe.handles[i];
      const std::string where = "in-doubt resolution: checkpoint " + std::to_string(c) + " subtask " +
                                std::to_string(h.subtask) + ": unresolved orphan marker ";
      // The try block sits inside the loop so that one failed write does not keep the remaining
      // handles from being marked.
      try {
        // The marker sits beside the receipt's name with a suffix, and holds the handle's full
        // text, the same input a resolver gets.
        store_->put(receipt_key(h, c) + ".unresolved", h.handle);
        log::info(kRecoveryCategory, where + "written; the owning sink resolves it before fencing");
      } catch (const std::exception& e) {
        log::error(kRecoveryCategory, where + "could not be written (" + e.what() +
                                  "); a restore below this checkpoint may replay an interval whose commit executed");
      }
    }
  }

  // Handles of the completed checkpoints above the stop that no receipt
  // settles go back to their sinks as unresolved.
  void mark_above(std::uint64_t stopped) {
    // Starts above the stop, as the stopped checkpoint is dealt with by the caller. With a stop at
    // 6 and upper_ at 9 it visits 7, 8 and 9, under the same wraparound guard as run().
    for (std::uint64_t c = stopped + 1; c <= upper_ && c != 0; ++c) {
      const std::optional<std::string> body = store_->get(completed_marker_key(job_, c));
      if (!body) continue;
      const std::optional<CompletedMarkerInfo> marker = read_completed_marker(*body);
      if (!marker) continue;
      const std::optional<std::vector<StagedHandle>> handles = read_resume_handles(dir_, *marker, c);
      // Unlike in settle, an unreadable checkpoint is passed over here: nothing is being
      // confirmed, so the ids above it can still be marked.
      if (!handles) continue;
      for (const StagedHandle& h : *handles) {
        if (store_->exists(receipt_key(h, c))) continue;
        const std::string where = "in-doubt resolution: checkpoint " + std::to_string(c) + " subtask " +
                                  std::to_string(h.subtask) + ": ";
        try {
          store_->put(receipt_key(h, c) + ".unresolved", h.handle);
          log::info(kRecoveryCategory, where + "unreceipted handle above the stopped checkpoint " + std::to_string(stopped) +
                                   " marked unresolved; the owning sink describes it before fencing");
        } catch (const std::exception& e) {
          log::error(kRecoveryCategory, where + "unresolved marker could not be written (" + e.what() +
                                    "); a restore below may replay an interval whose commit executed");
        }
      }
    }
  }

  // The delay between attempts, cut short by a cancellation.
  void pause() const {
    // A zero or negative delay means retrying at once.
    if (retry_delay_.count() < 1) return;
    const auto until = std::chrono::steady_clock::now() + retry_delay_;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      if (cancel_ != nullptr && cancel_->load(std::memory_order_acquire)) return;
      // Sleeps in slices of at most 20 ms so that a cancellation is noticed soon; a 50 ms delay
      // becomes roughly 20, 20 and 10. Taking the minimum keeps the last slice from overshooting
      // the deadline.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
  }

  // Without a flag the walk cannot be cancelled. The message is logged on the first positive
  // answer, as several steps ask again while the walk unwinds.
  bool cancelled() {
    if (cancel_ == nullptr || !cancel_->load(std::memory_order_acquire)) return false;
    if (!cancel_logged_) {
      cancel_logged_ = true;
      log::info(kRecoveryCategory, "in-doubt resolution: cancelled for job " + std::to_string(job_) +
                               "; stopping before further wire or store effects, the restart proceeds on the bounded "
                               "contract at confirmed=" + std::to_string(confirmed_));
    }
    return true;
  }

  // Built from the subtask in the handle's key, not from the participant whose snapshot held it.
  // Lookups, writes and the ".unresolved" names all go through here so that they agree.
  std::string receipt_key(const StagedHandle& h, std::uint64_t c) const {
    return commit_receipt_key(job_, h.subtask, c);
  }

  // Returns the event with the job id already set; the caller adds its fields and must call
  // emit().
  protocol_trace::Event trace(std::string_view name) const {
    protocol_trace::Event event(name);
    event.u("job", job_);
    return event;
  }

  std::shared_ptr<CoordinationStore> store_;
  std::string dir_;
  std::uint64_t job_;
  std::uint64_t confirmed_;
  std::uint64_t upper_;
  std::chrono::milliseconds retry_delay_;
  // Not owned and may be null; the flag must outlive the walk, which reads it between steps and
  // during pauses.
  const std::atomic<bool>* cancel_;
  bool cancel_logged_ = false;
};

}  // namespace

std::uint64_t resolve_in_doubt_commits(const std::string& checkpoint_dir, std::uint64_t job, std::uint64_t confirmed,
                                       std::uint64_t upper, std::chrono::milliseconds retry_delay,
                                       const std::atomic<bool>* cancel) {
  // Returns before a store is opened. Since confirmed is below upper from here on, confirmed + 1
  // in run() cannot overflow.
  if (upper <= confirmed || checkpoint_dir.empty()) return confirmed;
  return Walk(make_coordination_store(checkpoint_dir), checkpoint_dir, job, confirmed, upper, retry_delay, cancel)
      .run();
}

}  // namespace rivul::cluster
