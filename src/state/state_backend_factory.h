#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "state/state_backend.h"

namespace rivul {

// What one subtask asks of the factory.
struct StateBackendSpec {
  // Empty (in-memory), "<scheme>://<rest>", or a bare path (file-backed).
  std::string uri;
  std::uint32_t subtask = 0;
  // The checkpoint directory to restore from; a scheme prefix is ignored.
  std::string restore_uri;
  std::uint64_t restore_checkpoint_id = 0;  // 0: no restore
  // First former subtask whose state this subtask restores; UINT32_MAX means
  // its own index. Any other value is an explicit mapping (a rescale).
  std::uint32_t restore_subtask = UINT32_MAX;
  std::uint32_t restore_subtask_count = 1;  // 0 counts as 1
  std::uint32_t generation = 1;             // of the state directory this run writes
  std::uint32_t restore_generation = 1;     // of the checkpoint's state directories
};

struct BuiltStateBackend {
  std::shared_ptr<StateBackend> backend;
  // When present, the caller restores the backend from it before the stages start.
  std::optional<Snapshot> restore_snapshot;
};

// Time as the restore's visibility retry sees it; tests replace it.
struct RestoreRetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Builds a subtask's state backend by the scheme of its URI, and gathers the
// snapshot it restores from. Builders run outside the factory's lock.
class StateBackendFactory {
 public:
  using Builder = std::function<BuiltStateBackend(const StateBackendSpec&)>;

  // The built-in schemes "memory", "memory+sharded", "file", "changelog",
  // "changelog+file" and "disagg-local". An empty clock uses the steady clock
  // and really sleeps.
  explicit StateBackendFactory(RestoreRetryClock clock = {});

  static StateBackendFactory& default_instance();

  // Sets the scheme's builder, replacing any earlier one (built-ins included).
  void register_scheme(std::string scheme, Builder builder);
  bool has_scheme(const std::string& scheme) const;
  BuiltStateBackend build(const StateBackendSpec& spec) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Builder> builders_;
};

// base + "/v" + generation + "/" + subtask: one subtask's state directory.
std::string state_dir_for(std::string_view base, std::uint32_t generation, std::uint32_t subtask);

namespace state {
// (scheme, rest) of "<scheme>://<rest>"; a text without "://" is all rest.
std::pair<std::string_view, std::string_view> split_uri(std::string_view uri) noexcept;
}  // namespace state

}  // namespace rivul
