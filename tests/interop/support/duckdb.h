#pragma once

// DuckDB's shared library from the npm registry (see package.json), loaded
// with dlopen: the few C functions the interop tests call, declared from
// their published signatures (the package ships no header).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rivul::interop {

namespace duck {
using idx_t = uint64_t;
enum state : int { Success = 0, Error = 1 };
using database = struct _database { void* internal_ptr; }*;
using connection = struct _connection { void* internal_ptr; }*;
// Really an ArrowArrayStream*, passed through an opaque handle type.
using arrow_stream = struct _arrow_stream { void* internal_ptr; }*;
struct result {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
};

struct Api {
  state (*open)(const char* path, database* out);
  void (*close)(database* db);
  state (*connect)(database db, connection* out);
  void (*disconnect)(connection* conn);
  state (*arrow_scan)(connection conn, const char* table_name, arrow_stream stream);
  state (*query)(connection conn, const char* sql, result* out);
  const char* (*result_error)(result* r);
  idx_t (*row_count)(result* r);
  idx_t (*column_count)(result* r);
  bool (*value_is_null)(result* r, idx_t col, idx_t row);
  char* (*value_varchar)(result* r, idx_t col, idx_t row);
  void (*free)(void* p);
  void (*destroy_result)(result* r);
};
}  // namespace duck

// tests/interop/node_modules, where `npm ci` installs the peers.
std::string NodeModulesDir();

// Loaded once per process and never unloaded (the library starts threads);
// null with the reason in *error when it cannot be.
const duck::Api* LoadDuckDb(std::string* error);

// A query's cells as text; nullopt for SQL NULL.
using Table = std::vector<std::vector<std::optional<std::string>>>;

// One in-memory database and connection for the process.
class DuckDb {
 public:
  // Null, with the reason in *error, when the library is not there.
  static DuckDb* Get(std::string* error);

  const duck::Api* api() const { return api_; }
  duck::connection connection() const { return conn_; }
  // Runs `sql`: the rows, or no rows and the error text in *error.
  Table Query(const std::string& sql, std::string* error);

 private:
  const duck::Api* api_ = nullptr;
  duck::database db_ = nullptr;
  duck::connection conn_ = nullptr;
};

}  // namespace rivul::interop
