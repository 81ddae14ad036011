#include "embed/engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "cluster/built_in_factories.h"
#include "cluster/checkpoint_config.h"
#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "columnar/memory_pool.h"
#include "coordinator/coordinator.h"
#include "core/secret_token.h"
#include "embed/collect.h"
#include "ha/checkpoint_dir_lock.h"
#include "http/http_responder.h"
#include "http/json_writer.h"
#include "plugin/plugin.h"
#include "plugin/plugin_cache.h"
#include "plugin/plugin_loader.h"
#include "plugin/sql_install.h"
#include "sql/plan/script_runner.h"
#include "sql/rows/row_schema.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/queryable_state.h"
#include "worker/worker.h"

namespace rivul::embed {

namespace {

constexpr char kCollectSinkKind[] = "collect_sink_row";
constexpr char kQueryableStateSourceKind[] = "queryable_state_row_source";
constexpr std::chrono::milliseconds kRegistrationWait{10000};
constexpr std::chrono::milliseconds kPollStep{200};
constexpr std::chrono::seconds kDrainAfterCancel{30};

std::atomic<std::int32_t> g_worker_counter{0};

void ensure_factories_installed_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    cluster::ensure_built_ins_registered();
    plugin::PluginRegistry registry;
    sql::install(registry);
    install_collect_sink();
  });
}

// A path segment with its %XX escapes decoded; nothing when one is broken.
std::optional<std::string> decoded_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t j = i + 1; j <= i + 2; ++j) {
      const char c = text[j];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

http::HttpResponse text_reply(int status, std::string body) { return {status, std::move(body), "text/plain"}; }

}  // namespace

std::variant<ScanTarget, http::HttpResponse> parse_scan_target(std::string_view target) {
  static constexpr std::string_view kPrefix = "/api/v1/queryable_state/job/";
  const std::size_t query_at = target.find('?');
  const std::string_view query = query_at == std::string_view::npos ? std::string_view() : target.substr(query_at + 1);
  std::string_view path = target.substr(0, query_at);
  if (!path.starts_with(kPrefix)) return text_reply(404, "no such endpoint");
  path.remove_prefix(kPrefix.size());
  std::vector<std::string> parts;
  for (std::size_t begin = 0; begin <= path.size();) {
    const std::size_t slash = std::min(path.find('/', begin), path.size());
    auto part = decoded_segment(path.substr(begin, slash - begin));
    if (!part) return text_reply(400, "a path segment is not well escaped");
    parts.push_back(std::move(*part));
    begin = slash + 1;
  }
  // <id> op <role> json <slot> scan
  if (parts.size() != 6 || parts[1] != "op" || parts[3] != "json" || parts[5] != "scan") {
    return text_reply(404, "no such endpoint");
  }
  ScanTarget out{std::move(parts[0]), std::move(parts[2]), std::move(parts[4]), 0};
  if (out.job.empty() || out.job.find_first_not_of("0123456789") != std::string::npos || out.role.empty() ||
      out.slot.empty() || out.role.find_first_of("/:") != std::string::npos ||
      out.slot.find_first_of("/:") != std::string::npos) {
    return text_reply(404, "no queryable state for job " + out.job + " op " + out.role + " slot " + out.slot);
  }
  std::optional<std::uint64_t> limit;
  for (std::size_t begin = 0; begin <= query.size();) {
    const std::size_t amp = std::min(query.find('&', begin), query.size());
    const std::string_view pair = query.substr(begin, amp - begin);
    if (pair.starts_with("limit=")) {
      const std::string_view digits = pair.substr(6);
      std::uint64_t n = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return text_reply(400, "limit must be an unsigned decimal number");
      }
      limit = n;
    }
    begin = amp + 1;
  }
  if (!limit) return text_reply(400, "limit is required");
  out.limit = *limit;
  return out;
}

namespace {

// The entries of every subtask of the scanned job of the worker, role and
// slot, in subtask order.
http::HttpResponse serve_queryable_state(const std::string& worker, const http::HttpRequest& request) {
  auto parsed = parse_scan_target(request.target);
  if (auto* refused = std::get_if<http::HttpResponse>(&parsed)) return std::move(*refused);
  const ScanTarget& scan = std::get<ScanTarget>(parsed);
  const std::string& job = scan.job;
  const std::string& role = scan.role;
  const std::string& slot = scan.slot;
  const auto limit = scan.limit;
  const auto scanned = queryable_state::Registry::global().scan_subtasks(worker + "/" + job + "/" + role, slot,
                                                                          static_cast<std::size_t>(limit));
  if (!scanned) return text_reply(404, "no queryable state for job " + job + " op " + role + " slot " + slot);
  http::JsonWriter json;
  json.begin_object();
  json.key("entries");
  json.begin_array();
  for (const auto& [key, value] : scanned->entries) {
    json.begin_object();
    json.kv("key", key);
    json.key("value");
    json.raw(value);
    json.end_object();
  }
  json.end_array();
  json.kv_bool("truncated", scanned->truncated);
  json.end_object();
  return {200, std::move(json.out), "application/json"};
}

}  // namespace

void pin_embedded_arrow_pool_once() {
  // The columnar module's default pool is the system allocator, whatever the
  // environment says; touching it here fixes that choice before any job
  // runs, without changing the process environment under other threads.
  static std::once_flag once;
  std::call_once(once, [] { (void)columnar::default_memory_pool(); });
}

EmbeddedEngine::EmbeddedEngine(EngineOptions options) : options_(std::move(options)) {
  if (options_.parallelism < 0) {
    throw std::invalid_argument("EmbeddedEngine: parallelism must not be negative (got " +
                                std::to_string(options_.parallelism) + ")");
  }
  pin_embedded_arrow_pool_once();
  ensure_factories_installed_once();
  for (const std::string& path : options_.plugins) {
    const cluster::PluginLoadResult loaded = cluster::PluginLoader::default_instance().load(path);
    if (!loaded.ok) throw std::runtime_error("EmbeddedEngine: plugin " + path + " was not loaded: " + loaded.error);
  }
  if (!options_.catalog_dir.empty()) {
    catalog_.load_from_dir(options_.catalog_dir);
    catalog_.set_persistence_dir(options_.catalog_dir);
  }
  hub_ = std::make_shared<CollectHub>();
  hub_->set_job_queries([this](std::uint64_t job, std::int64_t wait_ms) { return await_job(job, wait_ms); },
                        [this](std::uint64_t job) { return job_errors(job); }, [this] { return jobs_ended_(); });
  collect_scope_ = CollectScopeRegistry::instance().register_hub(hub_);
  try {
    worker_name_ = "embedded-worker-" + std::to_string(g_worker_counter.fetch_add(1));
    // Only this process knows the token: nothing else can register or submit.
    const std::string token = make_random_token();
    cluster::Coordinator::Config config;
    config.listen_host = "127.0.0.1";
    config.cluster_token = token;
    // Its only worker runs in this process: a silent worker or a stalled
    // outbox means the process is starved, not that the worker is gone, and
    // a stage that cannot keep up slows its producers instead of failing the
    // job. A closed connection still ends the session.
    config.expire_silent_workers = false;
    config.outbound_stall_timeout = std::chrono::milliseconds(0);
    coordinator_ = std::make_unique<cluster::Coordinator>(std::move(config));
    port_ = coordinator_->start(0);
    coordinator_->expect_workers({worker_name_});
    cluster::Worker::Config worker_config;
    worker_config.slots = static_cast<std::uint32_t>(std::min<std::uint64_t>(options_.worker_slots, UINT32_MAX));
    worker_config.cluster_token = token;
    // The coordinator lives in this process: when the worker hears nothing
    // from it, the process stood still (SIGSTOP, a starved machine), and a
    // lease would end a session whose peer is alive. A closed connection
    // still ends it; the coordinator keeps its own watch on silence.
    worker_config.coordinator_heartbeat_timeout = std::chrono::milliseconds(0);
    worker_ = std::make_unique<cluster::Worker>(worker_name_, "127.0.0.1", std::move(worker_config));
    connect_worker_within_(std::chrono::steady_clock::now() + kRegistrationWait);
    if (!coordinator_->await_registrations(kRegistrationWait)) {
      throw std::runtime_error("EmbeddedEngine: in-process Worker failed to register");
    }
  } catch (...) {
    CollectScopeRegistry::instance().unregister(collect_scope_);
    hub_->detach();
    if (worker_) worker_->stop();
    if (coordinator_) coordinator_->stop();
    throw;
  }
}

void EmbeddedEngine::connect_worker_within_(std::chrono::steady_clock::time_point deadline) {
  // Both ends live in this process: a transport failure while registering
  // (a connection the starved coordinator closed before admitting it) is no
  // verdict on the engine, so the worker registers again (the coordinator
  // takes a re-registration under the same id) until the time the engine
  // gives registration has passed.
  for (std::chrono::milliseconds pause{20};; pause = std::min(pause * 2, std::chrono::milliseconds(500))) {
    try {
      worker_->connect_to_coordinator("127.0.0.1", port_);
      return;
    } catch (const cluster::WorkerConnectionError& e) {
      if (e.permanent || std::chrono::steady_clock::now() + pause >= deadline) throw;
    }
    std::this_thread::sleep_for(pause);
  }
}

EmbeddedEngine::~EmbeddedEngine() {
  CollectScopeRegistry::instance().unregister(collect_scope_);
  if (hub_) {
    hub_->abort_all();
    hub_->detach();
  }
  try {
    if (!job_ids().empty()) cancel_all();
  } catch (...) {
    // Teardown goes on: the worker and coordinator stop below whatever the cancels did.
  }
  {
    std::lock_guard lock(queryable_state_mutex_);
    if (queryable_state_) queryable_state_->stop();
  }
  worker_->stop();
  coordinator_->stop();
  // Nothing of this engine writes into the directory any more.
  checkpoint_dir_lock_.reset();
  sql::unregister_catalog_functions(catalog_);
}

std::uint16_t EmbeddedEngine::queryable_state_port() const {
  std::lock_guard lock(queryable_state_mutex_);
  return queryable_state_ ? queryable_state_->port() : 0;
}

std::uint16_t EmbeddedEngine::open_queryable_state_() {
  std::lock_guard lock(queryable_state_mutex_);
  if (!queryable_state_) {
    const char* auth = std::getenv("RIVUL_AUTH_TOKEN");
    // This engine's jobs run on its one worker: the scans serve only theirs.
    queryable_state_ = std::make_unique<http::HttpResponder>(
        [worker = worker_name_](const http::HttpRequest& request) { return serve_queryable_state(worker, request); },
        auth != nullptr && *auth != '\0' ? std::string(auth) : make_random_token());
  }
  return queryable_state_->port();
}

int EmbeddedEngine::run_(const std::string& script, std::ostream& out, std::ostream& err, bool explain,
                         bool print_bare_select, std::vector<std::string>* collect_tables) {
  // While a script runs, the jobs it plans are still to come.
  scripts_running_.fetch_add(1, std::memory_order_acq_rel);
  struct Done {
    std::atomic<int>& running;
    ~Done() { running.fetch_sub(1, std::memory_order_acq_rel); }
  } done{scripts_running_};
  sql::ScriptRunOptions run;
  run.explain = explain;
  run.parallelism = static_cast<std::uint32_t>(options_.parallelism);
  run.job_name = options_.job_name;
  run.print_bare_select = print_bare_select;
  run.collect_tables = collect_tables;
  const sql::ScriptIO io{out, err};
  return sql::run_script(script, catalog_, run, io,
                         [this, &err](const cluster::JobGraphSpec& graph, const std::string& name) {
                           return submit_spec_(graph, name, err);
                         });
}

bool EmbeddedEngine::jobs_ended_() {
  if (scripts_running_.load(std::memory_order_acquire) > 0) return false;
  const std::vector<std::uint64_t> ids = job_ids();
  if (ids.empty()) return false;
  for (std::uint64_t id : ids) {
    if (!await_job(id, 0)) return false;
  }
  // A script that began meanwhile may submit a writer yet.
  return scripts_running_.load(std::memory_order_acquire) == 0 && job_ids().size() == ids.size();
}

int EmbeddedEngine::execute_script(const std::string& script) {
  return run_(script, *options_.out, *options_.err, options_.explain, options_.print_bare_select, nullptr);
}

columnar::Result<std::string> EmbeddedEngine::submit_select_to_collect(const std::string& script) {
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> tables;
  if (run_(script, out, err, false, false, &tables) != 0) return columnar::Status::Invalid("SELECT failed: ", err.str());
  if (tables.size() != 1) {
    return columnar::Status::Invalid("expected exactly one bare SELECT statement, got ", tables.size(),
                                     " (DDL and INSERT belong in updates)");
  }
  return tables.front();
}

columnar::Status EmbeddedEngine::execute_update(const std::string& script) {
  std::ostringstream out;
  std::ostringstream err;
  const std::size_t before = job_ids().size();
  if (run_(script, out, err, false, false, nullptr) != 0) return columnar::Status::Invalid("statement failed: ", err.str());
  if (job_ids().size() == before) return columnar::Status::OK();
  if (await_all({})) return columnar::Status::OK();
  std::string text;
  for (const auto& error : errors_) text += error + "; ";
  return columnar::Status::Invalid("update job failed: ", text);
}

bool EmbeddedEngine::await_all(const std::function<bool()>& stop) {
  std::vector<JobEntry> pending;
  {
    std::lock_guard lock(jobs_mutex_);
    pending = jobs_;
  }
  std::ostream& err = *options_.err;
  auto deadline = std::chrono::steady_clock::time_point::max();
  bool draining = false;
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    if (!draining && stop && stop()) {
      err << "stopping: cancelling " << pending.size() << " running job(s), draining\n";
      cancel_all();
      deadline = std::chrono::steady_clock::now() + kDrainAfterCancel;
      draining = true;
    }
    std::erase_if(pending, [this](const JobEntry& job) { return await_job(job.id, kPollStep.count()); });
  }
  if (!pending.empty()) err << "warning: " << pending.size() << " job(s) did not drain within 30s of cancel\n";
  const bool all_completed = pending.empty();
  // Each call reports the errors of every job as they stand now.
  errors_.clear();
  std::vector<JobEntry> jobs;
  {
    std::lock_guard lock(jobs_mutex_);
    jobs = jobs_;
  }
  for (const auto& job : jobs) {
    for (const auto& error : failure_errors(job.id)) errors_.push_back(job.name + ": " + error);
  }
  if (cancelled_) {
    for (const auto& error : errors_) err << "note (post-cancel): " << error << '\n';
    return all_completed;
  }
  for (const auto& error : errors_) err << "error: " << error << '\n';
  return errors_.empty() && all_completed;
}

std::vector<std::uint64_t> EmbeddedEngine::job_ids() const {
  std::lock_guard lock(jobs_mutex_);
  std::vector<std::uint64_t> ids;
  ids.reserve(jobs_.size());
  for (const auto& job : jobs_) ids.push_back(job.id);
  return ids;
}

bool EmbeddedEngine::has_job(std::uint64_t job) const {
  std::lock_guard lock(jobs_mutex_);
  return std::any_of(jobs_.begin(), jobs_.end(), [job](const JobEntry& entry) { return entry.id == job; });
}

bool EmbeddedEngine::await_job(std::uint64_t job, std::int64_t wait_ms) {
  // The coordinator's wait also covers a record of the clean finish still
  // being written; its history alone would report the job done before that.
  return coordinator_->await_job_completion(job, std::chrono::milliseconds(std::max<std::int64_t>(wait_ms, 0)));
}

void EmbeddedEngine::cancel_job(std::uint64_t job) {
  // The coordinator accepts a cancel only of a job that has not completed,
  // deciding under its own lock; the hub holds its streams' decisions
  // meanwhile, so a job that ended first keeps its outcome.
  const auto cancel = [&] {
    try {
      return coordinator_->cancel_job(job).ok;
    } catch (const std::exception& e) {
      *options_.err << "warning: cancel of job " << job << " failed: " << e.what() << '\n';
      return false;
    }
  };
  hub_->note_user_cancel(job, cancel);
}

void EmbeddedEngine::cancel_all() {
  cancelled_ = true;
  // A job that already ended keeps its outcome, failures included: the
  // coordinator refuses its cancel, also when it ends just before.
  for (std::uint64_t job : job_ids()) cancel_job(job);
}

std::vector<std::string> EmbeddedEngine::job_errors(std::uint64_t job) const { return coordinator_->job_errors(job); }

std::vector<std::string> EmbeddedEngine::failure_errors(std::uint64_t job) const {
  if (hub_->user_cancelled(job)) return {};
  return job_errors(job);
}

columnar::Result<std::shared_ptr<columnar::RecordBatchReader>> EmbeddedEngine::collect_reader(
    const std::string& table) {
  const sql::TableDef* def = catalog_.get_table(table);
  if (def == nullptr) {
    return columnar::Status::KeyError("collect_reader: no table named '", table, "' in the engine catalog");
  }
  const auto connector = def->properties.find("connector");
  if (connector == def->properties.end() || connector->second != "collect") {
    return columnar::Status::Invalid("collect_reader: table '", table, "' is not a connector='collect' table");
  }
  const auto changelog = def->properties.find("changelog");
  bool is_changelog = changelog != def->properties.end() && changelog->second == "true";
  {
    std::lock_guard lock(jobs_mutex_);
    is_changelog = is_changelog || changelog_collects_.contains(table);
  }
  const std::string text = sql::serialize_row_schema(def->columns, sql::RowLayout::text_timestamps);
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto schema, collect_stream_schema(collect_columns(text, is_changelog)));
  auto queue = hub_->queue(table);
  if (!queue->claim_consumer()) {
    return columnar::Status::Invalid("collect_reader: table '", table,
                                     "' already has a consumer (one reader per table)");
  }
  return make_collect_reader(std::move(schema), std::move(queue), hub_, table);
}

int EmbeddedEngine::submit_spec_(const cluster::JobGraphSpec& graph, const std::string& job_name,
                                 std::ostream& err) {
  cluster::CheckpointConfig checkpoint;
  checkpoint.checkpoint_dir = options_.checkpoint_dir;
  checkpoint.interval_ms = options_.checkpoint_dir.empty() ? 0 : options_.checkpoint_interval_ms;
  checkpoint.state_backend_uri = options_.state_backend_uri;
  checkpoint.capture_dir = options_.capture_dir;
  checkpoint.capture_records = options_.capture_records;
  checkpoint.max_restarts_on_worker_loss = -1;
  checkpoint.resume_from_checkpoint_dir = true;
  checkpoint.fresh_start = options_.fresh_start;

  cluster::JobGraphSpec copy = graph;
  try {
    // A directory of a registered store scheme ("://") is the store's to guard.
    if (!checkpoint_dir_lock_ && !options_.checkpoint_dir.empty() &&
        options_.checkpoint_dir.find("://") == std::string::npos)
      checkpoint_dir_lock_ = std::make_unique<cluster::CheckpointDirLock>(options_.checkpoint_dir);
    for (auto& op : copy.ops) {
      if (op.type == kCollectSinkKind) op.params["collect_scope"] = collect_scope_;
      // A GROUP BY serves its groups.
      if (op.type == sql_ops::kind::aggregate_row) open_queryable_state_();
      if (op.type == kQueryableStateSourceKind) {
        std::string& port = op.params["coordinator_port"];
        if (port.empty()) port = std::to_string(open_queryable_state_());
      }
    }
    const std::uint64_t id =
        coordinator_->submit_job(copy, cluster::OperatorRegistry::default_instance(), {}, checkpoint);
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back({id, job_name.empty() ? "job_" + std::to_string(id) : job_name});
    }
    for (const auto& op : copy.ops) {
      if (op.type != kCollectSinkKind) continue;
      const auto table = op.params.find("collect_table");
      if (table == op.params.end()) continue;
      hub_->queue(table->second)->add_feed(id);
      if (const auto changelog = op.params.find("collect_changelog");
          changelog != op.params.end() && changelog->second == "true") {
        std::lock_guard lock(jobs_mutex_);
        changelog_collects_.insert(table->second);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    err << "error: submit failed: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace rivul::embed
