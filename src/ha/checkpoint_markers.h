#pragma once

// The marker files of a job's two-phase commits under its checkpoint
// directory, shared by the coordinator that writes and reads them and the
// workers whose sinks leave receipts there:
//   _jobs/<job>/COMPLETED-<c>           every participant acknowledged c
//   _jobs/<job>/CONFIRMED-<c>           every committing sink confirmed c
//   _jobs/<job>/receipts/sub<N>-<c>     subtask N's commit of c executed
//   _jobs/<job>/receipts/sub<N>-<c>.unresolved
// Numbers are unsigned decimal, never padded. Also the scan for the highest
// checkpoint id that still names a snapshot file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::cluster {

// A completion marker's body, parsed.
struct CompletedMarkerInfo {
  std::uint64_t generation = 1;         // the "v<g>" level of the snapshot paths
  std::vector<std::uint32_t> subtasks;  // participants, in body order

  bool operator==(const CompletedMarkerInfo&) const = default;
};

// <checkpoint dir>/_jobs/<job>
std::filesystem::path completed_marker_dir_for(const std::string& checkpoint_dir, std::uint64_t job);
// <checkpoint dir>/_jobs/<job>/receipts
std::filesystem::path commit_receipt_dir_for(const std::string& checkpoint_dir, std::uint64_t job);

// The value of the leading decimal digits of a marker's number; 0 when there
// are none. Wraps like the unsigned arithmetic it is: only the markers' own
// writers produce these.
std::uint64_t leading_number(std::string_view text);

// The local directory of a checkpoint directory given as a path or a file
// URI; none for another scheme.
std::optional<std::string> local_checkpoint_dir(const std::string& dir);

// Keys relative to the checkpoint directory.
std::string completed_marker_key(std::uint64_t job, std::uint64_t checkpoint);
std::string confirmed_marker_key(std::uint64_t job, std::uint64_t checkpoint);
std::string commit_receipt_key(std::uint64_t job, std::uint32_t subtask, std::uint64_t checkpoint);

// "job=<job>\ncheckpoint=<c>\ngeneration=<g>\nsubtasks=<a,b,...>\n", the
// participants in ascending order.
std::string completed_marker_body(std::uint64_t job, std::uint64_t checkpoint, std::uint32_t generation,
                                  std::vector<std::uint32_t> subtasks);

// Nothing when the body has no "subtasks=" line. Numbers read as their
// leading digits (none: 0); a later "generation=" line wins, and every
// "subtasks=" line adds to the participants.
std::optional<CompletedMarkerInfo> read_completed_marker(std::string_view body);

// The highest c of the files <dir>/v<g>/<any>/checkpoint-<c>.snap, 0 when
// there is none. Names that do not match, ids beyond 64 bits and what cannot
// be listed are skipped; never throws.
std::uint64_t latest_snapshot_id_on_disk(const std::string& checkpoint_dir);

}  // namespace rivul::cluster
