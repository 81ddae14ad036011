#include "operators/build_context.h"

#include <cstdlib>
#include <stdexcept>

namespace rivul::plugin {

namespace {

constexpr std::string_view kSecretScheme = "env://";
constexpr std::string_view kEnginePrefix = "RIVUL_";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

SecretEnvPolicy SecretEnvPolicy::from_allow_list(const char* text) {
  SecretEnvPolicy policy;
  if (text == nullptr) return policy;
  // Set before parsing, so a text that is present but empty or only commas gives a policy that
  // allows nothing, unlike an absent one.
  policy.restricted_ = true;
  std::string_view rest(text);
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty() && item.back() == '*') {
      // The star is dropped: "DB_*" is stored as the prefix "DB_", and a lone "*" as the empty
      // prefix, which every name starts with.
      policy.prefixes_.emplace_back(item.substr(0, item.size() - 1));
    } else if (!item.empty()) {
      policy.names_.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return policy;
}

const SecretEnvPolicy& SecretEnvPolicy::process() {
  static const SecretEnvPolicy policy = from_allow_list(std::getenv("RIVUL_SECRET_ENV_ALLOW"));
  return policy;
}

bool SecretEnvPolicy::allows(std::string_view name) const {
  // Tested before the list, so that an entry such as "*" cannot open the engine's own variables.
  if (name.starts_with(kEnginePrefix)) return false;
  if (!restricted_) return true;
  for (const auto& n : names_) {
    if (name == n) return true;
  }
  for (const auto& p : prefixes_) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

std::string BuildContext::resolve_secret(const std::string& value) {
  if (!std::string_view(value).starts_with(kSecretScheme)) return value;
  const std::string name = value.substr(kSecretScheme.size());
  const std::string reference = "secret reference '" + value + "'";
  if (name.empty()) throw std::runtime_error(reference + " names no environment variable");
  // allows would refuse this name too; testing it first gives the refusal its own message.
  if (name.starts_with(kEnginePrefix)) {
    throw std::runtime_error(reference + " is refused: the engine's own variables (" + std::string(kEnginePrefix) +
                             "...) are never resolved for a job");
  }
  if (!SecretEnvPolicy::process().allows(name)) {
    throw std::runtime_error(reference + " is refused: " + name +
                             " is not on the host's allow-list (RIVUL_SECRET_ENV_ALLOW)");
  }
  const char* resolved = std::getenv(name.c_str());
  if (resolved == nullptr) throw std::runtime_error(reference + ": the environment variable " + name + " is not set");
  return resolved;
}

std::optional<ResolvedParam> BuildContext::resolve_param(const std::string& op, const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  try {
    ResolvedParam param{resolve_secret(it->second), it->second};
    if (param.shown == param.value) param.shown.clear();
    return param;
  } catch (const std::exception& e) {
    throw std::runtime_error(op + ": parameter '" + name + "': " + e.what());
  }
}

}  // namespace rivul::plugin
