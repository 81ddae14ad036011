// Clause grammars of the dialect that are not built yet. Until a grammar
// arrives its island is still found and cut out of the text, and refused
// here with a clear message instead of a syntax error at a placeholder;
// CREATE MODEL and ANALYZE TABLE pass to the PostgreSQL grammar unchanged.
// Each definition goes away when the file of its grammar is added.

#include "sql/errors.h"
#include "sql/preparse.h"

namespace rivul::sql::preparse {

namespace {
[[noreturn]] void not_yet(const char* what) { throw TranslationError(what, 0); }
}  // namespace

ast::MatchRecognizeClause parse_match_recognize(std::string_view, std::string_view) {
  not_yet("MATCH_RECOGNIZE: not supported yet");
}

ast::ProcessTableFunctionClause parse_process_table_function(std::string_view, std::string_view) {
  not_yet("process table function: not supported yet");
}

ast::MlPredictClause parse_ml_predict(std::string_view) { not_yet("ML_PREDICT: not supported yet"); }

ast::VectorSearchClause parse_vector_search(std::string_view) { not_yet("VECTOR_SEARCH: not supported yet"); }

ast::TypeName parse_composite_type(std::string_view) {
  not_yet("pre-parser: composite types (ROW<...>, MAP<...>, ARRAY<...>, MULTISET<...>) are not supported yet");
}

std::string rewrite_create_model(std::string_view text, std::vector<ast::CreateModelStmt>&) {
  return std::string(text);
}

std::string strip_analyze_table_keyword(std::string_view text) { return std::string(text); }

}  // namespace rivul::sql::preparse
