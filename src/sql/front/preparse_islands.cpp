// Parses started from inside an island: their bounds, and their errors
// pointed at the bytes of the island they came from.

#include <string>
#include <unordered_map>

#include "sql/front/parse_tree.h"
#include "sql/front/preparse_islands.h"

namespace rivul::sql::preparse {

namespace {

struct SessionState {
  std::size_t parses = 0;
  std::unordered_map<std::string, ast::TypeName> types;
};

thread_local SessionState* session = nullptr;
thread_local int island_parse_depth = 0;

// Marks the thread as parsing from inside an island while alive, and counts
// the parse against the session's bound.
class IslandParse {
 public:
  explicit IslandParse(std::string_view text) {
    if (session != nullptr && ++session->parses > kMaxIslandParses) {
      refuse_at("SQL text holds more than " + std::to_string(kMaxIslandParses) +
                    " types, conditions and measures inside its dialect clauses",
                text.data());
    }
    ++island_parse_depth;
  }
  ~IslandParse() { --island_parse_depth; }
  IslandParse(const IslandParse&) = delete;
  IslandParse& operator=(const IslandParse&) = delete;
};

// The byte of text at a character index, clamped to the text.
const char* at_character(std::string_view text, long index) {
  if (index <= 0) return text.data();
  std::size_t i = 0;
  long seen = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == index) break;
      ++seen;
    }
    ++i;
  }
  return text.data() + i;
}

// Rethrows the current error of a parse of prefix + text + ..., pointed into
// text. prefix is ASCII: its characters are its bytes.
[[noreturn]] void rethrow_into(std::string_view text, std::size_t prefix) {
  try {
    throw;
  } catch (const ParseError& e) {
    const long index = e.position() > 0 ? static_cast<long>(e.position()) - 1 - static_cast<long>(prefix) : 0;
    throw IslandSyntaxError(e.what(), at_character(text, index));
  } catch (const TranslationError& e) {
    const long offset = static_cast<long>(e.location()) - static_cast<long>(prefix);
    const std::size_t at = offset <= 0 ? 0 : std::min(static_cast<std::size_t>(offset), text.size());
    throw IslandRefusal(e.what(), text.data() + at);
  }
}

}  // namespace

bool inside_island_parse() noexcept { return island_parse_depth > 0; }

IslandSession::IslandSession() : owner_(session == nullptr) {
  if (owner_) session = new SessionState();
}

IslandSession::~IslandSession() {
  if (!owner_) return;
  delete session;
  session = nullptr;
}

ast::TypeName parse_island_type(std::string_view text) {
  const std::string key(text);
  if (session != nullptr) {
    if (auto it = session->types.find(key); it != session->types.end()) return it->second;
  }
  ast::ColumnDef column;
  try {
    IslandParse parse(text);
    column = parse_type_probe(text, false);
  } catch (const IslandRefusal&) {
    throw;
  } catch (...) {
    rethrow_into(text, kTypeProbePrefix.size());
  }
  // The type is all that is kept of the text: a constraint written after it
  // would be lost.
  if (!column.constraints.empty()) {
    refuse_at("pre-parser: a type inside a composite type or a CREATE MODEL column cannot carry a constraint: " +
                  key,
              text.data());
  }
  if (session != nullptr) session->types.emplace(key, column.type);
  return std::move(column.type);
}

void check_island_expression(std::string_view text) {
  constexpr std::string_view kPrefix = "SELECT ";
  std::string statement(kPrefix);
  statement += text;
  try {
    IslandParse parse(text);
    parse_uncounted(statement);
  } catch (const IslandRefusal&) {
    throw;
  } catch (...) {
    rethrow_into(text, kPrefix.size());
  }
}

}  // namespace rivul::sql::preparse
