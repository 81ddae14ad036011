/*
 * Loads DuckDB's shared library at run time and gives the tests one in-memory database per
 * process, with query results as rows of optional text. The first DuckDb::Get loads the library,
 * connects and sets the thread count through Query; later calls return the same object. Function
 * statics hold both outcomes, so a failed load or open is reported again on each call and not
 * retried.
 */
#include "support/duckdb.h"

#include <dlfcn.h>
#include <sched.h>

#include <cstdlib>
#include <type_traits>

#include "test_paths.h"

namespace rivul::interop {

std::string NodeModulesDir() {
  // An environment variable that is set but empty counts as unset.
  const char* env = std::getenv("RIVUL_SOURCE_DIR");
  return std::string(env != nullptr && *env ? env : RIVUL_SOURCE_DIR) + "/tests/interop/node_modules";
}

const duck::Api* LoadDuckDb(std::string* error) {
  static std::string load_error;
  static const duck::Api* api = []() -> const duck::Api* {
    const std::string library = NodeModulesDir() + "/@duckdb/node-bindings-linux-x64/libduckdb.so";
    // RTLD_NOW resolves the library's function references here, so an unmet one fails the load and
    // not a later call. RTLD_LOCAL keeps its symbols from resolving those of libraries loaded
    // afterwards.
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      load_error = std::string("dlopen failed: ") + dlerror();
      return nullptr;
    }
    static duck::Api a{};
    // Missing names are gathered, so one error lists them all. The cast takes its type from the
    // field, so each field's signature must match the C function; nothing checks it.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (fn == nullptr) load_error += std::string(" missing ") + name;
    };
    bind(a.open, "duckdb_open");
    bind(a.close, "duckdb_close");
    bind(a.connect, "duckdb_connect");
    bind(a.disconnect, "duckdb_disconnect");
    bind(a.arrow_scan, "duckdb_arrow_scan");
    bind(a.query, "duckdb_query");
    bind(a.result_error, "duckdb_result_error");
    bind(a.row_count, "duckdb_row_count");
    bind(a.column_count, "duckdb_column_count");
    bind(a.value_is_null, "duckdb_value_is_null");
    bind(a.value_varchar, "duckdb_value_varchar");
    bind(a.free, "duckdb_free");
    bind(a.destroy_result, "duckdb_destroy_result");
    return load_error.empty() ? &a : nullptr;
  }();
  *error = load_error;
  return api;
}

DuckDb* DuckDb::Get(std::string* error) {
  static std::string open_error;
  static DuckDb* shared = []() -> DuckDb* {
    const duck::Api* api = LoadDuckDb(&open_error);
    if (api == nullptr) return nullptr;
    auto* db = new DuckDb();  // lives as long as the process, as the library does
    db->api_ = api;
    if (api->open(nullptr, &db->db_) != duck::Success || api->connect(db->db_, &db->conn_) != duck::Success) {
      open_error = "cannot open an in-memory DuckDB database";
      return nullptr;
    }
    // DuckDB starts a thread per core of the machine, not per core this
    // process may run on: pinned to a few, the surplus threads only wait on
    // each other and take the cores from the tests running beside this one.
    cpu_set_t cpus;
    // Query needs api_ and conn_, both set by now. If the affinity can't be read, DuckDB keeps its
    // own default.
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
      std::string set_error;
      db->Query("SET threads TO " + std::to_string(CPU_COUNT(&cpus)), &set_error);
      if (!set_error.empty()) {
        open_error = "DuckDB refused its thread count: " + set_error;
        return nullptr;
      }
    }
    return db;
  }();
  *error = open_error;
  return shared;
}

// Writes error only on failure, so callers must start with an empty string.
Table DuckDb::Query(const std::string& sql, std::string* error) {
  duck::result r{};
  Table rows;
  if (api_->query(conn_, sql.c_str(), &r) != duck::Success) {
    const char* e = api_->result_error(&r);
    *error = e != nullptr ? e : "(no error text)";
    // A failed result is destroyed too, after its error text has been copied.
    api_->destroy_result(&r);
    return rows;
  }
  const duck::idx_t row_count = api_->row_count(&r);
  const duck::idx_t column_count = api_->column_count(&r);
  rows.reserve(row_count);
  for (duck::idx_t row = 0; row < row_count; ++row) {
    auto& cells = rows.emplace_back();
    cells.reserve(column_count);
    for (duck::idx_t col = 0; col < column_count; ++col) {
      // Testing for null first keeps NULL apart from an empty string.
      if (api_->value_is_null(&r, col, row)) {
        cells.emplace_back(std::nullopt);
        continue;
      }
      // The text is allocated by DuckDB, so it is copied and then released with DuckDB's own free.
      char* text = api_->value_varchar(&r, col, row);
      cells.emplace_back(std::string(text));
      api_->free(text);
    }
  }
  api_->destroy_result(&r);
  return rows;
}

}  // namespace rivul::interop
