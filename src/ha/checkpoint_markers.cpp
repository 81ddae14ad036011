/*
 * Builds the paths, keys and bodies of a job's commit markers, reads a completion body back, and
 * finds the highest checkpoint id among the snapshot files. Directory functions give full paths,
 * key functions give the same places relative to the checkpoint directory, so both spellings of
 * the "_jobs" layout must change together. completed_marker_body and read_completed_marker are a
 * pair: the reader looks for the line prefixes the writer puts down. The scan does not use the
 * markers; it goes by directory and file names.
 */
#include "ha/checkpoint_markers.h"

#include <algorithm>
#include <system_error>

#include "connectors/commit_receipt.h"
#include "state/checkpoint_integrity.h"
#include "state/schema_version.h"

namespace rivul::cluster {

namespace {

namespace fs = std::filesystem;

std::string jobs_prefix(std::uint64_t job) { return "_jobs/" + std::to_string(job) + "/"; }

bool is_directory(const fs::directory_entry& entry) {
  // An entry whose type cannot be read counts as no directory, so the scan passes over it.
  std::error_code ec;
  return entry.is_directory(ec) && !ec;
}

// The entries of `dir`, or none when it cannot be listed.
std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  // The error code forms of the calls do not throw. A failure partway ends the listing and keeps
  // the entries read so far.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  return out;
}

}  // namespace

std::uint64_t leading_number(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    // Stops at the first other byte: "7-12" gives 7, "x7" gives 0.
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::string> local_checkpoint_dir(const std::string& dir) {
  const std::size_t scheme = dir.find("://");
  if (scheme == std::string::npos) return dir;
  if (dir.compare(0, scheme, "file") != 0) return std::nullopt;
  return dir.substr(scheme + 3);
}

fs::path completed_marker_dir_for(const std::string& checkpoint_dir, std::uint64_t job) {
  return fs::path(checkpoint_dir) / "_jobs" / std::to_string(job);
}

fs::path commit_receipt_dir_for(const std::string& checkpoint_dir, std::uint64_t job) {
  return completed_marker_dir_for(checkpoint_dir, job) / "receipts";
}

std::string completed_marker_key(std::uint64_t job, std::uint64_t checkpoint) {
  return jobs_prefix(job) + "COMPLETED-" + std::to_string(checkpoint);
}

std::string confirmed_marker_key(std::uint64_t job, std::uint64_t checkpoint) {
  return jobs_prefix(job) + "CONFIRMED-" + std::to_string(checkpoint);
}

std::string commit_receipt_key(std::uint64_t job, std::uint32_t subtask, std::uint64_t checkpoint) {
  return jobs_prefix(job) + "receipts/" + connectors::commit_receipt_file_name(subtask, checkpoint);
}

std::string completed_marker_body(std::uint64_t job, std::uint64_t checkpoint, std::uint32_t generation,
                                  std::vector<std::uint32_t> subtasks) {
  // Sorts the function's own copy, by number, so the same participants give the same bytes
  // whatever order the caller had: {10, 2} is written as "2,10".
  std::sort(subtasks.begin(), subtasks.end());
  std::string body = "job=" + std::to_string(job) + "\ncheckpoint=" + std::to_string(checkpoint) +
                     "\ngeneration=" + std::to_string(generation) + "\nsubtasks=";
  for (std::size_t i = 0; i < subtasks.size(); ++i) {
    if (i > 0) body += ',';
    body += std::to_string(subtasks[i]);
  }
  body += '\n';
  return body;
}

std::optional<CompletedMarkerInfo> read_completed_marker(std::string_view body) {
  constexpr std::string_view kGeneration = "generation=";
  constexpr std::string_view kSubtasks = "subtasks=";
  CompletedMarkerInfo info;
  bool has_subtasks = false;
  while (!body.empty()) {
    const std::size_t eol = body.find('\n');
    const std::string_view line = body.substr(0, eol);
    // A last line without a newline is still read; body then becomes empty, which ends the loop.
    body = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 1);
    if (line.starts_with(kGeneration)) {
      info.generation = leading_number(line.substr(kGeneration.size()));
    } else if (line.starts_with(kSubtasks)) {
      // Set even when the list is empty: "subtasks=" yields a marker with no participants, which
      // differs from a body that lacks the line.
      has_subtasks = true;
      std::string_view rest = line.substr(kSubtasks.size());
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Empty pieces are dropped, so "1,,3" gives 1 and 3 rather than a subtask 0 between them.
        if (!piece.empty()) info.subtasks.push_back(static_cast<std::uint32_t>(leading_number(piece)));
      }
    }
  }
  if (!has_subtasks) return std::nullopt;
  return info;
}

std::uint64_t latest_snapshot_id_on_disk(const std::string& checkpoint_dir) {
  if (checkpoint_dir.empty()) return 0;
  std::uint64_t highest = 0;
  for (const auto& generation : entries_of(checkpoint_dir)) {
    const std::string name = generation.path().filename().string();
    // The name is tested first, which spares other entries, such as "_jobs", the directory check
    // and listing.
    if (name.size() < 2 || name[0] != 'v' || !rivul::detail::all_digits(std::string_view(name).substr(1))) continue;
    if (!is_directory(generation)) continue;
    for (const auto& subtask : entries_of(generation.path())) {
      if (!is_directory(subtask)) continue;
      for (const auto& file : entries_of(subtask.path())) {
        const auto id = state::detail::checkpoint_id_from_file_name(file.path().filename().string());
        // Ids compare as numbers, so 10 beats 9, and across every generation, not just the newest.
        if (id) highest = std::max(highest, *id);
      }
    }
  }
  return highest;
}

}  // namespace rivul::cluster
