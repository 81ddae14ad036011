#pragma once

// What a stage that runs inside another stage's loop (fed through an inline
// channel, runtime/base/bounded_channel.h) keeps of a thread of its own: its
// memory budget while it works, and its name on what it throws.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/permanent_error.h"
#include "memory/memory_budget.h"

namespace rivul::detail {

// Leaves an inline stage through its host's loop; the executor records it
// under the inline stage's name, not the host's, and as permanent when it
// was a PermanentError.
class InlineStageFailure : public std::runtime_error {
 public:
  InlineStageFailure(std::string stage, const std::string& what, bool permanent = false)
      : std::runtime_error(what), stage_(std::move(stage)), permanent_(permanent) {}
  const std::string& stage() const noexcept { return stage_; }
  bool permanent() const noexcept { return permanent_; }

 private:
  std::string stage_;
  bool permanent_;
};

// Runs `step` of the inline stage `name` on its host's thread: under the
// stage's own budget when it has another than the host's, anything it throws
// named after the stage.
template <typename Step>
decltype(auto) as_inline_stage(const std::string& name, const std::shared_ptr<MemoryBudget>& budget, Step&& step) {
  std::optional<MemoryBudgetScope> scope;
  if (budget != current_memory_budget) scope.emplace(budget);
  try {
    return step();
  } catch (const InlineStageFailure&) {
    throw;
  } catch (const PermanentError& e) {
    throw InlineStageFailure(name, e.what(), true);
  } catch (const std::exception& e) {
    throw InlineStageFailure(name, e.what());
  } catch (...) {
    throw InlineStageFailure(name, "unknown exception");
  }
}

}  // namespace rivul::detail
