/*
 * Builds record batches from a schema, a row count and column arrays, and derives new batches from
 * old ones by slicing or by adding, replacing or removing a column. Each such edit is const: it
 * copies the vector of column pointers, changes the copy and passes it to Make, so the source
 * batch stays as it was and shares its untouched columns with the result. Make does not compare
 * columns with the schema; Validate and ValidateFull do that on request. Readers hand out batches
 * one at a time until a null one, and RetainedBytes adds up the memory that a batch's columns keep
 * alive.
 */
#include "columnar/record_batch.h"

#include <algorithm>
#include <array>

namespace rivul::columnar {

// Arguments go through untested here, so a caller unsure of its column count, lengths or types
// should call Validate on the result.
std::shared_ptr<RecordBatch> RecordBatch::Make(std::shared_ptr<Schema> schema, int64_t num_rows,
                                               ArrayVector columns) {
  return make_pooled<RecordBatch>(std::move(schema), num_rows, std::move(columns));
}

std::shared_ptr<RecordBatch> RecordBatch::Make(
    std::shared_ptr<Schema> schema, int64_t num_rows,
    const std::vector<std::shared_ptr<ArrayData>>& columns) {
  ArrayVector arrays;
  arrays.reserve(columns.size());
  for (const auto& c : columns) arrays.push_back(MakeArray(c));
  return Make(std::move(schema), num_rows, std::move(arrays));
}

// The first column that cannot be made ends the call with its error, and the columns built so far
// are released.
Result<std::shared_ptr<RecordBatch>> RecordBatch::MakeEmpty(std::shared_ptr<Schema> schema,
                                                            MemoryPool* pool) {
  ArrayVector columns;
  columns.reserve(size_t(schema->num_fields()));
  for (const auto& f : schema->fields()) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto column, MakeEmptyArray(f->type(), pool));
    columns.push_back(std::move(column));
  }
  return Make(std::move(schema), 0, std::move(columns));
}

std::shared_ptr<Array> RecordBatch::GetColumnByName(std::string_view name) const {
  const int i = schema_->GetFieldIndex(name);
  // The negative test must come before the cast to size_t, which would turn -1 into a huge index.
  // The upper test covers a batch holding fewer columns than its schema has fields.
  return i < 0 || i >= num_columns() ? nullptr : columns_[size_t(i)];
}

std::shared_ptr<RecordBatch> RecordBatch::Slice(int64_t offset) const {
  // An offset past the end makes this length negative, and the two-argument overload clamps it to
  // 0. With 10 rows, Slice(12) asks for -2 rows and yields an empty batch at offset 10.
  return Slice(offset, num_rows_ - offset);
}

std::shared_ptr<RecordBatch> RecordBatch::Slice(int64_t offset, int64_t length) const {
  // The offset is clamped first so that num_rows_ - offset cannot be negative when the length is
  // clamped against it. With 10 rows, Slice(8, 5) keeps offset 8 and shortens the length to 2.
  offset = std::clamp<int64_t>(offset, 0, num_rows_);
  length = std::clamp<int64_t>(length, 0, num_rows_ - offset);
  ArrayVector columns;
  columns.reserve(columns_.size());
  for (const auto& c : columns_) columns.push_back(c->Slice(offset, length));
  return Make(schema_, length, std::move(columns));
}

namespace {

// Dereferences both the field and the column, so callers rule out null first.
Status check_new_column(const RecordBatch& batch, const Field& field, const Array& column) {
  if (column.length() != batch.num_rows())
    return Status::Invalid("Added column's length must match record batch's length. Expected length ",
                           batch.num_rows(), " but got length ", column.length());
  if (!field.type()->Equals(*column.type()))
    return Status::TypeError("Column data type ", column.type()->ToString(),
                             " does not match field type ", field.type()->ToString());
  return Status::OK();
}

}  // namespace

Result<std::shared_ptr<RecordBatch>> RecordBatch::AddColumn(int i, std::shared_ptr<Field> field,
                                                            std::shared_ptr<Array> column) const {
  if (field == nullptr || column == nullptr) return Status::Invalid("AddColumn: null field or column");
  // An index equal to num_columns() is accepted and appends; SetColumn and RemoveColumn refuse it
  // because they need an existing column.
  if (i < 0 || i > num_columns()) return Status::Invalid("Invalid column index to add field: ", i);
  // Has to run before field and column are moved from below.
  RIVUL_COLUMNAR_RETURN_NOT_OK(check_new_column(*this, *field, *column));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto schema, schema_->AddField(i, std::move(field)));
  ArrayVector columns = columns_;
  columns.insert(columns.begin() + i, std::move(column));
  return Make(std::move(schema), num_rows_, std::move(columns));
}

Result<std::shared_ptr<RecordBatch>> RecordBatch::AddColumn(int i, std::string name,
                                                            std::shared_ptr<Array> column) const {
  if (column == nullptr) return Status::Invalid("AddColumn: null column");
  // The type is read in its own statement, while column still owns the array; the call below moves
  // it away.
  auto f = field(std::move(name), column->type());
  return AddColumn(i, std::move(f), std::move(column));
}

Result<std::shared_ptr<RecordBatch>> RecordBatch::SetColumn(int i, std::shared_ptr<Field> field,
                                                            std::shared_ptr<Array> column) const {
  if (field == nullptr || column == nullptr) return Status::Invalid("SetColumn: null field or column");
  if (i < 0 || i >= num_columns()) return Status::Invalid("Invalid column index to set field: ", i);
  RIVUL_COLUMNAR_RETURN_NOT_OK(check_new_column(*this, *field, *column));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto schema, schema_->SetField(i, std::move(field)));
  ArrayVector columns = columns_;
  columns[size_t(i)] = std::move(column);
  return Make(std::move(schema), num_rows_, std::move(columns));
}

Result<std::shared_ptr<RecordBatch>> RecordBatch::RemoveColumn(int i) const {
  if (i < 0 || i >= num_columns())
    return Status::Invalid("Invalid column index to remove field: ", i);
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto schema, schema_->RemoveField(i));
  ArrayVector columns = columns_;
  columns.erase(columns.begin() + i);
  // The row count is carried over, so removing the last column leaves a batch with no columns but
  // the same num_rows.
  return Make(std::move(schema), num_rows_, std::move(columns));
}

std::shared_ptr<RecordBatch> RecordBatch::ReplaceSchemaMetadata(
    std::shared_ptr<const KeyValueMetadata> metadata) const {
  return Make(schema_->WithMetadata(std::move(metadata)), num_rows_, columns_);
}

namespace {

// Stops at the first failure. The order matters: the schema is tested before its fields are
// counted, the counts are matched before field(i) is indexed, and a column is tested for null
// before its length and type are read.
Status validate_batch(const RecordBatch& batch, bool full) {
  if (batch.schema() == nullptr) return Status::Invalid("Record batch has no schema");
  if (batch.num_rows() < 0) return Status::Invalid("Record batch has a negative row count");
  if (batch.num_columns() != batch.schema()->num_fields())
    return Status::Invalid("Number of columns did not match schema: ", batch.num_columns(),
                           " columns, ", batch.schema()->num_fields(), " fields");
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& column = batch.column(i);
    if (column == nullptr) return Status::Invalid("Column ", i, " is null");
    if (column->length() != batch.num_rows())
      return Status::Invalid("Number of rows in column ", i, " did not match batch: ",
                             column->length(), " vs ", batch.num_rows());
    const auto& field_type = batch.schema()->field(i)->type();
    if (!column->type()->Equals(*field_type))
      return Status::Invalid("Column ", i, " type not match schema: ", column->type()->ToString(),
                             " vs ", field_type->ToString());
    // Only this step depends on full; the batch-level checks above are the same for both public
    // methods.
    Status st = full ? column->ValidateFull() : column->Validate();
    if (!st.ok()) return st.WithPrefix("In column ", i, ": ");
  }
  return Status::OK();
}

}  // namespace

Status RecordBatch::Validate() const { return validate_batch(*this, false); }
Status RecordBatch::ValidateFull() const { return validate_batch(*this, true); }

bool RecordBatch::Equals(const RecordBatch& other, bool check_metadata) const {
  if (this == &other) return true;
  // Equal column counts are established here so that the loop can index both vectors with the same
  // i.
  if (num_rows_ != other.num_rows_ || num_columns() != other.num_columns()) return false;
  if (!schema_->Equals(*other.schema_, check_metadata)) return false;
  for (int i = 0; i < num_columns(); ++i)
    if (!columns_[size_t(i)]->Equals(*other.columns_[size_t(i)])) return false;
  return true;
}

std::string RecordBatch::ToString() const {
  std::string out;
  for (int i = 0; i < num_columns(); ++i) {
    out += column_name(i);
    out += ":   ";
    out += columns_[size_t(i)]->ToString();
    out += '\n';
  }
  return out;
}

// Drains the reader from its current position, so batches already read are not included. An error
// from ReadNext discards those collected so far.
Result<RecordBatchVector> RecordBatchReader::ToRecordBatches() {
  RecordBatchVector out;
  while (true) {
    std::shared_ptr<RecordBatch> batch;
    RIVUL_COLUMNAR_RETURN_NOT_OK(ReadNext(&batch));
    if (batch == nullptr) return out;
    out.push_back(std::move(batch));
  }
}

namespace {

// Keeps its batches for its whole lifetime, handing out shared pointers to them. Once next_
// reaches the end, every further ReadNext gives null with an OK status.
class VectorReader final : public RecordBatchReader {
 public:
  VectorReader(RecordBatchVector batches, std::shared_ptr<Schema> schema)
      : batches_(std::move(batches)), schema_(std::move(schema)) {}
  std::shared_ptr<Schema> schema() const override { return schema_; }
  Status ReadNext(std::shared_ptr<RecordBatch>* batch) override {
    *batch = next_ < batches_.size() ? batches_[next_++] : nullptr;
    return Status::OK();
  }

 private:
  RecordBatchVector batches_;
  std::shared_ptr<Schema> schema_;
  size_t next_ = 0;
};

}  // namespace

Result<std::shared_ptr<RecordBatchReader>> RecordBatchReader::Make(RecordBatchVector batches,
                                                                   std::shared_ptr<Schema> schema) {
  // Without a schema the first batch supplies it, and the loop below holds the others to it.
  if (schema == nullptr) {
    if (batches.empty()) return Status::Invalid("Cannot infer schema from an empty batch vector");
    schema = batches[0]->schema();
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    if (batches[i] == nullptr || !batches[i]->schema()->Equals(*schema))
      return Status::Invalid("Batch ", i, " has a schema different from the reader's");
  }
  return std::shared_ptr<RecordBatchReader>(
      std::make_shared<VectorReader>(std::move(batches), std::move(schema)));
}

namespace {

// The buffers owning the memory under a batch's columns, gathered without
// allocating for the few dozen a batch usually holds.
class RootBuffers {
 public:
  void add(const ArrayData& data) {
    for (const auto& b : data.buffers) {
      if (b == nullptr) continue;
      // Slices point at the buffer that owns the memory.
      const Buffer* root = b.get();
      while (root->parent() != nullptr) root = root->parent().get();
      // Two slices of one buffer push the same root, which lets total() count that memory once.
      push(root);
    }
    for (const auto& child : data.child_data)
      if (child != nullptr) add(*child);
    if (data.dictionary != nullptr) add(*data.dictionary);
  }

  // Each distinct root's capacity once; saturates at 2^64-1.
  uint64_t total() {
    const Buffer** begin = spill_.empty() ? inline_.data() : spill_.data();
    const Buffer** end = begin + (spill_.empty() ? count_ : spill_.size());
    // std::unique removes only adjacent repeats, hence the sort. Root A of 4096 bytes pushed three
    // times and root B of 1024 pushed once give 5120.
    std::sort(begin, end);
    end = std::unique(begin, end);
    uint64_t total = 0;
    for (const Buffer** p = begin; p != end; ++p) {
      if (__builtin_add_overflow(total, uint64_t((*p)->capacity()), &total)) return UINT64_MAX;
    }
    return total;
  }

 private:
  void push(const Buffer* root) {
    if (spill_.empty() && count_ < inline_.size()) {
      inline_[count_++] = root;
      return;
    }
    // Reached with spill_ empty only when all 64 inline slots are filled, so copying the whole
    // array is valid. The 65th push moves those 64 over and appends itself; from then on a
    // non-empty spill_ tells push() and total() to ignore inline_.
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
    spill_.push_back(root);
  }

  // Not initialized: only the first count_ entries may be read.
  std::array<const Buffer*, 64> inline_;
  std::size_t count_ = 0;
  std::vector<const Buffer*> spill_;
};

}  // namespace

// Counts the full capacity of the owning buffers, not the bytes the rows use, so a short slice of
// a large batch can report as much as the large batch. Memory shared with other batches is counted
// in each of them, so sums over several batches can exceed the real total.
uint64_t RetainedBytes(const RecordBatch& batch) {
  RootBuffers roots;
  for (const auto& column : batch.columns())
    if (column != nullptr) roots.add(*column->data());
  return roots.total();
}

}  // namespace rivul::columnar
