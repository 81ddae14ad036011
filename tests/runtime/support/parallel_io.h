#pragma once

// A parallel source whose production the test paces, and two sinks that
// publish what a checkpoint covers: one that keeps values in memory and one
// that commits files in two phases. Together they show whether a job
// restored from a checkpoint delivers every value exactly once.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/base/runtime_context.h"
#include "state/state_backend.h"

namespace rivul::testing {

// How far the subtasks of a RangeSource may go, and how far they went.
class Pace {
 public:
  explicit Pace(std::size_t subtasks) : emitted_(subtasks, 0), done_(subtasks, false) {}

  // Each subtask may emit its first n values.
  void allow(std::uint64_t n) {
    {
      std::lock_guard lock(mu_);
      allowed_ = n;
    }
    cv_.notify_all();
  }
  // Wakes every subtask waiting for an allowance, so that it lets the
  // barriers injected since it last produced leave.
  void poke() {
    {
      std::lock_guard lock(mu_);
      ++pokes_;
    }
    cv_.notify_all();
  }
  // Until every subtask has emitted n values or all it has.
  void wait_emitted(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (std::size_t i = 0; i < emitted_.size(); ++i) {
        if (emitted_[i] < n && !done_[i]) return false;
      }
      return true;
    });
  }

 private:
  friend class RangeSource;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t allowed_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t pokes_ = 0;
  std::vector<std::uint64_t> emitted_;
  std::vector<bool> done_;
};

// Subtask i of p emits i, i + p, i + 2p, ... below `total`, `batch` values at
// a time, as far as the pace allows; bounded. Its position is its offset.
class RangeSource final : public Source<std::int64_t> {
 public:
  RangeSource(std::shared_ptr<Pace> pace, std::uint64_t subtask, std::uint64_t subtasks, std::uint64_t total,
              std::uint64_t batch)
      : pace_(std::move(pace)),
        subtask_(subtask),
        subtasks_(subtasks),
        count_(total > subtask ? (total - subtask + subtasks - 1) / subtasks : 0),
        batch_(batch) {}

  bool produce(Emitter<std::int64_t>& out) override {
    std::uint64_t until = 0;
    {
      std::unique_lock lock(pace_->mu_);
      pace_->cv_.wait(lock, [&] {
        return cancelled() || position_ >= count_ || position_ < pace_->allowed_ || pace_->pokes_ != seen_pokes_;
      });
      if (cancelled()) return false;
      seen_pokes_ = pace_->pokes_;
      until = std::min({count_, std::max(position_, pace_->allowed_), position_ + batch_});
    }
    Batch<std::int64_t> b;
    for (; position_ < until; ++position_) b.emplace(static_cast<std::int64_t>(subtask_ + position_ * subtasks_));
    if (!b.empty()) out.emit_data(std::move(b));
    {
      std::lock_guard lock(pace_->mu_);
      seen_pokes_ = pace_->pokes_;
      pace_->emitted_[subtask_] = position_;
      pace_->done_[subtask_] = position_ >= count_;
    }
    pace_->cv_.notify_all();
    return position_ < count_;
  }
  void cancel() override {
    {
      std::lock_guard lock(pace_->mu_);
      Source::cancel();
    }
    pace_->cv_.notify_all();
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return "range"; }
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) override {
    backend.put(op, StateBackend::prefix_operator_key_("position"), std::to_string(position_));
  }
  bool restore_offset(StateBackend& backend, OperatorId op) override {
    const auto bytes = backend.get(op, StateBackend::prefix_operator_key_("position"));
    if (!bytes) return false;
    position_ = std::stoull(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    return true;
  }

 private:
  std::shared_ptr<Pace> pace_;
  const std::uint64_t subtask_;
  const std::uint64_t subtasks_;
  const std::uint64_t count_;
  const std::uint64_t batch_;
  std::uint64_t position_ = 0;
  std::uint64_t seen_pokes_ = 0;  // the pokes counted when produce last returned
};

// Keeps every value and, per checkpoint, how many values came before its
// barrier: the values a checkpoint published.
class CoveringSink final : public Sink<std::int64_t> {
 public:
  std::vector<std::int64_t> values;
  std::map<std::uint64_t, std::size_t> covered;
  std::vector<std::uint64_t> commits;

  void on_data(const Batch<std::int64_t>& batch) override {
    for (const auto& r : batch.rows()) values.push_back(r.value);
  }
  void on_barrier(CheckpointBarrier b) override { covered[b.checkpoint_id] = values.size(); }
  void on_commit(std::uint64_t id) override { commits.push_back(id); }
  std::string name() const override { return "covering"; }
};

// One value a line, in files of `dir` named after the subtask j: values go
// to "sub<j>.open"; a barrier turns it into "sub<j>-c<id>.pending", lists it
// in the sink's operator state and stages that state into the checkpoint; a
// commit of checkpoint c renames the pending files up to c to ".data". Opened
// on restored state, it first commits what that state lists and drops every
// other pending or open file of its subtask.
class TwoPhaseFileSink final : public Sink<std::int64_t> {
 public:
  TwoPhaseFileSink(std::filesystem::path dir, std::uint64_t subtask)
      : dir_(std::move(dir)), prefix_("sub" + std::to_string(subtask)) {}

  void open() override {
    StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
    if (backend != nullptr) {
      if (auto listed = backend->get(id(), key())) {
        std::istringstream names(std::string(reinterpret_cast<const char*>(listed->data()), listed->size()));
        for (std::string name; std::getline(names, name);) publish_(name);
      }
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename().native();
      const bool ours = name.rfind(prefix_ + "-", 0) == 0 || name == prefix_ + ".open";
      if (ours && e.path().extension() != ".data") std::filesystem::remove(e.path());
    }
    out_.open(dir_ / (prefix_ + ".open"), std::ios::trunc);
  }
  void on_data(const Batch<std::int64_t>& batch) override {
    for (const auto& r : batch.rows()) out_ << r.value << '\n';
  }
  void on_barrier(CheckpointBarrier b) override {
    out_.close();
    const std::string name = prefix_ + "-c" + std::to_string(b.checkpoint_id);
    std::filesystem::rename(dir_ / (prefix_ + ".open"), dir_ / (name + ".pending"));
    std::string listed;
    {
      std::lock_guard lock(mu_);
      prepared_.emplace_back(b.checkpoint_id, name);
      for (const auto& p : prepared_) listed += (listed.empty() ? "" : "\n") + p.second;
    }
    StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
    if (backend != nullptr && !b.terminal) {
      backend->put(id(), key(), listed);
      backend->stage_operator_rows(id(), CheckpointId(b.checkpoint_id));
    }
    out_.open(dir_ / (prefix_ + ".open"), std::ios::trunc);
  }
  bool stages_state_at_barrier() const override { return true; }
  std::uint64_t staged_commits_outstanding() const override {
    std::lock_guard lock(mu_);
    return prepared_.size();
  }
  // From the commit dispatch: any thread.
  void on_commit(std::uint64_t checkpoint) override {
    std::lock_guard lock(mu_);
    std::erase_if(prepared_, [&](const auto& p) {
      if (p.first > checkpoint) return false;
      publish_(p.second);
      return true;
    });
  }
  void close() override { out_.close(); }
  std::string name() const override { return "two_phase_file"; }

 private:
  static std::string key() { return StateBackend::prefix_operator_key_("prepared"); }
  void publish_(const std::string& name) {
    const auto pending = dir_ / (name + ".pending");
    if (std::filesystem::exists(pending)) std::filesystem::rename(pending, dir_ / (name + ".data"));
  }

  const std::filesystem::path dir_;
  const std::string prefix_;
  std::ofstream out_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::string>> prepared_;  // checkpoint id, file name
};

// The values of every published file in `dir`, and the names of the files.
inline std::vector<std::int64_t> published_values(const std::filesystem::path& dir,
                                                  std::vector<std::string>* names = nullptr) {
  std::vector<std::int64_t> values;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (names != nullptr) names->push_back(e.path().filename().native());
    if (e.path().extension() != ".data") continue;
    std::ifstream in(e.path());
    for (std::int64_t v; in >> v;) values.push_back(v);
  }
  if (names != nullptr) std::sort(names->begin(), names->end());
  return values;
}

}  // namespace rivul::testing
