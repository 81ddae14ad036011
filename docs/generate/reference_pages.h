#pragma once

// The function and connector references, written from the tables that
// define them: every built-in function of src/expr/builtin_functions.cpp and
// every connector of src/connectors/capabilities/connector_table.cpp with the
// options of src/sql/catalog/table_options.cpp. The program beside this file
// writes them into docs/; tests/docs checks that docs/ holds what these give.
// The engine must be open once in the process (rivul_engine_open) before the
// connector page is written, so that its kinds are registered.

#include <string>

namespace rivul::docs {

// docs/functions.md
std::string functions_page();
// docs/connectors.md
std::string connectors_page();

// The names the pages are written to, in docs/.
inline constexpr const char* kFunctionsPage = "functions.md";
inline constexpr const char* kConnectorsPage = "connectors.md";

}  // namespace rivul::docs
