/*
 * Turns a Parquet file into Arrow record batches. Opening the file decodes and checks the footer,
 * settles the Arrow schema and makes a plan of nodes for the readable top-level fields. A batch
 * reader then goes through the chosen row groups in turn, loads their column chunks whole and
 * gives each chosen field an assembler. The assembler runs the definition and repetition levels of
 * its leaf columns along the plan to fill validity bitmaps and list offsets, then builds the
 * arrays from the field downwards. Assemblers refer to plans and plans to the decoded fields, so
 * the batch reader shares ownership of the object that holds them.
 */
#include "columnar/parquet/reader.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "columnar/array.h"
#include "columnar/decimal.h"
#include "columnar/ipc.h"
#include "columnar/parquet/column_reader.h"
#include "columnar/parquet/format.h"
#include "columnar/parquet/schema.h"

namespace rivul::columnar::parquet {
// Named rather than anonymous: FileReader::Impl, which has linkage, keeps these types.
namespace reader_detail {

// How a leaf's physical values become the Arrow values.
enum class Convert {
  // Same width and bits on both sides, so without nulls the value buffer can be handed over whole.
  kCopy,
  kBool,
  kBinary,
  kInt32To8,
  kInt32To16,
  kDecimalInt32,
  kDecimalInt64,
  kDecimalBigEndian,
  kDecimalBinary,
  kInt96,
};

// Picks the conversion from the pair of physical and Arrow type; a pair not listed leaves its case
// by break and ends in NotImplemented. The element must be a leaf, since its physical type is read
// unconditionally.
Result<Convert> ConverterFor(const SchemaElement& leaf, const DataType& type) {
  const Type::type id = type.id();
  switch (*leaf.type) {
    case PhysicalType::BOOLEAN:
      if (id == Type::BOOL) return Convert::kBool;
      break;
    case PhysicalType::BYTE_ARRAY:
      if (id == Type::STRING || id == Type::BINARY) return Convert::kBinary;
      if (id == Type::DECIMAL128) return Convert::kDecimalBinary;
      break;
    case PhysicalType::FIXED_LEN_BYTE_ARRAY:
      if (id == Type::DECIMAL128) return Convert::kDecimalBigEndian;
      // The widths have to agree because the bytes are copied as they are. A missing type_length
      // counts as -1, which no real width equals, so it is refused too.
      if ((id == Type::FIXED_SIZE_BINARY || id == Type::HALF_FLOAT) &&
          type.byte_width() == leaf.type_length.value_or(-1))
        return Convert::kCopy;
      break;
    case PhysicalType::INT32:
      if (id == Type::INT8 || id == Type::UINT8) return Convert::kInt32To8;
      if (id == Type::INT16 || id == Type::UINT16) return Convert::kInt32To16;
      // Unsigned integers, dates and times are the same four bytes under another reading, so no
      // value has to change.
      if (id == Type::INT32 || id == Type::UINT32 || id == Type::DATE32 || id == Type::TIME32) return Convert::kCopy;
      if (id == Type::DECIMAL128) return Convert::kDecimalInt32;
      break;
    case PhysicalType::INT64:
      if (id == Type::INT64 || id == Type::UINT64 || id == Type::TIMESTAMP || id == Type::TIME64 ||
          id == Type::DURATION || id == Type::DATE64)
        return Convert::kCopy;
      if (id == Type::DECIMAL128) return Convert::kDecimalInt64;
      break;
    case PhysicalType::INT96:
      // Int96ToNanos yields nanoseconds and nothing scales them afterwards, so no other unit can
      // be accepted.
      if (id == Type::TIMESTAMP && static_cast<const TimestampType&>(type).unit() == TimeUnit::NANO)
        return Convert::kInt96;
      break;
    case PhysicalType::FLOAT:
      if (id == Type::FLOAT) return Convert::kCopy;
      break;
    case PhysicalType::DOUBLE:
      if (id == Type::DOUBLE) return Convert::kCopy;
      break;
  }
  return Status::NotImplemented("Column '", leaf.name, "' cannot be read as ", type.ToString());
}

// True if the file says nothing about what the plain physical values mean, which is the case in
// which the stored Arrow type may say it.
bool Unannotated(const SchemaElement& e) {
  return e.logical_type.kind == LogicalType::NONE && !e.converted_type.has_value();
}

// A leaf's stored Arrow type where it describes the same values, else the
// Parquet schema's own. Writers keep some types only in the stored schema
// and write their values as plain integers of the same width (seconds,
// dates in milliseconds, times in seconds, durations).
std::shared_ptr<DataType> MergeLeaf(const SchemaElement& e, const std::shared_ptr<DataType>& stored,
                                    const std::shared_ptr<DataType>& inferred) {
  if (stored->Equals(*inferred)) return stored;
  // With equal units the two can still differ in time zone, and the stored one is kept. With
  // different units the numbers would mean other instants, so this test does not accept the stored
  // type.
  if (stored->id() == Type::TIMESTAMP && inferred->id() == Type::TIMESTAMP &&
      static_cast<const TimestampType&>(*stored).unit() == static_cast<const TimestampType&>(*inferred).unit())
    return stored;
  switch (stored->id()) {
    case Type::TIMESTAMP:
    case Type::DATE32:
    case Type::DATE64:
    case Type::TIME32:
    case Type::TIME64:
    case Type::DURATION: {
      // An annotation in the file outranks the stored schema: a column marked as milliseconds is
      // not read as stored seconds.
      if (!Unannotated(e)) break;
      // ConverterFor doubles as a test of width. DURATION over INT64 is a plain copy and is
      // accepted; DATE64 over INT32 has no converter and falls back to the file's type.
      auto convert = ConverterFor(e, *stored);
      if (convert.ok() && *convert == Convert::kCopy) return stored;
      break;
    }
    default: break;
  }
  return inferred;
}

// The field as read: the stored field where its shape matches the file's
// (names, metadata and types kept), the file's own description elsewhere.
// Nullability is always the file's.
std::shared_ptr<Field> MergeField(const ColumnNode& node, const std::vector<LeafColumn>& leaves,
                                  const std::shared_ptr<Field>& stored, bool top) {
  const auto& inferred = node.field;
  if (stored == nullptr) return inferred;
  const auto& s = stored->type();
  const auto& i = inferred->type();
  // The file's own type stands unless a case below finds the stored shape compatible.
  std::shared_ptr<DataType> type = i;
  switch (node.kind) {
    case ColumnNode::Kind::kLeaf:
      type = MergeLeaf(leaves[size_t(node.leaf)].element, s, i);
      break;
    case ColumnNode::Kind::kList:
      if (s->id() == Type::LIST && i->id() == Type::LIST) {
        // Even when both are lists the stored type is not taken over whole: the element is merged
        // in turn, so a mismatch deep down costs only that part its stored type.
        type = list(MergeField(node.children[0], leaves, s->field(0), false));
      } else if (s->id() == Type::MAP && i->id() == Type::MAP) {
        auto entries = MergeField(node.children[0], leaves, s->field(0), false);
        // Whether the keys are sorted is taken from the stored type, while key and value come from
        // the merged entries.
        type = std::make_shared<MapType>(entries->type()->field(0), entries->type()->field(1),
                                         static_cast<const MapType&>(*s).keys_sorted());
      }
      break;
    case ColumnNode::Kind::kStruct:
      // Children are paired by position, so the counts must agree before any stored child is
      // looked up.
      if (s->id() == Type::STRUCT && s->num_fields() == i->num_fields()) {
        FieldVector fields;
        for (size_t k = 0; k < node.children.size(); ++k)
          fields.push_back(MergeField(node.children[k], leaves, s->field(int(k)), false));
        type = struct_(std::move(fields));
      }
      break;
  }
  // Below the top level the stored name wins, so a list's element gets back the name it had in
  // Arrow. Nullability has to follow the file because the definition levels were written against
  // it.
  return field(top ? inferred->name() : stored->name(), type, inferred->nullable(), stored->metadata());
}

// 16-byte little-endian from big-endian two's complement of any width.
Status BigEndianToDecimal(const uint8_t* p, int64_t n, uint8_t* out) {
  // An empty value has no sign byte to look at and is read as zero.
  if (n == 0) {
    std::memset(out, 0, 16);
    return Status::OK();
  }
  // The top bit of the first byte is the sign; its fill byte widens short values and checks long
  // ones.
  const uint8_t fill = (p[0] & 0x80) ? 0xFF : 0x00;
  // Bytes beyond the low 16 may only repeat the sign, and the top bit of the 16 that stay must
  // agree with it. Seventeen bytes 00 80 00 ... are refused, since dropping the 00 would turn a
  // positive number negative.
  if (n > 16) {
    for (int64_t i = 0; i < n - 16; ++i)
      if (p[i] != fill) return Status::Invalid("Decimal value does not fit 128 bits");
    if (((p[n - 16] & 0x80) ? 0xFF : 0x00) != fill) return Status::Invalid("Decimal value does not fit 128 bits");
    p += n - 16;
    n = 16;
  }
  // Filling first and then writing the bytes in reverse extends the sign: FF 38 (-200) becomes 38
  // FF followed by fourteen more FF.
  std::memset(out, fill, 16);
  for (int64_t i = 0; i < n; ++i) out[i] = p[n - 1 - i];
  return Status::OK();
}

// Nanoseconds since the epoch of an INT96 timestamp: nanoseconds of the day,
// then the Julian day.
bool Int96ToNanos(const uint8_t* in, int64_t* out) {
  constexpr int64_t kUnixEpochJulianDay = 2440588;
  constexpr int64_t kNanosPerDay = 86400LL * 1000000000LL;
  int64_t nanos;
  int32_t day;
  // Copied out rather than read through a cast pointer, since 12-byte values do not keep an int64
  // aligned.
  std::memcpy(&nanos, in, 8);
  std::memcpy(&day, in + 8, 4);
  int64_t at;
  // False when the instant does not fit an int64; out is then not to be used. Day 2440589 with 5
  // ns gives 86400000000005, while a day 106752 or more after the epoch already overflows in the
  // multiplication.
  return !__builtin_mul_overflow(int64_t(day) - kUnixEpochJulianDay, kNanosPerDay, &at) &&
         !__builtin_add_overflow(at, nanos, out);
}

// A node of a field as read.
struct NodePlan {
  ColumnNode::Kind kind = ColumnNode::Kind::kLeaf;
  std::shared_ptr<DataType> type;
  int16_t def = 0;          // not null from this definition level on
  int16_t element_def = 0;  // lists: an element from this level on
  int16_t rep = 0;          // lists: the repetition level of the elements
  int first_leaf = 0;       // the leaf that keeps the node's slots
  std::vector<int> children;
  // Leaves: which of the field's leaf columns, and how its values convert.
  int leaf = -1;
  // Tells a null value from a bad level: only a nullable leaf may have a definition level one
  // below its own.
  bool leaf_nullable = false;
  Convert convert = Convert::kCopy;
};

// How one top-level field is read. Nodes lie in depth-first order, parents before children, and
// refer to each other by index. Unreadable fields have no nodes and must not reach an assembler.
struct FieldPlan {
  std::shared_ptr<Field> field;  // as read
  // Not owned: points into the reader's vector of fields, which must not grow or move once plans
  // exist.
  const FileField* file = nullptr;
  std::vector<NodePlan> nodes;  // the field's own first
  // Per leaf: the nodes from the field down to the leaf, and where an entry
  // that repeats at level r starts on that path (just below the list whose
  // elements repeat at r; 0 for a new record).
  std::vector<std::vector<int>> paths;
  // For a list of structs that hold a list of values, the path is list, struct, list, leaf and the
  // starts are 0, 1 and 3.
  std::vector<std::vector<size_t>> starts;
};

// Adds the node and everything below it to the plan. The caller sets plan->file first; path is the
// stack of nodes above and is back to its old content after success.
Status PlanNode(const ColumnNode& node, const std::shared_ptr<Field>& as_read, FieldPlan* plan,
                std::vector<int>* path) {
  // Kept as an index because the recursion adds nodes, and a reference into the vector would
  // dangle when it grows.
  const int index = int(plan->nodes.size());
  {
    NodePlan& n = plan->nodes.emplace_back();
    n.kind = node.kind;
    n.type = as_read->type();
    n.def = node.def;
    n.element_def = node.element_def;
    n.rep = node.rep;
    n.first_leaf = node.leaf;
  }
  path->push_back(index);
  if (node.kind == ColumnNode::Kind::kLeaf) {
    const LeafColumn& column = plan->file->leaves[size_t(node.leaf)];
    // A leaf that has no conversion to its Arrow type fails here, while the file is being opened,
    // rather than in the middle of reading.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const Convert convert, ConverterFor(column.element, *as_read->type()));
    NodePlan& n = plan->nodes[size_t(index)];
    n.leaf = node.leaf;
    n.leaf_nullable = column.levels.leaf_nullable;
    n.convert = convert;
    // Leaf numbers count within the field, so paths and starts grow to the highest one met.
    if (plan->paths.size() <= size_t(node.leaf)) {
      plan->paths.resize(size_t(node.leaf) + 1);
      plan->starts.resize(size_t(node.leaf) + 1);
    }
    plan->paths[size_t(node.leaf)] = *path;
    std::vector<size_t>& starts = plan->starts[size_t(node.leaf)];
    // One entry for each level from 0 to max_rep. Level 0 stays at 0, so that a new record walks
    // the whole path.
    starts.assign(size_t(column.levels.max_rep) + 1, 0);
    // An entry that repeats in a list adds an element and not a new list, so its walk begins one
    // step below the list node.
    for (size_t p = 0; p < path->size(); ++p) {
      const NodePlan& on_path = plan->nodes[size_t((*path)[p])];
      if (on_path.kind == ColumnNode::Kind::kList) starts[size_t(on_path.rep)] = p + 1;
    }
  }
  for (size_t k = 0; k < node.children.size(); ++k) {
    // The recursive call appends the child first of all, so the present size is already its index.
    const int child = int(plan->nodes.size());
    plan->nodes[size_t(index)].children.push_back(child);
    RIVUL_COLUMNAR_RETURN_NOT_OK(PlanNode(node.children[k], as_read->type()->field(int(k)), plan, path));
  }
  path->pop_back();
  return Status::OK();
}

// A validity bitmap, made at the first null.
class Validity {
 public:
  // Slots are only counted until a null turns up, so a column without nulls never allocates a
  // bitmap.
  Validity(MemoryPool* pool, BatchBudget* budget) : bits_(pool, budget) {}
  int64_t length() const { return length_; }
  int64_t nulls() const { return nulls_; }

  Status Append(bool valid) {
    if (valid && nulls_ == 0) {
      ++length_;
      return Status::OK();
    }
    // The slots counted so far need their bits before the first null can follow them. nulls_ rises
    // only further down, since it also tells whether the bitmap exists.
    if (nulls_ == 0) RIVUL_COLUMNAR_RETURN_NOT_OK(Materialize());
    // Bit 0 of a new byte is set by the append itself. Inside a byte the bits past the length are
    // zero, so a null needs no write.
    if ((length_ & 7) == 0) {
      const uint8_t byte = valid ? 1 : 0;
      RIVUL_COLUMNAR_RETURN_NOT_OK(bits_.Append(&byte, 1));
    } else if (valid) {
      bits_.data()[length_ >> 3] |= uint8_t(1u << (length_ & 7));
    }
    ++length_;
    nulls_ += !valid;
    return Status::OK();
  }
  // `n` valid slots.
  Status AppendValid(int64_t n) {
    // Without a bitmap a whole run costs one addition.
    if (nulls_ == 0) {
      length_ += n;
      return Status::OK();
    }
    for (int64_t i = 0; i < n; ++i) RIVUL_COLUMNAR_RETURN_NOT_OK(Append(true));
    return Status::OK();
  }
  // The bitmap (null without nulls); empty afterwards.
  Result<std::shared_ptr<Buffer>> Finish() {
    // The length and null count are reset too, so a caller that needs them must read them first,
    // as Build does.
    std::shared_ptr<Buffer> out;
    if (nulls_ > 0) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out, bits_.Finish());
    }
    bits_.Clear();
    length_ = nulls_ = 0;
    return out;
  }

 private:
  // The bitmap of every slot so far valid.
  Status Materialize() {
    RIVUL_COLUMNAR_RETURN_NOT_OK(bits_.Resize(bit_util::BytesForBits(length_)));
    if (length_ == 0) return Status::OK();
    std::memset(bits_.data(), 0xFF, size_t(bits_.size()));
    // Clears the bits past the last slot, which Append relies on. After 11 valid slots the bytes
    // are FF 07.
    if (length_ & 7) bits_.data()[length_ >> 3] = uint8_t((1u << (length_ & 7)) - 1);
    return Status::OK();
  }

  PoolBytes bits_;
  int64_t length_ = 0;
  int64_t nulls_ = 0;
};

// Builds one field's arrays, batch by batch, from its leaf columns: each
// leaf walks its path for every entry, and the first leaf below a node
// keeps that node's slots (validity, list offsets).
class FieldAssembler {
 public:
  // The readers must come in the order of the field's leaves, since the plan's leaf numbers index
  // them. The buffers keep a pointer to budget_ inside this object, so it must stay where it is.
  FieldAssembler(const FieldPlan& plan, std::vector<std::unique_ptr<LeafReader>> readers, MemoryPool* pool)
      : plan_(plan), pool_(pool) {
    budget_.column = plan.file->field->name();
    for (size_t i = 0; i < plan.nodes.size(); ++i) nodes_.push_back(std::make_unique<NodeState>(pool, &budget_));
    for (auto& r : readers) leaves_.push_back(std::make_unique<LeafState>(std::move(r), pool, &budget_));
  }

  // Up to max_records records as one array; *records gets their count.
  Status Read(int64_t max_records, std::shared_ptr<ArrayData>* out, int64_t* records) {
    // Each batch starts with the full allowance, shared by the buffers of all the field's leaves.
    budget_.left = kMaxColumnBatchBytes;
    int64_t count = -1;
    // All leaves are read before anything is built, since a node's slots may come from another
    // leaf than its children's. The leaves must agree on the number of records; a shorter one
    // would shift its values against its siblings.
    for (size_t l = 0; l < leaves_.size(); ++l) {
      int64_t got = 0;
      RIVUL_COLUMNAR_RETURN_NOT_OK(ReadLeaf(int(l), max_records, &got));
      if (count >= 0 && got != count)
        return Status::Invalid("Column '", leaves_[l]->reader->column().path, "' holds ", got, " records where '",
                               leaves_[0]->reader->column().path, "' holds ", count);
      count = got;
    }
    *records = count;
    // Node 0 is the field itself, so this builds the whole tree.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(*out, Build(0));
    if ((*out)->length != count) return Status::UnknownError("Parquet reader lost count of its records");
    // Validity and offsets of a nested field come from levels in the file, so the finished array
    // is checked as a whole. A field of one leaf is checked in BuildLeaf instead, for the types
    // that need it.
    if (plan_.nodes.size() > 1)
      RIVUL_COLUMNAR_RETURN_NOT_OK(ValidateArrayDataFull(**out).WithPrefix("Column '", path(0), "': "));
    return Status::OK();
  }

  // The first leaf column with entries left after the row group's rows.
  Result<const LeafColumn*> Leftover() {
    // Called once the row group's rows are read. A further entry means that the chunk holds more
    // than the footer promised.
    for (auto& l : leaves_) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const bool more, l->reader->Next());
      if (more) return &l->reader->column();
    }
    return nullptr;
  }

 private:
  struct NodeState {
    NodeState(MemoryPool* pool, BatchBudget* budget) : validity(pool, budget), offsets(pool, budget) {}
    Validity validity;
    // One short until Build adds the final end.
    PoolBytes offsets;  // lists: int32, one per slot (its start)
  };
  struct LeafState {
    LeafState(std::unique_ptr<LeafReader> r, MemoryPool* pool, BatchBudget* budget)
        : reader(std::move(r)), fixed(pool, budget), binary(pool, budget) {}
    std::unique_ptr<LeafReader> reader;
    // Present values only, packed without gaps for nulls; BuildLeaf spreads them over the slots.
    PoolBytes fixed;
    BinaryValues binary;
    // Kept between calls of Process, because a record may run on from one run of entries into the
    // next.
    int open = 0;  // lists entered by the last entry
  };

  const std::string& path(int leaf) const { return leaves_[size_t(leaf)]->reader->column().path; }

  // Takes entries until max_records records are whole or the column ends; *records may come out
  // smaller, and the caller decides whether that is an error.
  Status ReadLeaf(int l, int64_t max_records, int64_t* records) {
    LeafState& ls = *leaves_[size_t(l)];
    LeafReader& reader = *ls.reader;
    const bool repeated = reader.column().levels.max_rep > 0;
    int64_t count = 0;
    for (;;) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const bool more, reader.Next());
      if (!more) break;
      const int64_t avail = reader.available();
      // Without lists one entry is one record, so the count can be cut anywhere.
      if (!repeated) {
        const int64_t take = std::min(avail, max_records - count);
        // Nothing to take, as with max_records of 0, must end the loop, or it would go round
        // without progress.
        if (take == 0) break;
        RIVUL_COLUMNAR_RETURN_NOT_OK(Process(l, take));
        count += take;
        if (count == max_records) break;
        continue;
      }
      const int16_t* rep = reader.rep();
      int64_t take = 0;
      bool full = false;
      // A record ends only where the next one begins, at repetition level 0. With max_records 2
      // and levels 0 1 0 1 1 0, five entries are taken and the last is left for the next batch.
      for (; take < avail; ++take) {
        if (rep[take] == 0) {
          if (count == max_records) {
            full = true;
            break;
          }
          ++count;
        }
      }
      // Zero when the run opens with a record beyond the limit. If the run ends without such a
      // record, the loop goes on, since the last record may continue in the next run.
      if (take > 0) RIVUL_COLUMNAR_RETURN_NOT_OK(Process(l, take));
      if (full) break;
    }
    *records = count;
    return Status::OK();
  }

  // Example: an optional list of optional ints with list def 1, element_def 2 and leaf def 3. The
  // records [7, null], null and [] arrive as (rep, def) (0,3) (1,2) (0,0) (0,1). The list gets
  // starts 0, 2, 2 and validity 1, 0, 1; the leaf gets two slots, the second null.
  Status Process(int l, int64_t entries) {
    LeafState& ls = *leaves_[size_t(l)];
    if (plan_.nodes.size() == 1) return ProcessFlat(ls, entries);
    const std::vector<int>& on_path = plan_.paths[size_t(l)];
    const std::vector<size_t>& starts = plan_.starts[size_t(l)];
    const ColumnLevels& lv = ls.reader->column().levels;
    const int16_t* def = ls.reader->def();
    const int16_t* rep = ls.reader->rep();
    int64_t values = 0;
    for (int64_t i = 0; i < entries; ++i) {
      // A column whose maximum level is 0 has no levels to read, so the arrays are not touched.
      const int16_t d = lv.max_def > 0 ? def[i] : 0;
      const int r = lv.max_rep > 0 ? rep[i] : 0;
      // Level r adds to the r-th open list. Without this check an element could be added below a
      // list that the entry before left null or empty.
      if (r > ls.open)
        return Status::Invalid("Column '", path(l), "': repetition level ", r, " continues a list that is not open");
      // The entry lies inside r lists already; each further list it enters adds one.
      int open = r;
      // Below a null struct every slot down to the next list is null.
      bool null_above = false;
      for (size_t p = starts[size_t(r)]; p < on_path.size(); ++p) {
        const NodePlan& n = plan_.nodes[size_t(on_path[size_t(p)])];
        NodeState& ns = *nodes_[size_t(on_path[size_t(p)])];
        // Siblings repeat the levels of their common parents, so only one leaf may write a
        // parent's slot, or it would be counted once per leaf.
        const bool own = n.first_leaf == l;
        const bool present = !null_above && d >= n.def;
        if (n.kind == ColumnNode::Kind::kLeaf) {
          // Null or empty lists have already ended the walk and null structs have set null_above,
          // so all that is left is a null of the leaf itself, exactly one level below its own.
          if (!present && !null_above && !(n.leaf_nullable && d == n.def - 1))
            return Status::Invalid("Column '", path(l), "': definition level ", d, " is not valid at the leaf");
          // A leaf below a null struct gets a null slot as well, since Arrow keeps a struct's
          // children as long as the struct.
          RIVUL_COLUMNAR_RETURN_NOT_OK(ns.validity.Append(present));
          values += present;
          break;
        }
        if (n.kind == ColumnNode::Kind::kStruct) {
          if (own) RIVUL_COLUMNAR_RETURN_NOT_OK(ns.validity.Append(present));
          null_above = !present;
          continue;
        }
        // A list: its slot starts where its elements have got to.
        if (own) {
          // Taken before the walk goes on to the child, whose length is then the number of
          // elements of all earlier lists. The list and its child share their first leaf, so that
          // length is up to date.
          const int64_t child = nodes_[size_t(n.children[0])]->validity.length();
          if (child > INT32_MAX)
            return Status::CapacityError("Column '", path(l), "': a list of more than 2^31 values in a batch");
          const int32_t start = int32_t(child);
          RIVUL_COLUMNAR_RETURN_NOT_OK(ns.offsets.Append(&start, 4));
          RIVUL_COLUMNAR_RETURN_NOT_OK(ns.validity.Append(present));
        }
        // A null or empty list has no element, so nothing below it gets a slot.
        if (!present || d < n.element_def) break;
        ++open;
      }
      ls.open = open;
    }
    // Comes last, as the level pointers belong to the entries that are consumed here. Only the
    // present values are stored; null slots have none.
    return ls.reader->Consume(entries, values, &ls.fixed, &ls.binary);
  }

  // A field that is one leaf: no walk, the levels say it all.
  Status ProcessFlat(LeafState& ls, int64_t entries) {
    Validity& validity = nodes_[0]->validity;
    // The single leaf is the only thing that can be null, so the top level means a value and
    // anything lower a null.
    const int16_t max = ls.reader->column().levels.max_def;
    int64_t values = entries;
    if (max > 0) {
      const int16_t* def = ls.reader->def();
      int64_t valid = 0;
      // Counting first lets a run without nulls take the cheap path, and gives Consume its number
      // of values.
      for (int64_t i = 0; i < entries; ++i) valid += def[i] == max;
      if (valid == entries) {
        RIVUL_COLUMNAR_RETURN_NOT_OK(validity.AppendValid(entries));
      } else {
        for (int64_t i = 0; i < entries; ++i) RIVUL_COLUMNAR_RETURN_NOT_OK(validity.Append(def[i] == max));
      }
      values = valid;
    } else {
      RIVUL_COLUMNAR_RETURN_NOT_OK(validity.AppendValid(entries));
    }
    return ls.reader->Consume(entries, values, &ls.fixed, &ls.binary);
  }

  // Builds a node's array after those of its children and empties their state for the next batch.
  Result<std::shared_ptr<ArrayData>> Build(int index) {
    const NodePlan& n = plan_.nodes[size_t(index)];
    NodeState& ns = *nodes_[size_t(index)];
    // Read before Finish, which sets both to zero.
    const int64_t length = ns.validity.length();
    const int64_t nulls = ns.validity.nulls();
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto validity, ns.validity.Finish());
    switch (n.kind) {
      case ColumnNode::Kind::kLeaf: return BuildLeaf(n, std::move(validity), length, nulls);
      case ColumnNode::Kind::kStruct: {
        std::vector<std::shared_ptr<ArrayData>> children;
        for (int c : n.children) {
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, Build(c));
          // Children may be fed by different leaves, whose levels can disagree in a damaged file.
          if (child->length != length)
            return Status::Invalid("Column '", path(plan_.nodes[size_t(c)].first_leaf), "' holds ", child->length,
                                   " values in a struct of ", length);
          children.push_back(std::move(child));
        }
        return ArrayData::Make(n.type, length, {std::move(validity)}, std::move(children), nulls);
      }
      case ColumnNode::Kind::kList: {
        // The child comes first because its length is the last offset.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, Build(n.children[0]));
        // The walk checked only the starts; the end of the last list can still be the first number
        // past the int32 range.
        if (child->length > INT32_MAX)
          return Status::CapacityError("Column '", path(n.first_leaf), "': a list of more than 2^31 values in a batch");
        const int32_t end = int32_t(child->length);
        // Makes n + 1 offsets for n lists: starts 0, 2, 2 and a child of length 2 give 0, 2, 2, 2.
        RIVUL_COLUMNAR_RETURN_NOT_OK(ns.offsets.Append(&end, 4));
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto offsets, ns.offsets.Finish());
        return ArrayData::Make(n.type, length, {std::move(validity), std::move(offsets)}, {std::move(child)}, nulls);
      }
    }
    return Status::UnknownError("Parquet reader met an unknown node");
  }

  // The leaf values, one per slot, in the Arrow layout.
  Result<std::shared_ptr<ArrayData>> BuildLeaf(const NodePlan& plan, std::shared_ptr<Buffer> validity, int64_t n,
                                               int64_t nulls) {
    LeafState& ls = *leaves_[size_t(plan.leaf)];
    const std::string& column = path(plan.leaf);
    const auto& type = plan.type;
    const bool dense = nulls == 0;
    // A null pointer means no nulls, so the loops below take each slot as present.
    const uint8_t* bits = validity ? validity->data() : nullptr;
    BufferVector buffers{validity};
    switch (plan.convert) {
      case Convert::kBinary:
      case Convert::kDecimalBinary: {
        const int32_t* lengths = ls.binary.length_data();
        if (plan.convert == Convert::kDecimalBinary) {
          PoolBytes out(pool_, &budget_);
          RIVUL_COLUMNAR_RETURN_NOT_OK(out.Resize(n * 16));
          // Null slots stay zero, since the loop passes over them.
          std::memset(out.data(), 0, size_t(n * 16));
          const uint8_t* data = ls.binary.data.data();
          // v counts present values and pos their bytes; neither moves on a null slot, unlike i.
          int64_t v = 0, pos = 0;
          for (int64_t i = 0; i < n; ++i) {
            if (bits != nullptr && !bit_util::GetBit(bits, i)) continue;
            RIVUL_COLUMNAR_RETURN_NOT_OK(BigEndianToDecimal(data + pos, lengths[v], out.data() + i * 16));
            pos += lengths[v++];
          }
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, out.Finish());
          buffers.push_back(values);
          ls.binary.data.Clear();
          break;
        }
        PoolBytes offsets(pool_, &budget_);
        RIVUL_COLUMNAR_RETURN_NOT_OK(offsets.Resize((n + 1) * 4));
        auto* o = reinterpret_cast<int32_t*>(offsets.data());
        int32_t at = 0;
        int64_t v = 0;
        o[0] = 0;
        for (int64_t i = 0; i < n; ++i) {
          // A null slot repeats the offset before it. Lengths 3 and 2 in the slots value, null,
          // value give 0, 3, 3, 5.
          if (bits == nullptr || bit_util::GetBit(bits, i)) at += lengths[v++];
          o[i + 1] = at;
        }
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto offsets_buffer, offsets.Finish());
        // Nulls take up no bytes here, so the collected data already has Arrow's layout and is not
        // rearranged.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, ls.binary.data.Finish());
        buffers.push_back(offsets_buffer);
        buffers.push_back(data);
        break;
      }
      case Convert::kBool: {
        PoolBytes out(pool_, &budget_);
        RIVUL_COLUMNAR_RETURN_NOT_OK(out.Resize(bit_util::BytesForBits(n)));
        std::memset(out.data(), 0, size_t(out.size()));
        // The packed values take one byte per boolean and are squeezed to one bit per slot.
        const uint8_t* src = ls.fixed.data();
        for (int64_t i = 0, v = 0; i < n; ++i) {
          if (bits != nullptr && !bit_util::GetBit(bits, i)) continue;
          if (src[v++]) bit_util::SetBit(out.data(), i);
        }
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, out.Finish());
        buffers.push_back(values);
        break;
      }
      default: {
        // The widths differ for most conversions: INT32 to a decimal goes from 4 bytes to 16,
        // INT96 to a timestamp from 12 to 8.
        const int32_t in_width = ls.reader->width();
        const int32_t out_width = type->byte_width();
        // Packed values without nulls are already one per slot, so the buffer passes on without a
        // copy.
        if (plan.convert == Convert::kCopy && dense) {
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, ls.fixed.Finish());
          buffers.push_back(values);
          break;
        }
        PoolBytes out(pool_, &budget_);
        RIVUL_COLUMNAR_RETURN_NOT_OK(out.Resize(n * out_width));
        // The loop skips null slots, which would otherwise carry uninitialised memory into the
        // array.
        if (!dense) std::memset(out.data(), 0, size_t(n * out_width));
        const uint8_t* src = ls.fixed.data();
        uint8_t* dst = out.data();
        for (int64_t i = 0, v = 0; i < n; ++i) {
          if (bits != nullptr && !bit_util::GetBit(bits, i)) continue;
          const uint8_t* in = src + v++ * in_width;
          uint8_t* o = dst + i * out_width;
          switch (plan.convert) {
            case Convert::kCopy: std::memcpy(o, in, size_t(out_width)); break;
            // The first byte of a little-endian INT32 is its lowest: -2 is stored as FE FF FF FF
            // and becomes FE.
            case Convert::kInt32To8: *o = *in; break;
            case Convert::kInt32To16: std::memcpy(o, in, 2); break;
            case Convert::kDecimalInt32:
            case Convert::kDecimalInt64: {
              int64_t x;
              if (in_width == 4) {
                int32_t y;
                std::memcpy(&y, in, 4);
                x = y;
              } else {
                std::memcpy(&x, in, 8);
              }
              // The upper half repeats the sign, so that -5 stays -5 as a 128-bit number.
              const int64_t high = x < 0 ? -1 : 0;
              std::memcpy(o, &x, 8);
              std::memcpy(o + 8, &high, 8);
              break;
            }
            case Convert::kDecimalBigEndian:
              RIVUL_COLUMNAR_RETURN_NOT_OK(BigEndianToDecimal(in, in_width, o));
              break;
            case Convert::kInt96: {
              int64_t nanos;
              if (!Int96ToNanos(in, &nanos))
                return Status::Invalid("Column '", column, "': INT96 timestamp outside the range of timestamp[ns]");
              std::memcpy(o, &nanos, 8);
              break;
            }
            default: break;
          }
        }
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, out.Finish());
        buffers.push_back(values);
        break;
      }
    }
    // The present values have been used up. Whatever stayed in the buffers would be taken for the
    // first values of the next batch.
    ls.fixed.Clear();
    ls.binary.lengths.Clear();
    ls.binary.count = 0;
    auto data = ArrayData::Make(type, n, std::move(buffers), nulls);
    // Nested columns are checked whole by the caller.
    if (plan_.nodes.size() == 1 && (type->id() == Type::STRING || type->id() == Type::DECIMAL128))
      RIVUL_COLUMNAR_RETURN_NOT_OK(ValidateArrayDataFull(*data).WithPrefix("Column '", column, "': "));
    return data;
  }

  // Held by reference, so the plan must outlive the assembler.
  const FieldPlan& plan_;
  MemoryPool* pool_;
  // Declared before the nodes and leaves that point to it, and so destroyed after them.
  BatchBudget budget_;
  std::vector<std::unique_ptr<NodeState>> nodes_;
  std::vector<std::unique_ptr<LeafState>> leaves_;
};

}  // namespace reader_detail
using namespace reader_detail;

}  // namespace rivul::columnar::parquet

namespace rivul::columnar::parquet::arrow {

// The opened file, shared by the FileReader and the batch readers made from it, so a batch reader
// still works after the FileReader is gone.
struct FileReader::Impl {
  std::shared_ptr<io::RandomAccessFile> file;
  MemoryPool* pool = nullptr;
  int64_t data_end = 0;  // where the footer starts
  FileMetaData md;
  // Not to be changed after BuildSchema, since the plans point into it.
  std::vector<FileField> fields;
  int num_leaves = 0;
  int64_t num_rows = 0;
  std::shared_ptr<Schema> schema;
  std::vector<FieldPlan> plans;  // per field; unreadable ones without nodes
  int64_t batch_size = kDefaultBatchSize;

  Status Open();
  Status CheckRowGroups();
  Result<ipc::PartialSchema> StoredSchema(int* stored_at) const;
  Status BuildSchema();
  // The byte range of a column chunk.
  static void ChunkRange(const ColumnMetaData& m, int64_t* start, int64_t* length) {
    *start = m.data_page_offset;
    // A dictionary page comes before the data pages, so the chunk starts there. With data at 500,
    // a dictionary offset of 120 gives 120, while 0 or an offset past 500 is passed over and gives
    // 500.
    if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < *start)
      *start = *m.dictionary_page_offset;
    *length = m.total_compressed_size;
  }
};

// The order matters: the footer's place bounds the row groups, CheckRowGroups needs the fields and
// their leaf count, and BuildSchema needs the fields for its plans.
Status FileReader::Impl::Open() {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t size, file->GetSize());
  // The least there can be is the magic at both ends and the footer's length, 4 bytes each.
  if (size < 12) return Status::Invalid("Parquet file of ", size, " bytes is too short");
  uint8_t head[4], tail[8];
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t h, file->ReadAt(0, 4, head));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t t, file->ReadAt(size - 8, 8, tail));
  if (h != 4 || t != 8) return Status::IOError("Parquet file could not be read whole");
  // Tested before the ordinary magic, so that an encrypted footer is reported as such and not as a
  // foreign file.
  if (std::memcmp(tail + 4, "PARE", 4) == 0)
    return Status::NotImplemented("Parquet files with an encrypted footer are not supported");
  if (std::memcmp(head, kMagic, 4) != 0 || std::memcmp(tail + 4, kMagic, 4) != 0)
    return Status::Invalid("Not a Parquet file: the magic bytes are missing");
  uint32_t footer_len;
  std::memcpy(&footer_len, tail, 4);
  // Checked before the subtraction, so that data_end is never below 4, the end of the leading
  // magic. A footer of 200 bytes in a file of 1000 starts at 792.
  if (int64_t(footer_len) > size - 12)
    return Status::Invalid("Parquet footer of ", footer_len, " bytes is longer than the file of ", size, " bytes");
  data_end = size - 8 - footer_len;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto footer, file->ReadAt(data_end, footer_len));
  if (footer->size() != int64_t(footer_len)) return Status::IOError("Parquet footer could not be read whole");
  RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeFileMetaData(footer->data(), footer->size(), &md)
                                   .WithPrefix("Corrupt Parquet footer: "));
  if (md.encrypted) return Status::NotImplemented("Encrypted Parquet files are not supported");
  RIVUL_COLUMNAR_RETURN_NOT_OK(ReadParquetSchema(md.schema, &fields, &num_leaves));
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckRowGroups());
  return BuildSchema();
}

// Adds to num_rows as it goes, so it must run once per file. The readers later use the chunk
// metadata without testing it again.
Status FileReader::Impl::CheckRowGroups() {
  for (size_t g = 0; g < md.row_groups.size(); ++g) {
    const RowGroup& rg = md.row_groups[g];
    if (rg.num_rows < 0) return Status::Invalid("Row group ", g, " has a negative row count");
    if (__builtin_add_overflow(num_rows, rg.num_rows, &num_rows))
      return Status::Invalid("The row groups hold more than 2^63 rows in all");
    // An exact match keeps the index first_leaf + k inside the row group's columns, here and in
    // StartRowGroup.
    if (int(rg.columns.size()) != num_leaves)
      return Status::Invalid("Row group ", g, " has ", rg.columns.size(), " column chunks for ", num_leaves,
                             " columns");
    for (const FileField& f : fields) {
      // A field that cannot be read does not stop the file from opening; it is refused when
      // somebody asks for it.
      if (!f.unreadable.empty()) continue;
      for (int k = 0; k < f.num_leaves; ++k) {
        const LeafColumn& leaf = f.leaves[size_t(k)];
        const ColumnChunk& c = rg.columns[size_t(f.first_leaf + k)];
        if (c.encrypted) return Status::NotImplemented("Encrypted Parquet columns are not supported");
        if (c.file_path) return Status::NotImplemented("Column chunks in other files are not supported");
        if (!c.meta_data) return Status::Invalid("Row group ", g, ": column '", leaf.path, "' has no metadata");
        const ColumnMetaData& m = *c.meta_data;
        // The conversions are chosen from the schema's type, so a chunk of another type would have
        // its bytes misread.
        if (m.type != *leaf.element.type)
          return Status::Invalid("Row group ", g, ": column '", leaf.path, "' has physical type ", int(m.type),
                                 " where the schema says ", int(*leaf.element.type));
        int64_t start, length;
        ChunkRange(m, &start, &length);
        // Compared by subtraction, since start + length could overflow. With data_end 792 and
        // start 700, a length of 92 fits and 93 does not.
        if (start < 4 || length < 0 || start > data_end || length > data_end - start)
          return Status::Invalid("Row group ", g, ": column '", leaf.path, "' claims bytes [", start, ", ", start,
                                 " + ", length, ") outside the file's data");
      }
    }
  }
  return Status::OK();
}

// The Arrow schema a writer stored under "ARROW:schema". A value that does
// not decode, or that describes another number of fields, is no
// description of this file: the file's own schema stands for all of it.
Result<ipc::PartialSchema> FileReader::Impl::StoredSchema(int* stored_at) const {
  *stored_at = -1;
  for (size_t i = 0; i < md.key_value_metadata.size(); ++i) {
    const KeyValue& kv = md.key_value_metadata[i];
    if (kv.key != "ARROW:schema" || !kv.value) continue;
    *stored_at = int(i);
    auto bytes = Base64Decode(*kv.value);
    // Errors from here on are not passed to the user: BuildSchema drops the stored schema and goes
    // on with the file's.
    if (!bytes.ok()) return bytes.status();
    io::BufferReader in(*bytes);
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto stored, ipc::ReadPartialSchema(&in));
    // Fields are matched by position, so with another count they could not be paired.
    if (stored.fields.size() != fields.size())
      return Status::Invalid("The stored schema has ", stored.fields.size(), " fields, the file ", fields.size());
    return stored;
  }
  return Status::KeyError("No stored schema");
}

Status FileReader::Impl::BuildSchema() {
  int stored_at = -1;
  auto read = StoredSchema(&stored_at);
  ipc::PartialSchema stored;
  if (read.ok()) stored = std::move(*read);
  FieldVector out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FileField& f = fields[i];
    // The stored fields are either absent or, by the check in StoredSchema, as many as the file's.
    const std::shared_ptr<Field> as_stored = stored.fields.empty() ? nullptr : stored.fields[i];
    FieldPlan& plan = plans.emplace_back();
    plan.file = &f;
    // Set together with plan.file before PlanNode, which reads both the leaves and the merged
    // types.
    plan.field = MergeField(f.node, f.leaves, as_stored, true);
    if (f.unreadable.empty()) {
      std::vector<int> path;
      RIVUL_COLUMNAR_RETURN_NOT_OK(PlanNode(f.node, plan.field, &plan, &path));
    }
    out.push_back(plan.field);
  }
  // Schema metadata: the stored schema's, then the file's other pairs.
  auto metadata = std::make_shared<KeyValueMetadata>();
  if (stored.metadata != nullptr) *metadata = *stored.metadata;
  for (size_t i = 0; i < md.key_value_metadata.size(); ++i) {
    const KeyValue& kv = md.key_value_metadata[i];
    // On a name given twice the pair already there wins, which puts the stored schema's metadata
    // before the file's. The encoded schema itself is left out even when it could not be used.
    if (int(i) == stored_at || kv.key == "ARROW:schema" || metadata->Contains(kv.key)) continue;
    metadata->Append(kv.key, kv.value.value_or(""));
  }
  // Without any pairs the schema gets no metadata object at all rather than an empty one.
  schema = std::make_shared<Schema>(std::move(out), metadata->size() > 0 ? metadata : nullptr);
  return Status::OK();
}

namespace {

// Streams the chosen row groups in the order given. A batch never spans two row groups, so the
// last one of a group may be short: 2500 rows in batches of 1024 come as 1024, 1024 and 452.
class ParquetBatchReader final : public RecordBatchReader {
 public:
  // Both index lists must have been checked already, as GetRecordBatchReader does; they are used
  // here without a range check.
  ParquetBatchReader(std::shared_ptr<FileReader::Impl> impl, std::vector<int> row_groups, std::vector<int> columns)
      : impl_(std::move(impl)), row_groups_(std::move(row_groups)), columns_(std::move(columns)) {
    FieldVector fields;
    for (int c : columns_) fields.push_back(impl_->plans[size_t(c)].field);
    schema_ = std::make_shared<Schema>(std::move(fields), impl_->schema->metadata());
    // Copied, so a later set_batch_size affects new readers and not this one.
    batch_size_ = impl_->batch_size;
  }

  std::shared_ptr<Schema> schema() const override { return schema_; }

  Status ReadNext(std::shared_ptr<RecordBatch>* batch) override {
    // An error is final: the assemblers may have stopped at different rows, so going on could pair
    // values of different records.
    if (!failed_.ok()) return failed_;
    failed_ = Next(batch);
    if (!failed_.ok()) batch->reset();
    return failed_;
  }

 private:
  Status StartRowGroup(int g) {
    const RowGroup& rg = impl_->md.row_groups[size_t(g)];
    current_ = g;
    rows_left_ = rg.num_rows;
    assemblers_.clear();
    for (int c : columns_) {
      const FieldPlan& plan = impl_->plans[size_t(c)];
      const FileField& f = *plan.file;
      std::vector<std::unique_ptr<LeafReader>> readers;
      for (int k = 0; k < f.num_leaves; ++k) {
        const ColumnMetaData& m = *rg.columns[size_t(f.first_leaf + k)].meta_data;
        int64_t start, length;
        FileReader::Impl::ChunkRange(m, &start, &length);
        // The whole chunk is read into memory at once, for all chosen columns of the row group.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto bytes, impl_->file->ReadAt(start, length));
        if (bytes->size() != length)
          return Status::IOError("Column '", f.leaves[size_t(k)].path, "': the file ends inside its column chunk");
        readers.push_back(std::make_unique<LeafReader>(f.leaves[size_t(k)], m, std::move(bytes), impl_->pool));
      }
      assemblers_.push_back(std::make_unique<FieldAssembler>(plan, std::move(readers), impl_->pool));
    }
    return Status::OK();
  }

  // Runs once the last row has been handed out, so an overlong column is reported on the call
  // after the last batch of its row group.
  Status FinishRowGroup() {
    for (auto& a : assemblers_) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const LeafColumn* left, a->Leftover());
      if (left != nullptr)
        return Status::Invalid("Row group ", current_, ": column '", left->path, "' holds more than its ",
                               impl_->md.row_groups[size_t(current_)].num_rows, " rows");
    }
    assemblers_.clear();
    // Marks that no row group is open, so that calls after the end do not finish it a second time.
    current_ = -1;
    return Status::OK();
  }

  Status Next(std::shared_ptr<RecordBatch>* batch) {
    // A loop, since a row group may have no rows; such a group is still opened and checked for
    // leftover entries.
    while (rows_left_ == 0) {
      if (current_ >= 0) RIVUL_COLUMNAR_RETURN_NOT_OK(FinishRowGroup());
      if (next_ == row_groups_.size()) {
        // A null batch with an OK status is the end of the stream, and repeated calls give it
        // again.
        batch->reset();
        return Status::OK();
      }
      RIVUL_COLUMNAR_RETURN_NOT_OK(StartRowGroup(row_groups_[next_++]));
    }
    const int64_t n = std::min(batch_size_, rows_left_);
    std::vector<std::shared_ptr<ArrayData>> arrays;
    for (size_t i = 0; i < assemblers_.size(); ++i) {
      std::shared_ptr<ArrayData> data;
      int64_t got = 0;
      RIVUL_COLUMNAR_RETURN_NOT_OK(assemblers_[i]->Read(n, &data, &got));
      // A column that runs out early would leave the batch with arrays of different lengths.
      if (got != n)
        return Status::Invalid("Row group ", current_, ": column '", schema_->field(int(i))->name(), "' ends before its ",
                               impl_->md.row_groups[size_t(current_)].num_rows, " rows");
      arrays.push_back(std::move(data));
    }
    // Lowered only after all columns were read.
    rows_left_ -= n;
    *batch = RecordBatch::Make(schema_, n, arrays);
    return Status::OK();
  }

  std::shared_ptr<FileReader::Impl> impl_;
  std::vector<int> row_groups_;
  std::vector<int> columns_;
  std::shared_ptr<Schema> schema_;
  int64_t batch_size_;
  size_t next_ = 0;
  int current_ = -1;
  int64_t rows_left_ = 0;
  // For the open row group only. They refer to plans inside impl_, which is declared first and so
  // destroyed last.
  std::vector<std::unique_ptr<FieldAssembler>> assemblers_;
  Status failed_;
};

}  // namespace

FileReader::FileReader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::~FileReader() = default;

Status FileReader::GetSchema(std::shared_ptr<Schema>* out) const {
  *out = impl_->schema;
  return Status::OK();
}

int FileReader::num_row_groups() const { return int(impl_->md.row_groups.size()); }

int64_t FileReader::num_rows() const { return impl_->num_rows; }

int64_t FileReader::batch_size() const { return impl_->batch_size; }
// At least 1, because a batch of no rows would never bring the reader to the end of a row group.
void FileReader::set_batch_size(int64_t rows) { impl_->batch_size = std::max<int64_t>(1, rows); }

Result<std::unique_ptr<RecordBatchReader>> FileReader::GetRecordBatchReader(const std::vector<int>& row_groups) {
  // Asks for each field of the file, so a single unreadable one makes this form fail; the other
  // overload can leave it out.
  std::vector<int> all(impl_->fields.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
  return GetRecordBatchReader(row_groups, all);
}

Result<std::unique_ptr<RecordBatchReader>> FileReader::GetRecordBatchReader(const std::vector<int>& row_groups,
                                                                            const std::vector<int>& column_indices) {
  // Row groups may come in any order and more than once, in which case their rows are read again.
  for (int g : row_groups)
    if (g < 0 || g >= num_row_groups())
      return Status::Invalid("Row group index ", g, " is out of range: the file has ", num_row_groups());
  std::set<int> seen;
  for (int c : column_indices) {
    if (c < 0 || c >= int(impl_->fields.size()))
      return Status::Invalid("Column index ", c, " is out of range: the file has ", impl_->fields.size(), " columns");
    // Unlike row groups, a column may be chosen once only; the order given becomes the order in
    // the batches.
    if (!seen.insert(c).second) return Status::Invalid("Column index ", c, " is given twice");
    const FileField& f = impl_->fields[size_t(c)];
    if (!f.unreadable.empty()) return Status::NotImplemented(f.unreadable);
  }
  return std::unique_ptr<RecordBatchReader>(new ParquetBatchReader(impl_, row_groups, column_indices));
}

Result<std::unique_ptr<FileReader>> OpenFile(std::shared_ptr<io::RandomAccessFile> file, MemoryPool* pool) {
  if (file == nullptr) return Status::Invalid("OpenFile needs a file");
  auto impl = std::make_shared<FileReader::Impl>();
  impl->file = std::move(file);
  // A null pool stands for the default one.
  impl->pool = pool != nullptr ? pool : default_memory_pool();
  RIVUL_COLUMNAR_RETURN_NOT_OK(impl->Open());
  return std::unique_ptr<FileReader>(new FileReader(std::move(impl)));
}

}  // namespace rivul::columnar::parquet::arrow
