#pragma once

// The SQL front end's entry: script text to syntax tree.

#include <string_view>

#include "sql/front/ast.h"

namespace rivul::sql {

// Pre-parses the dialect extensions out of the text, parses the rest with the
// PostgreSQL grammar, translates the tree and puts the lifted clauses back.
// Throws ParseError when the grammar rejects the text and TranslationError
// for constructs that parse but are not supported. Locations and positions
// (also those of the syntax tree) refer to the text as written, also where the
// pre-parser replaced a clause by a placeholder of another length.
ast::Script parse(std::string_view sql);

}  // namespace rivul::sql
