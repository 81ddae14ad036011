#pragma once

// A whole cluster inside the host's process: a SQL catalog, a coordinator
// listening on loopback and one worker registered with it, both proving a
// cluster token made fresh for this engine, so no other process can join or
// submit. It runs scripts, submits their jobs, keeps the list of them, waits
// for and cancels them, and owns the hub that hands collect tables back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "http/http_responder.h"
#include "sql/catalog/catalog.h"

namespace rivul::cluster {
class CheckpointDirLock;
class Coordinator;
class Worker;
struct JobGraphSpec;
}  // namespace rivul::cluster

namespace rivul::embed {

class CollectHub;

struct EngineOptions {
  std::int32_t parallelism = 1;
  std::uint64_t worker_slots = 64;
  std::string state_backend_uri;
  std::string checkpoint_dir;
  // Used only together with checkpoint_dir.
  std::int64_t checkpoint_interval_ms = 10000;
  bool fresh_start = false;
  std::string capture_dir;
  std::uint64_t capture_records = 0;
  std::string catalog_dir;
  // Plugin libraries loaded, through the process's trust policy, before the
  // engine starts.
  std::vector<std::string> plugins;
  std::string job_name;
  bool explain = false;
  bool print_bare_select = true;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};

// One scan of the queryable-state endpoint:
// "/api/v1/queryable_state/job/<id>/op/<role>/json/<slot>/scan?limit=<n>",
// the segments %XX-escaped.
struct ScanTarget {
  std::string job;  // decimal digits
  std::string role;
  std::string slot;
  std::uint64_t limit = 0;
};
// The scan a request target asks for, or the answer that refuses it.
std::variant<ScanTarget, http::HttpResponse> parse_scan_target(std::string_view target);

// Fixes the system allocator as the columnar default pool, once per process.
void pin_embedded_arrow_pool_once();

class EmbeddedEngine {
 public:
  struct JobEntry {
    std::uint64_t id = 0;
    std::string name;
  };

  // Throws std::runtime_error "EmbeddedEngine: in-process Worker failed to
  // register", or what the catalog, the coordinator or the worker throws.
  explicit EmbeddedEngine(EngineOptions options);
  ~EmbeddedEngine();
  EmbeddedEngine(const EmbeddedEngine&) = delete;
  EmbeddedEngine& operator=(const EmbeddedEngine&) = delete;

  // The script runner's status; jobs are submitted, not waited for.
  int execute_script(const std::string& script);
  // The collect table of the script's one bare SELECT.
  columnar::Result<std::string> submit_select_to_collect(const std::string& script);
  // Runs the script and waits for the jobs it submitted.
  columnar::Status execute_update(const std::string& script);
  // Waits for every job; a predicate that answers true cancels them all and
  // drains for at most 30 s. True when all completed, and (unless cancelled)
  // none failed.
  bool await_all(const std::function<bool()>& stop);
  std::vector<std::uint64_t> job_ids() const;
  bool has_job(std::uint64_t job) const;
  // Whether the coordinator counts the job complete within wait_ms.
  bool await_job(std::uint64_t job, std::int64_t wait_ms);
  void cancel_job(std::uint64_t job);
  // Cancels the jobs still running; ended jobs keep their outcome.
  void cancel_all();
  std::vector<std::string> job_errors(std::uint64_t job) const;
  // The errors that make the job a failure: none for a job the host
  // cancelled while it ran, whose subtasks' errors only say they stopped.
  std::vector<std::string> failure_errors(std::uint64_t job) const;
  columnar::Result<std::shared_ptr<columnar::RecordBatchReader>> collect_reader(const std::string& table);

  const std::string& collect_scope() const noexcept { return collect_scope_; }
  // The loopback port of the queryable-state scans of this engine's jobs
  // ("/api/v1/queryable_state/job/<id>/op/<role>/json/<slot>/scan?limit=<n>");
  // a queryable_state table that names no coordinator_port reads from it.
  // It listens from the first job that serves or reads queryable state on,
  // and asks for RIVUL_AUTH_TOKEN, or else a random token of its own that
  // only this process knows; 0 before it listens.
  std::uint16_t queryable_state_port() const;
  const std::string& worker_name() const noexcept { return worker_name_; }

 private:
  int submit_spec_(const cluster::JobGraphSpec& graph, const std::string& job_name, std::ostream& err);
  // Whether every job submitted (one at least) has ended and no script runs.
  bool jobs_ended_();
  int run_(const std::string& script, std::ostream& out, std::ostream& err, bool explain, bool print_bare_select,
           std::vector<std::string>* collect_tables);
  void connect_worker_within_(std::chrono::steady_clock::time_point deadline);

  EngineOptions options_;
  sql::Catalog catalog_;
  std::unique_ptr<cluster::Coordinator> coordinator_;
  std::uint16_t port_ = 0;
  std::unique_ptr<cluster::Worker> worker_;
  // Guards jobs_: waits and cancels may read it from other threads.
  mutable std::mutex jobs_mutex_;
  std::vector<JobEntry> jobs_;
  // Collect tables a job writes as a changelog though the table does not say
  // so (an updating query into a plain collect table).
  std::set<std::string> changelog_collects_;
  std::vector<std::string> errors_;
  std::atomic<bool> cancelled_{false};
  // Scripts being run now: the jobs they plan may write any collect table.
  std::atomic<int> scripts_running_{0};
  std::shared_ptr<CollectHub> hub_;
  std::string collect_scope_;
  std::string worker_name_;
  // Opens the endpoint when it is not listening yet; its port.
  std::uint16_t open_queryable_state_();
  mutable std::mutex queryable_state_mutex_;
  std::unique_ptr<http::HttpResponder> queryable_state_;
  // Held from the first job submitted into the checkpoint directory until
  // the engine has stopped: no other process runs jobs there meanwhile.
  std::unique_ptr<cluster::CheckpointDirLock> checkpoint_dir_lock_;
};

}  // namespace rivul::embed
