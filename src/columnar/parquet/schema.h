#pragma once

// Between Arrow schemas and Parquet schema trees. The reader takes
// primitives, lists, structs and maps nested in any way, and so does the
// writer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/parquet/format.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar::parquet {

// The definition and repetition levels of one leaf column.
struct ColumnLevels {
  int16_t max_def = 0;
  int16_t max_rep = 0;
  // One entry per list level, outermost first: the definition level from
  // which the list is present (below it the list is null), and from which it
  // has an element (below it, present but empty). List level k repeats at
  // repetition level k + 1.
  std::vector<int16_t> list_present_def;
  std::vector<int16_t> list_element_def;
  // Whether the leaf itself may be null (defined at max_def - 1).
  bool leaf_nullable = false;
};

// One node on the way from a top-level field down to a leaf, as the writer
// walks the field's arrays: a struct (into one of its children) or a list
// (into its elements; a map is a list of its key-value structs).
struct LevelStep {
  enum class Kind : uint8_t { kStruct, kList };
  Kind kind = Kind::kStruct;
  int child = 0;  // a struct's child on the way
  bool nullable = false;
  int16_t def = 0;  // from this definition level on the node is not null
  // Lists: from this level on the list has an element; its elements repeat
  // at `rep`.
  int16_t element_def = 0;
  int16_t rep = 0;
};

struct LeafColumn {
  std::string path;  // dotted, for messages
  std::vector<std::string> path_in_schema;  // names from the top-level field down
  SchemaElement element;
  ColumnLevels levels;
  // Written columns: the top-level field, the way down to the leaf and the
  // leaf's Arrow type.
  int field = 0;
  std::vector<LevelStep> steps;
  std::shared_ptr<DataType> leaf_type;
};

// A node of a file's schema tree, as the reader rebuilds Arrow arrays from
// the levels of the leaf columns below it. A map is a list whose element is
// the struct of its key and value.
struct ColumnNode {
  enum class Kind : uint8_t { kLeaf, kStruct, kList };
  Kind kind = Kind::kLeaf;
  std::shared_ptr<Field> field;  // as the Parquet schema describes it
  // From this definition level on the node's slot is not null.
  int16_t def = 0;
  // Lists: from this definition level on the list has an element, and its
  // elements repeat at repetition level `rep`.
  int16_t element_def = 0;
  int16_t rep = 0;
  int leaf = 0;  // the first leaf column below (or at) the node, among its field's
  std::vector<ColumnNode> children;
};

// A top-level field of a file.
struct FileField {
  std::shared_ptr<Field> field;  // as the Parquet schema describes it
  int first_leaf = 0;            // index of its first leaf column
  int num_leaves = 0;
  // Why the field cannot be read, or empty.
  std::string unreadable;
  ColumnNode node;
  std::vector<LeafColumn> leaves;  // its leaf columns, in file order
};

Status ReadParquetSchema(const std::vector<SchemaElement>& elements, std::vector<FileField>* fields,
                         int* num_leaves);

// The Arrow type a primitive column stands for.
Result<std::shared_ptr<DataType>> ArrowTypeOfLeaf(const SchemaElement& e);

// The Parquet schema of an Arrow schema (the root element first) and its
// leaf columns, in file order: one per primitive, several per struct or map.
Status MakeParquetSchema(const Schema& schema, std::vector<SchemaElement>* elements,
                         std::vector<LeafColumn>* leaves);

// Bytes of the smallest two's-complement value that holds `precision`
// decimal digits.
int32_t DecimalByteWidth(int32_t precision);

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace rivul::columnar::parquet
