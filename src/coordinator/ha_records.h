#pragma once

// The files a coordinator keeps in its HA directory: a manifest per running
// job with the plugin libraries it was submitted with, a TERMINAL marker and
// a history record per finished job. Records are one line of compact JSON,
// read back with the field readers below (no JSON parse).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/checkpoint_config.h"
#include "coordinator/job_records.h"
#include "coordinator/restore_layout.h"

namespace rivul::cluster {

struct PluginBinary;
class CoordinationStore;

// What a manifest holds besides the job id.
struct JobManifestInput {
  std::string graph_json;
  const std::vector<PluginBinary>* plugins = nullptr;  // null: none
  CheckpointConfig checkpoint;
  std::uint64_t epoch = 0;
  bool requires_commit_confirmation = false;
  // For a job rescaled away from the plan of its graph, where its operators'
  // state lies in its checkpoints: `layout` above `pre_rescale_checkpoint`,
  // `pre_rescale_layout` up to it. Empty for a job never rescaled.
  SubtaskLayout layout;
  SubtaskLayout pre_rescale_layout;
  std::uint64_t pre_rescale_checkpoint = 0;
};

// The manifest body. A plugin is listed under the hash of its bytes; the
// layouts follow the plugins, for a job that has them.
std::string job_manifest_body(const JobManifestInput& in);
// Writes jobs/<id>/plugin-<hash>.so for each plugin not yet stored, then
// the manifest by a fenced write at the epoch; false when the fence refused
// it or the write failed. True with an empty directory; store failures
// before the manifest throw.
bool persist_job_manifest_(const std::string& ha_dir, std::uint64_t job_id, const JobManifestInput& in);
// The layout of the job's state in checkpoint `checkpoint` of its own
// checkpoint directory, from its manifest; none for a job never rescaled.
// Throws std::runtime_error when the manifest's layout does not parse.
std::optional<SubtaskLayout> manifest_layout_at(const std::string& manifest, std::uint64_t checkpoint);

std::string history_record_body(const CompletedJobRecord& record, std::uint64_t epoch);
// Writes history/<id>.json by a fenced write at the epoch.
void persist_history_record_(const std::string& ha_dir, const CompletedJobRecord& record, std::uint64_t epoch);

// {"status":"<word>"}
std::string terminal_marker_body(const std::string& status);

// The key of a job's directory and of its records in the HA directory.
std::string ha_job_prefix(std::uint64_t job_id);
// The job id a directory or record name stands for: its digits up to the
// first non-digit, as stoull reads them; none when it has none or overflows.
std::optional<std::uint64_t> job_id_of_name(const std::string& name);
// The highest job id the directory has a record of (a directory under
// "jobs", a record under "history"); 0 for none.
std::uint64_t highest_recorded_job_id(CoordinationStore& store);

// Why a coordinator of `epoch` may no longer run the job: it was retired
// (TERMINAL), or a coordinator of a newer epoch took it over (its manifest
// says so). Empty when it may; store failures throw.
std::string job_taken_from(const std::string& ha_dir, std::uint64_t job_id, std::uint64_t epoch);

// Removes every file of the job's HA directory but TERMINAL.
void remove_retired_job_files(CoordinationStore& store, std::uint64_t job_id);

// The history records under the store's "history", newest 128 by
// (completed_at_unix_seconds, job_id), ascending.
std::vector<CompletedJobRecord> read_history_records(CoordinationStore& store);
// A record read back from its body; job_id 0 when it has none.
CompletedJobRecord parse_history_record(const std::string& body);

// One epoch above the "epoch" record at the store's root, claimed there by
// a fenced write that fails when another coordinator claimed it first
// (then the next one is tried): every coordinator taking the directory gets
// its own, higher than all before. Store failures throw.
std::uint64_t claim_coordinator_epoch(CoordinationStore& store);

// The epoch embedded in a record body; 0 without one.
std::uint64_t metadata_epoch_in_body(const std::string& body);
// metadata_epoch_in_body of the file's content; 0 when it cannot be read.
std::uint64_t metadata_stored_epoch(const std::string& path);

// The first "<field>": in the body read as an unsigned decimal the way
// strtoull reads it; 0 when absent, quoted, without digits or too large.
std::uint64_t read_uint_field(const std::string& body, const std::string& field);
// The first "<field>":" in the body, unescaped up to the closing quote or
// the end; empty when absent.
std::string read_string_field(const std::string& body, const std::string& field);

// An empty state backend URI becomes `uri` when that is not empty.
void apply_default_state_backend(CheckpointConfig& checkpoint, const std::string& uri);
// For a job read back from its manifest: an empty state backend URI becomes
// the checkpoint directory, or "memory://" without one, so the recovered job
// does not take up another default than the one it ran with.
void pin_recovered_state_backend(CheckpointConfig& checkpoint);

}  // namespace rivul::cluster
