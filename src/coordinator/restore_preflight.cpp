#include "coordinator/restore_preflight.h"

#include <filesystem>
#include <fstream>
#include <system_error>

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
    for (++it; it != values.end() && *it == last + 1; ++it) last = *it;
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
  if (item.empty() || item.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : item) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::set<std::uint32_t>> recorded_restore_participants(const std::string& restore_dir,
                                                                     std::uint64_t checkpoint) {
  if (checkpoint == 0 || restore_dir.empty()) return std::nullopt;
  std::string dir = restore_dir;
  if (const std::size_t scheme = dir.find("://"); scheme != std::string::npos) {
    if (dir.compare(0, scheme, "file") != 0) return std::nullopt;
    dir = dir.substr(scheme + 3);
  }
  const std::string name = "COMPLETED-" + std::to_string(checkpoint);
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(dir) / "_jobs", ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> marker;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code status_ec;
    if (!it->is_directory(status_ec)) continue;
    const std::filesystem::path candidate = it->path() / name;
    if (!std::filesystem::is_regular_file(candidate, status_ec)) continue;
    if (marker) return std::nullopt;  // two jobs claim the id
    marker = candidate;
  }
  if (ec || !marker) return std::nullopt;

  std::ifstream in(*marker);
  if (!in) return std::nullopt;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("subtasks=", 0) != 0) continue;
    std::set<std::uint32_t> out;
    std::size_t from = 9;
    for (;;) {
      const std::size_t comma = line.find(',', from);
      const auto value = subtask_item(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (!value) return std::nullopt;
      out.insert(*value);
      if (comma == std::string::npos) return out;
      from = comma + 1;
    }
  }
  return std::nullopt;
}

std::string restore_layout_refusal(const std::string& restore_dir, std::uint64_t checkpoint,
                                   const std::set<std::uint32_t>& recorded, const std::set<std::uint32_t>& deployed,
                                   const std::vector<std::string>& forced_singletons) {
  if (recorded == deployed) return {};
  std::string text = "refusing to restore checkpoint " + std::to_string(checkpoint) + " from " + restore_dir +
                     ": its COMPLETED marker records " + std::to_string(recorded.size()) + " participating subtask" +
                     (recorded.size() == 1 ? "" : "s") + " (" + describe_indices(recorded) + ") and this plan deploys " +
                     std::to_string(deployed.size()) + " (" + describe_indices(deployed) +
                     "). State is restored by job-global subtask index, so under a different layout the operators "
                     "would receive each other's state.";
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
  if (!recorded) return {};
  return restore_layout_refusal(restore_dir, checkpoint, *recorded, deployed, forced_singletons);
}

}  // namespace rivul::cluster
