/*
 * Translates between Parquet's flat, depth-first list of schema elements and Arrow fields, working
 * out the definition and repetition levels of every column on the way. Reading goes from
 * ReadParquetSchema through one Walker, whose cursor moves forward over the list while Child and
 * Content call each other to build a node tree and its leaf columns. Writing goes from
 * MakeParquetSchema through AddField, which appends elements in the same depth-first order and
 * hands each branch its own copy of the path so far. Both directions share the decimal width table
 * and the nesting limit, so what one side writes the other can map back. The base64 pair at the
 * end works on plain bytes and uses none of this.
 */
#include "columnar/parquet/schema.h"

#include <algorithm>

namespace rivul::columnar::parquet {
namespace {

// Depth is 0 at a top-level field, so depth 32 still passes and 33 is refused, by Child when
// reading and by AddField when writing.
constexpr int kMaxNesting = 32;

// A missing physical type is what marks a group. Code that dereferences e.type relies on this
// having been false.
bool IsGroup(const SchemaElement& e) { return !e.type.has_value(); }

// Either annotation is enough: the logical type, or the older converted type that some files carry
// alone.
bool Annotated(const SchemaElement& e, LogicalType::Kind logical, ConvertedType converted) {
  return e.logical_type.kind == logical || e.converted_type == converted;
}

TimeUnit::type ArrowUnit(TimeUnitKind unit) {
  switch (unit) {
    case TimeUnitKind::MILLIS: return TimeUnit::MILLI;
    case TimeUnitKind::MICROS: return TimeUnit::MICRO;
    default: return TimeUnit::NANO;
  }
}

// Expects a leaf with its physical type set. The logical type's precision and scale win over the
// element's own fields. A precision stated nowhere becomes 0 and is refused below, while a missing
// scale counts as 0.
Result<std::shared_ptr<DataType>> DecimalOf(const SchemaElement& e) {
  int32_t precision = e.precision.value_or(0);
  int32_t scale = e.scale.value_or(0);
  if (e.logical_type.kind == LogicalType::DECIMAL) {
    precision = e.logical_type.precision;
    scale = e.logical_type.scale;
  }
  int32_t max_precision = 0;
  switch (*e.type) {
    case PhysicalType::INT32: max_precision = 9; break;
    case PhysicalType::INT64: max_precision = 18; break;
    case PhysicalType::FIXED_LEN_BYTE_ARRAY: {
      // Finds the most digits a signed integer of this many bytes can hold. With width 5 the loop
      // keeps raising the result until p = 11, since 12 digits need 6 bytes. Widths from 16 up are
      // capped at 38 digits, and a missing or negative width leaves 0, which no precision passes.
      const int32_t width = e.type_length.value_or(0);
      max_precision = width <= 0 ? 0 : width >= 16 ? 38 : 0;
      for (int32_t p = 1; p <= 38 && width < 16; ++p)
        if (DecimalByteWidth(p) <= width) max_precision = p;
      break;
    }
    // Each value carries its own length here, so the schema has no width to limit the precision
    // by.
    case PhysicalType::BYTE_ARRAY: max_precision = 38; break;
    default: break;
  }
  // The two codes have different effects in Content: NotImplemented marks just that field
  // unreadable, Invalid fails the whole schema. So decimal(40, 2) in a 17-byte column leaves the
  // file usable, while decimal(12, 2) on INT32, which holds 9 digits, does not.
  if (precision < 1 || precision > max_precision || scale < 0 || scale > precision) {
    if (precision > 38)
      return Status::NotImplemented("Column '", e.name, "': decimals of precision ", precision,
                                    " cannot be read");
    return Status::Invalid("Column '", e.name, "': invalid decimal(", precision, ", ", scale,
                           ") for its physical type");
  }
  return decimal128(precision, scale);
}

Status Unsupported(const SchemaElement& e, const char* what) {
  return Status::NotImplemented("Column '", e.name, "': ", what, " is not supported");
}

// One Walker serves the whole schema. idx carries on from field to field, while leaves and
// unreadable must be pointed at the current top-level field before Child is called. It keeps a
// reference to the element list, which therefore has to outlive it.
struct Walker {
  const std::vector<SchemaElement>& el;
  size_t idx = 0;
  // Of the top-level field being read.
  std::vector<LeafColumn>* leaves = nullptr;
  // Receives the first reason why the field cannot be read; later ones are dropped. Empty means no
  // such reason was found.
  std::string* unreadable = nullptr;

  // Reads the element at idx, a child of a node whose slots are defined from
  // `def` and repeat at `rep`, and its subtree.
  Status Child(int16_t def, int16_t rep, int depth, const std::string& path, ColumnNode* out) {
    if (depth > kMaxNesting) return Status::Invalid("Parquet schema nested too deeply");
    // Child counts come from the file, so a group can ask for more elements than the list still
    // has.
    if (idx >= el.size()) return Status::Invalid("Parquet schema ends inside a group");
    const SchemaElement& e = el[idx++];
    const std::string here = path.empty() ? e.name : path + "." + e.name;
    const Repetition repetition = e.repetition.value_or(Repetition::REQUIRED);
    if (repetition == Repetition::REPEATED) {
      // A repeated field outside a list annotation: a list of required values.
      out->kind = ColumnNode::Kind::kList;
      // The list itself cannot be null, so it adds no level for that. A top-level repeated int32
      // gets def 0, element_def 1 and rep 1: level 0 is an empty list, level 1 an element.
      out->def = def;
      out->element_def = int16_t(def + 1);
      out->rep = int16_t(rep + 1);
      // Taken before the subtree adds its leaves, so this is the index, within the top-level
      // field, of the first leaf beneath the node.
      out->leaf = int(leaves->size());
      out->children.resize(1);
      // Content rather than Child, because `e` is already consumed and now stands for the element
      // of its own list. Content ignores the repetition of `e`, so the field is not taken for a
      // list a second time.
      RIVUL_COLUMNAR_RETURN_NOT_OK(
          Content(e, int16_t(def + 1), int16_t(rep + 1), false, depth + 1, here, &out->children[0]));
      out->field = field(e.name, list(out->children[0].field->WithName("element")), false);
      return Status::OK();
    }
    // An optional field uses up one definition level: below it the slot is null. A required field
    // adds none.
    const bool optional = repetition == Repetition::OPTIONAL;
    return Content(e, int16_t(def + optional), rep, optional, depth, here, out);
  }

  // The node `e` (already consumed) once its own repetition is accounted
  // for: its slots are not null from `def` on.
  Status Content(const SchemaElement& e, int16_t def, int16_t rep, bool nullable, int depth,
                 const std::string& path, ColumnNode* out) {
    out->def = def;
    out->rep = rep;
    out->leaf = int(leaves->size());
    // For a leaf, the level its slots are defined from is also the column's maximum definition
    // level.
    if (!IsGroup(e)) {
      out->kind = ColumnNode::Kind::kLeaf;
      LeafColumn& col = leaves->emplace_back();
      col.path = path;
      col.element = e;
      col.levels.max_def = def;
      col.levels.max_rep = rep;
      col.levels.leaf_nullable = nullable;
      auto type = ArrowTypeOfLeaf(e);
      if (!type.ok()) {
        // A type that is merely not implemented must not stop the file's other columns from being
        // read, so the walk goes on and the field is marked. Any other error means a contradictory
        // schema and ends the read.
        if (!type.status().IsNotImplemented()) return type.status();
        if (unreadable->empty()) *unreadable = type.status().message();
        // Still named as the type it stands for.
        std::shared_ptr<DataType> described = binary();
        // decimal(50, 4) is thus described as decimal256(50, 4). Beyond 76 digits, the most
        // decimal256 holds, or with just the converted type to go by, the description stays
        // binary.
        if (e.logical_type.kind == LogicalType::DECIMAL && e.logical_type.precision <= 76)
          described = decimal256(std::max(1, e.logical_type.precision), e.logical_type.scale);
        out->field = field(e.name, described, nullable);
        return Status::OK();
      }
      out->field = field(e.name, *type, nullable);
      return Status::OK();
    }
    // Checked before children.resize below, so a huge stated count cannot cause a huge allocation.
    // It also guarantees that el[idx] exists when the count is 1.
    const int32_t children = e.num_children.value_or(0);
    if (children < 0 || size_t(children) > el.size() - idx)
      return Status::Invalid("Parquet schema group '", e.name, "' claims ", children, " children");
    const SchemaElement* repeated = children == 1 ? &el[idx] : nullptr;
    // A LIST group that does not have exactly one child skips this branch and is read as a struct
    // further down.
    if (Annotated(e, LogicalType::LIST, ConvertedType::LIST) && repeated != nullptr) {
      if (repeated->repetition != Repetition::REPEATED)
        return Status::Invalid("List '", e.name, "' has no repeated child");
      ++idx;
      out->kind = ColumnNode::Kind::kList;
      // An optional list of optional int32 at the top level arrives with def 1 and gets
      // element_def 2, and its leaf ends at 3. The levels then read: 0 null list, 1 empty list, 2
      // null element, 3 a value.
      out->element_def = int16_t(def + 1);
      out->rep = int16_t(rep + 1);
      out->children.resize(1);
      ColumnNode& element = out->children[0];
      const std::string inner = path + "." + repeated->name;
      // The three-level form names the element inside a repeated group of one
      // child; older writers repeat the element itself.
      const bool three_level = IsGroup(*repeated) && repeated->num_children == 1 && repeated->name != "array" &&
                               repeated->name != e.name + "_tuple";
      // In the three-level form the wrapper is skipped and Child reads the element with its own
      // repetition. Otherwise the repeated node is the element and is never null: a repeated group
      // of two fields gives a list of structs, a repeated int32 a list of int32.
      if (three_level) {
        RIVUL_COLUMNAR_RETURN_NOT_OK(Child(int16_t(def + 1), int16_t(rep + 1), depth + 1, inner, &element));
      } else {
        RIVUL_COLUMNAR_RETURN_NOT_OK(
            Content(*repeated, int16_t(def + 1), int16_t(rep + 1), false, depth + 1, inner, &element));
      }
      out->field = field(e.name, list(element.field), nullable);
      return Status::OK();
    }
    // The older MAP_KEY_VALUE annotation is accepted on the outer group as well.
    const bool map_annotated = Annotated(e, LogicalType::MAP, ConvertedType::MAP) ||
                               e.converted_type == ConvertedType::MAP_KEY_VALUE;
    // idx moves only after the whole shape has matched. A map group of another shape is therefore
    // still intact for the struct branch, where a repeated child becomes an ordinary list.
    if (map_annotated && repeated != nullptr && repeated->repetition == Repetition::REPEATED && IsGroup(*repeated) &&
        repeated->num_children == 2) {
      ++idx;
      out->kind = ColumnNode::Kind::kList;
      out->element_def = int16_t(def + 1);
      out->rep = int16_t(rep + 1);
      out->children.resize(1);
      ColumnNode& entries = out->children[0];
      // With two children the entries group can match neither the list nor the map branch,
      // whatever its annotation. It comes back as a struct, which is what makes field(0) and
      // field(1) below valid.
      RIVUL_COLUMNAR_RETURN_NOT_OK(Content(*repeated, int16_t(def + 1), int16_t(rep + 1), false, depth + 1,
                                           path + "." + repeated->name, &entries));
      const auto& key = entries.field->type()->field(0);
      // Keys that may be null do not make an Arrow map: such a map reads as
      // the list of its entries.
      if (key->nullable()) {
        out->field = field(e.name, list(entries.field), nullable);
      } else {
        out->field = field(e.name, map(key->type(), entries.field->type()->field(1)), nullable);
      }
      return Status::OK();
    }
    out->kind = ColumnNode::Kind::kStruct;
    // Sized once up front: the recursion holds pointers into this vector, and growing it would
    // leave them dangling.
    out->children.resize(size_t(children));
    FieldVector fields;
    for (int32_t i = 0; i < children; ++i) {
      // A struct passes its levels on unchanged. If it is optional, its definition level is
      // already part of def, and it does not repeat.
      RIVUL_COLUMNAR_RETURN_NOT_OK(Child(def, rep, depth + 1, path, &out->children[size_t(i)]));
      fields.push_back(out->children[size_t(i)].field);
    }
    // Without a leaf beneath it, no column in the file could say which of its slots are null.
    if (children == 0 && unreadable->empty())
      *unreadable = "Column '" + path + "': a struct without fields holds no values";
    out->field = field(e.name, struct_(std::move(fields)), nullable);
    return Status::OK();
  }
};

}  // namespace

// Smallest number of bytes whose signed range holds every value of this many digits. Precision 10
// is over the 9 that 4 bytes allow but within the 11 of 5 bytes, so it gives 5. A precision above
// 38 also gives 16, so callers check that limit themselves.
int32_t DecimalByteWidth(int32_t precision) {
  // 10^precision - 1 < 2^(8 * width - 1)
  static const int32_t kMaxPrecisionForWidth[17] = {0,  2,  4,  6,  9,  11, 14, 16, 18,
                                                    21, 23, 26, 28, 31, 33, 35, 38};
  for (int32_t w = 1; w <= 16; ++w)
    if (precision <= kMaxPrecisionForWidth[w]) return w;
  return 16;
}

// Needs e.type to be set, so it must not be given a group. Annotations that contradict the
// physical type give Invalid, and ones with no mapping here give NotImplemented, a difference
// Content depends on.
Result<std::shared_ptr<DataType>> ArrowTypeOfLeaf(const SchemaElement& e) {
  const LogicalType& lt = e.logical_type;
  const auto converted = e.converted_type;
  auto is = [&](LogicalType::Kind k, std::optional<ConvertedType> c = std::nullopt) {
    return lt.kind == k || (c && converted == c);
  };
  // Comes before the switch because a decimal may sit on any of four physical types.
  if (is(LogicalType::DECIMAL, ConvertedType::DECIMAL)) {
    if (*e.type == PhysicalType::INT32 || *e.type == PhysicalType::INT64 ||
        *e.type == PhysicalType::FIXED_LEN_BYTE_ARRAY || *e.type == PhysicalType::BYTE_ARRAY)
      return DecimalOf(e);
    return Status::Invalid("Column '", e.name, "': decimal annotation on an unsuitable type");
  }
  switch (*e.type) {
    case PhysicalType::BOOLEAN: return boolean();
    case PhysicalType::INT32: {
      // A logical INTEGER annotation settles the matter here; the converted types below count only
      // without one.
      if (lt.kind == LogicalType::INTEGER) {
        switch (lt.bit_width) {
          case 8: return lt.is_signed ? int8() : uint8();
          case 16: return lt.is_signed ? int16() : uint16();
          case 32: return lt.is_signed ? int32() : uint32();
          default: return Status::Invalid("Column '", e.name, "': INT32 annotated as ", int(lt.bit_width), "-bit integer");
        }
      }
      if (converted == ConvertedType::INT_8) return int8();
      if (converted == ConvertedType::INT_16) return int16();
      if (converted == ConvertedType::UINT_8) return uint8();
      if (converted == ConvertedType::UINT_16) return uint16();
      if (converted == ConvertedType::UINT_32) return uint32();
      if (is(LogicalType::DATE, ConvertedType::DATE)) return date32();
      if (lt.kind == LogicalType::TIME) {
        if (lt.unit != TimeUnitKind::MILLIS) return Status::Invalid("Column '", e.name, "': INT32 time not in milliseconds");
        return time32(TimeUnit::MILLI);
      }
      if (converted == ConvertedType::TIME_MILLIS) return time32(TimeUnit::MILLI);
      // Plain int32 requires no annotation, or one that says the same. Anything else is reported
      // as unsupported rather than shown as bare numbers whose meaning is lost.
      if (lt.kind == LogicalType::NONE && (!converted || converted == ConvertedType::INT_32)) return int32();
      return Unsupported(e, "this INT32 annotation");
    }
    case PhysicalType::INT64: {
      if (lt.kind == LogicalType::INTEGER) {
        if (lt.bit_width != 64) return Status::Invalid("Column '", e.name, "': INT64 annotated as ", int(lt.bit_width), "-bit integer");
        return lt.is_signed ? int64() : uint64();
      }
      if (converted == ConvertedType::UINT_64) return uint64();
      // A timestamp not adjusted to UTC is local time and gets an empty zone. The two converted
      // types below have no such flag and stand for UTC, which is why LeafElement writes them just
      // for timestamps with a zone.
      if (lt.kind == LogicalType::TIMESTAMP) return timestamp(ArrowUnit(lt.unit), lt.adjusted_to_utc ? "UTC" : "");
      if (converted == ConvertedType::TIMESTAMP_MILLIS) return timestamp(TimeUnit::MILLI, "UTC");
      if (converted == ConvertedType::TIMESTAMP_MICROS) return timestamp(TimeUnit::MICRO, "UTC");
      if (lt.kind == LogicalType::TIME) {
        if (lt.unit == TimeUnitKind::MILLIS) return Status::Invalid("Column '", e.name, "': INT64 time in milliseconds");
        return time64(ArrowUnit(lt.unit));
      }
      if (converted == ConvertedType::TIME_MICROS) return time64(TimeUnit::MICRO);
      if (lt.kind == LogicalType::NONE && (!converted || converted == ConvertedType::INT_64)) return int64();
      return Unsupported(e, "this INT64 annotation");
    }
    // Nanoseconds of the day and a Julian day, as older engines write
    // timestamps by default.
    case PhysicalType::INT96: return timestamp(TimeUnit::NANO);
    case PhysicalType::FLOAT: return float32();
    case PhysicalType::DOUBLE: return float64();
    case PhysicalType::BYTE_ARRAY:
      if (is(LogicalType::STRING, ConvertedType::UTF8) || is(LogicalType::ENUM, ConvertedType::ENUM) ||
          is(LogicalType::JSON, ConvertedType::JSON))
        return utf8();
      // Unlike the integer cases, an annotation not known here does no harm: the bytes are handed
      // over as they are.
      return binary();
    case PhysicalType::FIXED_LEN_BYTE_ARRAY: {
      // The -1 tells a missing length from a stated 0, which is accepted as a width.
      const int32_t width = e.type_length.value_or(-1);
      if (width < 0) return Status::Invalid("Column '", e.name, "': FIXED_LEN_BYTE_ARRAY without a valid length");
      if (lt.kind == LogicalType::FLOAT16 && width == 2) return float16();
      if (lt.kind == LogicalType::FLOAT16) return Status::Invalid("Column '", e.name, "': FLOAT16 of width ", width);
      return fixed_size_binary(width);
    }
  }
  // Reached when the type is none of the values handled above.
  return Status::Invalid("Column '", e.name, "': unknown physical type");
}

// Element 0 is the root, and its child count gives the number of top-level fields. first_leaf
// places each field in the file-wide column order: an int32, a struct of two leaves and another
// int32 start at 0, 1 and 3, with num_leaves 4. On failure `fields` may be partly filled and
// num_leaves is left untouched.
Status ReadParquetSchema(const std::vector<SchemaElement>& elements, std::vector<FileField>* fields,
                         int* num_leaves) {
  fields->clear();
  if (elements.empty()) return Status::Invalid("Parquet schema is empty");
  const SchemaElement& root = elements[0];
  const int32_t n = root.num_children.value_or(0);
  if (!IsGroup(root) || n < 0 || size_t(n) > elements.size() - 1)
    return Status::Invalid("Parquet schema root is not a group of its ", elements.size() - 1,
                           " elements");
  Walker w{elements};
  w.idx = 1;
  int leaves = 0;
  for (int32_t i = 0; i < n; ++i) {
    // The next emplace_back may move the fields, so the Walker's pointers into f are set anew in
    // every round.
    FileField& f = fields->emplace_back();
    f.first_leaf = leaves;
    w.leaves = &f.leaves;
    w.unreadable = &f.unreadable;
    RIVUL_COLUMNAR_RETURN_NOT_OK(w.Child(0, 0, 0, "", &f.node));
    f.field = f.node.field;
    f.num_leaves = int(f.leaves.size());
    leaves += f.num_leaves;
  }
  // Elements left over mean the child counts do not describe this list, and the leaf numbering
  // could not be relied on.
  if (w.idx != elements.size())
    return Status::Invalid("Parquet schema has ", elements.size() - w.idx, " elements outside its tree");
  *num_leaves = leaves;
  return Status::OK();
}

// ------------------------------------------------------------------ writing

namespace {

// Fills in the type and its annotations; AddField adds the repetition. The converted type is
// written beside the logical one where both say the same, for readers that know just the older
// form. Plain INT32 and INT64 need neither, as ArrowTypeOfLeaf reads them back unannotated.
Status LeafElement(const std::string& name, const DataType& type, SchemaElement* e) {
  e->name = name;
  auto integer = [&](PhysicalType physical, int8_t bits, bool is_signed, std::optional<ConvertedType> converted) {
    e->type = physical;
    e->logical_type.kind = LogicalType::INTEGER;
    e->logical_type.bit_width = bits;
    e->logical_type.is_signed = is_signed;
    e->converted_type = converted;
  };
  auto temporal = [&](LogicalType::Kind kind, PhysicalType physical, TimeUnit::type unit, bool utc) -> Status {
    e->type = physical;
    e->logical_type.kind = kind;
    e->logical_type.adjusted_to_utc = utc;
    switch (unit) {
      case TimeUnit::MILLI:
        e->logical_type.unit = TimeUnitKind::MILLIS;
        // The converted timestamp types imply UTC, so a timestamp without a zone carries the
        // logical type alone. Times of day get the converted type either way.
        if (utc || kind == LogicalType::TIME)
          e->converted_type = kind == LogicalType::TIME ? ConvertedType::TIME_MILLIS : ConvertedType::TIMESTAMP_MILLIS;
        break;
      case TimeUnit::MICRO:
        e->logical_type.unit = TimeUnitKind::MICROS;
        if (utc || kind == LogicalType::TIME)
          e->converted_type = kind == LogicalType::TIME ? ConvertedType::TIME_MICROS : ConvertedType::TIMESTAMP_MICROS;
        break;
      // Nanoseconds have no converted type, so the logical type has to carry them by itself.
      case TimeUnit::NANO: e->logical_type.unit = TimeUnitKind::NANOS; break;
      default:
        return Status::NotImplemented("Column '", name, "': ", type.ToString(),
                                      " cannot be written to Parquet (no seconds unit)");
    }
    return Status::OK();
  };
  switch (type.id()) {
    case Type::BOOL: e->type = PhysicalType::BOOLEAN; return Status::OK();
    case Type::INT8: integer(PhysicalType::INT32, 8, true, ConvertedType::INT_8); return Status::OK();
    case Type::INT16: integer(PhysicalType::INT32, 16, true, ConvertedType::INT_16); return Status::OK();
    case Type::INT32: e->type = PhysicalType::INT32; return Status::OK();
    case Type::INT64: e->type = PhysicalType::INT64; return Status::OK();
    case Type::UINT8: integer(PhysicalType::INT32, 8, false, ConvertedType::UINT_8); return Status::OK();
    case Type::UINT16: integer(PhysicalType::INT32, 16, false, ConvertedType::UINT_16); return Status::OK();
    case Type::UINT32: integer(PhysicalType::INT32, 32, false, ConvertedType::UINT_32); return Status::OK();
    case Type::UINT64: integer(PhysicalType::INT64, 64, false, ConvertedType::UINT_64); return Status::OK();
    case Type::FLOAT: e->type = PhysicalType::FLOAT; return Status::OK();
    case Type::DOUBLE: e->type = PhysicalType::DOUBLE; return Status::OK();
    case Type::STRING:
      e->type = PhysicalType::BYTE_ARRAY;
      e->logical_type.kind = LogicalType::STRING;
      e->converted_type = ConvertedType::UTF8;
      return Status::OK();
    case Type::BINARY: e->type = PhysicalType::BYTE_ARRAY; return Status::OK();
    case Type::FIXED_SIZE_BINARY:
      e->type = PhysicalType::FIXED_LEN_BYTE_ARRAY;
      e->type_length = type.byte_width();
      return Status::OK();
    case Type::DATE32:
      e->type = PhysicalType::INT32;
      e->logical_type.kind = LogicalType::DATE;
      e->converted_type = ConvertedType::DATE;
      return Status::OK();
    // A time of day is local: marked UTC-adjusted, readers take it for a time
    // with a zone (and some then drop digits below the microsecond).
    case Type::TIME32:
      return temporal(LogicalType::TIME, PhysicalType::INT32, static_cast<const TimeUnitType&>(type).unit(), false);
    case Type::TIME64:
      return temporal(LogicalType::TIME, PhysicalType::INT64, static_cast<const TimeUnitType&>(type).unit(), false);
    case Type::TIMESTAMP: {
      const auto& ts = static_cast<const TimestampType&>(type);
      // Any zone name becomes the one UTC flag. Read back from these elements alone, a timestamp
      // of another zone comes out with zone "UTC".
      return temporal(LogicalType::TIMESTAMP, PhysicalType::INT64, ts.unit(), !ts.timezone().empty());
    }
    case Type::DECIMAL128: {
      const auto& d = static_cast<const DecimalType&>(type);
      // Picks the smallest of the forms whose limits DecimalOf checks: precision 9 fits INT32, 18
      // fits INT64, and 20 takes a fixed width of 9 bytes, since 8 bytes hold just 18 digits.
      if (d.precision() <= 9) {
        e->type = PhysicalType::INT32;
      } else if (d.precision() <= 18) {
        e->type = PhysicalType::INT64;
      } else {
        e->type = PhysicalType::FIXED_LEN_BYTE_ARRAY;
        e->type_length = DecimalByteWidth(d.precision());
      }
      e->logical_type.kind = LogicalType::DECIMAL;
      e->logical_type.precision = d.precision();
      e->logical_type.scale = d.scale();
      e->converted_type = ConvertedType::DECIMAL;
      // Repeated on the element itself, because DecimalOf and other readers look here when there
      // is no logical type.
      e->precision = d.precision();
      e->scale = d.scale();
      return Status::OK();
    }
    default:
      return Status::NotImplemented("Column '", name, "': ", type.ToString(),
                                    " cannot be written to Parquet");
  }
}

// Adds the elements of field f under the way `col` has come so far, and its
// leaf columns to `leaves`.
Status AddField(const Field& f, int16_t def, int16_t rep, int depth, std::vector<SchemaElement>* out,
                LeafColumn col, std::vector<LeafColumn>* leaves) {
  if (depth > kMaxNesting) return Status::NotImplemented("Column '", f.name(), "' is nested too deeply");
  // The level from which this field is not null; its children count on from here.
  const int16_t own_def = int16_t(def + (f.nullable() ? 1 : 0));
  // The dotted path is ambiguous when a name itself contains a dot, whereas path_in_schema keeps
  // the names apart.
  if (!col.path.empty()) col.path += '.';
  col.path += f.name();
  col.path_in_schema.push_back(f.name());
  const Repetition repetition = f.nullable() ? Repetition::OPTIONAL : Repetition::REQUIRED;
  // Lists and maps take two elements, an annotated group and a repeated group inside it. This is
  // the shape that Content recognises on reading.
  if (f.type()->id() == Type::LIST || f.type()->id() == Type::MAP) {
    const bool map = f.type()->id() == Type::MAP;
    SchemaElement group;
    group.name = f.name();
    group.repetition = repetition;
    group.num_children = 1;
    group.converted_type = map ? ConvertedType::MAP : ConvertedType::LIST;
    group.logical_type.kind = map ? LogicalType::MAP : LogicalType::LIST;
    out->push_back(group);
    SchemaElement repeated;
    repeated.name = map ? "key_value" : "list";
    repeated.repetition = Repetition::REPEATED;
    repeated.num_children = map ? 2 : 1;
    out->push_back(repeated);
    col.path += map ? ".key_value" : ".list";
    col.path_in_schema.push_back(repeated.name);
    // A nullable top-level list has own_def 1: from level 1 the list is present, though maybe
    // empty, and from level 2 it has an element.
    col.levels.list_present_def.push_back(own_def);
    col.levels.list_element_def.push_back(int16_t(own_def + 1));
    LevelStep list;
    list.kind = LevelStep::Kind::kList;
    list.nullable = f.nullable();
    list.def = own_def;
    list.element_def = int16_t(own_def + 1);
    list.rep = int16_t(rep + 1);
    col.steps.push_back(list);
    if (!map) {
      // Renamed so that the written name does not depend on what the Arrow type calls its child.
      const auto& value = static_cast<const ListType&>(*f.type()).value_field();
      return AddField(*value->WithName("element"), int16_t(own_def + 1), int16_t(rep + 1), depth + 1, out,
                      std::move(col), leaves);
    }
    // The key-value struct is the repeated group itself: never null.
    const auto& type = static_cast<const MapType&>(*f.type());
    const std::shared_ptr<Field> parts[2] = {type.key_field()->WithName("key"),
                                             type.item_field()->WithName("value")};
    // Key and value each continue from a copy of `col`, since both share the way down to here but
    // add steps of their own.
    for (int k = 0; k < 2; ++k) {
      LeafColumn child = col;
      LevelStep entry;
      entry.kind = LevelStep::Kind::kStruct;
      entry.child = k;
      // An entry exists exactly where the list has an element, so it takes that same level.
      entry.def = int16_t(own_def + 1);
      child.steps.push_back(entry);
      RIVUL_COLUMNAR_RETURN_NOT_OK(
          AddField(*parts[k], int16_t(own_def + 1), int16_t(rep + 1), depth + 1, out, std::move(child), leaves));
    }
    return Status::OK();
  }
  if (f.type()->id() == Type::STRUCT) {
    // Such a struct would leave no column to store its rows in; Walker marks the same case
    // unreadable.
    if (f.type()->num_fields() == 0)
      return Status::NotImplemented("Column '", col.path, "': a struct without fields cannot be written to Parquet");
    SchemaElement group;
    group.name = f.name();
    group.repetition = repetition;
    group.num_children = f.type()->num_fields();
    out->push_back(group);
    for (int k = 0; k < f.type()->num_fields(); ++k) {
      LeafColumn child = col;
      LevelStep member;
      member.kind = LevelStep::Kind::kStruct;
      member.child = k;
      member.nullable = f.nullable();
      member.def = own_def;
      child.steps.push_back(member);
      // Adds no repetition, and a definition level just if nullable. A nullable int32 in a
      // nullable struct ends at max_def 2: 0 is a null struct, 1 a null member, 2 a value.
      RIVUL_COLUMNAR_RETURN_NOT_OK(
          AddField(*f.type()->field(k), own_def, rep, depth + 1, out, std::move(child), leaves));
    }
    return Status::OK();
  }
  SchemaElement leaf;
  RIVUL_COLUMNAR_RETURN_NOT_OK(LeafElement(f.name(), *f.type(), &leaf));
  leaf.repetition = repetition;
  col.element = leaf;
  col.levels.max_def = own_def;
  col.levels.max_rep = rep;
  col.levels.leaf_nullable = f.nullable();
  col.leaf_type = f.type();
  out->push_back(std::move(leaf));
  // Leaves are added as the depth-first walk meets them, so their order matches that of the leaf
  // elements in `out`.
  leaves->push_back(std::move(col));
  return Status::OK();
}

}  // namespace

// The root goes first, then every field with its subtree. Both outputs are cleared at the start,
// but after an error they hold whatever was added up to then.
Status MakeParquetSchema(const Schema& schema, std::vector<SchemaElement>* elements,
                         std::vector<LeafColumn>* leaves) {
  elements->clear();
  leaves->clear();
  SchemaElement root;
  root.name = "schema";
  root.num_children = schema.num_fields();
  elements->push_back(root);
  for (int i = 0; i < schema.num_fields(); ++i) {
    LeafColumn col;
    col.field = i;
    RIVUL_COLUMNAR_RETURN_NOT_OK(AddField(*schema.field(i), 0, 0, 0, elements, std::move(col), leaves));
  }
  return Status::OK();
}

// ------------------------------------------------------------------ base64

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

// Every 3 bytes become 4 characters, with '=' filling up the last group. Empty input gives an
// empty string.
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the uint8_t casts, a byte from 0x80 up would be sign-extended where char is signed
    // and would overwrite its neighbours' bits.
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                       uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. The single byte "M" (77) gives 77 >> 2 = 19, 'T', then its low two
  // bits shifted up, 16, 'Q', and so "TQ==".
  if (i < bytes.size()) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Takes the standard and the URL alphabet, even mixed, and does not insist on padding: "TQ" and
// "TQ==" both give "M". Any other character, line breaks included, is an error.
Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else if (c == '=') {
      ++padding;
      continue;
    } else {
      return Status::Invalid("Invalid base64 text");
    }
    if (padding > 0) return Status::Invalid("Invalid base64 text: data after padding");
    // acc is not cleared between bytes: old bits drop off the top, and just the lowest `bits` of
    // them, at most 12, still count. For "TQ" it reaches 19 * 64 + 16 = 1232 with 12 bits, and
    // 1232 >> 4 = 77 is the byte.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Six bits left over mean a final group of one character, which is too little for a byte. Two or
  // four left-over bits are the normal end of a short group.
  if (padding > 2 || bits >= 6) return Status::Invalid("Invalid base64 text: bad length");
  return out;
}

}  // namespace rivul::columnar::parquet
