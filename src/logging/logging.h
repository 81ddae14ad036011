#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace rivul {

// Severity of an operator message; other values are logged as info.
enum class LogSeverity : int { debug = 0, info = 1, warn = 2, error = 3 };

namespace logging {

struct LoggingConfig {
  std::string level = "info";  // "trace" ... "off"; unknown texts give info
  std::string logger_name;     // root logger name; empty means "rivul"
  std::string file_path;       // empty: no log file
  std::uint64_t max_file_size_mb = 50;
  std::uint64_t max_files = 10;
  bool compress = true;
  std::int32_t zstd_level = 3;
  bool console = true;  // standard error
  bool async = false;
  std::uint64_t async_queue_size = 8192;
  std::uint64_t async_threads = 1;
};

// Configures logging for the process. A second call while configured only
// logs a warning. Throws when the log file cannot be opened, leaving logging
// unconfigured.
void init(const LoggingConfig& config);

// When unconfigured: init with the defaults, the given root name and the
// level from RIVUL_LOG_LEVEL when that is set and non-empty.
void init_from_env_if_unconfigured(std::string logger_name);

// The named logger over the shared sinks, created on first use. While
// unconfigured: a new, unregistered standard-error logger on each call.
std::shared_ptr<spdlog::logger> logger(std::string_view name);

std::shared_ptr<spdlog::logger> root_logger();

// Non-owning; valid until shutdown. Null when unconfigured.
spdlog::logger* host_logger() noexcept;

// Back to unconfigured: flushes and drops every logger, stops the flusher.
void shutdown();

// `text` with each control byte (below 0x20, and 0x7F) written as an
// escape, "\n", "\r", "\t" or "\x" and two hex digits; every other byte as it
// is. Every field the facade and op_log are handed goes through it, so no
// text can end a log line early or forge another.
std::string escape_control_bytes(std::string_view text);
bool has_control_bytes(std::string_view text) noexcept;

// One operator message under the operator's name (source) through the sinks
// of the given logger, on the calling thread. A null logger writes the
// fallback line.
void op_log(spdlog::logger* logger, LogSeverity severity, std::string_view source, std::string_view message);

}  // namespace logging

// Component messages; the category ("coordinator.checkpoint", "worker.commit")
// names the logger. Messages are finished text.
namespace log {
void trace(std::string_view category, std::string message);
void debug(std::string_view category, std::string message);
void info(std::string_view category, std::string message);
void warn(std::string_view category, std::string message);
void error(std::string_view category, std::string message);
}  // namespace log

}  // namespace rivul
