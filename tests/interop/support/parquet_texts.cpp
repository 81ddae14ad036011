/*
 * Cells are turned into text in two forms, one to compare with DuckDB's output and one with
 * hyparquet's JSON. DuckSql and DuckText form a pair: for each type, the SQL and the C++ must
 * agree on unit and spelling, and Same then evens out the different ways of writing one number.
 * HyparquetJson walks the columns and lets HyValue append each cell, which borrows DuckText for
 * plain integers. Lists recurse into their child array in both forms.
 */
#include "support/parquet_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "columnar/array.h"
#include "columnar/decimal.h"
#include "interop/node_peers.h"

namespace rivul::interop {

using namespace rivul::columnar;

// Each byte gives two digits, high half first, so 0x4f becomes "4f", or "4F" with `upper`. Zero
// bytes give an empty string.
std::string Hex(const uint8_t* p, int64_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A type that is not a list comes back unchanged; a list of lists of INT32 gives INT32.
std::shared_ptr<DataType> LeafOf(std::shared_ptr<DataType> t) {
  while (t->id() == Type::LIST) t = static_cast<const ListType&>(*t).value_type();
  return t;
}

// --------------------------------------------------------------- DuckDB text

// The SQL that makes DuckDB print column `c` (of our Arrow type) the way
// DuckText prints our values.
std::string DuckSql(const std::string& c, const DataType& type) {
  // Quoted so that a column name may be a keyword or contain spaces.
  const std::string q = "\"" + c + "\"";
  switch (type.id()) {
    case Type::BINARY:
    // DuckDB's hex() writes capital digits, which is why DuckText asks Hex for upper case.
    case Type::FIXED_SIZE_BINARY: return "hex(" + q + ")";
    case Type::STRING: return q;
    // Subtracting two dates gives a whole number of days, the same count DATE32 stores: 1970-01-02
    // prints as 1.
    case Type::DATE32: return "CAST(" + q + " - DATE '1970-01-01' AS VARCHAR)";
    case Type::TIMESTAMP: {
      // The unit's enum value is the index, so this order has to follow the enumerators.
      const char* f[] = {"epoch", "epoch_ms", "epoch_us", "epoch_ns"};
      return std::string("CAST(") + f[static_cast<const TimestampType&>(type).unit()] + "(" + q + ") AS VARCHAR)";
    }
    // Times at their full unit: DuckDB keeps microseconds, or nanoseconds
    // for a time of day in nanoseconds.
    case Type::TIME32: return "CAST(epoch_us(" + q + ") AS VARCHAR)";
    case Type::TIME64:
      return std::string("CAST(") +
             (static_cast<const TimeUnitType&>(type).unit() == TimeUnit::NANO ? "epoch_ns(" : "epoch_us(") + q +
             ") AS VARCHAR)";
    default: return "CAST(" + q + " AS VARCHAR)";
  }
}

namespace {

// Nine significant digits identify a float and seventeen a double, so parsing the text gives the
// same bits back, which Same relies on. NaN is spelled out because printf may add a sign to it.
std::string Number(double v, bool single) {
  if (std::isnan(v)) return "nan";
  char buf[64];
  std::snprintf(buf, sizeof(buf), single ? "%.9g" : "%.17g", v);
  return buf;
}

}  // namespace

// Value i of `d` as DuckDB prints it (numbers compare by value, see Same).
std::optional<std::string> DuckText(const ArrayData& d, int64_t i) {
  // The array accessors below apply the slice offset themselves; only `fixed`, which reads the raw
  // buffer, has to add d.offset.
  auto array = MakeArray(std::make_shared<ArrayData>(d));
  if (array->IsNull(i)) return std::nullopt;
  const auto& t = *d.type;
  // The argument only carries the type to read. With offset 3 and i = 2, an int32_t is copied from
  // bytes 20 to 23.
  auto fixed = [&](auto zero) {
    decltype(zero) v;
    std::memcpy(&v, d.buffers[1]->data() + (d.offset + i) * int64_t(sizeof(v)), sizeof(v));
    return v;
  };
  switch (t.id()) {
    case Type::BOOL: return static_cast<const BooleanArray&>(*array).Value(i) ? "true" : "false";
    // to_string promotes the value to int, so an INT8 of 65 prints as "65" and not as a character.
    case Type::INT8: return std::to_string(fixed(int8_t()));
    case Type::INT16: return std::to_string(fixed(int16_t()));
    case Type::INT32:
    case Type::DATE32: return std::to_string(fixed(int32_t()));
    case Type::INT64:
    case Type::TIMESTAMP: return std::to_string(fixed(int64_t()));
    case Type::UINT8: return std::to_string(fixed(uint8_t()));
    case Type::UINT16: return std::to_string(fixed(uint16_t()));
    case Type::UINT32: return std::to_string(fixed(uint32_t()));
    case Type::UINT64: return std::to_string(fixed(uint64_t()));
    // DuckSql asks for epoch_us on this type, so 3 seconds become 3000000 and 3 milliseconds 3000.
    case Type::TIME32:  // in microseconds
      return std::to_string(int64_t(fixed(int32_t())) *
                            (static_cast<const TimeUnitType&>(t).unit() == TimeUnit::SECOND ? 1000000 : 1000));
    // Needs no scaling, since DuckSql picks epoch_ns or epoch_us by the column's unit.
    case Type::TIME64: return std::to_string(fixed(int64_t()));
    case Type::FLOAT: return Number(fixed(float()), true);
    case Type::DOUBLE: return Number(fixed(double()), false);
    case Type::STRING: return std::string(static_cast<const StringArray&>(*array).GetView(i));
    case Type::BINARY: {
      auto v = static_cast<const BinaryArray&>(*array).GetView(i);
      return Hex(reinterpret_cast<const uint8_t*>(v.data()), int64_t(v.size()), true);
    }
    case Type::FIXED_SIZE_BINARY: {
      const auto& a = static_cast<const FixedSizeBinaryArray&>(*array);
      return Hex(a.GetValue(i), a.byte_width(), true);
    }
    case Type::DECIMAL128:
      return static_cast<const Decimal128Array&>(*array).Value(i).ToString(static_cast<const DecimalType&>(t).scale());
    case Type::LIST: {
      const auto& l = static_cast<const ListArray&>(*array);
      std::string out = "[";
      // A null element prints as NULL inside the brackets, as in "[1, NULL, 3]", while a null list
      // has already returned nullopt.
      for (int32_t k = l.value_offset(i); k < l.value_offset(i + 1); ++k) {
        if (k != l.value_offset(i)) out += ", ";
        out += DuckText(*l.values()->data(), k).value_or("NULL");
      }
      return out + "]";
    }
    default: return "unsupported " + t.ToString();
  }
}

// Texts equal, numbers compared by value (bit for bit; NaN equals NaN).
bool Same(const std::string& a, const std::string& b, bool single) {
  if (a == b) return true;
  // Brackets, commas and spaces become tokens of their own, so "[1, 2]" gives "[", "1", ",", " ",
  // "2", "]". Lists of different length or nesting then differ in token count or at a separator.
  auto tokens = [](const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
      if (c == '[' || c == ']' || c == ',' || c == ' ') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
        out.push_back(std::string(1, c));
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  };
  const auto x = tokens(a), y = tokens(b);
  if (x.size() != y.size()) return false;
  for (size_t k = 0; k < x.size(); ++k) {
    if (x[k] == y[k]) continue;
    char* e1;
    char* e2;
    const double p = std::strtod(x[k].c_str(), &e1), q = std::strtod(y[k].c_str(), &e2);
    // Both tokens must parse to their last character; otherwise they are words or separators that
    // already differ as text.
    if (*e1 != '\0' || *e2 != '\0') return false;
    // Comes before the bit comparison because two NaNs can have different bits.
    if (std::isnan(p) && std::isnan(q)) continue;
    // A FLOAT may read "0.1" on one side and "0.100000001" on the other. These differ as doubles
    // but round to the same float, so the comparison is made at that width.
    if (single) {
      const float fp = float(p), fq = float(q);
      if (std::memcmp(&fp, &fq, 4) != 0) return false;
    } else if (std::memcmp(&p, &q, 8) != 0) {
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------ hyparquet JSON

namespace {

// Appends one JSON value to `out`. Floats, doubles and binary values become strings with a prefix
// ("f:", "d:", "x:") and hex digits, so no decimal formatting of either side enters the
// comparison.
void HyValue(std::string& out, const ArrayData& d, int64_t i) {
  auto array = MakeArray(std::make_shared<ArrayData>(d));
  if (array->IsNull(i)) {
    out += "null";
    return;
  }
  const auto& t = *d.type;
  // The stored bytes are reversed to put the most significant first: on a little-endian machine
  // the float 1.0 lies as 00 00 80 3f and prints as "3f800000".
  auto bits = [&](int64_t width) {
    std::string be(reinterpret_cast<const char*>(d.buffers[1]->data() + (d.offset + i) * width), size_t(width));
    std::reverse(be.begin(), be.end());
    return Hex(reinterpret_cast<const uint8_t*>(be.data()), width);
  };
  switch (t.id()) {
    case Type::BOOL: out += static_cast<const BooleanArray&>(*array).Value(i) ? "true" : "false"; return;
    case Type::FLOAT: {
      // Through a double and back, as JavaScript numbers carry them.
      JsonString(out, "f:" + bits(4));
      return;
    }
    case Type::DOUBLE: JsonString(out, "d:" + bits(8)); return;
    case Type::STRING: JsonString(out, static_cast<const StringArray&>(*array).GetView(i)); return;
    case Type::BINARY: {
      auto v = static_cast<const BinaryArray&>(*array).GetView(i);
      JsonString(out, "x:" + Hex(reinterpret_cast<const uint8_t*>(v.data()), int64_t(v.size())));
      return;
    }
    case Type::FIXED_SIZE_BINARY: {
      const auto& a = static_cast<const FixedSizeBinaryArray&>(*array);
      JsonString(out, "x:" + Hex(a.GetValue(i), a.byte_width()));
      return;
    }
    case Type::LIST: {
      const auto& l = static_cast<const ListArray&>(*array);
      out += '[';
      for (int32_t k = l.value_offset(i); k < l.value_offset(i + 1); ++k) {
        if (k != l.value_offset(i)) out += ',';
        HyValue(out, *l.values()->data(), k);
      }
      out += ']';
      return;
    }
    // Written as stored, unlike in DuckText, which would scale it to microseconds.
    case Type::TIME32: {
      int32_t v;
      std::memcpy(&v, d.buffers[1]->data() + (d.offset + i) * 4, 4);
      JsonString(out, std::to_string(v));
      return;
    }
    case Type::TIME64: {
      int64_t v;
      std::memcpy(&v, d.buffers[1]->data() + (d.offset + i) * 8, 8);
      JsonString(out, std::to_string(v));
      return;
    }
    // Quoted as strings because a JavaScript number cannot hold every 64-bit integer exactly.
    // Nulls have returned above, so the fallback text is not reached for them.
    default:
      // Integers, dates and timestamps: the stored integer.
      JsonString(out, DuckText(d, i).value_or(""));
      return;
  }
}

}  // namespace

// Values are grouped by column and run on across batches, so batch boundaries leave no trace. Two
// rows of an INT32 column `a`, the second null, give {"rows":2,"columns":{"a":["1",null]}}.
std::string HyparquetJson(const Schema& schema, const RecordBatchVector& batches) {
  int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  std::string out = "{\"rows\":" + std::to_string(rows) + ",\"columns\":{";
  bool first = true;
  for (int c = 0; c < schema.num_fields(); ++c) {
    // Looking at the leaf leaves out lists of decimals too. As the first column may be skipped,
    // the comma depends on a flag and not on c.
    if (LeafOf(schema.field(c)->type())->id() == Type::DECIMAL128) continue;
    if (!first) out += ',';
    first = false;
    JsonString(out, schema.field(c)->name());
    out += ":[";
    // Declared outside the batch loop so that commas stay right between batches and around empty
    // ones.
    bool first_value = true;
    for (const auto& b : batches) {
      for (int64_t i = 0; i < b->num_rows(); ++i) {
        if (!first_value) out += ',';
        first_value = false;
        HyValue(out, *b->column_data(c), i);
      }
    }
    out += ']';
  }
  return out + "}}\n";
}

}  // namespace rivul::interop
