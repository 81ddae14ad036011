#pragma once

// Parse trees of the installed PostgreSQL grammar library, kept as fixtures.
//
// A fixture file under tests/sql/fixtures/ holds one case per line:
//   {"sql": "<statement>", "tree": <the library's JSON for it>}
// Running the test binary with RIVUL_UPDATE_SQL_FIXTURES=1 rewrites every
// line's tree from its "sql" (a line may hold only "sql" to add a case).

#include <string>
#include <string_view>

#include "json/json.h"

namespace rivul::sql::testing {

// The library's JSON text for sql; throws std::runtime_error on a syntax error.
std::string parse_live_text(std::string_view sql);

// The library's tree for sql, with negative integer constants restored from
// the text as the parse entry does.
config::JsonValue parse_live(std::string_view sql);

// The fixture tree stored for sql in file, restored the same way. Fails the
// test (throws) when the file has no such case.
config::JsonValue fixture_tree(std::string_view file, std::string_view sql);

// Every case of file whose stored tree differs from what the installed
// library gives now, as "sql" lines; rewrites the file instead when
// RIVUL_UPDATE_SQL_FIXTURES is set.
std::string stale_fixture_cases(std::string_view file);

}  // namespace rivul::sql::testing
