#include "sql/parse.h"

#include <pg_query.h>

#include <chrono>
#include <string>

#include "config/json.h"
#include "metrics/sql_metrics.h"
#include "sql/errors.h"
#include "sql/parse_tree.h"
#include "sql/preparse.h"

namespace rivul::sql {

namespace {

// Releases the parser's result record on every path.
class ParseResultGuard {
 public:
  explicit ParseResultGuard(PgQueryParseResult result) : result_(result) {}
  ~ParseResultGuard() { pg_query_free_parse_result(result_); }
  ParseResultGuard(const ParseResultGuard&) = delete;
  ParseResultGuard& operator=(const ParseResultGuard&) = delete;
  const PgQueryParseResult* operator->() const { return &result_; }

 private:
  PgQueryParseResult result_;
};

// The grammar reads a NUL-terminated text: a NUL byte inside the script
// would silently cut off everything behind it, so it is rejected the way the
// server rejects one, at its 1-based character position.
void refuse_nul_byte(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return;
  int32_t position = 1;
  for (std::size_t i = 0; i < nul; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++position;
  }
  metrics::sql::parse_failed();
  throw ParseError("invalid byte sequence for encoding \"UTF8\": 0x00", position);
}

}  // namespace

ast::Script parse(std::string_view sql) {
  const auto start = std::chrono::steady_clock::now();
  preparse::PreparseResult pre = preparse::preparse(sql);
  refuse_nul_byte(pre.sql);

  ParseResultGuard result(pg_query_parse(pre.sql.c_str()));
  if (result->error != nullptr) {
    const char* message = result->error->message;
    metrics::sql::parse_failed();
    throw ParseError(message != nullptr ? message : "unknown parse error", result->error->cursorpos);
  }

  ast::Script script;
  try {
    const char* tree_text = result->parse_tree;
    config::JsonValue tree = config::parse(tree_text != nullptr ? std::string_view(tree_text) : std::string_view());
    // This parser release writes negative integer constants as 0.
    restore_negative_int_constants(tree, pre.sql);
    script = translate_script(tree);
    preparse::reattach_composite_types(script, pre.composite_types);
    preparse::reattach_match_recognize(script, pre.match_recognizes);
    preparse::reattach_process_table_functions(script, pre.process_table_functions);
    preparse::reattach_create_models(script, pre.create_models);
    preparse::reattach_ml_predicts(script, pre.ml_predicts);
    preparse::reattach_vector_searches(script, pre.vector_searches);
  } catch (...) {
    metrics::sql::parse_failed();
    throw;
  }
  script.allow_unbounded_state = pre.allow_unbounded_state;

  const auto elapsed = std::chrono::steady_clock::now() - start;
  metrics::sql::parse_completed(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  return script;
}

}  // namespace rivul::sql
