// Column references of the binder: one qualifier rule for value expressions,
// predicates and type inference, so that a reference never reads one column
// in the SELECT list and another in WHERE.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <string_view>
#include <variant>

#include "sql/bind/binder_internal.h"
#include "sql/front/errors.h"

namespace rivul::sql {

// The columns of a wide table by name, while a ColumnIndexScope of it lives
// on this thread.
struct ColumnIndex {
  // Compared by address in first_column, so the index answers for this very object and not for an
  // equal copy of the table.
  const TableDef* table = nullptr;
  // The keys view the column names and the pointers refer to elements of table->columns, so the
  // table must outlive the index and its column list must not change while the index is in use.
  std::unordered_map<std::string_view, std::pair<const ColumnSpec*, int>> by_name;  // first, count
};

namespace {

enum class ColumnFault { none, malformed, schema_qualified, unknown_qualifier, not_found };

// The outcome of a match, reported without throwing so that each caller words its own error. A
// duplicated name is not a fault here: it shows as matches above 1, and the callers that care must
// test for it.
struct ColumnMatch {
  ColumnFault fault = ColumnFault::none;
  std::string name;            // the candidate; the qualifier for unknown_qualifier
  const ColumnSpec* column = nullptr;  // the first column of that name
  int matches = 0;
};

// The innermost index on this thread. A lookup in any other table ignores it and scans, so nested
// scopes over different tables stay correct.
thread_local const ColumnIndex* current_index = nullptr;

// Index and scan give the same answer: the first column of that name in table order, and through
// count how many columns share it. A null count means the caller does not care about duplicates.
const ColumnSpec* first_column(const TableDef& table, std::string_view name, int* count) {
  if (current_index != nullptr && current_index->table == &table) {
    const auto it = current_index->by_name.find(name);
    if (count != nullptr) *count = it == current_index->by_name.end() ? 0 : it->second.second;
    return it == current_index->by_name.end() ? nullptr : it->second.first;
  }
  const ColumnSpec* found = nullptr;
  int n = 0;
  for (const auto& c : table.columns) {
    if (c.name != name) continue;
    // The scan goes on after the first hit because the total is needed to detect ambiguity.
    if (found == nullptr) found = &c;
    ++n;
  }
  if (count != nullptr) *count = n;
  return found;
}

// q.c names the table's own column c when q is the table's name or the query's
// qualifier, else the flattened column q_c a join produces; any other q is a
// qualifier the query does not know.
ColumnMatch match_column(const ast::ColumnRef& ref, const TableDef& table, std::string_view qualifier) {
  ColumnMatch m;
  if (ref.star || ref.names.empty()) {
    m.fault = ColumnFault::malformed;
    return m;
  }
  if (ref.names.size() > 2) {
    m.fault = ColumnFault::schema_qualified;
    return m;
  }
  if (ref.names.size() == 1) {
    m.name = ref.names[0];
  } else {
    const std::string& q = ref.names[0];
    // The table's own name and the qualifier take precedence, and no flattened name is tried for
    // them: with qualifier o, o.id is looked up as id and never as o_id.
    if (q == table.name || q == qualifier) {
      m.name = ref.names[1];
    } else {
      // For example, c.id over a join result, where c is neither the table's name nor the
      // qualifier, is looked up as c_id. If that column does not exist, the name goes back to c,
      // because the error reports the qualifier.
      m.name = q + "_" + ref.names[1];
      if (first_column(table, m.name, nullptr) == nullptr) {
        m.fault = ColumnFault::unknown_qualifier;
        m.name = q;
        return m;
      }
    }
  }
  m.column = first_column(table, m.name, &m.matches);
  if (m.column == nullptr) m.fault = ColumnFault::not_found;
  return m;
}

}  // namespace

// Takes the first of several equal names without reporting ambiguity, and returns null for an
// unknown one.
const ColumnSpec* table_column(const TableDef& table, std::string_view name) {
  return first_column(table, name, nullptr);
}

ColumnIndexScope::ColumnIndexScope(const TableDef& table) {
  // A narrow table is searched faster than indexed; a table already indexed
  // further up keeps its index.
  if (table.columns.size() < 32 || (current_index != nullptr && current_index->table == &table)) return;
  auto index = std::make_unique<ColumnIndex>();
  index->table = &table;
  index->by_name.reserve(table.columns.size());
  for (const auto& c : table.columns) {
    // try_emplace leaves an existing entry alone, so the pointer stays at the first column while
    // the count rises for each: two columns named id give the first one and a count of 2.
    auto [it, added] = index->by_name.try_emplace(c.name, &c, 0);
    ++it->second.second;
  }
  // The previous index is kept for the destructor to restore, so scopes on one thread must end in
  // the reverse order of their construction.
  saved_ = current_index;
  index_ = std::move(index);
  current_index = index_.get();
}

ColumnIndexScope::~ColumnIndexScope() {
  // A scope that returned early in its constructor owns no index and must leave current_index as
  // it is.
  if (index_ != nullptr) current_index = saved_;
}

// Always throws. The switches over ColumnFault below have no break after their bind_error calls
// and depend on this, as do the null checks that dereference the pointer right afterwards.
void bind_error(const std::string& message, int32_t location) { throw TranslationError(message, location); }

// Throws for the four clause kinds tested below and returns normally for any other FROM item,
// which the caller then goes on to handle.
void refuse_lifted_clause(const ast::FromItem& item, std::string_view position) {
  const auto refuse = [&](std::string_view construct, const ast::Loc& loc) {
    bind_error(std::string(construct) + " is not supported " + std::string(position) +
                   " (v1); name it in a WITH query and use that name there",
               loc.offset);
  };
  if (const auto* mr = std::get_if<std::unique_ptr<ast::MatchRecognizeClause>>(&item)) {
    refuse("MATCH_RECOGNIZE", (*mr)->loc);
  } else if (const auto* ptf = std::get_if<std::unique_ptr<ast::ProcessTableFunctionClause>>(&item)) {
    refuse("process table function " + (*ptf)->function, (*ptf)->loc);
  } else if (const auto* ml = std::get_if<std::unique_ptr<ast::MlPredictClause>>(&item)) {
    refuse("ML_PREDICT", (*ml)->loc);
  } else if (const auto* vs = std::get_if<std::unique_ptr<ast::VectorSearchClause>>(&item)) {
    refuse("VECTOR_SEARCH", (*vs)->loc);
  }
}

int32_t expr_loc(const ast::Expr& expr) { return ast::offset_of(expr); }

// Returns the name as the table spells it, flattened if need be, and guarantees that exactly one
// column carries it; every other outcome throws at the reference's position.
std::string resolve_value_column_name(const ast::ColumnRef& ref, const TableDef& table,
                                      std::string_view qualifier) {
  ColumnMatch m = match_column(ref, table, qualifier);
  const int32_t loc = ref.loc.offset;
  switch (m.fault) {
    case ColumnFault::malformed: bind_error("empty / star column reference in expression", loc);
    case ColumnFault::schema_qualified: bind_error("schema-qualified column references not supported", loc);
    case ColumnFault::unknown_qualifier: bind_error("unknown table qualifier: " + m.name, loc);
    case ColumnFault::not_found: bind_error("column not found in " + table.name + ": " + m.name, loc);
    case ColumnFault::none: break;
  }
  if (m.matches > 1) bind_error("column name is ambiguous in table " + table.name + ": " + m.name, loc);
  return std::move(m.name);
}

// Follows the same matching rule as resolve_value_column_name but takes a whole expression and
// puts the clause into most messages: clause "HAVING" gives "HAVING predicate must compare a
// column reference".
std::string resolve_column_name(const ast::Expr& expr, const TableDef& table, std::string_view qualifier,
                                std::string_view clause) {
  const std::string predicate = std::string(clause) + " predicate ";
  const auto* ref = std::get_if<ast::ColumnRef>(&expr);
  if (ref == nullptr) bind_error(predicate + "must compare a column reference", expr_loc(expr));
  ColumnMatch m = match_column(*ref, table, qualifier);
  const int32_t loc = ref->loc.offset;
  switch (m.fault) {
    case ColumnFault::malformed: bind_error(predicate + "column reference is malformed", loc);
    case ColumnFault::schema_qualified: bind_error("schema-qualified column references not supported", loc);
    case ColumnFault::unknown_qualifier: bind_error("unknown table qualifier: " + m.name, loc);
    case ColumnFault::not_found: bind_error(predicate + "references unknown column: " + m.name, loc);
    case ColumnFault::none: break;
  }
  if (m.matches > 1) bind_error("column name is ambiguous in table " + table.name + ": " + m.name, loc);
  return std::move(m.name);
}

// Never throws: any fault leaves column null, and a duplicated name yields its first column.
const ColumnSpec* find_referenced_column(const ast::ColumnRef& ref, const TableDef& table,
                                         std::string_view qualifier) {
  return match_column(ref, table, qualifier).column;
}

// Checks the form alone: o.id gives {"o", "id"} without looking either part up, so the caller has
// to resolve both against its tables.
std::pair<std::string, std::string> qualified_column(const ast::Expr& expr) {
  static const std::string kMessage = "interval join condition expects qualified column refs (alias.col)";
  const auto* ref = std::get_if<ast::ColumnRef>(&expr);
  if (ref == nullptr) bind_error(kMessage, expr_loc(expr));
  if (ref->star || ref->names.size() != 2) bind_error(kMessage, ref->loc.offset);
  return {ref->names[0], ref->names[1]};
}

}  // namespace rivul::sql
