#pragma once

// Selection kernels (Filter, Take) and the integer widening Cast.

#include <cstdint>
#include <memory>
#include <vector>

#include "columnar/array.h"
#include "columnar/memory_pool.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar::compute {

// The rows whose mask value is true; a null mask value drops its row. The
// mask must be boolean and as long as the input. Selecting every row returns
// the input itself, one contiguous run a zero-copy slice.
Result<std::shared_ptr<RecordBatch>> Filter(const RecordBatch& batch, const Array& mask,
                                            MemoryPool* pool = default_memory_pool());
Result<std::shared_ptr<Array>> Filter(const Array& values, const Array& mask,
                                      MemoryPool* pool = default_memory_pool());
inline Result<std::shared_ptr<RecordBatch>> Filter(const std::shared_ptr<RecordBatch>& batch,
                                                   const std::shared_ptr<Array>& mask,
                                                   MemoryPool* pool = default_memory_pool()) {
  return Filter(*batch, *mask, pool);
}

struct TakeOptions {
  // Refuse indices outside [0, length) with an IndexError. Without the check
  // such indices are undefined behaviour.
  bool boundscheck = true;
  static TakeOptions Defaults() { return {}; }
  static TakeOptions BoundsCheck() { return {true}; }
  static TakeOptions NoBoundsCheck() { return {false}; }
};

// Row i of the result is row indices[i] of the input; a null index gives a
// null row. Indices are int32.
Result<std::shared_ptr<RecordBatch>> Take(const RecordBatch& batch, const Array& indices,
                                          const TakeOptions& options = TakeOptions::Defaults(),
                                          MemoryPool* pool = default_memory_pool());
Result<std::shared_ptr<Array>> Take(const Array& values, const Array& indices,
                                    const TakeOptions& options = TakeOptions::Defaults(),
                                    MemoryPool* pool = default_memory_pool());
inline Result<std::shared_ptr<RecordBatch>> Take(const std::shared_ptr<RecordBatch>& batch,
                                                 const std::shared_ptr<Array>& indices,
                                                 const TakeOptions& options = TakeOptions::Defaults(),
                                                 MemoryPool* pool = default_memory_pool()) {
  return Take(*batch, *indices, options, pool);
}

// Take of `count` plain indices (no validity), each checked against the rows.
Result<std::shared_ptr<RecordBatch>> TakeRows(const RecordBatch& batch, const int32_t* indices, int64_t count,
                                              MemoryPool* pool = default_memory_pool());

// Row i of the result is row rows[i] of values[from[i]]: a gather across
// arrays of one type, fixed-width, boolean, binary or string (others are
// NotImplemented). Indices must be in bounds.
Result<std::shared_ptr<Array>> TakeFrom(const std::vector<const Array*>& values, const int32_t* from,
                                        const int32_t* rows, int64_t count,
                                        MemoryPool* pool = default_memory_pool());

// Row i of `batch` goes to part targets[i]; rows whose target lies outside
// [0, parts) are left out. Part j holds its rows in input order, or is null
// when it has none; a part that takes every row is `batch` itself. Each part
// is one allocation, and every column of a fixed-width, boolean, binary or
// string type is scattered into it in one pass over the rows; columns of
// other types are taken part by part.
Result<std::vector<std::shared_ptr<RecordBatch>>> Partition(const std::shared_ptr<RecordBatch>& batch,
                                                            const int32_t* targets, int32_t parts,
                                                            MemoryPool* pool = default_memory_pool());

struct CastOptions {
  static CastOptions Safe() { return {}; }
};

// True for the casts Cast performs: to the same type, and integer widening
// within one signedness (int8 -> int16/int32/int64, uint8 -> uint16, ...).
bool CanCast(const DataType& from, const DataType& to);

// Casts that cannot lose information; everything else is NotImplemented.
Result<std::shared_ptr<Array>> Cast(const Array& values, const std::shared_ptr<DataType>& to_type,
                                    const CastOptions& options = CastOptions::Safe(),
                                    MemoryPool* pool = default_memory_pool());

}  // namespace rivul::columnar::compute
