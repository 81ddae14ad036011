/*
 * Turns a state URI into a backend: the scheme selects a registered builder, which creates the
 * backend and, for the schemes that restore, also gathers the checkpoint payloads to start from.
 * The builders do not apply that snapshot; it is handed back beside the backend. Persistent
 * schemes keep each subtask's data under a directory made of base, generation and subtask index,
 * and a restore finds former subtasks through the same layout. Payloads known to be needed but
 * absent are refused with an exception unless an environment flag permits the loss, because
 * starting without them would drop state unnoticed.
 */
#include "state/state_backend_factory.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/logging.h"
#include "state/changelog_state_backend.h"
#include "state/checkpoint_integrity.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "state/remote_read_backend.h"
#include "state/schema_version.h"
#include "state/sharded_in_memory_state_backend.h"

namespace rivul {
namespace {

namespace fs = std::filesystem;
using Bytes = StateBackend::Bytes;

// Marks a spec that names no former subtask; the subtask then restores from its own index.
constexpr std::uint32_t kOwnIndex = UINT32_MAX;
constexpr std::chrono::milliseconds kRetryStep{2500};
constexpr std::string_view kRestoreCategory = "state.restore";

// Fills in only the functions left empty, so a caller may replace one of them and keep the real
// other.
RestoreRetryClock with_defaults(RestoreRetryClock clock) {
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.sleep) clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return clock;
}

// The restore of one "file" subtask: which payloads it needs, read with the
// visibility retry, refused when damaged or missing.
class FileRestore {
 public:
  // The spec and the clock are held by reference and must outlive this object. A count of zero is
  // read as one. With a restore subtask of 4 and a count of 2, the required payloads are those of
  // former subtasks 4 and 5; with the own-index marker, the range starts at this subtask's own
  // index.
  FileRestore(const StateBackendSpec& spec, const RestoreRetryClock& clock)
      : spec_(spec),
        clock_(clock),
        restore_base_(state::split_uri(spec.restore_uri).second),
        first_(spec.restore_subtask == kOwnIndex ? spec.subtask : spec.restore_subtask),
        count_(spec.restore_subtask_count == 0 ? 1 : spec.restore_subtask_count),
        explicit_mapping_(spec.restore_subtask != kOwnIndex),
        allow_missing_(state::detail::env_flag_enabled("RIVUL_ALLOW_MISSING_RESTORE_STATE")),
        file_name_("checkpoint-" + std::to_string(spec.restore_checkpoint_id) + ".snap") {}

  // The own payloads must be loaded first: their operator keys have to be known before other
  // subtasks' payloads are searched for operator state that is not already here.
  std::optional<Snapshot> gather() {
    std::vector<Bytes> payloads;

    // The subtask's own former state: every one of them is required. A
    // payload not visible yet is retried; one still absent is refused, since
    // restoring without it would lose that state silently.
    for (std::uint64_t i = 0; i < count_; ++i) {
      const std::uint64_t former = std::uint64_t{first_} + i;
      const fs::path p = payload_path(former);
      // When missing state is permitted, absence is an acceptable answer, so one look is enough
      // and the start is not held up by the retry budget.
      Bytes bytes = allow_missing_ ? load_payload(p) : load_with_visibility_retry(p);
      if (bytes.empty()) {
        if (!allow_missing_) throw state::MissingRestoreStateError(own_refusal(former, p));
        continue;
      }
      payloads.push_back(std::move(bytes));
    }

    // Collected over all own payloads and handed to each extraction below, so that an operator
    // entry this subtask already has is not taken from another subtask as well.
    InMemoryStateBackend::OperatorStateKeySet own_keys;
    for (const Bytes& b : payloads) {
      auto keys = InMemoryStateBackend::operator_state_keys(b);
      own_keys.insert(keys.begin(), keys.end());
    }

    // Operator state that only other former subtasks had.
    const auto participants = read_participants();
    std::error_code ec;
    fs::directory_iterator it(fs::path(restore_base_) / ("v" + std::to_string(spec_.restore_generation)), ec);
    if (!ec) {
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        const bool is_dir = it->is_directory(type_ec);
        if (type_ec) break;
        const std::string name = it->path().filename().native();
        // Only a directory whose whole name is digits is taken for a subtask; anything else beside
        // them is passed over.
        if (!is_dir || !detail::all_digits(name)) continue;
        const auto n = state::detail::parse_decimal_prefix(name);
        if (!n) continue;
        // These payloads were already loaded whole above. The sum is taken in 64 bits, so a range
        // that ends at the top of the 32-bit indexes does not wrap.
        if (*n >= first_ && *n < std::uint64_t{first_} + count_) continue;
        // Three cases follow. A recorded participant must have its payload; a subtask missing from
        // an existing record is skipped with a warning; without a usable record nobody is excluded
        // and nobody is required. The range check must come before the cast, or a directory named
        // 4294967296 would turn into 0 and pass for subtask 0.
        const bool participant = participants && *n <= UINT32_MAX && participants->count(static_cast<std::uint32_t>(*n));
        if (participants && !participant) {
          log::warn(kRestoreCategory, "ignoring " + it->path().native() + ": checkpoint " +
                                          std::to_string(spec_.restore_checkpoint_id) + " did not record subtask " +
                                          std::to_string(*n) + " as a participant, so its state belongs to another "
                                          "topology");
          continue;
        }
        const fs::path p = it->path() / file_name_;
        Bytes bytes;
        if (participant && !allow_missing_) {
          // A recorded participant wrote this payload: its absence is a loss.
          bytes = load_with_visibility_retry(p);
          if (bytes.empty()) throw state::MissingRestoreStateError(participant_refusal(*n, p));
        } else {
          // Nothing proves that this payload should exist, or its absence is permitted, so it is
          // looked up once and skipped when absent. A damaged one still goes through the refusal
          // in load_payload.
          bytes = load_payload(p);
        }
        if (!bytes.empty()) payloads.push_back(InMemoryStateBackend::extract_operator_state_bytes(bytes, &own_keys));
      }
    }

    // No payload at all gives no snapshot, which the caller can tell apart from a snapshot whose
    // bytes are empty.
    if (payloads.empty()) return std::nullopt;
    Snapshot s{spec_.restore_checkpoint_id, {}};
    // A single payload is moved through as it is; merging is needed only for two or more.
    s.bytes = payloads.size() == 1 ? std::move(payloads.front()) : InMemoryStateBackend::merge_snapshot_bytes(payloads);
    return s;
  }

 private:
  fs::path payload_path(std::uint64_t former) const {
    return fs::path(state_dir_for(restore_base_, spec_.restore_generation, static_cast<std::uint32_t>(former))) /
           file_name_;
  }

  // The verified bytes of a payload; empty when it is absent. A payload that
  // does not verify is refused, naming an older checkpoint that does.
  Bytes load_payload(const fs::path& p) const {
    Bytes bytes;
    const state::VerifyResult r = state::verify_checkpoint(p, bytes);
    // Absence is reported as empty bytes, the signal that the retry loop and gather test for. A
    // valid payload is returned from the buffer that verification filled, so the bytes restored
    // are the ones that were checked and the file is not read twice.
    if (r.status == state::CheckpointStatus::missing) return {};
    if (r.status == state::CheckpointStatus::valid) return bytes;
    if (!state::unverified_checkpoints_allowed(r)) {
      // Only checkpoints below the one being restored are recovery points.
      std::optional<std::uint64_t> older;
      // Checkpoint 1 has no predecessor to look for. When restoring 7, the search goes up to 6, so
      // the hint cannot name the checkpoint that has just failed.
      if (spec_.restore_checkpoint_id > 1)
        older = state::latest_valid_checkpoint_in(p.parent_path(), spec_.restore_checkpoint_id - 1);
      const std::string hint =
          older ? " An older checkpoint in the same directory does verify: " + std::to_string(*older) +
                      ". Restoring from it explicitly is a recovery option, but it replays everything after it - "
                      "check whether any sink has already committed output for a later checkpoint first."
                : " No older checkpoint in the same directory verifies either, so there is no earlier recovery "
                  "point to fall back to.";
      throw state::CheckpointIntegrityError(r.status, r.message + hint);
    }
    log::warn(kRestoreCategory,
              "loading an unverified checkpoint because RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS is set: " + r.message);
    // Read afresh, without relying on what a failed verification left in the first buffer. A file
    // that has disappeared by now counts as absent.
    Bytes bytes_read;
    if (!state::detail::read_file_bytes(p, bytes_read)) return {};
    return bytes_read;
  }

  // A payload renamed into place on a shared mount may be invisible to a first
  // lookup, and its sidecar may arrive after it: re-check every 2.5 s while a
  // further attempt still fits in the budget (six attempts in 15 s, one in
  // 2.5 s or less). Empty when it stayed absent.
  Bytes load_with_visibility_retry(const fs::path& p) const {
    // The budget runs from the first attempt. With 15 s, and loads that take no time, attempts
    // start at 0, 2.5, 5, 7.5, 10 and 12.5 s; at 12.5 s the next would fall exactly on the
    // deadline, and the strict comparison ends the loop.
    const auto deadline = clock_.now() + std::chrono::milliseconds(state::restore_verify_retry_ms());
    const auto another_attempt_fits = [&] { return clock_.now() + kRetryStep < deadline; };
    for (;;) {
      std::string reason;
      try {
        Bytes bytes = load_payload(p);
        if (!bytes.empty()) return bytes;
        reason = "snapshot absent";
      } catch (const state::CheckpointIntegrityError& e) {
        // Only an incomplete payload can be cured by waiting, since its sidecar may still arrive;
        // other verification failures are rethrown at once. When the budget runs out, the
        // incomplete error itself is rethrown, so the caller does not mistake the payload for an
        // absent one.
        if (e.status() != state::CheckpointStatus::incomplete || !another_attempt_fits()) throw;
        reason = e.what();
      }
      // The caller chooses the refusal, since only it knows whether the payload was this subtask's
      // own or a recorded participant's.
      if (!another_attempt_fits()) return {};
      log::warn(kRestoreCategory, "subtask " + std::to_string(spec_.subtask) + ": " + reason + " at " + p.native() +
                                      "; re-checking within the visibility-retry budget (a shared mount can hide a "
                                      "just-renamed file from a first lookup)");
      clock_.sleep(kRetryStep);
    }
  }

  std::string own_refusal(std::uint64_t former, const fs::path& p) const {
    const std::string id = std::to_string(spec_.restore_checkpoint_id);
    // The advice about a genuinely new operator fits only a subtask that looks for its own former
    // state. Under an explicit mapping, or for a further former subtask in the range, the message
    // names the former subtask instead.
    if (!explicit_mapping_ && former == spec_.subtask)
      return "refusing to restore subtask " + std::to_string(spec_.subtask) + " with empty state: checkpoint " + id +
             " named it as a participant but " + p.native() +
             " is absent. Continuing would bring this subtask up holding nothing while its peers restore fully, "
             "which loses its state silently. Check whether the checkpoint directory is complete (rivul "
             "checkpoint-verify). If this operator is genuinely new and has no prior state, set "
             "RIVUL_ALLOW_MISSING_RESTORE_STATE=1.";
    return "refusing to restore subtask " + std::to_string(spec_.subtask) + ": checkpoint " + id +
           " needs the state of former subtask " + std::to_string(former) + " but " + p.native() +
           " is absent. Continuing would bring this subtask up without that state, which loses it silently. Check "
           "whether the checkpoint directory is complete (rivul checkpoint-verify). If that subtask genuinely had no "
           "state, set RIVUL_ALLOW_MISSING_RESTORE_STATE=1.";
  }

  std::string participant_refusal(std::uint64_t n, const fs::path& p) const {
    return "refusing to restore subtask " + std::to_string(spec_.subtask) + ": checkpoint " +
           std::to_string(spec_.restore_checkpoint_id) + " recorded subtask " + std::to_string(n) +
           " as a participant but " + p.native() +
           " is absent. Continuing would lose the operator state only that subtask held. Check whether the "
           "checkpoint directory is complete (rivul checkpoint-verify). If that subtask genuinely had no state, set "
           "RIVUL_ALLOW_MISSING_RESTORE_STATE=1.";
  }

  // The "subtasks=" line of the one completion marker of the checkpoint.
  std::optional<std::set<std::uint32_t>> read_participants() const {
    // No value means that the participants are unknown: no marker or several, an unreadable one,
    // one without the list, or an item that does not parse. A list that is present but empty is
    // different: it gives an empty set, and gather then skips every subtask outside its own range.
    const std::string marker = "COMPLETED-" + std::to_string(spec_.restore_checkpoint_id);
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(fs::path(restore_base_) / "_jobs", ec);
    if (!ec) {
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        const bool is_dir = it->is_directory(type_ec);
        if (type_ec) break;
        std::error_code exists_ec;
        if (is_dir && fs::exists(it->path() / marker, exists_ec)) found.push_back(it->path() / marker);
      }
    }
    // Markers lie one level down, in a directory per job. If two jobs completed a checkpoint of
    // the same number, nothing here tells which one is being restored, so neither is used.
    if (found.size() != 1) return std::nullopt;
    std::ifstream in(found.front(), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find("subtasks=");
    if (at == std::string::npos) return std::nullopt;
    // Nine is the length of "subtasks=". The list runs to the end of the line, or to the end of
    // the text if no newline follows: "subtasks=0,1,3" gives the set 0, 1, 3.
    const std::size_t from = at + 9;
    const std::size_t nl = text.find('\n', from);
    const std::string_view list = std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    std::set<std::uint32_t> out;
    std::size_t pos = 0;
    // The position may equal the length after a trailing comma: for "0,1," the last round starts
    // at 4, sees an empty item and stops. Empty items are skipped, so "0,,2" gives 0 and 2.
    while (pos <= list.size()) {
      const std::size_t comma = list.find(',', pos);
      const std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      if (!item.empty()) {
        const auto v = state::detail::parse_decimal_prefix(item);
        if (!v) return std::nullopt;
        out.insert(static_cast<std::uint32_t>(*v));
      }
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    return out;
  }

  const StateBackendSpec& spec_;
  const RestoreRetryClock& clock_;
  std::string restore_base_;
  std::uint32_t first_;
  std::uint32_t count_;
  bool explicit_mapping_;
  bool allow_missing_;
  std::string file_name_;
};

BuiltStateBackend build_memory(const StateBackendSpec&) {
  return BuiltStateBackend{std::make_shared<InMemoryStateBackend>(), std::nullopt};
}

BuiltStateBackend build_memory_sharded(const StateBackendSpec&) {
  return BuiltStateBackend{std::make_shared<ShardedInMemoryStateBackend>(), std::nullopt};
}

BuiltStateBackend build_file(const StateBackendSpec& spec, const RestoreRetryClock& clock) {
  const std::string_view base = state::split_uri(spec.uri).second;
  if (base.empty()) throw std::runtime_error("state_backend_factory: 'file' scheme requires a path");
  const std::string dir = state_dir_for(base, spec.generation, spec.subtask);
  BuiltStateBackend built{std::make_shared<FileBackedStateBackend>(dir), std::nullopt};
  // A restore needs both a URI and a checkpoint number; zero means that none was chosen.
  if (spec.restore_uri.empty() || spec.restore_checkpoint_id == 0) return built;
  built.restore_snapshot = FileRestore(spec, clock).gather();
  return built;
}

// The changelog's inner backend is sharded: a materialization then holds one
// shard's lock at a time instead of one lock over every entry, so puts stall
// for a shard's copy, not the whole state's. The snapshot format is the same.
std::shared_ptr<StateBackend> changelog_inner() { return std::make_shared<ShardedInMemoryStateBackend>(); }

BuiltStateBackend build_changelog(const StateBackendSpec&) {
  return BuiltStateBackend{std::make_shared<ChangelogStateBackend>(changelog_inner()), std::nullopt};
}

// Restores from one changelog blob per former subtask and refuses if one is absent. The blobs are
// framed together in the order of the former subtasks, even when there is only one, so the
// restored snapshot has the same outer form for any count.
BuiltStateBackend build_changelog_file(const StateBackendSpec& spec) {
  const std::string_view path = state::split_uri(spec.uri).second;
  if (path.empty()) throw std::runtime_error("state_backend_factory: 'changelog+file' scheme requires a path");
  const fs::path dir = state_dir_for(path, spec.generation, spec.subtask);
  auto backend = std::make_shared<ChangelogStateBackend>(
      changelog_inner(), std::make_shared<FileMaterializationStore>(dir / "materializations"));
  // Blobs go to the subtask's own directory, with the materializations in a subdirectory of it.
  backend->set_blob_dir(dir);
  BuiltStateBackend built{std::move(backend), std::nullopt};
  if (spec.restore_uri.empty() || spec.restore_checkpoint_id == 0) return built;
  const std::string_view from = state::split_uri(spec.restore_uri).second;
  const std::uint32_t first = spec.restore_subtask == kOwnIndex ? spec.subtask : spec.restore_subtask;
  const std::uint32_t count = spec.restore_subtask_count == 0 ? 1 : spec.restore_subtask_count;
  std::vector<Bytes> blobs;
  for (std::uint32_t i = 0; i < count; ++i) {
    const fs::path p = fs::path(state_dir_for(from, spec.restore_generation, first + i)) /
                       ("changelog-" + std::to_string(spec.restore_checkpoint_id) + ".snap");
    // Checked against its sidecar as the file backend's payloads are; the
    // materializations it names are checked as they are read.
    std::optional<Bytes> bytes = state::read_verified_payload(p);
    if (!bytes)
      throw state::MissingRestoreStateError(
          "state_backend_factory: 'changelog+file' restore requested but snapshot not found: " + p.native());
    blobs.push_back(std::move(*bytes));
  }
  built.restore_snapshot = Snapshot{spec.restore_checkpoint_id, ChangelogStateBackend::frame_blobs(blobs)};
  return built;
}

// A quarter of physical memory, at least 64 MiB; 256 MiB when it cannot be read.
std::uint64_t default_hot_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which has to be caught while the values are signed: cast to
  // unsigned, it would become an enormous size.
  if (pages <= 0 || page_size <= 0) return 268435456;
  // A machine with 16 GiB gets 4 GiB; one with 128 MiB would get 32 MiB and is raised to 64 MiB.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4,
                                 67108864);
}

// "disagg-local://<ignored>?io_threads=N&hot_max_bytes=M": a remote-read
// backend over a pool of its own, in this process.
BuiltStateBackend build_disagg_local(const StateBackendSpec& spec) {
  // Its pool ends with the backend, so no checkpoint of an earlier run is in
  // it: a restore would read every key as absent.
  if (!spec.restore_uri.empty() && spec.restore_checkpoint_id != 0)
    throw std::runtime_error("state_backend_factory: 'disagg-local' keeps its pool in process memory and cannot "
                             "restore checkpoint " + std::to_string(spec.restore_checkpoint_id) +
                             "; restore this job with a backend whose checkpoints outlive it");
  // These defaults stand for options that are not given or whose value does not parse.
  std::uint64_t io_threads = 1;
  std::uint64_t hot_max_bytes = default_hot_bytes();
  const std::string_view rest = state::split_uri(spec.uri).second;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      // The query is advanced before the item is examined, so the continue statements below cannot
      // repeat the same item forever.
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = item.substr(0, eq);
      const std::string_view value = item.substr(eq + 1);
      std::uint64_t parsed = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), parsed);
      // The number must fill the whole value: "64MB" is ignored rather than read as 64, as are an
      // empty value and one too large for 64 bits. Unknown keys are ignored too, and of a repeated
      // key the last valid value counts.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) continue;
      if (key == "io_threads") io_threads = parsed;
      if (key == "hot_max_bytes") hot_max_bytes = parsed;
    }
  }
  // A request for zero threads is raised to one; a hot size of zero is passed on as given.
  if (io_threads == 0) io_threads = 1;
  return BuiltStateBackend{std::make_shared<RemoteReadBackend>(std::make_shared<InMemoryRemotePool>(),
                                                               static_cast<std::size_t>(io_threads), hot_max_bytes),
                           std::nullopt};
}

}  // namespace

namespace state {

std::pair<std::string_view, std::string_view> split_uri(std::string_view uri) noexcept {
  const std::size_t at = uri.find("://");
  if (at == std::string_view::npos) return {{}, uri};
  return {uri.substr(0, at), uri.substr(at + 3)};
}

}  // namespace state

// Base "/data/ck", generation 3 and subtask 7 give "/data/ck/v3/7". Writing and restoring share
// this layout, so a change hides checkpoints already on disk. The search for other former subtasks
// in gather spells out the generation directory itself and has to change along with it.
std::string state_dir_for(std::string_view base, std::uint32_t generation, std::uint32_t subtask) {
  std::string dir(base);
  dir += "/v";
  dir += std::to_string(generation);
  dir += '/';
  dir += std::to_string(subtask);
  return dir;
}

// Only the file builder retries, so only it receives the clock. The lambda owns its copy, with the
// empty functions already filled in, which keeps the reference passed down to the restore valid
// for the whole call.
StateBackendFactory::StateBackendFactory(RestoreRetryClock clock) {
  register_scheme("memory", &build_memory);
  register_scheme("memory+sharded", &build_memory_sharded);
  register_scheme("changelog", &build_changelog);
  register_scheme("changelog+file", &build_changelog_file);
  register_scheme("disagg-local", &build_disagg_local);
  register_scheme("file", [clock = with_defaults(std::move(clock))](const StateBackendSpec& spec) {
    return build_file(spec, clock);
  });
}

// Created on the first call and shared by the whole process; the language guarantees that
// concurrent first calls construct it once.
StateBackendFactory& StateBackendFactory::default_instance() {
  static StateBackendFactory instance;
  return instance;
}

// Registering a scheme that already exists replaces its builder, the built-in ones included.
void StateBackendFactory::register_scheme(std::string scheme, Builder builder) {
  std::lock_guard<std::mutex> lock(mutex_);
  builders_[std::move(scheme)] = std::move(builder);
}

bool StateBackendFactory::has_scheme(const std::string& scheme) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return builders_.count(scheme) != 0;
}

// An empty URI means the memory backend, and a URI without a scheme is taken as a path for the
// file backend. Any other unregistered scheme throws.
BuiltStateBackend StateBackendFactory::build(const StateBackendSpec& spec) const {
  std::string scheme(state::split_uri(spec.uri).first);
  if (spec.uri.empty())
    scheme = "memory";
  else if (scheme.empty())
    scheme = "file";
  // The builder is copied under the lock and run after its release. A restore can read large files
  // and sleep between retries, which would block other users of the factory, and a builder that
  // called back into the factory would deadlock on the mutex.
  Builder builder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = builders_.find(scheme);
    if (it == builders_.end())
      throw std::runtime_error("state_backend_factory: no builder registered for scheme '" + scheme + "' (uri='" +
                               spec.uri + "')");
    builder = it->second;
  }
  return builder(spec);
}

}  // namespace rivul
