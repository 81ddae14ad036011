// User functions across runs and onto jobs, through run_script: a function
// created in one run is re-registered from the persisted catalog and carried
// by the job of a later run; signatures that cannot travel and functions the
// catalog does not own are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "expr/scalar_function_registry.h"
#include "expr/udf_language_registry.h"
#include "sql/bind/sql_function_language.h"
#include "sql/catalog/catalog.h"
#include "sql/plan/script_runner.h"

namespace rivul::sql {
namespace {

namespace fs = std::filesystem;

// Drives function DDL and INSERT statements through a helper that captures the status, the error
// text and the job graphs instead of running jobs. Functions live in two places, a catalog that
// can be saved to a directory and registries shared by the whole process, and the tests check how
// a script run keeps the two in step. Because the registries outlast a catalog, tests remove the
// scalar functions they registered, in one case to stand in for a restart.
constexpr const char* kSourceAndSink =
    "CREATE TABLE src (id BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '/in.jsonl');"
    "CREATE TABLE dst (id BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '/out.jsonl');";

struct ScriptRun {
  int status = 0;
  std::string err;
  // Copies of the submitted graphs in order; empty when the script submits no job.
  std::vector<cluster::JobGraphSpec> graphs;
};

ScriptRun run(Catalog& catalog, const std::string& script) {
  std::ostringstream out;
  std::ostringstream err;
  ScriptRun result;
  const ScriptIO io{out, err};
  result.status = run_script(script, catalog, {}, io, [&](const cluster::JobGraphSpec& graph, const std::string&) {
    // Copied because the graph arrives by reference and is inspected after the run has ended.
    result.graphs.push_back(graph);
    return 0;
  });
  result.err = err.str();
  return result;
}

TEST(FunctionDeployment, AFunctionCreatedInOneRunTravelsWithAJobOfTheNext) {
  register_sql_language();
  const fs::path dir = fs::path(::testing::TempDir()) / "deploy_catalog";
  // Clears what an interrupted earlier run may have left, which would otherwise be loaded as part
  // of the catalog.
  fs::remove_all(dir);
  {
    Catalog first;
    // Set before the script runs, so that the tables and the function it creates reach the
    // directory.
    first.set_persistence_dir(dir.string());
    const ScriptRun created = run(first, std::string(kSourceAndSink) +
                                       "CREATE FUNCTION deploy_triple(x BIGINT) RETURNS BIGINT LANGUAGE sql AS "
                                       "'x * 3';");
    ASSERT_EQ(created.status, 0) << created.err;
  }
  // A new process: nothing registered but what the catalog holds.
  ScalarFunctionRegistry::global().remove("deploy_triple");
  Catalog second;
  second.load_from_dir(dir.string());
  // Creates nothing itself: src, dst and deploy_triple can come only from the loaded directory.
  const ScriptRun used = run(second, "INSERT INTO dst SELECT id, deploy_triple(price) AS price FROM src;");
  ASSERT_EQ(used.status, 0) << used.err;
  ASSERT_EQ(used.graphs.size(), 1u);
  // The job carries the definition, not just the name: BIGINT is written as int64, and the body x
  // * 3 travels as text.
  const cluster::UdfSpec expected{"deploy_triple", "sql", {"x"}, {"int64"}, "int64", {"x * 3"}, "", ""};
  ASSERT_EQ(used.graphs[0].udfs.size(), 1u);
  EXPECT_EQ(used.graphs[0].udfs[0], expected);
  ScalarFunctionRegistry::global().remove("deploy_triple");
  fs::remove_all(dir);
}

TEST(FunctionDeployment, SignaturesThatCannotTravelAndFunctionsNotOwnedAreRefused) {
  register_sql_language();
  // A function the host registered itself, outside any catalog.
  UdfLanguageRegistry::FunctionDecl host;
  host.name = "deploy_host";
  host.param_names = {"x"};
  host.param_types = {columnar::int64()};
  host.return_type = columnar::int64();
  host.definitions = {"x + 1"};
  // Goes straight to the language registry, so the function becomes callable while no catalog has
  // a record of it.
  UdfLanguageRegistry::global().load("sql", host);

  Catalog catalog;
  struct Case {
    std::string script;
    std::string err;
  };
  // The first two are refused for a type, once in a parameter and once in the return value; the
  // last two because the catalog does not own the function.
  const std::vector<Case> cases = {
      {"CREATE FUNCTION deploy_flag(x BOOLEAN) RETURNS BIGINT LANGUAGE sql AS 'x';",
       "error: CREATE FUNCTION deploy_flag: parameter 'x' has type bool, which a job cannot carry to its workers; "
       "user functions take and return BIGINT, INT, DOUBLE, FLOAT or VARCHAR\n"},
      {"CREATE FUNCTION deploy_when(x BIGINT) RETURNS TIMESTAMP(3) LANGUAGE sql AS 'x';",
       "error: CREATE FUNCTION deploy_when: the return value has type timestamp[ms], which a job cannot carry to its "
       "workers; user functions take and return BIGINT, INT, DOUBLE, FLOAT or VARCHAR\n"},
      {"CREATE OR REPLACE FUNCTION deploy_host(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'x';",
       "error: CREATE FUNCTION deploy_host: function 'deploy_host' was registered by the host or a plugin, not "
       "created in this catalog; a script cannot replace it\n"},
      {"DROP FUNCTION deploy_host;",
       "error: DROP FUNCTION: function 'deploy_host' was registered by the host or a plugin, not created in this "
       "catalog; a script cannot drop it\n"},
  };
  for (const auto& c : cases) {
    const ScriptRun result = run(catalog, c.script);
    EXPECT_EQ(result.status, 1) << c.script;
    EXPECT_EQ(result.err, c.err);
  }
  // A refusal must leave no trace: the host's function survives both the replacement and the drop,
  // and the rejected deploy_flag is in neither the registry nor the catalog.
  EXPECT_TRUE(ScalarFunctionRegistry::global().lookup("deploy_host").has_value());
  EXPECT_FALSE(ScalarFunctionRegistry::global().lookup("deploy_flag").has_value());
  EXPECT_TRUE(catalog.list_functions().empty());
  ScalarFunctionRegistry::global().remove("deploy_host");
}

TEST(FunctionDeployment, NativeCodeLanguagesStayOffUnlessTheHostEnablesThem) {
  int loads = 0;
  // The loader only counts its calls, so loads shows whether a refused function still got through
  // to it.
  UdfLanguageRegistry::global().register_language(
      "deploy_native", [&](const UdfLanguageRegistry::FunctionDecl&) { ++loads; }, {}, true);
  Catalog catalog;
  const ScriptRun created =
      run(catalog, "CREATE FUNCTION deploy_machine(x BIGINT) RETURNS BIGINT LANGUAGE deploy_native AS 'x';");
  EXPECT_EQ(created.status, 1);
  EXPECT_EQ(created.err,
            "error: CREATE FUNCTION deploy_machine: function 'deploy_machine': LANGUAGE 'deploy_native' runs native "
            "code, which this host has not enabled (the host lists such languages in "
            "RIVUL_ALLOW_NATIVE_FUNCTION_LANGUAGES)\n");
  // A module of that language read back from a catalog is not handed to its loader.
  FunctionDef stored;
  stored.name = "deploy_stored";
  stored.language = "deploy_native";
  stored.arg_names = {"x"};
  stored.arg_types = {"int64"};
  stored.return_type = "int64";
  stored.module_b64 = "AQIDBA==";
  // Placed in the catalog directly, since CREATE FUNCTION was just shown to refuse this language.
  catalog.register_function(stored, true);
  // Any script would do, as stored functions are restored whatever it contains. One that cannot be
  // restored gives a warning, and the run still succeeds.
  const ScriptRun next = run(catalog, kSourceAndSink);
  EXPECT_EQ(next.status, 0);
  EXPECT_NE(next.err.find("warning: persisted function 'deploy_stored' was not re-registered: function "
                          "'deploy_stored': LANGUAGE 'deploy_native' runs native code"),
            std::string::npos)
      << next.err;
  // Covers both routes, the CREATE FUNCTION and the stored module.
  EXPECT_EQ(loads, 0);
}

}  // namespace
}  // namespace rivul::sql
