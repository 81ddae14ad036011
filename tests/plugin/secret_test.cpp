#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/scoped_env.h"
#include "operators/build_context.h"

namespace rivul::plugin {
namespace {

using rivul::testing::error_of;
using rivul::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "s3cr3t-value-7b1e";

TEST(ResolveSecret, ReferencesResolveOnlyToSetAllowedVariables) {
  ScopedEnv set("PLUGIN_TEST_SECRET", kSecret);
  ScopedEnv empty("PLUGIN_TEST_EMPTY", "");
  ScopedEnv unset("PLUGIN_TEST_UNSET", std::nullopt);
  // Set on purpose: the refusal expected below then comes from the name alone and cannot be
  // confused with the error for an unset variable.
  ScopedEnv engine("RIVUL_PLUGIN_TEST_TOKEN", kSecret);
  struct Case {
    std::string value;
    std::string result;  // when it resolves
    std::string error;   // otherwise: the error text
  };
  const std::vector<Case> cases = {
      {"env://PLUGIN_TEST_SECRET", kSecret, ""},
      {"env://PLUGIN_TEST_EMPTY", "", ""},
      {"plain/path.txt", "plain/path.txt", ""},
      {"ENV://PLUGIN_TEST_SECRET", "ENV://PLUGIN_TEST_SECRET", ""},  // the scheme is case-sensitive
      {"x env://PLUGIN_TEST_SECRET", "x env://PLUGIN_TEST_SECRET", ""},
      {"", "", ""},
      {"env://", "", "secret reference 'env://' names no environment variable"},
      {"env://PLUGIN_TEST_UNSET", "",
       "secret reference 'env://PLUGIN_TEST_UNSET': the environment variable PLUGIN_TEST_UNSET is not set"},
      {"env://RIVUL_PLUGIN_TEST_TOKEN", "",
       "secret reference 'env://RIVUL_PLUGIN_TEST_TOKEN' is refused: the engine's own variables (RIVUL_...) are "
       "never resolved for a job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.error.empty()) {
      EXPECT_EQ(BuildContext::resolve_secret(c.value), c.result);
    } else {
      // The whole message is compared, so any added text, such as the content of the refused
      // variable, fails the row.
      EXPECT_EQ(error_of<std::runtime_error>([&] { BuildContext::resolve_secret(c.value); }), c.error);
    }
  }
}

TEST(ResolveSecret, ParametersNameTheReferenceAndShowItInPlaceOfTheValue) {
  ScopedEnv set("PLUGIN_TEST_SECRET", kSecret);
  BuildContext ctx;
  // "missing" relies on PLUGIN_TEST_NONE being absent from the environment the tests run in;
  // nothing here unsets it.
  ctx.params = {{"path", "env://PLUGIN_TEST_SECRET"}, {"plain", "out.txt"}, {"missing", "env://PLUGIN_TEST_NONE"}};
  const auto secret = ctx.resolve_param("my_sink", "path");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->value, kSecret);
  EXPECT_EQ(secret->shown, "env://PLUGIN_TEST_SECRET");
  const auto plain = ctx.resolve_param("my_sink", "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->value, "out.txt");
  EXPECT_EQ(plain->shown, "");  // the value itself may be shown
  // A parameter that was not given yields an empty result, while one that is given but cannot be
  // resolved throws, with the operator and parameter names put before the resolver's own text.
  EXPECT_FALSE(ctx.resolve_param("my_sink", "absent"));
  EXPECT_EQ(error_of<std::runtime_error>([&] { ctx.resolve_param("my_sink", "missing"); }),
            "my_sink: parameter 'missing': secret reference 'env://PLUGIN_TEST_NONE': the environment variable "
            "PLUGIN_TEST_NONE is not set");
}

TEST(SecretEnvPolicy, TheHostsAllowListNamesVariablesAndPrefixes) {
  struct Case {
    const char* allow;  // null: not set
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
  };
  // In "DB_PASSWORD, APP_*" the blank after the comma is ignored. The first entry matches that
  // exact name, so DB_PASSWORD2 and DB_PASS are refused; the second is a prefix, which APP_ alone
  // already satisfies.
  const std::vector<Case> cases = {
      {nullptr, {"HOME", "DB_PASSWORD"}, {"RIVUL_AUTH_TOKEN", "RIVUL_"}},
      {"DB_PASSWORD, APP_*", {"DB_PASSWORD", "APP_", "APP_KEY"}, {"HOME", "DB_PASSWORD2", "DB_PASS"}},
      {"RIVUL_*,RIVUL_AUTH_TOKEN", {}, {"RIVUL_AUTH_TOKEN", "RIVUL_X"}},  // never the engine's own
      {"", {}, {"HOME"}},
      {"*", {"HOME", "ANY"}, {"RIVUL_LOG_LEVEL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow == nullptr ? "<unset>" : c.allow);
    const SecretEnvPolicy policy = SecretEnvPolicy::from_allow_list(c.allow);
    for (const auto& name : c.allowed) EXPECT_TRUE(policy.allows(name)) << name;
    for (const auto& name : c.refused) EXPECT_FALSE(policy.allows(name)) << name;
  }
}

// The allow-list is read once per process, so it is set before a fresh
// process first resolves anything.
void resolve_under_an_allow_list() {
  ::setenv("RIVUL_SECRET_ENV_ALLOW", "PLUGIN_TEST_ALLOWED", 1);
  ::setenv("PLUGIN_TEST_ALLOWED", "yes", 1);
  ::setenv("PLUGIN_TEST_OTHER", kSecret, 1);
  const std::string refused = error_of<std::runtime_error>([] { BuildContext::resolve_secret("env://PLUGIN_TEST_OTHER"); });
  const bool ok = BuildContext::resolve_secret("env://PLUGIN_TEST_ALLOWED") == "yes" &&
                  refused ==
                      "secret reference 'env://PLUGIN_TEST_OTHER' is refused: PLUGIN_TEST_OTHER is not on the host's "
                      "allow-list (RIVUL_SECRET_ENV_ALLOW)";
  // The parent sees only the exit status, so both checks are folded into it.
  std::exit(ok ? 0 : 1);
}

TEST(SecretEnvPolicy, ResolutionFollowsTheAllowListOfTheProcess) {
  // The threadsafe style runs the test binary again for the child, so no earlier test has made it
  // read the allow-list. A plain fork would inherit a list already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(resolve_under_an_allow_list(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rivul::plugin
