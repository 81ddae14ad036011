/*
 * Reads and writes the checkpoint ids kept in a job's coordination store, and holds the switching
 * rule of AdaptiveModePolicy. record_triggered_id moves the TRIGGERED record up with a conditional
 * put and, when that fails, reads the record back to tell a competing run from a failed write. The
 * floor of a new run comes from the marker names instead, through highest_marker. The body builder
 * and the two body parsers must agree on one format.
 */
#include "coordinator/checkpoint_ids.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "ha/coordination_store.h"
#include "coordinator/adaptive_mode_policy.h"

namespace rivul::cluster {

namespace {

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The number a marker name's tail starts with: leading blanks and a '+'
// are skipped, digits read up to the first other character. Nothing for a
// tail without digits, a '-' sign or a value beyond 64 bits.
std::optional<std::uint64_t> marker_number(std::string_view tail) {
  std::size_t at = 0;
  while (at < tail.size() && (tail[at] == ' ' || (tail[at] >= '\t' && tail[at] <= '\r'))) ++at;
  if (at < tail.size() && tail[at] == '+') ++at;
  std::uint64_t value = 0;
  // Parsing an unsigned value accepts no '-', so "-5" fails here. The end is not checked: "12.tmp"
  // reads as 12.
  const auto [end, ec] = std::from_chars(tail.data() + at, tail.data() + tail.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string jobs_dir_key(std::uint64_t job) { return "_jobs/" + std::to_string(job); }

// The largest id of the job's markers named prefix + number, for each prefix.
std::uint64_t highest_marker(const std::string& checkpoint_dir, std::uint64_t job,
                             std::initializer_list<std::string_view> prefixes) {
  std::uint64_t best = 0;
  for (const std::string& key : make_coordination_store(checkpoint_dir)->list(jobs_dir_key(job))) {
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    for (const std::string_view prefix : prefixes) {
      if (name.substr(0, prefix.size()) != prefix) continue;
      // Compared as numbers, so 12 beats 9 where the order of names would not. A name without a
      // readable number is passed over.
      if (const auto number = marker_number(name.substr(prefix.size()))) best = std::max(best, *number);
    }
  }
  return best;
}

}  // namespace

std::string triggered_record_key(std::uint64_t job) { return "_jobs/" + std::to_string(job) + "/TRIGGERED"; }

std::uint64_t triggered_id_in_body(std::string_view body) {
  const std::string_view line = trim_right(body.substr(0, body.find('\n')));
  if (line.empty() || line.front() < '0' || line.front() > '9') return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  // Stricter than marker_number: the digits must fill the line, so "12 \r" reads as 12 after
  // trimming but "12x" as 0.
  if (ec != std::errc() || end != line.data() + line.size()) return 0;
  return value;
}

std::string triggered_claimant_in_body(std::string_view body) {
  const std::size_t newline = body.find('\n');
  if (newline == std::string_view::npos) return {};
  std::string_view rest = body.substr(newline + 1);
  constexpr std::string_view kTag = "claimant=";
  if (rest.substr(0, kTag.size()) != kTag) return {};
  rest.remove_prefix(kTag.size());
  return std::string(trim_right(rest.substr(0, rest.find('\n'))));
}

// The claimant must hold no newline and not end in a space or carriage return; otherwise it reads
// back shorter and a repeat by the same run is not recognised.
std::string triggered_record_body(std::uint64_t id, const std::string& claimant) {
  std::string body = std::to_string(id);
  if (!claimant.empty()) body += "\nclaimant=" + claimant + "\n";
  return body;
}

std::uint64_t latest_triggered_id_on_disk(const std::string& checkpoint_dir, std::uint64_t job) {
  if (checkpoint_dir.empty()) return 0;
  const std::optional<std::string> body = make_coordination_store(checkpoint_dir)->get(triggered_record_key(job));
  return body ? triggered_id_in_body(*body) : 0;
}

std::pair<bool, std::uint64_t> record_triggered_id(const std::string& checkpoint_dir, std::uint64_t job,
                                                   std::uint64_t id, const std::string& claimant) {
  // Also keeps id - 1 below from wrapping to the largest value.
  if (id == 0) throw std::invalid_argument("checkpoint ids start at 1; there is no id 0 to record");
  const auto store = make_coordination_store(checkpoint_dir);
  const std::string key = triggered_record_key(job);
  const auto reader = [](const std::string& body) { return triggered_id_in_body(body); };
  if (store->fenced_put_quietly(key, triggered_record_body(id, claimant), id - 1, reader)) return {true, id};
  const std::optional<std::string> body = store->get(key);
  const std::uint64_t held = body ? triggered_id_in_body(*body) : 0;
  // A record below id should have let the put through, so this is a failed write and not a
  // competing id. A missing or unreadable record counts as 0 and ends here too.
  if (held < id) {
    throw std::runtime_error("could not record checkpoint id " + std::to_string(id) + " in " + checkpoint_dir + "/" +
                             key + " (the record holds " + std::to_string(held) + ")");
  }
  // Makes a retry by the same run succeed. If the record holds 7 for run-a, recording 7 again
  // gives (true, 7) to run-a and (false, 7) to run-b; recording 5 gives (false, 7) to both.
  if (held == id && !claimant.empty() && body && triggered_claimant_in_body(*body) == claimant) return {true, id};
  return {false, held};
}

std::uint64_t new_run_checkpoint_floor(const std::string& checkpoint_dir, std::uint64_t job, std::uint64_t pinned_id,
                                       std::uint64_t base) {
  // A pinned id wins even over higher markers, and the store is not read.
  if (pinned_id != 0) return pinned_id;
  if (checkpoint_dir.empty()) return base;
  // With base 5 and the markers COMPLETED-12 and CONFIRMED-9 the floor is 12.
  return std::max(base, highest_marker(checkpoint_dir, job, {"COMPLETED-", "CONFIRMED-"}));
}

std::uint64_t latest_marker_id_on_disk(const std::string& checkpoint_dir, std::uint64_t job,
                                       const std::string& prefix) {
  if (checkpoint_dir.empty()) return 0;
  return highest_marker(checkpoint_dir, job, {prefix});
}

}  // namespace rivul::cluster

namespace rivul::checkpoint {

std::uint8_t AdaptiveModePolicy::observe(double pressure) {
  const double x = std::clamp(pressure, 0.0, 1.0);
  // Each sample ends the opposite run, so the counters measure unbroken runs and one of them is 0
  // after every call.
  if (x >= threshold) {
    ++consecutive_high;
    consecutive_low = 0;
  } else {
    ++consecutive_low;
    consecutive_high = 0;
  }
  // With the defaults, samples 0.6 and 0.7 switch to unaligned on the second; then three samples
  // of 0.2 switch back on the third. A 0.5 among them is high and starts the low run over.
  if (mode == kUnaligned && consecutive_low >= samples_to_aligned)
    mode = kAligned;
  else if (mode == kAligned && consecutive_high >= samples_to_unaligned)
    mode = kUnaligned;
  return mode;
}

}  // namespace rivul::checkpoint
