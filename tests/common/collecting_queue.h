#pragma once

// A dead-letter queue that keeps every report, for tests that check what a
// stage reported. Included as "common/collecting_queue.h".

#include <mutex>
#include <vector>

#include "runtime/dead_letter.h"

namespace rivul::testing {

class CollectingQueue final : public DeadLetterQueue {
 public:
  void report(const BadRecord& record) override {
    std::lock_guard lock(mu_);
    reports_.push_back(record);
  }
  std::vector<BadRecord> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<BadRecord> reports_;
};

}  // namespace rivul::testing
