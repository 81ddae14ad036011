/*
 * Raises the error that stops an insert-only operator at a retraction.
 */
#include "sql_ops/insert_only.h"

#include <stdexcept>
#include <string>

namespace rivul::sql_ops {

void refuse_retraction(std::string_view kind, const sql::Row& row) {
  // Copied into a std::string first, as string_view has no + with a literal.
  throw std::runtime_error(std::string(kind) + ": received a '" + sql::row_kind_of(row) +
                           "' row; this operator takes insert-only input");
}

}  // namespace rivul::sql_ops
