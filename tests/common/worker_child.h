#pragma once

// The "worker" child role: a worker that registers with the coordinator on
// 127.0.0.1:<port> and tells its parent "RIVUL_CHILD_REGISTERED", or
// "RIVUL_CHILD_CONNECT_FAILED permanent=<0|1> <text>" when registration
// fails; it runs until its standard input closes, stops and tells
// "RIVUL_CHILD_STOPPED". Arguments: id, port, and optionally cluster_token,
// slots, heartbeat_interval_ms, coordinator_heartbeat_timeout_ms,
// retained_checkpoints. A role of its own may pass `command`, called with
// each line the parent sends while the worker runs. Included
// as "common/worker_child.h" by a test binary that starts such children.

#include <functional>
#include <string>

#include "common/child_process.h"
#include "worker/worker.h"

namespace rivul::testing {

inline int run_worker_child(const ChildArgs& args, const std::function<void(const std::string&)>& command = {}) {
  const auto arg = [&](const char* key) -> const std::string* {
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &it->second;
  };
  cluster::Worker::Config config;
  if (const auto* v = arg("cluster_token")) config.cluster_token = *v;
  if (const auto* v = arg("slots")) config.slots = static_cast<std::uint32_t>(std::stoul(*v));
  if (const auto* v = arg("heartbeat_interval_ms")) config.heartbeat_interval = std::chrono::milliseconds(std::stoll(*v));
  if (const auto* v = arg("retained_checkpoints")) config.retained_checkpoints = std::stoull(*v);
  if (const auto* v = arg("coordinator_heartbeat_timeout_ms"))
    config.coordinator_heartbeat_timeout = std::chrono::milliseconds(std::stoll(*v));
  cluster::Worker worker(*arg("id"), "127.0.0.1", config);
  try {
    worker.connect_to_coordinator("127.0.0.1", static_cast<std::uint16_t>(std::stoul(*arg("port"))));
    tell_parent("RIVUL_CHILD_REGISTERED");
  } catch (const cluster::WorkerConnectionError& e) {
    tell_parent(std::string("RIVUL_CHILD_CONNECT_FAILED permanent=") + (e.permanent ? "1 " : "0 ") + e.what());
  }
  serve_parent_commands([&](const std::string& line) {
    if (command) command(line);
  });
  worker.stop();
  tell_parent("RIVUL_CHILD_STOPPED");
  return 0;
}

inline const bool kWorkerChildRole =
    register_child_role("worker", [](const ChildArgs& args) { return run_worker_child(args); });

}  // namespace rivul::testing
