/*
 * Builds one JSON object per protocol step and appends it as a line to a file that this process
 * opens on first use. The first enabled() call reaches decide(), which reads the environment,
 * opens the file and stores the outcome in an atomic for later calls to read. An Event gathers its
 * fields in its own string without locking. Only emit() takes the state mutex, to number, stamp
 * and write the line. Role, process id, descriptor and sequence number are shared under that
 * mutex.
 */
#include "events/protocol_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <mutex>
#include <stdexcept>


namespace rivul::protocol_trace {
namespace {

struct State {
  std::mutex mutex;
  std::string directory;
  std::string role;
  std::int64_t pid = 0;
  int fd = -1;
  // Number of the last line emitted; it is incremented before use, so a newly opened file starts
  // at 1.
  std::uint64_t seq = 0;

  ~State() { close_locked(); }

  // The caller holds the mutex, except in the destructor. Setting fd to -1 makes a second call
  // harmless and tells emit() there is no file.
  void close_locked() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

State& state() {
  static State s;
  return s;
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void append_decimal(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_signed(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The view may point into s.role, so callers use it or copy it while they hold the lock.
std::string_view role_or_default(const State& s) { return s.role.empty() ? std::string_view("process") : s.role; }

// Opens the trace file under the state lock; false leaves tracing off.
bool open_locked(State& s, const char* dir) {
  const std::filesystem::path directory(dir);
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec || !std::filesystem::is_directory(directory)) return false;
  s.pid = static_cast<std::int64_t>(::getpid());
  // With role "worker" and pid 42 the name is "worker-42-", the time in microseconds, then
  // ".ndjson". A role set after this point does not rename the file, but later lines carry it,
  // since emit() reads the role afresh.
  std::string name(role_or_default(s));
  name += '-';
  append_signed(name, s.pid);
  name += '-';
  append_signed(name, now_us());
  name += ".ndjson";
  const auto path = directory / name;
  // The trace is the engine's own file: private, and never through a planted link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  s.fd = fd;
  s.directory = directory.string();
  s.seq = 0;
  return true;
}

void write_all(int fd, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors of the trace are not reported
    }
    // A write may accept only part of the line; the loop goes on from the first byte not yet
    // written.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::atomic<std::uint32_t> detail::g_decision{0};

bool detail::decide() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Several threads can see 0 and arrive here together. The first decides under the lock, and the
  // others take its answer instead of opening a second file.
  const auto again = g_decision.load(std::memory_order_acquire);
  if (again != 0) return again == 2;
  try {
    const char* dir = std::getenv("RIVUL_PROTOCOL_TRACE_DIR");
    if (dir == nullptr || *dir == '\0' || !open_locked(s, dir)) {
      g_decision.store(1, std::memory_order_release);
      return false;
    }
    g_decision.store(2, std::memory_order_release);
    return true;
  } catch (const std::exception&) {
    g_decision.store(1, std::memory_order_release);
    return false;
  } catch (...) {
    return false;
  }
}

void set_process_role(std::string_view role) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.role.empty()) s.role.assign(role);
}

std::string directory() {
  if (!enabled()) return {};
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.directory;
}

void reset_for_tests() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.close_locked();
  s.directory.clear();
  s.seq = 0;
  // The role is kept, so the next file is named with it again.
  detail::g_decision.store(0, std::memory_order_release);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // escape them as control characters; this way UTF-8 passes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

Event::Event(std::string_view name) {
  text_.reserve(168);
  // The object stays open while fields are added, and emit() supplies the closing brace.
  text_ = "{\"event\":";
  append_json_string(text_, name);
}

Event& Event::field_(std::string_view name) {
  text_ += ',';
  append_json_string(text_, name);
  text_ += ':';
  return *this;
}

Event& Event::u(std::string_view name, std::uint64_t value) {
  field_(name);
  append_decimal(text_, value);
  return *this;
}

Event& Event::i(std::string_view name, std::int64_t value) {
  field_(name);
  append_signed(text_, value);
  return *this;
}

Event& Event::s(std::string_view name, std::string_view value) {
  field_(name);
  append_json_string(text_, value);
  return *this;
}

Event& Event::b(std::string_view name, bool value) {
  field_(name);
  text_ += value ? "true" : "false";
  return *this;
}

Event& Event::us(std::string_view name, const std::vector<std::uint64_t>& values) {
  field_(name);
  text_ += '[';
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k > 0) text_ += ',';
    append_decimal(text_, values[k]);
  }
  text_ += ']';
  return *this;
}

bool Event::emit() {
  if (!enabled()) return false;
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A reset can close the file between the check above and this lock; the line is then dropped.
  if (s.fd < 0) return true;
  std::string line;
  line.reserve(text_.size() + 64);
  line = "{\"seq\":";
  // Numbering and writing share one lock, so lines stand in the file in sequence order.
  append_decimal(line, ++s.seq);
  line += ",\"ts\":";
  append_signed(line, now_us());
  line += ",\"proc\":";
  std::string proc(role_or_default(s));
  proc += ':';
  append_signed(proc, s.pid);
  append_json_string(line, proc);
  line += ',';
  // For event "a" with n = 3, text_ is {"event":"a","n":3 and the part from index 1 follows the
  // proc field. text_ itself is not changed.
  line.append(text_, 1, std::string::npos);  // the event text without its opening brace
  line += "}\n";
  write_all(s.fd, line);
  return true;
}

}  // namespace rivul::protocol_trace
