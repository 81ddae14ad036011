#pragma once

#include <memory>
#include <string>

namespace rivul::columnar {
class DataType;
}

namespace rivul::sql {

// One column of a row schema, and of a catalog table. Types the row
// conversions do not handle natively (and a missing type) travel as utf8 text;
// the catalog never holds a column without a type.
struct RowColumn {
  std::string name;
  std::shared_ptr<columnar::DataType> type;
};

}  // namespace rivul::sql
