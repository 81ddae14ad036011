#include "sql/front/parse.h"

#include <pg_query.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "metrics/sql_metrics.h"
#include "sql/front/errors.h"
#include "sql/front/parse_tree.h"
#include "sql/front/preparse.h"
#include "sql/front/script_limits.h"
#include "sql/front/sql_lexer.h"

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

// The grammar, its JSON writer, the JSON reader, the translation and the
// teardown of the trees all recurse as deep as the tree. The nesting check
// bounds that depth. A text whose estimate stays within kInlineNesting is
// parsed on the caller's thread: at the threshold the deepest shapes were
// measured at about 100 KiB of stack optimised and 1 MiB with sanitizers.
// Deeper texts go to a thread of their own with kParseStackBytes of stack;
// the deepest trees the check lets through were measured at 20 MiB
// optimised and 200 MiB with AddressSanitizer, whose frames are far larger.
// The stack is address space: only the pages a parse touches are ever backed
// by memory, and they are returned when the thread ends.
constexpr long kInlineNesting = 64;
#if defined(__SANITIZE_ADDRESS__)
#define RIVUL_SQL_PARSE_LARGE_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RIVUL_SQL_PARSE_LARGE_FRAMES 1
#endif
#endif
#ifdef RIVUL_SQL_PARSE_LARGE_FRAMES
constexpr std::size_t kParseStackBytes = std::size_t{1} << 30;
#else
constexpr std::size_t kParseStackBytes = std::size_t{256} << 20;
#endif

// The 1-based character position in the text as written of a 1-based
// character position in the pre-parsed text (0 stays 0).
int32_t original_position(const preparse::PreparseResult& pre, std::string_view sql, int32_t position) {
  if (position <= 0) return position;
  const auto starts_character = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::size_t offset = 0;
  for (int32_t seen = 1; offset < pre.sql.size(); ++offset) {
    if (starts_character(pre.sql[offset]) && seen++ == position) break;
  }
  const std::size_t original = std::min(pre.original_offset(offset), sql.size());
  int32_t characters = 1;
  for (std::size_t i = 0; i < original; ++i) characters += starts_character(sql[i]) ? 1 : 0;
  return characters;
}

// Grammar, translation and reattachment of a pre-parsed text. Positions and
// locations refer to sql, the text as written.
ast::Script grammar_and_translation(preparse::PreparseResult& pre, std::string_view sql, bool counted, bool deep) {
  auto failed = [counted] {
    if (counted) metrics::sql::parse_failed();
  };
  ParseResultGuard result(pg_query_parse(pre.sql.c_str()));
  if (result->error != nullptr) {
    const char* message = result->error->message;
    failed();
    throw ParseError(preparse::name_placeholders(message != nullptr ? message : "unknown parse error"),
                     original_position(pre, sql, result->error->cursorpos));
  }

  ast::Script script;
  try {
    LocationOrigin origin(pre);
    const char* tree_text = result->parse_tree;
    script = translate_to_ast(tree_text != nullptr ? std::string_view(tree_text) : std::string_view(), pre.sql, deep);
    preparse::reattach_islands(script, pre);
  } catch (const TranslationError& e) {
    failed();
    throw TranslationError(preparse::name_placeholders(e.what()), e.location());
  } catch (...) {
    failed();
    throw;
  }
  script.allow_unbounded_state = pre.allow_unbounded_state;
  return script;
}

struct ParseJob {
  preparse::PreparseResult* pre;
  std::string_view sql;
  bool counted;
  std::optional<ast::Script> script;
  std::exception_ptr error;
};

void* run_parse_job(void* arg) {
  auto* job = static_cast<ParseJob*>(arg);
  try {
    job->script.emplace(grammar_and_translation(*job->pre, job->sql, job->counted, true));
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

// grammar_and_translation on a thread of its own with kParseStackBytes of
// stack; waits for it.
ast::Script on_parse_stack(preparse::PreparseResult& pre, std::string_view sql, bool counted) {
  ParseJob job{&pre, sql, counted, std::nullopt, nullptr};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kParseStackBytes);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, run_parse_job, &job);
    pthread_attr_destroy(&attr);
    if (rc == 0) rc = pthread_join(thread, nullptr);
  }
  if (rc != 0) throw std::runtime_error(std::string("SQL parse: cannot start its thread: ") + std::strerror(rc));
  if (job.error) std::rethrow_exception(job.error);
  return std::move(*job.script);
}

ast::Script parse_text(std::string_view sql, bool counted) {
  const auto start = std::chrono::steady_clock::now();
  check_script_size(sql);
  try {
    // The islands' text too: it reaches the syntax tree and the catalog's files.
    check_encoding(sql);
  } catch (...) {
    if (counted) metrics::sql::parse_failed();
    throw;
  }
  preparse::PreparseResult pre = preparse::preparse(sql);
  // The grammar's scanner takes time quadratic in a run of comments; blanks
  // of the same length keep every offset.
  pre.sql = lex::blank_comments(pre.sql);
  long depth = 0;
  try {
    depth = check_nesting(pre.sql);
  } catch (const TranslationError& e) {
    if (counted) metrics::sql::parse_failed();
    const std::size_t at = pre.original_offset(static_cast<std::size_t>(std::max<int32_t>(e.location(), 0)));
    throw TranslationError(e.what(), static_cast<int32_t>(std::min<std::size_t>(at, INT32_MAX)));
  }
  ast::Script script = depth <= kInlineNesting ? grammar_and_translation(pre, sql, counted, false)
                                               : on_parse_stack(pre, sql, counted);
  if (counted) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    metrics::sql::parse_completed(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  }
  return script;
}

}  // namespace

ast::Script parse(std::string_view sql) { return parse_text(sql, true); }

ast::Script parse_uncounted(std::string_view sql) { return parse_text(sql, false); }

}  // namespace rivul::sql
