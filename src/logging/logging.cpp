/*
 * Sets up process-wide logging on spdlog and carries messages to stderr, a rotating file and the
 * in-memory ring. The first init builds the sinks and the root logger and keeps them in one
 * mutex-guarded state; named loggers made afterwards share those sinks. The rivul::log functions
 * go through such a named logger, while op_log writes straight to the sinks of the logger it is
 * handed. With no logger to use, both fall back to a plain stderr line that is also pushed to the
 * ring. Both escape control bytes in the source and the text, so a message stays on one line.
 */
#include "logging/logging.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "logging/sinks.h"
#include "logging/log_buffer.h"

namespace rivul::logging {

namespace {

using Level = spdlog::level::level_enum;

constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S.%e] [%n] [%l] %v";

// Every member is read and written under mu. A non-null root is what marks logging as configured.
struct LoggingState {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> root;  // null while unconfigured
  std::vector<spdlog::sink_ptr> sinks;   // shared by every logger made here
  bool async = false;
};

LoggingState& state() {
  // Never destroyed: threads and static destructors may log during exit.
  static LoggingState* const s = new LoggingState;
  return *s;
}

// Matching is exact and lower case: "WARN" or an unknown word gives info.
Level parse_level(std::string_view text) {
  if (text == "trace") return Level::trace;
  if (text == "debug") return Level::debug;
  if (text == "info") return Level::info;
  if (text == "warn" || text == "warning") return Level::warn;
  if (text == "err" || text == "error") return Level::err;
  if (text == "critical") return Level::critical;
  if (text == "off") return Level::off;
  return Level::info;
}

Level severity_level(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::debug:
      return Level::debug;
    case LogSeverity::info:
      return Level::info;
    case LogSeverity::warn:
      return Level::warn;
    case LogSeverity::error:
      return Level::err;
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return Level::info;
}

// 10 gives 10485760. The largest value that fits is 2^44 - 1; 2^44 itself would shift to 0, so it
// gives the maximum instead.
std::uint64_t mib_to_bytes(std::uint64_t mib) {
  // A limit too large to express in bytes means no practical limit.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return mib > (kMax >> 20) ? kMax : mib << 20;
}

void style(spdlog::logger& l, Level level) {
  l.set_level(level);
  l.set_pattern(kPattern, spdlog::pattern_time_type::local);
  // Lines below warn may stay buffered until the periodic flush started in init_locked.
  l.flush_on(Level::warn);
}

// The caller holds st.mu. An async logger uses the pool that init_locked created, and when the
// queue is full it makes the logging thread wait rather than lose the message.
std::shared_ptr<spdlog::logger> make_shared_sinks_logger(std::string name, const LoggingState& st) {
  if (st.async) {
    return std::make_shared<spdlog::async_logger>(std::move(name), st.sinks.begin(), st.sinks.end(),
                                                  spdlog::thread_pool(), spdlog::async_overflow_policy::block);
  }
  return std::make_shared<spdlog::logger>(std::move(name), st.sinks.begin(), st.sinks.end());
}

// The caller holds st.mu. The first configuration wins; a later one only leaves a warning in the
// log.
void init_locked(LoggingState& st, const LoggingConfig& config) {
  if (st.root) {
    st.root->warn("rivul::logging::init called more than once; ignoring");
    return;
  }
  // Built aside and stored only once everything succeeded, so that a log
  // file that cannot be opened leaves logging unconfigured.
  std::vector<spdlog::sink_ptr> sinks;
  if (config.console) sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic));
  if (!config.file_path.empty()) {
    sinks.push_back(std::make_shared<CompressingRotatingFileSink<std::mutex>>(
        config.file_path, mib_to_bytes(config.max_file_size_mb), config.max_files, config.compress,
        config.zstd_level));
  }
  // Added whatever the configuration says, so the ring fills even with console and file both off.
  sinks.push_back(std::make_shared<LogBufferSink>(LogBuffer::global()));

  const std::string name = config.logger_name.empty() ? "rivul" : config.logger_name;
  std::shared_ptr<spdlog::logger> root;
  if (config.async) {
    // Has to come before the logger is built, because spdlog::thread_pool() returns the pool set
    // here.
    spdlog::init_thread_pool(config.async_queue_size, config.async_threads);
    root = std::make_shared<spdlog::async_logger>(name, sinks.begin(), sinks.end(), spdlog::thread_pool(),
                                                  spdlog::async_overflow_policy::block);
  } else {
    root = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  }
  style(*root, parse_level(config.level));

  st.sinks = std::move(sinks);
  st.async = config.async;
  st.root = root;

  // register_logger throws when the name is taken, so an earlier logger of that name is removed
  // first.
  spdlog::drop(name);
  spdlog::register_logger(root);
  spdlog::set_default_logger(root);
  spdlog::flush_every(std::chrono::seconds(1));
}

// Yields the four words LogRecord uses: trace folds into "debug" and critical into "error".
const char* fallback_word(Level level) {
  switch (level) {
    case Level::trace:
    case Level::debug:
      return "debug";
    case Level::warn:
      return "warn";
    case Level::err:
    case Level::critical:
      return "error";
    default:
      return "info";
  }
}

// A field as it is written: the text itself when it holds no control byte,
// else its escaped copy.
class Field {
 public:
  // Without control bytes the view refers to the caller's text, which must then outlive this
  // object.
  explicit Field(std::string_view text) : view_(text) {
    if (has_control_bytes(text)) {
      escaped_ = escape_control_bytes(text);
      view_ = escaped_;
    }
  }
  // A copied view_ would still point into the first object's escaped_.
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
  std::string_view view() const noexcept { return view_; }

 private:
  std::string escaped_;
  std::string_view view_;
};

// The line written when no logger is available; never filtered by level.
void legacy_emit(Level level, std::string_view raw_source, std::string_view raw_message) {
  const Field source_field(raw_source);
  const Field message_field(raw_message);
  const std::string_view source = source_field.view();
  const std::string_view message = message_field.view();
  static std::mutex stderr_mu;
  const char* word = fallback_word(level);
  std::string line;
  // The fixed parts take at most 11 bytes ("[error] ", ": " and the newline), so the line needs a
  // single allocation.
  line.reserve(source.size() + message.size() + 16);
  line.append("[").append(word).append("] ").append(source).append(": ").append(message).append("\n");
  {
    std::lock_guard lock(stderr_mu);
    write_stderr(line);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // No LogBufferSink is involved on this path, so the record is pushed by hand, with the escaped
  // text.
  LogBuffer::global().push(LogRecord{std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), word,
                                     std::string(source), std::string(message)});
}

// Reports a sink failure exactly as a logger named after the source would.
struct SinkErrorReporter final : spdlog::logger {
  using spdlog::logger::logger;
  // err_handler_ is protected in spdlog::logger; deriving from it is what gives access.
  void report(const std::string& what) { err_handler_(what); }
};

void facade_emit(Level level, std::string_view category, const std::string& message) {
  std::shared_ptr<spdlog::logger> root;
  {
    auto& st = state();
    std::lock_guard lock(st.mu);
    // Copied so that the lock is released before logger() below, which takes the same
    // non-recursive mutex.
    root = st.root;
  }
  if (!root) {
    legacy_emit(level, category, message);
    return;
  }
  const Field name(category);
  const std::shared_ptr<spdlog::logger> target = logger(name.view());
  // Tested before the message is scanned, so a filtered message costs no escaping.
  if (!target->should_log(level)) return;
  const Field text(message);
  // Passed as a plain string, not a format, so braces in the message are printed as they are.
  target->log(level, spdlog::string_view_t(text.view().data(), text.view().size()));
}

}  // namespace

bool has_control_bytes(std::string_view text) noexcept {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative; the cast lets UTF-8 text
    // pass.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

std::string escape_control_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // High digit first: 0x1B has the halves 1 and 11 and becomes \x1b.
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

void init(const LoggingConfig& config) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  init_locked(st, config);
}

// The check and the setup share one lock, so of two racing threads only one configures. Unlike
// init, a repeated call is silent.
void init_from_env_if_unconfigured(std::string logger_name) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  if (st.root) return;
  LoggingConfig config;
  config.logger_name = std::move(logger_name);
  if (const char* level = std::getenv("RIVUL_LOG_LEVEL"); level != nullptr && *level != '\0') config.level = level;
  init_locked(st, config);
}

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  std::string key(name);
  if (auto found = spdlog::get(key)) return found;
  auto& st = state();
  std::lock_guard lock(st.mu);
  if (auto found = spdlog::get(key)) return found;  // made by another thread meanwhile
  if (st.root) {
    auto made = make_shared_sinks_logger(std::move(key), st);
    // The level is a copy: later changes of the root level do not reach it.
    style(*made, st.root->level());
    spdlog::register_logger(made);
    return made;
  }
  // Not registered, so a call made after init finds no such name and builds a logger on the shared
  // sinks.
  auto made = std::make_shared<spdlog::logger>(
      std::move(key), std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic));
  made->set_pattern(kPattern, spdlog::pattern_time_type::local);
  return made;
}

std::shared_ptr<spdlog::logger> root_logger() {
  auto& st = state();
  std::lock_guard lock(st.mu);
  return st.root;
}

// The pointer carries no ownership and must not be used once shutdown has released the root.
// Locking can throw, hence the catch; the null result sends op_log to its fallback.
spdlog::logger* host_logger() noexcept {
  try {
    auto& st = state();
    std::lock_guard lock(st.mu);
    return st.root.get();
  } catch (...) {
    return nullptr;
  }
}

void shutdown() {
  {
    auto& st = state();
    std::lock_guard lock(st.mu);
    // Cleared before spdlog itself stops, so that messages arriving meanwhile find no root and
    // take the fallback.
    st.root.reset();
    st.sinks.clear();
  }
  spdlog::shutdown();
}

void op_log(spdlog::logger* logger, LogSeverity severity, std::string_view source, std::string_view message) {
  const Level level = severity_level(severity);
  if (logger == nullptr) {
    legacy_emit(level, source, message);
    return;
  }
  if (!logger->should_log(level)) return;
  const Field name(source);
  const Field text(message);
  // Dispatches straight to the logger's sinks under the operator's name, on
  // this thread, flushing from warn up: the lines are those a throwaway
  // logger named after the operator would write, without building one.
  const spdlog::details::log_msg msg(spdlog::string_view_t(name.view().data(), name.view().size()), level,
                                     spdlog::string_view_t(text.view().data(), text.view().size()));
  // A standard exception is reported and swallowed, so the remaining sinks still get the message;
  // anything else is reported and rethrown.
  const auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      SinkErrorReporter(std::string(name.view())).report(e.what());
    } catch (...) {
      SinkErrorReporter(std::string(name.view())).report("Rethrowing unknown exception in logger");
      throw;
    }
  };
  const auto& sinks = logger->sinks();
  for (const auto& sink : sinks) {
    if (sink->should_log(level)) guarded([&] { sink->log(msg); });
  }
  // Repeats the flush_on threshold set in style, which does not apply here because the logger's
  // own log call is bypassed.
  if (level >= Level::warn) {
    for (const auto& sink : sinks) guarded([&] { sink->flush(); });
  }
}

}  // namespace rivul::logging

namespace rivul::log {

// The five functions differ only in level. Before init none of them is filtered, and trace lines
// then read "[debug]".
void trace(std::string_view category, std::string message) {
  logging::facade_emit(spdlog::level::trace, category, message);
}
void debug(std::string_view category, std::string message) {
  logging::facade_emit(spdlog::level::debug, category, message);
}
void info(std::string_view category, std::string message) {
  logging::facade_emit(spdlog::level::info, category, message);
}
void warn(std::string_view category, std::string message) {
  logging::facade_emit(spdlog::level::warn, category, message);
}
void error(std::string_view category, std::string message) {
  logging::facade_emit(spdlog::level::err, category, message);
}

}  // namespace rivul::log
