#pragma once

// The "coordinator" child role: a coordinator on an ephemeral loopback port,
// which tells its parent "RIVUL_CHILD_PORT=<port>", runs until its standard
// input closes, stops and tells "RIVUL_CHILD_STOPPED". Meanwhile it tells
// "RIVUL_EVENT <type> <payload>" for each coordinator event, and answers the
// line "gauges <n>" with "RIVUL_GAUGES#<n> workers=<w> capacity=<c>
// in_use=<u>" (the coordinator's worker and slot gauges), and "jobs <n>" with
// "RIVUL_JOBS#<n> <id>,<id>," (the jobs not completed). Arguments name Config
// fields: cluster_token, listen_host, heartbeat_timeout_ms,
// stop_flush_deadline_ms, max_pending_connections, hot_cutover_phase_timeout_ms,
// recovery_settle_ms, recovery_settle_max_ms, restart_capacity_deadline_ms,
// hot_rescale ("0" replans every operator rescale).
// Included as "common/coordinator_child.h" by a test binary that starts such
// children. With spare_descriptors the child may open only that many more
// descriptors. With ha_dir it keeps its HA records there; with recover=1 it
// then takes over the directory's jobs once started and tells
// "RIVUL_CHILD_RECOVERED", and so it does whenever the parent sends the line
// "recover".

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/child_process.h"
#include "coordinator/coordinator.h"
#include "events/event_bus.h"
#include "metrics/metrics_registry.h"
#include "runtime/network/connection.h"

namespace rivul::testing {

inline int run_coordinator_child(const ChildArgs& args) {
  cluster::Coordinator::Config config;
  const auto arg = [&](const char* key) -> const std::string* {
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &it->second;
  };
  if (const auto* v = arg("cluster_token")) config.cluster_token = *v;
  if (const auto* v = arg("listen_host")) config.listen_host = *v;
  if (const auto* v = arg("heartbeat_timeout_ms")) config.heartbeat_timeout = std::chrono::milliseconds(std::stoll(*v));
  if (const auto* v = arg("stop_flush_deadline_ms"))
    config.stop_flush_deadline = std::chrono::milliseconds(std::stoll(*v));
  if (const auto* v = arg("max_pending_connections")) config.max_pending_connections = std::stoll(*v);
  if (const auto* v = arg("hot_cutover_phase_timeout_ms"))
    config.hot_cutover_phase_timeout = std::chrono::milliseconds(std::stoll(*v));
  if (const auto* v = arg("recovery_settle_ms")) config.recovery_settle = std::chrono::milliseconds(std::stoll(*v));
  if (const auto* v = arg("recovery_settle_max_ms"))
    config.recovery_settle_max = std::chrono::milliseconds(std::stoll(*v));
  if (const auto* v = arg("restart_capacity_deadline_ms"))
    config.restart_capacity_deadline = std::chrono::milliseconds(std::stoll(*v));
  if (const auto* v = arg("hot_rescale")) config.hot_rescale = *v != "0";
  cluster::Coordinator coordinator(config);
  if (const auto* v = arg("ha_dir")) coordinator.set_ha_dir(*v);
  const std::uint16_t port = coordinator.start(0);
  if (const auto* v = arg("spare_descriptors")) {
    // The sanitizers probe memory through a pipe when they first check the
    // dynamic type of a connection: let them, while descriptors are left.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
      std::unique_ptr<network::Connection> warm = network::make_plain_connection(pair[0]);
      warm->set_recv_timeout(std::chrono::milliseconds(0));
      warm.reset();
      ::close(pair[1]);
    }
    // Descriptors run out after this many more are opened.
    std::size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) open += entry.is_symlink() ? 1 : 0;
    const rlimit limit{open + std::stoul(*v), open + std::stoul(*v)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto events = events::subscribe([](const Event& e) {
    if (e.type.rfind("coordinator.", 0) == 0) tell_parent("RIVUL_EVENT " + e.type + " " + e.payload);
  });
  tell_parent("RIVUL_CHILD_PORT=" + std::to_string(port));
  if (const auto* v = arg("recover"); v != nullptr && *v == "1") {
    coordinator.recover_persisted_jobs();
    tell_parent("RIVUL_CHILD_RECOVERED");
  }
  serve_parent_commands([&coordinator](const std::string& line) {
    if (line == "recover") {
      coordinator.recover_persisted_jobs();
      tell_parent("RIVUL_CHILD_RECOVERED");
      return;
    }
    if (line.rfind("jobs ", 0) == 0) {
      std::string ids;
      for (const auto& job : coordinator.snapshot_jobs())
        if (!job.completed) ids += std::to_string(job.job_id) + ",";
      tell_parent("RIVUL_JOBS#" + line.substr(5) + " " + ids);
      return;
    }
    if (line.rfind("gauges ", 0) != 0) return;
    auto& registry = MetricsRegistry::global();
    tell_parent("RIVUL_GAUGES#" + line.substr(7) +
                " workers=" + std::to_string(registry.gauge("rivul_coordinator_workers_registered").value()) +
                " capacity=" + std::to_string(registry.gauge("rivul_coordinator_slots_capacity").value()) +
                " in_use=" + std::to_string(registry.gauge("rivul_coordinator_slots_in_use").value()));
  });
  events.first->unsubscribe(events.second);
  coordinator.stop();
  tell_parent("RIVUL_CHILD_STOPPED");
  return 0;
}

inline const bool kCoordinatorChildRole = register_child_role("coordinator", run_coordinator_child);

struct CoordinatorGauges {
  std::int64_t workers = -1;
  std::int64_t capacity = -1;
  std::int64_t in_use = -1;
};

// Asks a coordinator child for its gauges; -1 each when it does not answer.
inline CoordinatorGauges coordinator_child_gauges(ChildProcess& child) {
  static int asked = 0;
  const std::string tag = "RIVUL_GAUGES#" + std::to_string(++asked) + " ";
  CoordinatorGauges g;
  if (!child.send_line("gauges " + std::to_string(asked))) return g;
  const auto line = child.wait_for_line(tag);
  if (!line) return g;
  std::sscanf(line->c_str() + line->find(tag) + tag.size(), "workers=%ld capacity=%ld in_use=%ld", &g.workers,
              &g.capacity, &g.in_use);
  return g;
}

// The ids of the jobs a coordinator child runs, "3,7," for 3 and 7; nullopt
// when it does not answer.
inline std::optional<std::string> coordinator_child_jobs(ChildProcess& child) {
  static int asked = 0;
  const std::string tag = "RIVUL_JOBS#" + std::to_string(++asked) + " ";
  if (!child.send_line("jobs " + std::to_string(asked))) return std::nullopt;
  const auto line = child.wait_for_line(tag);
  if (!line) return std::nullopt;
  return line->substr(line->find(tag) + tag.size());
}

// Starts a coordinator child and waits for its port; 0 when it never told one.
inline std::uint16_t start_coordinator_child(ChildProcess& child) {
  const auto port = child.wait_for_value("RIVUL_CHILD_PORT");
  EXPECT_TRUE(port.has_value()) << "the coordinator child did not start";
  return port ? static_cast<std::uint16_t>(std::stoul(*port)) : 0;
}

}  // namespace rivul::testing
