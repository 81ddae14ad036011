/*
 * Examines a checkpoint before a job is restored from it, in two separate checks that return a
 * refusal text, or an empty string for no objection. One compares the subtasks recorded in the
 * COMPLETED marker with those the plan deploys. The other reads the state versions and
 * fingerprints from a snapshot and passes them to hooks exported by the job's plugins. Both find
 * the marker through completed_marker_of, and both raise no objection when the record they need
 * cannot be read. The generation lookup asks the coordination store first and uses the same marker
 * search as its fallback.
 */
#include "coordinator/restore_preflight.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "ha/checkpoint_markers.h"
#include "ha/coordination_store.h"
#include "core/strong_id.h"
#include "plugin/plugin_loader.h"
#include "state/in_memory_state_backend.h"
#include "state/state_backend_factory.h"
#include "state/state_migration_on_restore.h"

namespace rivul::cluster {

namespace {

// Ascending runs of consecutive values, "a" or "a-b", at most eight of them.
std::string describe_indices(const std::set<std::uint32_t>& values) {
  constexpr std::size_t kMaxRuns = 8;
  std::string out;
  std::size_t runs = 0;
  for (auto it = values.begin(); it != values.end();) {
    const std::uint32_t first = *it;
    std::uint32_t last = first;
    // Leaves `it` at the start of the next run. {0, 1, 2, 5, 7, 8} is written as "0-2, 5, 7-8".
    for (++it; it != values.end() && *it == last + 1; ++it) last = *it;
    // Tested once a further run has been found, so exactly eight runs end without the dots.
    if (runs == kMaxRuns) {
      out += ", ...";
      break;
    }
    if (runs != 0) out += ", ";
    out += std::to_string(first);
    if (last != first) out += "-" + std::to_string(last);
    ++runs;
  }
  return out;
}

// 1 to 10 ASCII digits, at most 2^32 - 1.
std::optional<std::uint32_t> subtask_item(const std::string& item) {
  // Ten digits cannot overflow the 64-bit `value`, so the range check below sees the true number:
  // 4294967296 gets through the loop and is refused there.
  if (item.empty() || item.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : item) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The one COMPLETED marker of `checkpoint` under <dir>/_jobs; none when no
// job or two jobs hold it or the directory cannot be listed.
std::optional<std::filesystem::path> completed_marker_of(const std::string& dir, std::uint64_t checkpoint) {
  const std::string name = "COMPLETED-" + std::to_string(checkpoint);
  // The error_code overloads report a missing or unreadable directory as a value instead of
  // throwing.
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(dir) / "_jobs", ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> marker;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // Kept apart from `ec`, so an entry whose type cannot be read is skipped without ending the
    // listing.
    std::error_code status_ec;
    if (!it->is_directory(status_ec)) continue;
    const std::filesystem::path candidate = it->path() / name;
    if (!std::filesystem::is_regular_file(candidate, status_ec)) continue;
    if (marker) return std::nullopt;  // two jobs claim the id
    marker = candidate;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this one, a listing cut short could pass for a complete one
  // and hide a second job's marker.
  if (ec) return std::nullopt;
  return marker;
}

// The whole file; none when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The stored version and fingerprint maps, packed, of the checkpoint's
// snapshot where the state backends write it: the state directory of the
// marker's generation and lowest participant. None when any of it is missing
// or unreadable.
std::optional<std::pair<std::string, std::string>> stored_state_maps(const std::string& restore_dir,
                                                                     std::uint64_t checkpoint) {
  const auto dir = local_checkpoint_dir(restore_dir);
  if (!dir) return std::nullopt;
  const auto marker_path = completed_marker_of(*dir, checkpoint);
  if (!marker_path) return std::nullopt;
  const auto body = read_whole(*marker_path);
  if (!body) return std::nullopt;
  const auto marker = read_completed_marker(*body);
  if (!marker || marker->subtasks.empty()) return std::nullopt;
  // The emptiness check above is what makes it valid to dereference min_element here.
  const std::uint32_t lowest = *std::min_element(marker->subtasks.begin(), marker->subtasks.end());
  const std::filesystem::path snapshot =
      std::filesystem::path(state_dir_for(*dir, static_cast<std::uint32_t>(marker->generation), lowest)) /
      ("checkpoint-" + std::to_string(checkpoint) + ".snap");
  std::error_code ec;
  if (!std::filesystem::exists(snapshot, ec)) return std::nullopt;
  const auto bytes = read_whole(snapshot);
  if (!bytes) return std::nullopt;
  try {
    Snapshot restored;
    restored.checkpoint_id = CheckpointId(checkpoint);
    restored.bytes.resize(bytes->size());
    std::memcpy(restored.bytes.data(), bytes->data(), bytes->size());
    // The in-memory backend serves only as a decoder: it loads the snapshot over all key groups,
    // gives up its two maps and is dropped. A snapshot it cannot decode throws, which ends as
    // none.
    InMemoryStateBackend backend;
    backend.restore(restored, KeyGroupRange{0, kKeyGroupCount});
    return std::make_pair(backend.restored_state_versions().pack(), backend.state_fingerprints().pack());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

using CompatibilityHook = int (*)(const char*, const char**, std::size_t*);
using FingerprintHook = int (*)(const char*, const char*, const char**, std::size_t*);

std::string inspect_hint(const std::string& plugin) {
  return "; inspect with `rivul check-savepoint --file=<savepoint> --expected=" + plugin + "`";
}

// Takes the lowest four bits first and inserts each digit at the front: 26 yields "a", then "1a".
// The do-while makes 0 come out as "0" rather than as empty text.
std::string hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

}  // namespace

std::optional<std::set<std::uint32_t>> recorded_restore_participants(const std::string& restore_dir,
                                                                     std::uint64_t checkpoint) {
  if (checkpoint == 0 || restore_dir.empty()) return std::nullopt;
  const auto dir = local_checkpoint_dir(restore_dir);
  if (!dir) return std::nullopt;
  const auto marker = completed_marker_of(*dir, checkpoint);
  if (!marker) return std::nullopt;

  std::ifstream in(*marker);
  if (!in) return std::nullopt;
  for (std::string line; std::getline(in, line);) {
    // Lines before the list are passed over, and the first one with this prefix decides the
    // result.
    if (line.rfind("subtasks=", 0) != 0) continue;
    std::set<std::uint32_t> out;
    // 9 is the length of "subtasks=". From there "subtasks=0,1,4" is read item by item into {0, 1,
    // 4}.
    std::size_t from = 9;
    for (;;) {
      const std::size_t comma = line.find(',', from);
      const auto value = subtask_item(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      // One bad item voids the whole list, an empty one included, as in "0,,1" or after a trailing
      // comma. A shortened set would otherwise look like a different layout and cause a refusal.
      if (!value) return std::nullopt;
      out.insert(*value);
      if (comma == std::string::npos) return out;
      from = comma + 1;
    }
  }
  return std::nullopt;
}

// The store is asked for the marker of this very job. The fallback searches the local directory by
// checkpoint id alone, and so gives a result only if a single job there holds that id.
std::optional<std::uint32_t> recorded_restore_generation(const std::string& restore_dir, std::uint64_t checkpoint,
                                                         std::uint64_t job) {
  if (checkpoint == 0 || restore_dir.empty()) return std::nullopt;
  std::optional<std::string> body;
  try {
    body = make_coordination_store(restore_dir)->get(completed_marker_key(job, checkpoint));
  } catch (const std::exception&) {
  }
  if (!body) {
    const auto dir = local_checkpoint_dir(restore_dir);
    const auto path = dir ? completed_marker_of(*dir, checkpoint) : std::nullopt;
    if (path) body = read_whole(*path);
  }
  const auto marker = body ? read_completed_marker(*body) : std::nullopt;
  // A generation of 0 counts as none, and the upper limit keeps the cast below from cutting the
  // number short.
  if (!marker || marker->generation == 0 || marker->generation > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(marker->generation);
}

std::string restore_layout_refusal(const std::string& restore_dir, std::uint64_t checkpoint,
                                   const std::set<std::uint32_t>& recorded, const std::set<std::uint32_t>& deployed,
                                   const std::vector<std::string>& forced_singletons) {
  // Compares the indexes themselves, not how many there are: {0, 1, 2} against {1, 2, 3} is
  // refused although both hold three.
  if (recorded == deployed) return {};
  std::string text = "refusing to restore checkpoint " + std::to_string(checkpoint) + " from " + restore_dir +
                     ": its COMPLETED marker records " + std::to_string(recorded.size()) + " participating subtask" +
                     (recorded.size() == 1 ? "" : "s") + " (" + describe_indices(recorded) + ") and this plan deploys " +
                     std::to_string(deployed.size()) + " (" + describe_indices(deployed) +
                     "). State is restored by job-global subtask index, so under a different layout the operators "
                     "would receive each other's state.";
  // The forced singletons only add a likely cause to the text; they have no part in the decision
  // to refuse.
  if (forced_singletons.size() == 1) {
    text += " This plan runs " + forced_singletons.front() +
            " as a single instance whatever the submitted parallelism; a checkpoint taken by an engine version that "
            "ran it in parallel has a different layout, which is the likely cause after an upgrade.";
  } else if (!forced_singletons.empty()) {
    std::string names;
    for (const std::string& n : forced_singletons) names += (names.empty() ? "" : ", ") + n;
    text += " This plan runs " + std::to_string(forced_singletons.size()) +
            " operators as single instances whatever the submitted parallelism (" + names +
            "); a checkpoint taken by an engine version that ran any of them in parallel has a different layout, "
            "which is the likely cause after an upgrade.";
  }
  text +=
      " Resubmit with the layout the checkpoint was taken with (the same graph and parallelism, on the engine "
      "version that took it), or submit without the savepoint to start from empty state.";
  return text;
}

std::string check_restore_layout(const std::string& restore_dir, std::uint64_t checkpoint,
                                 const std::set<std::uint32_t>& deployed,
                                 const std::vector<std::string>& forced_singletons) {
  if (checkpoint == 0 || restore_dir.empty()) return {};
  const auto recorded = recorded_restore_participants(restore_dir, checkpoint);
  // Without a readable record there is nothing to compare, so the restore is not refused here.
  if (!recorded) return {};
  return restore_layout_refusal(restore_dir, checkpoint, *recorded, deployed, forced_singletons);
}


// Asks the plugins in order and stops at the first opened library that exports the compatibility
// hook. Versions are checked before fingerprints, and the second hook is reached only if the first
// one reported nothing. Failed calls and undecodable answers end the check with no objection.
std::string check_restore_compatibility_via_plugins(const std::vector<LoadedPlugin>& plugins,
                                                    const std::string& restore_dir, std::uint64_t checkpoint) {
  if (restore_dir.empty() || plugins.empty()) return {};
  const auto stored = stored_state_maps(restore_dir, checkpoint);
  if (!stored) return {};
  const auto& [versions, fingerprints] = *stored;
  for (const LoadedPlugin& plugin : plugins) {
    // The library the loader opened from the bytes it checked: a path is
    // never opened again, so nothing written there after the check runs.
    if (plugin.raw_handle == nullptr) continue;
    const std::string& path = plugin.path;
    const auto compatibility =
        reinterpret_cast<CompatibilityHook>(::dlsym(plugin.raw_handle, "rivul_job_check_restore_compatibility"));
    // Only a library without this hook passes the question on to the next plugin; from here on,
    // each path returns.
    if (compatibility == nullptr) continue;
    // The first library with the hook decides alone.
    const char* text = nullptr;
    std::size_t length = 0;
    if (compatibility(versions.c_str(), &text, &length) != 0) return {};
    // Copied by the reported length, so the hook's text needs no terminating zero. A null text
    // counts as an empty verdict.
    std::string verdict = text == nullptr ? std::string() : std::string(text, length);
    if (!verdict.empty()) {
      std::vector<StateIncompatibility> entries;
      try {
        entries = unpack_incompatibilities(verdict);
      } catch (const std::exception&) {
        return {};
      }
      std::string list;
      // An entry for operator 3 reads like "op=3 'count' v1->v2", with the stored version first
      // and the expected one second.
      for (const auto& e : entries)
        list += (list.empty() ? "" : ", ") + ("op=" + std::to_string(e.op_id) + " '" + e.state_type + "' v" +
                                              std::to_string(e.from_version) + "->v" + std::to_string(e.to_version));
      return "restore incompatible with job binary: " + std::to_string(entries.size()) +
             " state slot(s) have no migration path to the job's expected versions [" + list + "]" +
             inspect_hint(path);
    }
    const auto shapes = reinterpret_cast<FingerprintHook>(::dlsym(plugin.raw_handle, "rivul_job_check_restore_fingerprints"));
    // This hook is optional: a library that exports only the version check has given its full
    // answer by now.
    if (shapes == nullptr) return {};
    // Both variables still hold the first hook's output. Clearing them makes a second hook that
    // sets neither read as an empty verdict.
    text = nullptr;
    length = 0;
    // The versions go along with the fingerprints because the question is whether a shape changed
    // without a version bump.
    if (shapes(fingerprints.c_str(), versions.c_str(), &text, &length) != 0) return {};
    verdict = text == nullptr ? std::string() : std::string(text, length);
    if (verdict.empty()) return {};
    std::vector<StateFingerprintMismatch> entries;
    try {
      entries = unpack_fingerprint_mismatches(verdict);
    } catch (const std::exception&) {
      return {};
    }
    std::string list;
    for (const auto& e : entries)
      list += (list.empty() ? "" : ", ") + ("op=" + std::to_string(e.op_id) + " slot='" + e.slot +
                                            "' stored=" + hex(e.stored) + " declared=" + hex(e.declared));
    return "restore incompatible with job binary: " + std::to_string(entries.size()) +
           " state slot(s) changed shape with no declared version bump [" + list +
           "]; if the shape change is deliberate, bump SchemaVersionTrait and register a migration" + inspect_hint(path);
  }
  // Reached when no opened library exports the compatibility hook.
  return {};
}

}  // namespace rivul::cluster
