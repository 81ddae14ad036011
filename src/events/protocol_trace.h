#pragma once

// Opt-in record of the steps of the checkpoint, commit and recovery
// protocols: one newline-delimited JSON object per step, one file per
// process in RIVUL_PROTOCOL_TRACE_DIR. Emitters test enabled() before
// building an event, so a process without the variable pays one atomic load.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::protocol_trace {

// Whether tracing is on; the first call decides it for the process.
bool enabled();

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
