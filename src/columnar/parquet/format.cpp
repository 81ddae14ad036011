/*
 * Converts the footer and page-header structs to and from Thrift compact bytes. Encoding walks the
 * structs from the top down, with helpers that write the nested parts through one shared writer.
 * Decoding mirrors it: the reader hands a field's id and wire type to a lambda, which stores the
 * value and returns true, or returns false to have the field skipped. Field ids are plain numbers
 * repeated on both sides, so a change to one side usually needs its twin on the other. Required
 * fields are checked once their struct has been read, and the first error ends the decode.
 */
#include "columnar/parquet/format.h"

#include "columnar/parquet/thrift.h"

namespace rivul::columnar::parquet {

using thrift::CType;

// ---------------------------------------------------------------- encoding

namespace {

// Writes the fields alone; the caller opens the struct with FieldStruct and closes it with
// EndStruct. Id 5 is the maximum and 6 the minimum, the reverse of the order in the struct, so
// mixing them up would exchange the bounds. An unset value writes nothing, which differs from an
// empty string, a valid bound.
void EncodeStatistics(thrift::Writer& w, const Statistics& s) {
  if (s.null_count) w.FieldI64(3, *s.null_count);
  if (s.max_value) w.FieldBinary(5, *s.max_value);
  if (s.min_value) w.FieldBinary(6, *s.min_value);
}

// The union becomes a struct with a single field whose id is the kind itself. STRING, for
// instance, is field 1 holding an empty struct, by way of the default case. The kind must not be
// NONE, since 0 is no member of the union; EncodeSchemaElement tests for that before calling.
void EncodeLogicalType(thrift::Writer& w, const LogicalType& t) {
  w.FieldStruct(t.kind);
  switch (t.kind) {
    case LogicalType::DECIMAL:
      w.FieldI32(1, t.scale);
      w.FieldI32(2, t.precision);
      break;
    case LogicalType::TIME:
    case LogicalType::TIMESTAMP:
      w.FieldBool(1, t.adjusted_to_utc);
      // The unit is a union too and takes two nested structs: for MICROS, field 2 holds a struct
      // whose own field 2 is an empty struct. The first EndStruct closes the empty one, the second
      // closes the unit, and the call after the switch closes the struct of the kind.
      w.FieldStruct(2);
      w.FieldStruct(int16_t(t.unit));
      w.EndStruct();
      w.EndStruct();
      break;
    case LogicalType::INTEGER:
      w.FieldI8(1, t.bit_width);
      w.FieldBool(2, t.is_signed);
      break;
    default: break;
  }
  w.EndStruct();
}

// Elements of a list have no field header, so this opens with BeginStruct rather than FieldStruct.
// The name is written even when empty, because DecodeSchemaElement rejects an element that lacks
// it.
void EncodeSchemaElement(thrift::Writer& w, const SchemaElement& e) {
  w.BeginStruct();
  if (e.type) w.FieldI32(1, int32_t(*e.type));
  if (e.type_length) w.FieldI32(2, *e.type_length);
  if (e.repetition) w.FieldI32(3, int32_t(*e.repetition));
  w.FieldBinary(4, e.name);
  if (e.num_children) w.FieldI32(5, *e.num_children);
  if (e.converted_type) w.FieldI32(6, int32_t(*e.converted_type));
  if (e.scale) w.FieldI32(7, *e.scale);
  if (e.precision) w.FieldI32(8, *e.precision);
  if (e.field_id) w.FieldI32(9, *e.field_id);
  // Two levels open here: field 10 is the union, and EncodeLogicalType adds the struct of the
  // chosen member inside it.
  if (e.logical_type.kind != LogicalType::NONE) {
    w.FieldStruct(10);
    EncodeLogicalType(w, e.logical_type);
    w.EndStruct();
  }
  w.EndStruct();
}

// Expects field 3 of the column chunk to be open already and leaves closing it to the caller.
// Fields 1 to 7 and 9 are written without a condition because DecodeColumnMetaData insists on
// them; a column with no encodings still gets an empty list.
void EncodeColumnMetaData(thrift::Writer& w, const ColumnMetaData& m) {
  w.FieldI32(1, int32_t(m.type));
  // The list header promises a type and a count, so exactly that many bare values must follow,
  // with no field headers between them, or a reader loses its place.
  w.FieldList(2, CType::kI32, int64_t(m.encodings.size()));
  for (Encoding e : m.encodings) w.I32(int32_t(e));
  w.FieldList(3, CType::kBinary, int64_t(m.path_in_schema.size()));
  for (const auto& p : m.path_in_schema) w.Binary(p);
  w.FieldI32(4, int32_t(m.codec));
  w.FieldI64(5, m.num_values);
  w.FieldI64(6, m.total_uncompressed_size);
  w.FieldI64(7, m.total_compressed_size);
  w.FieldI64(9, m.data_page_offset);
  if (m.dictionary_page_offset) w.FieldI64(11, *m.dictionary_page_offset);
  if (m.statistics) {
    w.FieldStruct(12);
    EncodeStatistics(w, *m.statistics);
    w.EndStruct();
  }
}

}  // namespace

// Builds the Thrift struct of the footer and nothing else: neither its length nor the magic bytes
// are added here. The `encrypted` flags are not written.
std::string EncodeFileMetaData(const FileMetaData& md) {
  std::string out;
  thrift::Writer w(&out);
  w.BeginStruct();
  w.FieldI32(1, md.version);
  w.FieldList(2, CType::kStruct, int64_t(md.schema.size()));
  for (const auto& e : md.schema) EncodeSchemaElement(w, e);
  w.FieldI64(3, md.num_rows);
  w.FieldList(4, CType::kStruct, int64_t(md.row_groups.size()));
  for (const auto& rg : md.row_groups) {
    w.BeginStruct();
    w.FieldList(1, CType::kStruct, int64_t(rg.columns.size()));
    for (const auto& c : rg.columns) {
      w.BeginStruct();
      if (c.file_path) w.FieldBinary(1, *c.file_path);
      w.FieldI64(2, c.file_offset);
      // A chunk without metadata omits field 3, which DecodeColumnChunk accepts and turns back
      // into an empty optional.
      if (c.meta_data) {
        w.FieldStruct(3);
        EncodeColumnMetaData(w, *c.meta_data);
        w.EndStruct();
      }
      w.EndStruct();
    }
    w.FieldI64(2, rg.total_byte_size);
    w.FieldI64(3, rg.num_rows);
    if (rg.file_offset) w.FieldI64(5, *rg.file_offset);
    if (rg.total_compressed_size) w.FieldI64(6, *rg.total_compressed_size);
    if (rg.ordinal) w.FieldI32(7, *rg.ordinal);  // i16: same varint on the wire
    w.EndStruct();
  }
  // An empty list can be dropped, as the decoder ends up with an empty vector either way.
  if (!md.key_value_metadata.empty()) {
    w.FieldList(5, CType::kStruct, int64_t(md.key_value_metadata.size()));
    for (const auto& kv : md.key_value_metadata) {
      w.BeginStruct();
      w.FieldBinary(1, kv.key);
      if (kv.value) w.FieldBinary(2, *kv.value);
      w.EndStruct();
    }
  }
  if (md.created_by) w.FieldBinary(6, *md.created_by);
  // Each entry is a union with the empty TYPE_ORDER struct as its member, hence two EndStruct
  // calls per turn. With column_orders at 3 the list holds three such entries. DecodeFileMetaData
  // does not read field 7, so the count is back at 0 after a round trip.
  if (md.column_orders > 0) {
    w.FieldList(7, CType::kStruct, md.column_orders);
    for (int32_t i = 0; i < md.column_orders; ++i) {
      w.BeginStruct();
      w.FieldStruct(1);  // TYPE_ORDER
      w.EndStruct();
      w.EndStruct();
    }
  }
  w.EndStruct();
  return out;
}

// Writes the three common fields, then whichever sub-headers are set. Nothing ties h.type to the
// optionals, so the caller must fill the one that fits: field 5 for DATA_PAGE, 7 for
// DICTIONARY_PAGE, 8 for DATA_PAGE_V2. Ids start over inside a nested struct, which is why 1 is
// both the page type and num_values.
void EncodePageHeader(const PageHeader& h, std::string* out) {
  thrift::Writer w(out);
  w.BeginStruct();
  w.FieldI32(1, int32_t(h.type));
  w.FieldI32(2, h.uncompressed_page_size);
  w.FieldI32(3, h.compressed_page_size);
  if (h.data_page_header) {
    const auto& d = *h.data_page_header;
    w.FieldStruct(5);
    w.FieldI32(1, d.num_values);
    w.FieldI32(2, int32_t(d.encoding));
    w.FieldI32(3, int32_t(d.definition_level_encoding));
    w.FieldI32(4, int32_t(d.repetition_level_encoding));
    w.EndStruct();
  }
  if (h.dictionary_page_header) {
    const auto& d = *h.dictionary_page_header;
    w.FieldStruct(7);
    w.FieldI32(1, d.num_values);
    w.FieldI32(2, int32_t(d.encoding));
    w.EndStruct();
  }
  if (h.data_page_header_v2) {
    const auto& d = *h.data_page_header_v2;
    w.FieldStruct(8);
    w.FieldI32(1, d.num_values);
    w.FieldI32(2, d.num_nulls);
    w.FieldI32(3, d.num_rows);
    w.FieldI32(4, int32_t(d.encoding));
    w.FieldI32(5, d.definition_levels_byte_length);
    w.FieldI32(6, d.repetition_levels_byte_length);
    w.FieldBool(7, d.is_compressed);
    w.EndStruct();
  }
  w.EndStruct();
}

// ---------------------------------------------------------------- decoding

namespace {

using thrift::Reader;

// Must run before the value is read, since compact bytes do not describe themselves beyond the
// field header. A binary field read as an integer would yield its length as the value and leave
// the reader in front of the text.
Status WireType(const char* what, CType got, CType want) {
  if (got == want) return Status::OK();
  return Status::Invalid("Parquet metadata: ", what, " has Thrift type ", int(got), ", expected ",
                         int(want));
}

// Reads field value `lhs` of the expected wire type.
#define RIVUL_PQ_READ(lhs, what, want, read)                          \
  do {                                                                \
    RIVUL_COLUMNAR_RETURN_NOT_OK(WireType(what, type, CType::want));  \
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(lhs, read);                        \
  } while (false)

// Takes no reader because the compact protocol stores a boolean field's value in its wire type, so
// no value bytes are left to consume. That is also why booleans do not go through RIVUL_PQ_READ,
// which expects one fixed type.
Result<bool> ReadBool(const char* what, CType type) {
  if (type == CType::kTrue) return true;
  if (type == CType::kFalse) return false;
  return Status::Invalid("Parquet metadata: ", what, " is not a boolean");
}

// Copies the bytes, so the decoded metadata owns its strings and can outlive the input buffer.
Result<std::string> ReadString(Reader& r) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto v, r.Binary());
  return std::string(v);
}

// `max` is inclusive and passed by hand as the highest enumerator: with 7 for PhysicalType, 7 is
// accepted and 8 is an error. A new enumerator needs the bound raised at the calls for that enum.
// The caller checks for kI32 first, as only the value is read here.
template <typename E>
Result<E> ReadEnum(Reader& r, int32_t max, const char* what) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int32_t v, r.I32());
  if (v < 0 || v > max) return Status::Invalid("Parquet metadata: ", what, " has unknown value ", v);
  return E(v);
}

// A list of `want` elements, each read by `element`.
template <typename F>
Status ReadList(Reader& r, CType type, CType want, const char* what, F&& element) {
  // `element` gets no arguments: it captures the reader and must consume exactly one element per
  // call. Its first error stops the loop, leaving the elements read so far in the caller's vector.
  RIVUL_COLUMNAR_RETURN_NOT_OK(WireType(what, type, CType::kList));
  CType elem;
  int64_t n;
  RIVUL_COLUMNAR_RETURN_NOT_OK(r.ListHeader(&elem, &n));
  // An empty list passes whatever element type it declares, as there is nothing to misread.
  if (n > 0 && elem != want)
    return Status::Invalid("Parquet metadata: ", what, " holds elements of Thrift type ", int(elem));
  for (int64_t i = 0; i < n; ++i) RIVUL_COLUMNAR_RETURN_NOT_OK(element());
  return Status::OK();
}

// Ids 1 to 3 match TimeUnitKind and the members are empty structs, so Skip consumes the content
// and the id alone is the answer. Another id is passed over and leaves `seen` false, which fails
// the decode instead of quietly keeping the default of MILLIS.
Status DecodeTimeUnit(Reader& r, TimeUnitKind* unit) {
  bool seen = false;
  RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t id, CType type) -> Result<bool> {
    if (id < 1 || id > 3 || type != CType::kStruct) return false;
    RIVUL_COLUMNAR_RETURN_NOT_OK(r.Skip(type));
    *unit = TimeUnitKind(id);
    seen = true;
    return true;
  }));
  if (!seen) return Status::Invalid("Parquet metadata: time unit without a unit");
  return Status::OK();
}

// The member's field id becomes the kind. An id with no enumerator, say 16, is stored as well and
// its content skipped, so an unfamiliar type does not fail the footer, but code that switches on
// the kind needs a default. An empty union leaves NONE.
Status DecodeLogicalType(Reader& r, LogicalType* out) {
  return r.Struct([&](int16_t id, CType type) -> Result<bool> {
    if (type != CType::kStruct) return false;
    out->kind = LogicalType::Kind(id);
    switch (id) {
      case LogicalType::DECIMAL:
        RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t f, CType type) -> Result<bool> {
          if (f == 1) {
            // The macro tests whichever `type` is in scope. Here that is the inner lambda's
            // parameter, which shadows the outer one, so the check applies to the decimal's field
            // and not to the union member.
            RIVUL_PQ_READ(out->scale, "decimal scale", kI32, r.I32());
          } else if (f == 2) {
            RIVUL_PQ_READ(out->precision, "decimal precision", kI32, r.I32());
          } else {
            return false;
          }
          return true;
        }));
        return true;
      case LogicalType::TIME:
      case LogicalType::TIMESTAMP:
        RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t f, CType type) -> Result<bool> {
          if (f == 1) {
            RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out->adjusted_to_utc, ReadBool("isAdjustedToUTC", type));
          } else if (f == 2) {
            // Leaving out field 2 keeps MILLIS without an error, whereas a field 2 that is present
            // must name a known unit.
            RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("time unit", type, CType::kStruct));
            RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeTimeUnit(r, &out->unit));
          } else {
            return false;
          }
          return true;
        }));
        return true;
      case LogicalType::INTEGER:
        RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t f, CType type) -> Result<bool> {
          if (f == 1) {
            RIVUL_PQ_READ(out->bit_width, "integer bit width", kByte, r.I8());
          } else if (f == 2) {
            RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out->is_signed, ReadBool("integer signedness", type));
          } else {
            return false;
          }
          return true;
        }));
        return true;
      default:
        // Members without parameters, such as STRING or DATE, arrive as empty structs. Skip has to
        // run before returning true, because true tells the reader that the value has been
        // consumed.
        RIVUL_COLUMNAR_RETURN_NOT_OK(r.Skip(type));
        return true;
    }
  });
}

// Fills one node of the schema. The name is the one mandatory field: groups have no physical type
// and leaves have no child count, so neither can be demanded here.
Status DecodeSchemaElement(Reader& r, SchemaElement* e) {
  bool has_name = false;
  RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t id, CType type) -> Result<bool> {
    switch (id) {
      case 1: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("schema type", type, CType::kI32));
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(e->type, ReadEnum<PhysicalType>(r, 7, "physical type"));
        return true;
      }
      case 2: RIVUL_PQ_READ(e->type_length, "type length", kI32, r.I32()); return true;
      case 3: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("repetition", type, CType::kI32));
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(e->repetition, ReadEnum<Repetition>(r, 2, "repetition"));
        return true;
      }
      case 4:
        RIVUL_PQ_READ(e->name, "schema name", kBinary, ReadString(r));
        has_name = true;
        return true;
      case 5: RIVUL_PQ_READ(e->num_children, "num_children", kI32, r.I32()); return true;
      case 6: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("converted type", type, CType::kI32));
        // The bound is INTERVAL, so 22 fails the whole footer, unlike an unknown logical type,
        // which is kept.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(e->converted_type, ReadEnum<ConvertedType>(r, 21, "converted type"));
        return true;
      }
      case 7: RIVUL_PQ_READ(e->scale, "scale", kI32, r.I32()); return true;
      case 8: RIVUL_PQ_READ(e->precision, "precision", kI32, r.I32()); return true;
      case 9: RIVUL_PQ_READ(e->field_id, "field id", kI32, r.I32()); return true;
      case 10:
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("logical type", type, CType::kStruct));
        RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeLogicalType(r, &e->logical_type));
        return true;
      default: return false;
    }
  }));
  if (!has_name) return Status::Invalid("Parquet metadata: schema element without a name");
  return Status::OK();
}

// Ids 1 and 2, the format's older max and min, fall to the default and are skipped, so a column
// that has just those ends up without bounds.
Status DecodeStatistics(Reader& r, Statistics* s) {
  return r.Struct([&](int16_t id, CType type) -> Result<bool> {
    switch (id) {
      case 3: RIVUL_PQ_READ(s->null_count, "null count", kI64, r.I64()); return true;
      case 5: RIVUL_PQ_READ(s->max_value, "max value", kBinary, ReadString(r)); return true;
      case 6: RIVUL_PQ_READ(s->min_value, "min value", kBinary, ReadString(r)); return true;
      default: return false;
    }
  });
}

Status DecodeColumnMetaData(Reader& r, ColumnMetaData* m) {
  uint32_t seen = 0;
  RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t id, CType type) -> Result<bool> {
    // Bit n records that field n was present. The range test keeps the shift valid for odd ids,
    // negative ones included. Setting the bit ahead of the read loses nothing, as a failed read
    // returns before `seen` is examined.
    if (id >= 1 && id <= 9) seen |= 1u << id;
    switch (id) {
      case 1: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("column type", type, CType::kI32));
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(m->type, ReadEnum<PhysicalType>(r, 7, "column type"));
        return true;
      }
      case 2:
        RIVUL_COLUMNAR_RETURN_NOT_OK(ReadList(r, type, CType::kI32, "encodings", [&]() -> Status {
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int32_t e, r.I32());
          // Stored without a range check, so an unfamiliar encoding does not stop the footer from
          // loading. Page headers are stricter and go through ReadEnum.
          m->encodings.push_back(Encoding(e));
          return Status::OK();
        }));
        return true;
      case 3:
        RIVUL_COLUMNAR_RETURN_NOT_OK(ReadList(r, type, CType::kBinary, "path", [&]() -> Status {
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto p, ReadString(r));
          m->path_in_schema.push_back(std::move(p));
          return Status::OK();
        }));
        return true;
      case 4: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("codec", type, CType::kI32));
        // As with the encodings, an unknown number is cast and kept, so one column with an
        // unfamiliar codec does not fail the whole footer. Code that picks a decompressor must
        // expect values without an enumerator.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int32_t c, r.I32());
        m->codec = CompressionCodec(c);
        return true;
      }
      case 5: RIVUL_PQ_READ(m->num_values, "num_values", kI64, r.I64()); return true;
      case 6: RIVUL_PQ_READ(m->total_uncompressed_size, "uncompressed size", kI64, r.I64()); return true;
      case 7: RIVUL_PQ_READ(m->total_compressed_size, "compressed size", kI64, r.I64()); return true;
      case 9: RIVUL_PQ_READ(m->data_page_offset, "data page offset", kI64, r.I64()); return true;
      case 11: RIVUL_PQ_READ(m->dictionary_page_offset, "dictionary page offset", kI64, r.I64()); return true;
      case 12:
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("statistics", type, CType::kStruct));
        // Gives the optional a fresh value to decode into, which also drops what an earlier
        // duplicate of this field left behind. The lists above differ: a duplicate would append to
        // them.
        m->statistics.emplace();
        RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeStatistics(r, &*m->statistics));
        return true;
      default: return false;
    }
  }));
  // The mask is 0x2FE, bits 1 to 7 and 9. Bit 8 can be set in `seen` but is not asked for, and
  // fields 11 and 12 are optional and not tracked. If field 7 is missing, the masked value is at
  // most 0x27E and the test fails.
  constexpr uint32_t kRequired = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) |
                                 (1u << 6) | (1u << 7) | (1u << 9);
  if ((seen & kRequired) != kRequired)
    return Status::Invalid("Parquet metadata: column metadata lacks a required field");
  return Status::OK();
}

// No field is mandatory, so meta_data may still be empty after OK and has to be tested before use.
Status DecodeColumnChunk(Reader& r, ColumnChunk* c) {
  return r.Struct([&](int16_t id, CType type) -> Result<bool> {
    switch (id) {
      case 1: RIVUL_PQ_READ(c->file_path, "file path", kBinary, ReadString(r)); return true;
      case 2: RIVUL_PQ_READ(c->file_offset, "file offset", kI64, r.I64()); return true;
      case 3:
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("column metadata", type, CType::kStruct));
        c->meta_data.emplace();
        RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeColumnMetaData(r, &*c->meta_data));
        return true;
      case 8:
      case 9:
        // Either field marks the chunk as encrypted. The content is not needed, and returning
        // false has the reader step over it.
        c->encrypted = true;
        return false;
      default: return false;
    }
  });
}

// Demands num_rows alone; a row group without a column list decodes to an empty vector.
Status DecodeRowGroup(Reader& r, RowGroup* g) {
  bool has_rows = false;
  RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t id, CType type) -> Result<bool> {
    switch (id) {
      case 1:
        RIVUL_COLUMNAR_RETURN_NOT_OK(ReadList(r, type, CType::kStruct, "columns", [&]() -> Status {
          // The reference from emplace_back is used for this one call, since the next append may
          // move the elements.
          return DecodeColumnChunk(r, &g->columns.emplace_back());
        }));
        return true;
      case 2: RIVUL_PQ_READ(g->total_byte_size, "total byte size", kI64, r.I64()); return true;
      case 3:
        RIVUL_PQ_READ(g->num_rows, "row group num_rows", kI64, r.I64());
        has_rows = true;
        return true;
      case 5: RIVUL_PQ_READ(g->file_offset, "row group offset", kI64, r.I64()); return true;
      case 6: RIVUL_PQ_READ(g->total_compressed_size, "row group size", kI64, r.I64()); return true;
      default: return false;
    }
  }));
  if (!has_rows) return Status::Invalid("Parquet metadata: row group without num_rows");
  return Status::OK();
}

}  // namespace

// Starts from a fresh FileMetaData, so a reused object keeps nothing from before. After an error
// it is partly filled and should be discarded.
Status DecodeFileMetaData(const uint8_t* data, int64_t size, FileMetaData* md) {
  *md = FileMetaData();
  Reader r(data, size);
  uint32_t seen = 0;
  RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t id, CType type) -> Result<bool> {
    if (id >= 1 && id <= 4) seen |= 1u << id;
    switch (id) {
      case 1: RIVUL_PQ_READ(md->version, "version", kI32, r.I32()); return true;
      case 2:
        RIVUL_COLUMNAR_RETURN_NOT_OK(ReadList(r, type, CType::kStruct, "schema", [&]() -> Status {
          return DecodeSchemaElement(r, &md->schema.emplace_back());
        }));
        return true;
      case 3: RIVUL_PQ_READ(md->num_rows, "num_rows", kI64, r.I64()); return true;
      case 4:
        RIVUL_COLUMNAR_RETURN_NOT_OK(ReadList(r, type, CType::kStruct, "row groups", [&]() -> Status {
          return DecodeRowGroup(r, &md->row_groups.emplace_back());
        }));
        return true;
      case 5:
        RIVUL_COLUMNAR_RETURN_NOT_OK(ReadList(r, type, CType::kStruct, "key-value metadata", [&]() -> Status {
          // The pair is appended before it is read, so `kv` must not be kept past this element. A
          // key without a value is legal and leaves kv.value unset.
          KeyValue& kv = md->key_value_metadata.emplace_back();
          bool has_key = false;
          RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t f, CType type) -> Result<bool> {
            if (f == 1) {
              RIVUL_PQ_READ(kv.key, "metadata key", kBinary, ReadString(r));
              has_key = true;
            } else if (f == 2) {
              RIVUL_PQ_READ(kv.value, "metadata value", kBinary, ReadString(r));
            } else {
              return false;
            }
            return true;
          }));
          if (!has_key) return Status::Invalid("Parquet metadata: key-value pair without a key");
          return Status::OK();
        }));
        return true;
      case 6: RIVUL_PQ_READ(md->created_by, "created_by", kBinary, ReadString(r)); return true;
      // The presence of the field is the whole message; its content is skipped.
      case 8: md->encrypted = true; return false;
      default: return false;
    }
  }));
  // 0x1E is bits 1 to 4: 2 + 4 + 8 + 16 = 30. An empty list of row groups passes because its field
  // was present, while leaving out field 4 does not.
  if ((seen & 0x1E) != 0x1E)
    return Status::Invalid("Parquet metadata lacks its version, schema, row count or row groups");
  return Status::OK();
}

// `size` may reach past the header, because the struct marks its own end; the page body starts at
// data + *header_size. That output is set on success alone. The sub-headers are not compared with
// h->type, so a caller must test the optional it needs.
Status DecodePageHeader(const uint8_t* data, int64_t size, PageHeader* h, int64_t* header_size) {
  *h = PageHeader();
  Reader r(data, size);
  uint32_t seen = 0;
  RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t id, CType type) -> Result<bool> {
    if (id >= 1 && id <= 3) seen |= 1u << id;
    switch (id) {
      case 1: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("page type", type, CType::kI32));
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(h->type, ReadEnum<PageType>(r, 3, "page type"));
        return true;
      }
      case 2: RIVUL_PQ_READ(h->uncompressed_page_size, "uncompressed page size", kI32, r.I32()); return true;
      case 3: RIVUL_PQ_READ(h->compressed_page_size, "compressed page size", kI32, r.I32()); return true;
      case 5: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("data page header", type, CType::kStruct));
        // Fields missing from a sub-header keep the defaults of its struct without an error; the
        // check at the end covers the outer ids 1 to 3 alone.
        auto& d = h->data_page_header.emplace();
        RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t f, CType type) -> Result<bool> {
          switch (f) {
            case 1: RIVUL_PQ_READ(d.num_values, "num_values", kI32, r.I32()); return true;
            case 2: RIVUL_PQ_READ(d.encoding, "encoding", kI32, ReadEnum<Encoding>(r, 9, "encoding")); return true;
            case 3: RIVUL_PQ_READ(d.definition_level_encoding, "level encoding", kI32, ReadEnum<Encoding>(r, 9, "encoding")); return true;
            case 4: RIVUL_PQ_READ(d.repetition_level_encoding, "level encoding", kI32, ReadEnum<Encoding>(r, 9, "encoding")); return true;
            default: return false;
          }
        }));
        return true;
      }
      case 7: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("dictionary page header", type, CType::kStruct));
        auto& d = h->dictionary_page_header.emplace();
        RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t f, CType type) -> Result<bool> {
          switch (f) {
            case 1: RIVUL_PQ_READ(d.num_values, "num_values", kI32, r.I32()); return true;
            case 2: RIVUL_PQ_READ(d.encoding, "encoding", kI32, ReadEnum<Encoding>(r, 9, "encoding")); return true;
            default: return false;
          }
        }));
        return true;
      }
      case 8: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(WireType("data page header", type, CType::kStruct));
        auto& d = h->data_page_header_v2.emplace();
        RIVUL_COLUMNAR_RETURN_NOT_OK(r.Struct([&](int16_t f, CType type) -> Result<bool> {
          switch (f) {
            case 1: RIVUL_PQ_READ(d.num_values, "num_values", kI32, r.I32()); return true;
            case 2: RIVUL_PQ_READ(d.num_nulls, "num_nulls", kI32, r.I32()); return true;
            case 3: RIVUL_PQ_READ(d.num_rows, "num_rows", kI32, r.I32()); return true;
            case 4: RIVUL_PQ_READ(d.encoding, "encoding", kI32, ReadEnum<Encoding>(r, 9, "encoding")); return true;
            case 5: RIVUL_PQ_READ(d.definition_levels_byte_length, "levels length", kI32, r.I32()); return true;
            case 6: RIVUL_PQ_READ(d.repetition_levels_byte_length, "levels length", kI32, r.I32()); return true;
            case 7: {
              // When field 7 is absent, the flag stays true, the default the format gives it.
              RIVUL_COLUMNAR_ASSIGN_OR_RAISE(d.is_compressed, ReadBool("is_compressed", type));
              return true;
            }
            default: return false;
          }
        }));
        return true;
      }
      default: return false;
    }
  }));
  // 0xE is bits 1 to 3: 2 + 4 + 8 = 14. A header with its type and just the uncompressed size
  // gives 6 and fails.
  if ((seen & 0xE) != 0xE) return Status::Invalid("Parquet page header lacks its type or sizes");
  *header_size = r.position();
  return Status::OK();
}

#undef RIVUL_PQ_READ

}  // namespace rivul::columnar::parquet
