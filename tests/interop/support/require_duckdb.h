#pragma once

// Kept out of duckdb.h, which the benchmarks include without gtest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/duckdb.h"

// In a test body: skips (in CI, fails) when `npm ci` has not installed the peers.
#define REQUIRE_DUCKDB_PEER()                                                                                  \
  do {                                                                                                         \
    if (!std::filesystem::exists(::rivul::interop::NodeModulesDir())) {                                       \
      const char* ci = std::getenv("CI");                                                                      \
      if (ci != nullptr && *ci != '\0')                                                                        \
        FAIL() << ::rivul::interop::NodeModulesDir() << " is missing: CI must run `npm ci`";                   \
      GTEST_SKIP() << "DuckDB interop check skipped: " << ::rivul::interop::NodeModulesDir() << " is missing"; \
    }                                                                                                          \
  } while (false)

// As REQUIRE_DUCKDB_PEER, then declares `error`, a string for the peer's
// messages, and `db`, the shared DuckDB peer (the test fails when it cannot start).
#define REQUIRE_DUCKDB(db, error)                                       \
  REQUIRE_DUCKDB_PEER();                                                \
  std::string error;                                                    \
  ::rivul::interop::DuckDb* db = ::rivul::interop::DuckDb::Get(&error); \
  ASSERT_NE(db, nullptr) << error
