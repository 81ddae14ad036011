#pragma once

// Opt-in record of the steps of the checkpoint, commit and recovery
// protocols: one newline-delimited JSON object per step, one file per
// process in RIVUL_PROTOCOL_TRACE_DIR. Emitters test enabled() before
// building an event, so a process without the variable pays one atomic load.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::protocol_trace {

namespace detail {
// 0 undecided, 1 off, 2 on.
extern std::atomic<std::uint32_t> g_decision;
// Decides once per process (or again after reset_for_tests).
bool decide();
}  // namespace detail

// Whether tracing is on; the first call decides it for the process. Inline,
// so that a site with tracing off costs one atomic load and a branch.
inline bool enabled() {
  const std::uint32_t word = detail::g_decision.load(std::memory_order_acquire);
  return word == 0 ? detail::decide() : word == 2;
}

// The first role set wins ("coordinator", "worker"); later calls are ignored.
void set_process_role(std::string_view role);

// The trace directory when tracing is on, empty otherwise.
std::string directory();

// Closes the file and makes the next enabled() decide again.
void reset_for_tests();

// One line under construction; fields appear in the order they are added.
class Event {
 public:
  explicit Event(std::string_view name);

  Event& u(std::string_view name, std::uint64_t value);
  Event& i(std::string_view name, std::int64_t value);
  Event& s(std::string_view name, std::string_view value);
  Event& b(std::string_view name, bool value);
  Event& us(std::string_view name, const std::vector<std::uint64_t>& values);

  // Writes the line when tracing is on; returns enabled().
  bool emit();

  const std::string& text() const noexcept { return text_; }

 private:
  Event& field_(std::string_view name);

  std::string text_;
};

// Appends `text` as a JSON string with the trace's escapes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace rivul::protocol_trace
