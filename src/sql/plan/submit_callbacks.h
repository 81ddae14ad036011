#pragma once

// Ready-made submit callbacks for the script runner: print each job graph as
// JSON, or post it to a remote coordinator's job-submission endpoint.

#include <cstdint>
#include <ostream>
#include <string>

#include "sql/plan/script_runner.h"

namespace rivul::sql {

// Sent as query parameters of the HTTP submission when set.
struct SubmitCheckpointOptions {
  std::string state_backend;
  std::string checkpoint_dir;
  std::int64_t checkpoint_interval_ms = 0;
  std::string restore_from_dir;
  std::uint64_t restore_from_checkpoint_id = 0;
  std::string alignment;
  std::uint32_t max_restarts_on_worker_loss = 0;
};

// Writes each graph's JSON and a newline to `out` (which must outlive the
// callback); always 0.
SubmitCallback make_print_submit(std::ostream& out);

// Posts each graph's JSON to "/api/v1/jobs/spec" of host:port with the job
// name and the set options as query parameters, and RIVUL_AUTH_TOKEN as the
// bearer token when set (sent only where the HTTP client allows: TLS or
// loopback). The reply body goes to `out`; 0 only for status 200.
SubmitCallback make_http_submit(std::string host, std::uint16_t port, SubmitCheckpointOptions options,
                                std::ostream& out, std::ostream& err);

// The request target of one submission.
std::string http_submit_target(const std::string& job_name, const SubmitCheckpointOptions& options);

}  // namespace rivul::sql
