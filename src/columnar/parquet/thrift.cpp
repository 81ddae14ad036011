/*
 * Encodes and decodes the variable-length parts of Thrift's compact protocol and skips values the
 * caller does not want. The writer appends to one string and keeps the last field id of every open
 * struct on a stack, because field headers hold differences between ids. The reader moves one
 * pointer forward, checks the bytes left before taking them and reports failure as a Status.
 * Binary returns a view into the input, so the input must outlive it.
 */
#include "columnar/parquet/thrift.h"

#include <cstring>

namespace rivul::columnar::parquet::thrift {

// An id 1 to 15 above the last one shares a byte with the type: after id 1, I32 field 4 is (3 <<
// 4) | 5 = 0x35. Other ids take the type byte, then the zigzag id.
void Writer::FieldHeader(int16_t id, CType type) {
  int16_t& last = last_ids_.back();
  const int delta = int(id) - int(last);
  if (delta > 0 && delta <= 15) {
    out_->push_back(char((delta << 4) | int(type)));
  } else {
    out_->push_back(char(type));
    Varint(Zigzag(id));
  }
  last = id;
}

void Writer::ListHeader(CType elem, int64_t size) {
  // A high nibble of 15 marks the long form, so 14 is the largest count the header byte holds.
  if (size < 15) {
    out_->push_back(char((size << 4) | int(elem)));
  } else {
    out_->push_back(char(0xF0 | int(elem)));
    Varint(uint64_t(size));
  }
}

Result<uint64_t> Reader::Varint() {
  uint64_t v = 0;
  // Low groups come first: 0xAC 0x02 gives 0x2C | (2 << 7) = 300.
  for (int shift = 0; shift < 64; shift += 7) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(Need(1));
    const uint8_t b = *p_++;
    v |= uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return Status::Invalid("Thrift varint longer than 10 bytes");
}

Result<int64_t> Reader::I64() {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const uint64_t u, Varint());
  // Undoes zigzag: 1 becomes -1, 2 becomes 1, 3 becomes -2.
  return int64_t(u >> 1) ^ -int64_t(u & 1);
}

Result<int32_t> Reader::I32() {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t v, I64());
  if (v < INT32_MIN || v > INT32_MAX) return Status::Invalid("Thrift i32 out of range");
  return int32_t(v);
}

Result<int8_t> Reader::I8() {
  RIVUL_COLUMNAR_RETURN_NOT_OK(Need(1));
  return int8_t(*p_++);
}

Result<bool> Reader::Bool() {
  RIVUL_COLUMNAR_RETURN_NOT_OK(Need(1));
  return *p_++ == 1;
}

Result<std::string_view> Reader::Binary() {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const uint64_t n, Varint());
  // Compared before the pointer moves, so a huge length cannot carry p_ past end_.
  if (n > uint64_t(end_ - p_)) return Status::Invalid("Thrift binary longer than its data");
  std::string_view out(reinterpret_cast<const char*>(p_), size_t(n));
  p_ += n;
  return out;
}

Status Reader::ListHeader(CType* elem, int64_t* size) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(Need(1));
  const uint8_t b = *p_++;
  *elem = CType(b & 0x0F);
  uint64_t n = b >> 4;
  if (n == 15) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(n, Varint());
  }
  // Every element takes a byte at least (a bool or an empty struct).
  if (n > uint64_t(end_ - p_)) return Status::Invalid("Thrift list longer than its data");
  *size = int64_t(n);
  return Status::OK();
}

Result<bool> Reader::NextField(int16_t* last_id, int16_t* id, CType* type) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(Need(1));
  const uint8_t b = *p_++;
  if (b == 0) return false;
  *type = CType(b & 0x0F);
  if (*type > CType::kStruct) return Status::Invalid("Thrift field of unknown type ", int(b & 0x0F));
  const int delta = b >> 4;
  if (delta != 0) {
    *id = int16_t(*last_id + delta);
  } else {
    // A zero delta marks the long form: the full id follows as a zigzag varint.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t v, I64());
    if (v < INT16_MIN || v > INT16_MAX) return Status::Invalid("Thrift field id out of range");
    *id = int16_t(v);
  }
  *last_id = *id;
  return true;
}

Status Reader::SkipElement(CType type, int depth) {
  // Booleans inside containers take a byte of their own.
  if (type == CType::kTrue || type == CType::kFalse) return Bool().status();
  return Skip(type, depth);
}

Status Reader::Skip(CType type, int depth) {
  // Bounds the recursion, since containers pass depth + 1 for what they hold.
  if (depth > kMaxDepth) return Status::Invalid("Thrift structure nested too deeply");
  switch (type) {
    case CType::kTrue:
    case CType::kFalse: return Status::OK();
    case CType::kByte: return I8().status();
    case CType::kI16:
    case CType::kI32:
    // The value is dropped, so zigzag decoding and range checks are left out.
    case CType::kI64: return Varint().status();
    case CType::kDouble:
      RIVUL_COLUMNAR_RETURN_NOT_OK(Need(8));
      p_ += 8;
      return Status::OK();
    case CType::kBinary: return Binary().status();
    case CType::kList:
    case CType::kSet: {
      CType elem;
      int64_t n;
      RIVUL_COLUMNAR_RETURN_NOT_OK(ListHeader(&elem, &n));
      for (int64_t i = 0; i < n; ++i) RIVUL_COLUMNAR_RETURN_NOT_OK(SkipElement(elem, depth + 1));
      return Status::OK();
    }
    case CType::kMap: {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const uint64_t n, Varint());
      // An empty map is its count alone, with no byte for the key and value types.
      if (n == 0) return Status::OK();
      if (n > uint64_t(end_ - p_)) return Status::Invalid("Thrift map longer than its data");
      RIVUL_COLUMNAR_RETURN_NOT_OK(Need(1));
      const uint8_t kv = *p_++;
      for (uint64_t i = 0; i < n; ++i) {
        RIVUL_COLUMNAR_RETURN_NOT_OK(SkipElement(CType(kv >> 4), depth + 1));
        RIVUL_COLUMNAR_RETURN_NOT_OK(SkipElement(CType(kv & 0x0F), depth + 1));
      }
      return Status::OK();
    }
    case CType::kStruct: {
      // Ids start again from 0 in each struct, so every nested walk keeps its own last id.
      int16_t last = 0;
      for (;;) {
        int16_t id;
        CType t;
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const bool more, NextField(&last, &id, &t));
        if (!more) return Status::OK();
        RIVUL_COLUMNAR_RETURN_NOT_OK(Skip(t, depth + 1));
      }
    }
    default: return Status::Invalid("Thrift value of unknown type ", int(type));
  }
}

}  // namespace rivul::columnar::parquet::thrift
