#pragma once

// The durable record of the checkpoint ids a job's coordinators handed out
// (_jobs/<job>/TRIGGERED in the job's checkpoint directory), which only ever
// moves up, and the checkpoint-id floor of a new run read from the markers.
// The body is the id in decimal, alone without a newline, or followed by
// "\nclaimant=<text>\n" naming the run that recorded it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace rivul::cluster {

std::string triggered_record_key(std::uint64_t job);

// The id of a record body: its first line without trailing spaces and
// carriage returns, a plain unsigned decimal filling the line; anything else
// reads as 0.
std::uint64_t triggered_id_in_body(std::string_view body);
// The text after "claimant=" at the start of the second line, without
// trailing spaces and carriage returns; empty when there is none.
std::string triggered_claimant_in_body(std::string_view body);
std::string triggered_record_body(std::uint64_t id, const std::string& claimant);

// 0 when `checkpoint_dir` is empty or the job has no record. Store errors
// propagate.
std::uint64_t latest_triggered_id_on_disk(const std::string& checkpoint_dir, std::uint64_t job);

// Puts `id` on the job's record when the record holds less. (true, id) when
// the id is on record for `claimant` (written now, or already by the same
// non-empty claimant); (false, held) when the record holds a higher id or
// this one for another claimant. Throws std::invalid_argument for id 0 and
// std::runtime_error when the record could not be moved up.
std::pair<bool, std::uint64_t> record_triggered_id(const std::string& checkpoint_dir, std::uint64_t job,
                                                   std::uint64_t id, const std::string& claimant);

// A pinned id other than 0; else `base` without a directory; else the
// largest of `base` and the ids of the job's COMPLETED- and CONFIRMED-
// markers. Store errors propagate.
std::uint64_t new_run_checkpoint_floor(const std::string& checkpoint_dir, std::uint64_t job, std::uint64_t pinned_id,
                                       std::uint64_t base);

// The highest id of the job's markers whose name starts with `prefix`
// ("COMPLETED-" or "CONFIRMED-"); 0 without a directory or marker.
std::uint64_t latest_marker_id_on_disk(const std::string& checkpoint_dir, std::uint64_t job,
                                       const std::string& prefix);

}  // namespace rivul::cluster
