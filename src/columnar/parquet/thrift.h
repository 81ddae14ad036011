#pragma once

// The Thrift compact protocol, as far as the Parquet footer and page headers
// use it: structs of integers, booleans, binaries, lists and nested structs.
// The reader never reads past its input, bounds nesting and list lengths by
// the bytes left, and skips fields it does not know.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/status.h"

namespace rivul::columnar::parquet::thrift {

enum class CType : uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  // Fields of the current struct, in ascending id order.
  void FieldI32(int16_t id, int32_t v) {
    FieldHeader(id, CType::kI32);
    Varint(Zigzag(v));
  }
  void FieldI64(int16_t id, int64_t v) {
    FieldHeader(id, CType::kI64);
    Varint(Zigzag(v));
  }
  void FieldI8(int16_t id, int8_t v) {
    FieldHeader(id, CType::kByte);
    out_->push_back(char(v));
  }
  void FieldBool(int16_t id, bool v) { FieldHeader(id, v ? CType::kTrue : CType::kFalse); }
  void FieldBinary(int16_t id, std::string_view v) {
    FieldHeader(id, CType::kBinary);
    Binary(v);
  }
  // Opens a nested struct field; close it with EndStruct.
  void FieldStruct(int16_t id) {
    FieldHeader(id, CType::kStruct);
    BeginStruct();
  }
  // A list field of `size` elements of type `elem`, written next with the
  // element functions below (structs: BeginStruct ... EndStruct).
  void FieldList(int16_t id, CType elem, int64_t size) {
    FieldHeader(id, CType::kList);
    ListHeader(elem, size);
  }

  void BeginStruct() { last_ids_.push_back(0); }
  void EndStruct() {
    out_->push_back(char(CType::kStop));
    last_ids_.pop_back();
  }
  void I32(int32_t v) { Varint(Zigzag(v)); }
  void I64(int64_t v) { Varint(Zigzag(v)); }
  void Binary(std::string_view v) {
    Varint(v.size());
    out_->append(v);
  }

 private:
  static uint64_t Zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_->push_back(char(uint8_t(v) | 0x80));
      v >>= 7;
    }
    out_->push_back(char(v));
  }
  void FieldHeader(int16_t id, CType type);
  void ListHeader(CType elem, int64_t size);

  std::string* out_;
  std::vector<int16_t> last_ids_{0};
};

class Reader {
 public:
  static constexpr int kMaxDepth = 32;

  Reader(const uint8_t* data, int64_t size) : p_(data), end_(data + size), begin_(data) {}

  int64_t position() const { return p_ - begin_; }

  // Reads the next field of the struct being read: false at its end.
  // `last_id` is the caller's per-struct state, starting at 0.
  Result<bool> NextField(int16_t* last_id, int16_t* id, CType* type);
  // A field of `type` whose value is not wanted (a bool field's value is in
  // its type, nothing to skip).
  Status Skip(CType type) { return Skip(type, 0); }

  Result<int32_t> I32();
  Result<int64_t> I64();
  Result<int8_t> I8();
  Result<std::string_view> Binary();
  // The element type and count of a list or set.
  Status ListHeader(CType* elem, int64_t* size);
  // A boolean list element (one byte).
  Result<bool> Bool();

  // Reads a struct: `field(id, type)` consumes the value of every field it
  // knows and returns false for the rest, which are skipped.
  template <typename F>
  Status Struct(F&& field) {
    if (++depth_ > kMaxDepth) return Status::Invalid("Thrift structure nested too deeply");
    int16_t last = 0;
    for (;;) {
      int16_t id;
      CType type;
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const bool more, NextField(&last, &id, &type));
      if (!more) break;
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const bool known, field(id, type));
      if (!known) RIVUL_COLUMNAR_RETURN_NOT_OK(Skip(type));
    }
    --depth_;
    return Status::OK();
  }

 private:
  Result<uint64_t> Varint();
  Status Skip(CType type, int depth);
  Status SkipElement(CType type, int depth);
  Status Need(int64_t n) const {
    if (end_ - p_ < n) [[unlikely]]
      return Status::Invalid("Thrift data ends early");
    return Status::OK();
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* begin_;
  int depth_ = 0;
};

}  // namespace rivul::columnar::parquet::thrift
