#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::plugin {

// A parameter passed through resolve_secret: its value, and the text that
// messages may show for it (the reference itself when it was one).
struct ResolvedParam {
  std::string value;
  std::string shown;
};

// What a registered factory gets to build one operator, source or sink.
struct BuildContext {
  std::map<std::string, std::string> params;
  std::uint32_t subtask_index = 0;
  std::uint32_t parallelism = 1;

  // The engine's one resolver of secret references in parameters. A value
  // "env://NAME" stands for the environment variable NAME; any other value
  // is returned unchanged. NAME must be allowed by the host (see
  // SecretEnvPolicy) and set; otherwise std::runtime_error naming the
  // reference, never the resolved value. Parameters whose text becomes
  // records or code are never passed here.
  static std::string resolve_secret(const std::string& value);

  // The parameter `name` through resolve_secret; none when absent. A failed
  // resolution throws std::runtime_error "<op>: parameter '<name>': ...".
  std::optional<ResolvedParam> resolve_param(const std::string& op, const std::string& name) const;
};

// Which environment variables a job may read through a secret reference:
// the host's allow-list, RIVUL_SECRET_ENV_ALLOW (comma-separated names or
// prefixes ending in '*'), read once per process; without it every variable.
// The engine's own variables (RIVUL_...) are never readable.
class SecretEnvPolicy {
 public:
  // From the allow-list text; an absent text allows every variable.
  static SecretEnvPolicy from_allow_list(const char* text);
  static const SecretEnvPolicy& process();

  bool allows(std::string_view name) const;

 private:
  bool restricted_ = false;
  std::vector<std::string> names_;
  std::vector<std::string> prefixes_;
};

}  // namespace rivul::plugin
