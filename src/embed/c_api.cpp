// The exported C functions: each forwards to one operation of the embedded
// engine, catches everything it throws, and turns the outcome into a result
// code and the handle's last error.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "cluster/built_in_factories.h"
#include "columnar/c_data.h"
#include "columnar/memory_pool.h"
#include "columnar/small_object_pool.h"
#include "embed/engine.h"
#include "logging/logging.h"
#include "rivul/rivul.h"

static_assert(sizeof(rivul_engine_options) == 64);
static_assert(offsetof(rivul_engine_options, parallelism) == 8);
static_assert(offsetof(rivul_engine_options, state_backend_uri) == 16);
static_assert(offsetof(rivul_engine_options, checkpoint_dir) == 24);
static_assert(offsetof(rivul_engine_options, checkpoint_interval_ms) == 32);
static_assert(offsetof(rivul_engine_options, catalog_dir) == 40);
static_assert(offsetof(rivul_engine_options, fresh_start) == 48);
static_assert(offsetof(rivul_engine_options, plugins) == 56);

namespace {

// What the engine prints while it works on a handle. Every write takes the
// lock, so a cancel printing on one thread never races a call that empties
// or reads the capture on another.
class CaptureBuffer final : public std::streambuf {
 public:
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, std::string());
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    text_.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

constexpr auto kPollStep = std::chrono::milliseconds(200);
constexpr std::int64_t kPollStepMs = 200;

thread_local std::string g_open_error;

}  // namespace

struct rivul_engine {
  CaptureBuffer capture_buffer;
  std::ostream captured{&capture_buffer};
  std::unique_ptr<rivul::embed::EmbeddedEngine> engine;
  std::mutex mutex;
  std::string last_error;

  // Run by every call that works on the engine before it starts.
  void prologue() {
    std::lock_guard lock(mutex);
    capture_buffer.clear();
    last_error.clear();
  }

  // A script that succeeded may still have warned: each line goes to the
  // log at warning level, where a host sees it, and leaves the capture.
  void log_warnings() {
    std::string text;
    {
      std::lock_guard lock(mutex);
      text = capture_buffer.take();
    }
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      if (line.rfind("warning: ", 0) == 0) line.remove_prefix(9);
      if (!line.empty()) rivul::log::warn("embed.script", std::string(line));
    }
  }

  // The message, then ": " and what was captured since the prologue.
  void set_error(const std::string& message) {
    std::lock_guard lock(mutex);
    const std::string text = capture_buffer.take();
    last_error = message;
    if (!text.empty()) {
      if (!message.empty()) last_error += ": ";
      last_error += text;
    }
  }
};

namespace {

// The fields the caller's struct reaches, over the engine's defaults. What a
// script shows (plans, the tables it lists) goes to standard output, as the
// rows of a bare SELECT do; errors and warnings go to the capture.
rivul::embed::EngineOptions engine_options(const rivul_engine_options* in, std::ostream& captured) {
  rivul::embed::EngineOptions out;
  out.out = &std::cout;
  out.err = &captured;
  if (in == nullptr) return out;
  const std::uint64_t size = in->struct_size;
  const auto reaches = [size](std::size_t end) { return size >= end; };
  if (reaches(12) && in->parallelism != 0) out.parallelism = in->parallelism;
  if (reaches(24) && in->state_backend_uri != nullptr) out.state_backend_uri = in->state_backend_uri;
  if (reaches(32) && in->checkpoint_dir != nullptr) out.checkpoint_dir = in->checkpoint_dir;
  if (reaches(40) && in->checkpoint_interval_ms >= 1) out.checkpoint_interval_ms = in->checkpoint_interval_ms;
  if (reaches(48) && in->catalog_dir != nullptr) out.catalog_dir = in->catalog_dir;
  if (reaches(52)) out.fresh_start = in->fresh_start != 0;
  if (reaches(64) && in->plugins != nullptr) {
    const std::string_view list = in->plugins;
    for (std::size_t begin = 0; begin < list.size();) {
      const std::size_t end = std::min(list.find(':', begin), list.size());
      if (end > begin) out.plugins.emplace_back(list.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  return out;
}

// Runs one call on an open engine: clears the previous outcome first, and
// turns anything thrown into the handle's last error and -1.
template <typename Body>
int guarded(rivul_engine* engine, const char* name, Body&& body) {
  engine->prologue();
  try {
    return body();
  } catch (const std::exception& e) {
    engine->set_error(e.what());
  } catch (...) {
    engine->set_error(std::string(name) + ": unknown failure");
  }
  return -1;
}

// An id the coordinator never had: -1 with "no such job" set.
bool known_job(rivul_engine* engine, uint64_t job_id) {
  if (engine->engine->has_job(job_id)) return true;
  engine->set_error("no such job");
  return false;
}

}  // namespace

extern "C" {

int rivul_abi_version(void) { return 2; }

const char* rivul_version(void) { return "0.11.0"; }

rivul_engine* rivul_engine_open(const rivul_engine_options* options) {
  if (options != nullptr && options->struct_size == 0) {
    g_open_error =
        "rivul_engine_open: rivul_engine_options.struct_size is 0; initialise the struct with "
        "RIVUL_ENGINE_OPTIONS_INIT (or set struct_size = sizeof(rivul_engine_options))";
    return nullptr;
  }
  std::unique_ptr<rivul_engine> handle;
  try {
    if (options != nullptr && options->struct_size >= 12 && options->parallelism < 0) {
      g_open_error = "rivul_engine_open: rivul_engine_options.parallelism must not be negative (got " +
                     std::to_string(options->parallelism) + ")";
      return nullptr;
    }
    rivul::embed::pin_embedded_arrow_pool_once();
    rivul::cluster::ensure_built_ins_registered();
    handle = std::make_unique<rivul_engine>();
    handle->engine = std::make_unique<rivul::embed::EmbeddedEngine>(engine_options(options, handle->captured));
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (handle) {
      const std::string captured = handle->capture_buffer.take();
      if (!captured.empty()) text += ": " + captured;
    }
    g_open_error = std::move(text);
    return nullptr;
  } catch (...) {
    g_open_error = "rivul_engine_open: unknown failure";
    return nullptr;
  }
  g_open_error.clear();
  return handle.release();
}

void rivul_engine_close(rivul_engine* engine) {
  if (engine == nullptr) return;
  try {
    engine->engine->cancel_all();
  } catch (...) {
    // Closing goes on; the engine's teardown stops what still runs.
  }
  try {
    delete engine;
  } catch (...) {
    // Nothing may leave the C interface.
  }
  // The engine's threads have ended and left the blocks they kept in the
  // process's stores: hand those back.
  rivul::columnar::small_object_pool_release();
  rivul::columnar::default_memory_pool()->ReleaseUnused();
}

int rivul_exec(rivul_engine* engine, const char* sql) {
  if (engine == nullptr || sql == nullptr) return -1;
  return guarded(engine, "rivul_exec", [&] {
    const int status = engine->engine->execute_script(sql);
    std::cout.flush();
    if (status != 0) {
      engine->set_error("");
    } else {
      engine->log_warnings();
    }
    return status;
  });
}

const char* rivul_last_error(rivul_engine* engine) {
  if (engine == nullptr) return "";
  std::lock_guard lock(engine->mutex);
  return engine->last_error.c_str();
}

const char* rivul_open_error(void) { return g_open_error.c_str(); }

size_t rivul_job_count(rivul_engine* engine) {
  if (engine == nullptr) return 0;
  try {
    return engine->engine->job_ids().size();
  } catch (...) {
    return 0;
  }
}

uint64_t rivul_job_id_at(rivul_engine* engine, size_t index) {
  if (engine == nullptr) return 0;
  try {
    const auto ids = engine->engine->job_ids();
    return index < ids.size() ? ids[index] : 0;
  } catch (...) {
    return 0;
  }
}

int rivul_job_wait(rivul_engine* engine, uint64_t job_id, int64_t timeout_ms) {
  if (engine == nullptr) return -1;
  return guarded(engine, "rivul_job_wait", [&] {
    // An id the coordinator never had would never complete.
    if (!known_job(engine, job_id)) return -1;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (engine->engine->await_job(job_id, kPollStepMs)) return 0;
      if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(timeout_ms)) {
        return 1;
      }
    }
  });
}

int rivul_job_cancel(rivul_engine* engine, uint64_t job_id) {
  if (engine == nullptr) return -1;
  return guarded(engine, "rivul_job_cancel", [&] {
    if (!known_job(engine, job_id)) return -1;
    engine->engine->cancel_job(job_id);
    return 0;
  });
}

int rivul_await_all(rivul_engine* engine, int64_t timeout_ms) {
  if (engine == nullptr) return -1;
  return guarded(engine, "rivul_await_all", [&] {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (std::uint64_t id : engine->engine->job_ids()) {
      while (!engine->engine->await_job(id, kPollStep.count())) {
        if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return 1;
      }
    }
    std::string joined;
    for (std::uint64_t id : engine->engine->job_ids()) {
      for (const auto& error : engine->engine->failure_errors(id)) {
        if (!joined.empty()) joined += "; ";
        joined += "job " + std::to_string(id) + ": " + error;
      }
    }
    if (joined.empty()) return 0;
    engine->set_error(joined);
    return -1;
  });
}

void rivul_cancel_all(rivul_engine* engine) {
  if (engine == nullptr) return;
  try {
    engine->engine->cancel_all();
  } catch (...) {
    // Swallowed: nothing may leave the C interface.
  }
}

int rivul_collect_stream(rivul_engine* engine, const char* table, struct ArrowArrayStream* out) {
  if (engine == nullptr || table == nullptr || out == nullptr) return -1;
  return guarded(engine, "rivul_collect_stream", [&] {
    auto reader = engine->engine->collect_reader(table);
    if (!reader.ok()) {
      engine->set_error(reader.status().ToString());
      return -1;
    }
    const auto exported = rivul::columnar::ExportRecordBatchReader(std::move(reader).ValueUnsafe(), out);
    if (!exported.ok()) {
      engine->set_error(exported.ToString());
      return -1;
    }
    return 0;
  });
}

}  // extern "C"
