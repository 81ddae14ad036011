/*
 * Builds metric names as strings. Labels are written by append_label, which copies key and value
 * as they are. Builders that take a numeric id share id_labeled, and the rest go through
 * labeled_name.
 */
#include "metrics/metric_names.h"

#include <charconv>

namespace rivul::metrics {

namespace {

void append_label(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += "=\"";
  out += value;
  out += '"';
}

std::string id_labeled(std::string_view prefix, std::string_view measure, std::string_view key,
                       std::uint64_t id) {
  // The largest id, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out of
  // room and its error code needs no check.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  std::string out;
  // The 5 covers the opening brace, the equals sign, two quotes and the closing brace, so the
  // appends below need no reallocation.
  out.reserve(prefix.size() + measure.size() + key.size() + (end - digits) + 5);
  out += prefix;
  out += measure;
  out += '{';
  append_label(out, key, std::string_view(digits, end - digits));
  out += '}';
  return out;
}

}  // namespace

std::string labeled_name(std::string_view base, std::initializer_list<Label> labels) {
  std::string out(base);
  // Without this return an empty list would give base{}.
  if (labels.size() == 0) return out;
  out += '{';
  bool first = true;
  for (const Label& l : labels) {
    if (!first) out += ',';
    first = false;
    append_label(out, l.key, l.value);
  }
  out += '}';
  return out;
}

std::string op_metric_name(const char* measure, std::uint64_t op_id) {
  return id_labeled("rivul_op_", measure, "op_id", op_id);
}

std::string rescale_state_transition_name(const char* from, const char* to) {
  return labeled_name(name::rescale_state_transitions_total, {{"from", from}, {"to", to}});
}

namespace state {
std::string ttl_metric_name(const char* measure, std::uint64_t op_id) {
  return id_labeled("rivul_state_ttl_", measure, "op_id", op_id);
}
}  // namespace state

namespace source {
std::string malformed_lines_name(std::uint64_t op_id) {
  return id_labeled("rivul_source_", "malformed_lines_total", "op_id", op_id);
}
}  // namespace source

}  // namespace rivul::metrics
