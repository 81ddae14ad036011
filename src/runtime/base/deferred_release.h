#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace rivul {

// What the operators of a subtask hand over when they close, and the
// executor its graph and state backend once the run ended, for whoever runs
// the subtask to drop once the subtask's end is reported. A large state
// (millions of small blocks) takes long to free; freed here it no longer
// delays the end of the job that readers of its output wait for.
class DeferredRelease {
 public:
  DeferredRelease() = default;
  DeferredRelease(const DeferredRelease&) = delete;
  DeferredRelease& operator=(const DeferredRelease&) = delete;
  ~DeferredRelease() { release(); }

  void keep(std::shared_ptr<void> held);
  // Drops what was handed over, in the order it came.
  void release();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<void>> held_;
};

}  // namespace rivul
