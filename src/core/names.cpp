/*
 * Tests a string against a fixed list of refusals and words the outcome for messages, with an
 * empty string standing for success. name_refusal runs name_problem first and puts the name
 * through shown_name, so the refused text enters the message shortened and escaped.
 */
#include "core/names.h"

#include "logging/logging.h"

namespace rivul {

namespace {

constexpr std::size_t kShownBytes = 64;

}  // namespace

std::string name_problem(std::string_view name) {
  if (name.size() > kMaxNameBytes) {
    return "it is " + std::to_string(name.size()) + " bytes long, and a name may be at most " +
           std::to_string(kMaxNameBytes);
  }
  if (name.find('\0') != std::string_view::npos) return "it holds a NUL byte";
  if (logging::has_control_bytes(name)) return "it holds a control byte";
  if (name.find('/') != std::string_view::npos) return "it holds '/'";
  if (name.find("..") != std::string_view::npos) return "it holds '..'";
  return {};
}

std::string name_refusal(std::string_view field, std::string_view name) {
  std::string problem = name_problem(name);
  if (problem.empty()) return problem;
  return std::string(field) + " '" + shown_name(name) + "' is not a valid name: " + problem;
}

std::string shown_name(std::string_view name) {
  if (name.size() <= kShownBytes) return logging::escape_control_bytes(name);
  // name[cut] is the first byte left out. With a two-byte character at 63 and 64, byte 64 is a
  // continuation byte, so cut drops to 63.
  std::size_t cut = kShownBytes;
  // Back to the start of a UTF-8 character, so the cut leaves no broken one.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return logging::escape_control_bytes(name.substr(0, cut)) + "...";
}

}  // namespace rivul
