/*
 * Selects, splits and widens columnar data: rows chosen by mask or by index, gathered from several
 * arrays or dealt out to parts, and integers cast to wider ones. A filter first turns its mask
 * into a plan, then reuses the input, copies runs of rows, or gathers by index through the same
 * recursive routine that serves the index entry points. Results are built with offset zero, unless
 * the input itself or a slice of it is returned. Validity is worked out beside the values, and the
 * bitmap is dropped when no null ends up in the result.
 */
#include "columnar/compute.h"

#include <bit>
#include <cstring>
#include <vector>

#include "columnar/bit_util.h"

namespace rivul::columnar::compute {

namespace {

// int32 indices with their validity (bit offset + i).
struct Indices {
  // Already shifted, so values[i] is used without adding offset, while a validity look-up has to
  // add it. An entry whose validity bit is clear may hold any number and must not be used to
  // address a row.
  const int32_t* values = nullptr;  // shifted by the array offset
  const uint8_t* validity = nullptr;
  int64_t offset = 0;
  int64_t length = 0;

  bool valid(int64_t i) const {
    return validity == nullptr || bit_util::GetBit(validity, offset + i);
  }
};

// Views the index array without copying it, so the array has to outlive the returned struct.
Result<Indices> indices_of(const Array& indices) {
  if (indices.type_id() != Type::INT32)
    return Status::TypeError("Take indices must be int32, got ", indices.type()->ToString());
  Indices out;
  const ArrayData& d = *indices.data();
  out.length = d.length;
  out.offset = d.offset;
  out.values = d.length > 0 ? d.GetValues<int32_t>(1) : nullptr;
  // validity stays null when no index is null, even if the array carries a bitmap. The loops below
  // use that as the sign that they can skip the test per row.
  if (d.GetNullCount() > 0) out.validity = d.buffers[0]->data();
  return out;
}

// Checks the non-null indices against [0, n). The first pass gathers one flag with no early exit,
// which keeps its loop simple; a second pass runs only after a failure, to find the first
// offending index for the message.
Status check_bounds(const Indices& idx, int64_t n) {
  bool bad = false;
  if (idx.validity == nullptr) {
    // Widening to int64 before the unsigned cast lets one comparison catch both ends: -1 becomes
    // 2^64 - 1, which is at least any n, and 7 with n = 7 fails as well.
    for (int64_t i = 0; i < idx.length; ++i) bad |= uint64_t(int64_t(idx.values[i])) >= uint64_t(n);
  } else {
    for (int64_t i = 0; i < idx.length; ++i)
      bad |= idx.valid(i) && uint64_t(int64_t(idx.values[i])) >= uint64_t(n);
  }
  if (!bad) return Status::OK();
  for (int64_t i = 0; i < idx.length; ++i) {
    if (idx.valid(i) && (idx.values[i] < 0 || idx.values[i] >= n))
      return Status::IndexError("Index ", idx.values[i], " out of bounds");
  }
  return Status::OK();
}

// A null pointer means there is no bitmap to consult. That is also the answer for NA arrays, whose
// rows are all null, so callers deal with NA before they come here.
const uint8_t* validity_of(const ArrayData& d) {
  return d.type->id() != Type::NA && d.GetNullCount() > 0 ? d.buffers[0]->data() : nullptr;
}

// Writes `n` bits produced by bit(i) into a new bitmap, 64 at a time.
template <typename BitFn>
Result<std::shared_ptr<Buffer>> make_bitmap(int64_t n, MemoryPool* pool, int64_t* set_count,
                                            BitFn&& bit) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> out,
                                 AllocateBuffer(bit_util::BytesForBits(n), pool));
  uint8_t* dst = out->mutable_data();
  int64_t count = 0;
  for (int64_t base = 0; base < n; base += 64) {
    const int64_t m = std::min<int64_t>(64, n - base);
    uint64_t word = 0;
    // bit is called once for each row, in ascending order. The boolean branch of TakeFrom passes a
    // callable that moves a cursor forward and depends on this.
    for (int64_t b = 0; b < m; ++b) word |= uint64_t(bit(base + b)) << b;
    count += bit_util::PopCount64(word);
    // Copies just the bytes the last word needs: with n = 70 the second pass has m = 6 and writes
    // one byte at dst + 8. Bits past n in that byte are zero. The layout relies on a little-endian
    // machine, where bit b of the word lands in byte b / 8.
    std::memcpy(dst + base / 8, &word, size_t(bit_util::BytesForBits(m)));
  }
  *set_count = count;
  return out;
}

// The result's validity: an index null or pointing at a null is null.
Status take_validity(const ArrayData& values, const Indices& idx, MemoryPool* pool,
                     std::shared_ptr<Buffer>* bitmap, int64_t* null_count) {
  const uint8_t* vb = validity_of(values);
  *bitmap = nullptr;
  *null_count = 0;
  // With no null on either side the result needs no bitmap, and the caller gets a null pointer and
  // a count of zero.
  if (vb == nullptr && idx.validity == nullptr) return Status::OK();
  int64_t valid = 0;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      auto out, make_bitmap(idx.length, pool, &valid, [&](int64_t i) {
        // The index's own validity is tested first, since the value of a null index must not be
        // used to read vb. Value validity {1, 0, 1} taken by {2, null, 1} gives {1, 0, 0}, two
        // nulls.
        return idx.valid(i) && (vb == nullptr || bit_util::GetBit(vb, values.offset + idx.values[i]));
      }));
  *null_count = idx.length - valid;
  // Nulls may exist in the input without being picked. The bitmap is then dropped, so that a null
  // bitmap and a null count of zero go together.
  if (*null_count > 0) *bitmap = std::move(out);
  return Status::OK();
}

// Copies fixed-size values by index. __restrict promises that input, indices and output do not
// overlap, which holds because out is a newly allocated buffer. The input pointer must already
// include the array offset.
template <typename T>
void gather(const T* __restrict in, const Indices& idx, T* __restrict out) {
  const int32_t* __restrict ix = idx.values;
  const int64_t n = idx.length;
  if (idx.validity == nullptr) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[ix[i]];
  } else {
    // A null index yields a zero value instead of a read, so the output bytes are defined even
    // under a null.
    for (int64_t i = 0; i < n; ++i) out[i] = idx.valid(i) ? in[ix[i]] : T{};
  }
}

// Stands for a 16-byte value so that gather can copy it by plain assignment; the two halves are
// never interpreted.
struct Bytes16 {
  uint64_t lo, hi;
};

// Declared ahead because take_list calls it for the child array, and it in turn calls take_list
// for nested lists.
Result<std::shared_ptr<ArrayData>> take_data(const ArrayData& values, const Indices& idx,
                                             MemoryPool* pool);

Result<std::shared_ptr<ArrayData>> take_fixed(const ArrayData& values, const Indices& idx,
                                              std::shared_ptr<Buffer> bitmap, int64_t null_count,
                                              MemoryPool* pool) {
  const int64_t n = idx.length;
  // Width in bits, because booleans are packed one bit to a row and cannot be addressed as bytes.
  const int bits = values.type->bit_width();
  if (bits == 1) {
    const uint8_t* in = values.buffers[1]->data();
    // The count of true bits is of no use here; null_count was already found by take_validity.
    int64_t ignored = 0;
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
        auto out, make_bitmap(n, pool, &ignored, [&](int64_t i) {
          // A bit offset cannot be folded into the byte pointer, so it is added at each look-up. A
          // null index writes false.
          return idx.valid(i) && bit_util::GetBit(in, values.offset + idx.values[i]);
        }));
    return ArrayData::Make(values.type, n, {std::move(bitmap), std::move(out)}, null_count);
  }
  const int64_t w = bits / 8;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> out, AllocateBuffer(n * w, pool));
  // The array offset is applied once here, so the loops below index from the first row of the
  // array.
  const uint8_t* in = values.buffers[1]->data() + values.offset * w;
  uint8_t* dst = out->mutable_data();
  // The common widths go through typed loops whose copy size is known at compile time. Unsigned
  // words serve signed and floating types alike, as the bits are moved unchanged. Other widths
  // fall to memcpy by row, with the same zero fill under a null index.
  switch (w) {
    case 1: gather(in, idx, dst); break;
    case 2: gather(reinterpret_cast<const uint16_t*>(in), idx, reinterpret_cast<uint16_t*>(dst)); break;
    case 4: gather(reinterpret_cast<const uint32_t*>(in), idx, reinterpret_cast<uint32_t*>(dst)); break;
    case 8: gather(reinterpret_cast<const uint64_t*>(in), idx, reinterpret_cast<uint64_t*>(dst)); break;
    case 16: gather(reinterpret_cast<const Bytes16*>(in), idx, reinterpret_cast<Bytes16*>(dst)); break;
    default:
      for (int64_t i = 0; i < n; ++i) {
        if (idx.valid(i)) {
          std::memcpy(dst + i * w, in + int64_t(idx.values[i]) * w, size_t(w));
        } else {
          std::memset(dst + i * w, 0, size_t(w));
        }
      }
  }
  return ArrayData::Make(values.type, n, {std::move(bitmap), std::move(out)}, null_count);
}

// Offsets of the taken ranges; sets *total to the length they span.
Result<std::shared_ptr<Buffer>> take_offsets(const int32_t* off, const Indices& idx,
                                             MemoryPool* pool, int64_t* total) {
  // Summed in 64 bits before anything is written, so an oversized result is refused before the
  // 32-bit pos below could overflow. Taking one long row many times can exceed the limit even when
  // the input is small.
  int64_t sum = 0;
  for (int64_t i = 0; i < idx.length; ++i)
    if (idx.valid(i)) sum += off[idx.values[i] + 1] - off[idx.values[i]];
  if (sum > INT32_MAX)
    return Status::CapacityError("Take result would hold ", sum,
                                 " values or bytes, more than 32-bit offsets can address");
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> out,
                                 AllocateBuffer((idx.length + 1) * 4, pool));
  int32_t* o = out->mutable_data_as<int32_t>();
  int32_t pos = 0;
  o[0] = 0;
  for (int64_t i = 0; i < idx.length; ++i) {
    // A null index adds nothing, so its range is empty. For off {0, 2, 5, 5} and indices {1, null,
    // 0} the lengths are 3, 0 and 2, giving offsets {0, 3, 3, 5} and a total of 5. A null value
    // row reached by a valid index keeps whatever length its offsets span.
    if (idx.valid(i)) pos += off[idx.values[i] + 1] - off[idx.values[i]];
    o[i + 1] = pos;
  }
  *total = sum;
  return out;
}

Result<std::shared_ptr<ArrayData>> take_binary(const ArrayData& values, const Indices& idx,
                                               std::shared_ptr<Buffer> bitmap, int64_t null_count,
                                               MemoryPool* pool) {
  static const int32_t kZero[1] = {0};
  // An empty array's offsets are not read at all; a single zero stands in for them. With bounds
  // kept, no valid index can exist in that case, so off is not indexed further.
  const int32_t* off = values.length > 0 ? values.GetValues<int32_t>(1) : kZero;
  int64_t total = 0;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto offsets, take_offsets(off, idx, pool, &total));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> data, AllocateBuffer(total, pool));
  const uint8_t* in = values.buffers[2] ? values.buffers[2]->data() : nullptr;
  const int32_t* o = offsets->data_as<int32_t>();
  uint8_t* dst = data->mutable_data();
  for (int64_t i = 0; i < idx.length; ++i) {
    const int32_t len = o[i + 1] - o[i];
    // The length test does more than save a call: for a null index the length is zero, and neither
    // its value nor a null `in` is touched.
    if (len > 0) std::memcpy(dst + o[i], in + off[idx.values[i]], size_t(len));
  }
  return ArrayData::Make(values.type, idx.length,
                         {std::move(bitmap), std::move(offsets), std::move(data)}, null_count);
}

Result<std::shared_ptr<ArrayData>> take_list(const ArrayData& values, const Indices& idx,
                                             std::shared_ptr<Buffer> bitmap, int64_t null_count,
                                             MemoryPool* pool) {
  static const int32_t kZero[1] = {0};
  // The offsets pointer includes the list array's own offset. The child's offset is a separate
  // matter that take_data applies when it reads the child.
  const int32_t* off = values.length > 0 ? values.GetValues<int32_t>(1) : kZero;
  int64_t total = 0;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto offsets, take_offsets(off, idx, pool, &total));
  // The child is taken by the indices of every element of the taken lists.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> child_idx, AllocateBuffer(total * 4, pool));
  // Holds the child row of each output element. For off {0, 2, 5} and list indices {1, 0} it
  // becomes {2, 3, 4, 0, 1}.
  int32_t* ci = child_idx->mutable_data_as<int32_t>();
  const int32_t* o = offsets->data_as<int32_t>();
  for (int64_t i = 0; i < idx.length; ++i) {
    // An empty range has nothing to copy, and it may come from a null index whose value must not
    // address off, so start is then just a placeholder.
    const int32_t start = o[i] == o[i + 1] ? 0 : off[idx.values[i]];
    for (int32_t k = 0; k < o[i + 1] - o[i]; ++k) ci[o[i] + k] = start + k;
  }
  // The child indices have no nulls of their own: null lists became empty ranges. They need no
  // bounds check as long as the list offsets lie within the child. Since total passed the 32-bit
  // limit in take_offsets, each position fits ci.
  Indices child;
  child.values = ci;
  child.length = total;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child_data, take_data(*values.child_data[0], child, pool));
  return ArrayData::Make(values.type, idx.length, {std::move(bitmap), std::move(offsets)},
                         {std::move(child_data)}, null_count);
}

// Indices must be in bounds.
Result<std::shared_ptr<ArrayData>> take_data(const ArrayData& values, const Indices& idx,
                                             MemoryPool* pool) {
  const Type::type id = values.type->id();
  // An NA array has no values or bitmap to gather from, so the result is described by its length
  // alone, with every row null. This comes before take_validity, which would report no nulls for
  // it.
  if (id == Type::NA) return ArrayData::Make(values.type, idx.length, {nullptr}, idx.length);
  std::shared_ptr<Buffer> bitmap;
  int64_t null_count = 0;
  // Validity is settled once for every type, and the helpers below only attach the bitmap and
  // count to the values they build.
  RIVUL_COLUMNAR_RETURN_NOT_OK(take_validity(values, idx, pool, &bitmap, &null_count));
  if (id == Type::STRING || id == Type::BINARY)
    return take_binary(values, idx, std::move(bitmap), null_count, pool);
  if (id == Type::LIST) return take_list(values, idx, std::move(bitmap), null_count, pool);
  if (is_fixed_width(id)) return take_fixed(values, idx, std::move(bitmap), null_count, pool);
  return Status::NotImplemented("Take/Filter of ", values.type->ToString(), " arrays");
}

// ------------------------------------------------------------- selections

// Consecutive selected rows [start, start + length).
struct Run {
  // Row numbers count from the array's first row, without its offset. Length may be zero in the
  // runs built for a list's child, when the lists of a run are all empty.
  int64_t start;
  int64_t length;
};

// Rows a mask selects (true and not null), read 64 at a time.
class MaskScan {
 public:
  // Keeps a reference to the mask's data and raw pointers into its buffers, so the mask must
  // outlive the scan. The mask must have been through check_mask, which makes sure it is boolean
  // and has exactly `rows` entries.
  MaskScan(const ArrayData& mask, int64_t rows) : d_(mask), rows_(rows) {
    bits_ = d_.buffers[1] ? d_.buffers[1]->data() : nullptr;
    bits_size_ = d_.buffers[1] ? d_.buffers[1]->size() : 0;
    valid_ = validity_of(d_);
    valid_size_ = valid_ ? d_.buffers[0]->size() : 0;
  }

  // Selection bits of rows [base, base + 64), zero past the end.
  uint64_t word(int64_t base) const {
    // base counts mask rows and need not be a multiple of 64; Find passes arbitrary rows. The
    // mask's offset is added here, so sliced masks work without being realigned.
    uint64_t w = bit_util::LoadWord(bits_, d_.offset + base, bits_size_);
    // A null mask entry may have its value bit set, so the validity word is combined in to treat
    // null as not selected.
    if (valid_ != nullptr) w &= bit_util::LoadWord(valid_, d_.offset + base, valid_size_);
    return w & tail_mask(base);
  }

  // Selected rows and the number of runs they form.
  void Count(int64_t* selected, int64_t* runs) const {
    int64_t n = 0, r = 0;
    uint64_t carry = 0;  // the previous word's last bit
    for (int64_t base = 0; base < rows_; base += 64) {
      const uint64_t w = word(base);
      n += bit_util::PopCount64(w);
      // A run starts where a bit is set and the one before it is not. For w = 0b0110111 the
      // shifted word is 0b1101110, which leaves 0b0010001, two starts. carry stands for the bit
      // before the word, so a run crossing from one word to the next is counted once.
      r += bit_util::PopCount64(w & ~((w << 1) | carry));
      carry = w >> 63;
    }
    *selected = n;
    *runs = r;
  }

  // Writes the selected rows in ascending order. out must have room for the number Count reports,
  // and check_mask's limit on rows keeps each index within int32.
  void Indices(int32_t* out) const {
    int64_t k = 0;
    for (int64_t base = 0; base < rows_; base += 64) {
      uint64_t w = word(base);
      // A fully selected word is written in a plain counted loop, without searching for its bits
      // one at a time.
      if (w == ~uint64_t{0}) {
        for (int b = 0; b < 64; ++b) out[k++] = int32_t(base + b);
        continue;
      }
      while (w != 0) {
        out[k++] = int32_t(base + std::countr_zero(w));
        // Clears the lowest set bit, the one just written: 0b1100 becomes 0b1000. The loop
        // therefore runs once per selected row, not once per bit.
        w &= w - 1;
      }
    }
  }

  // Lists the runs in ascending order by searching in turn for the next selected and the next
  // unselected row. The mask 0, 1, 1, 0, 1 gives {1, 2} and {4, 1}. The expected number only sizes
  // the reservation; the result does not depend on it.
  std::vector<Run> Runs(int64_t expected) const {
    std::vector<Run> runs;
    runs.reserve(size_t(expected));
    int64_t i = Find(0, true);
    while (i < rows_) {
      const int64_t j = Find(i, false);
      runs.push_back({i, j - i});
      i = Find(j, true);
    }
    return runs;
  }

 private:
  uint64_t tail_mask(int64_t base) const {
    // Shifting a 64-bit word by 64 is undefined, so a full word is handled apart. With 70 rows and
    // base 64, six rows remain and the mask is 0b111111. base must be below rows_, as it is in
    // every loop here.
    return rows_ - base >= 64 ? ~uint64_t{0} : (uint64_t{1} << (rows_ - base)) - 1;
  }
  // The first row at or after `from` whose selection equals `value`, or rows.
  int64_t Find(int64_t from, bool value) const {
    while (from < rows_) {
      uint64_t w = word(from);
      // Inverting turns the zeros past the last row into ones, so the tail has to be masked again;
      // otherwise Find could return a row beyond the end. With 10 rows all selected, nothing is
      // left after masking and the result is 10.
      if (!value) w = ~w & tail_mask(from);
      if (w != 0) return from + std::countr_zero(w);
      from += 64;
    }
    return rows_;
  }

  const ArrayData& d_;
  int64_t rows_;
  const uint8_t* bits_;
  int64_t bits_size_;
  const uint8_t* valid_;
  int64_t valid_size_;
};

Status check_mask(const Array& mask, int64_t rows) {
  if (mask.type_id() != Type::BOOL)
    return Status::TypeError("Filter mask must be boolean, got ", mask.type()->ToString());
  if (mask.length() != rows)
    return Status::Invalid("Filter inputs must all be the same length: ", rows, " rows, mask of ",
                           mask.length());
  // Row numbers are stored as int32. With 2^31 rows the last one is 2^31 - 1, the largest int32,
  // so exactly that many are still accepted.
  if (rows > int64_t(INT32_MAX) + 1)
    return Status::CapacityError("Filter supports at most 2^31 rows, got ", rows);
  return Status::OK();
}

// Rows [run.start, run.start + run.length) of each run, concatenated.
Result<std::shared_ptr<ArrayData>> take_runs(const ArrayData& values, const std::vector<Run>& runs,
                                             int64_t n, MemoryPool* pool) {
  // Runs must lie within the array, and n must be the sum of their lengths, because it sizes the
  // buffers that the loops below fill run by run.
  const Type::type id = values.type->id();
  if (id == Type::NA) return ArrayData::Make(values.type, n, {nullptr}, n);

  std::shared_ptr<Buffer> bitmap;
  int64_t null_count = 0;
  if (const uint8_t* vb = validity_of(values)) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(bitmap, AllocateBuffer(bit_util::BytesForBits(n), pool));
    int64_t pos = 0;
    for (const Run& r : runs) {
      // pos is the output row where the run begins. Runs are packed with no gaps, so they usually
      // start in the middle of a byte, which is why bits are copied by bit position and not by
      // byte.
      bit_util::CopyBitmap(vb, values.offset + r.start, r.length, bitmap->mutable_data(), pos);
      pos += r.length;
    }
    null_count = n - bit_util::CountSetBits(bitmap->data(), 0, n);
    // The nulls of the input may all lie outside the runs, in which case the result carries no
    // bitmap.
    if (null_count == 0) bitmap.reset();
  }

  if (id == Type::STRING || id == Type::BINARY || id == Type::LIST) {
    const int32_t* off = values.GetValues<int32_t>(1);
    int64_t total = 0;
    // Rows of a run are adjacent, so the two outer offsets give the size of the whole run. The sum
    // is kept in 64 bits and checked before the narrower offsets are written.
    for (const Run& r : runs) total += off[r.start + r.length] - off[r.start];
    if (total > INT32_MAX)
      return Status::CapacityError("Filter result would hold ", total,
                                   " values or bytes, more than 32-bit offsets can address");
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> offsets,
                                   AllocateBuffer((n + 1) * 4, pool));
    int32_t* o = offsets->mutable_data_as<int32_t>();
    int64_t pos = 0;
    o[0] = 0;
    std::vector<Run> child_runs;
    if (id == Type::LIST) child_runs.reserve(runs.size());
    for (const Run& r : runs) {
      // One shift moves a whole run's offsets to where its data will land. For off {0, 3, 5, 9}
      // and a first run {1, 2} the shift is 0 - 3 = -3, and the offsets written are 2 and 6.
      const int32_t shift = o[pos] - off[r.start];
      for (int64_t k = 1; k <= r.length; ++k) o[pos + k] = off[r.start + k] + shift;
      // A run of lists is one run of child rows, so the recursion copies ranges again and does not
      // expand to single elements.
      if (id == Type::LIST) child_runs.push_back({off[r.start], off[r.start + r.length] - off[r.start]});
      pos += r.length;
    }
    if (id == Type::LIST) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child,
                                     take_runs(*values.child_data[0], child_runs, total, pool));
      return ArrayData::Make(values.type, n, {std::move(bitmap), std::move(offsets)},
                             {std::move(child)}, null_count);
    }
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> data, AllocateBuffer(total, pool));
    const uint8_t* in = values.buffers[2]->data();
    uint8_t* dst = data->mutable_data();
    // Appends each run's bytes as a block, in the same order in which the offsets were written
    // above; both must walk the runs alike or offsets and bytes would no longer match.
    for (const Run& r : runs) {
      const int64_t len = off[r.start + r.length] - off[r.start];
      if (len > 0) std::memcpy(dst, in + off[r.start], size_t(len));
      dst += len;
    }
    return ArrayData::Make(values.type, n, {std::move(bitmap), std::move(offsets), std::move(data)},
                           null_count);
  }

  if (!is_fixed_width(id))
    return Status::NotImplemented("Take/Filter of ", values.type->ToString(), " arrays");
  const int bits = values.type->bit_width();
  std::shared_ptr<Buffer> out;
  if (bits == 1) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out, AllocateBuffer(bit_util::BytesForBits(n), pool));
    int64_t pos = 0;
    for (const Run& r : runs) {
      bit_util::CopyBitmap(values.buffers[1]->data(), values.offset + r.start, r.length,
                           out->mutable_data(), pos);
      pos += r.length;
    }
  } else {
    const int64_t w = bits / 8;
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out, AllocateBuffer(n * w, pool));
    const uint8_t* in = values.buffers[1]->data() + values.offset * w;
    uint8_t* dst = out->mutable_data();
    for (const Run& r : runs) {
      std::memcpy(dst, in + r.start * w, size_t(r.length * w));
      dst += r.length * w;
    }
  }
  return ArrayData::Make(values.type, n, {std::move(bitmap), std::move(out)}, null_count);
}

// How a mask's selection is best carried out.
struct Plan {
  // kind has no default and is set on each path of plan_filter. kAll and kSlice need no copying
  // and are answered by Filter itself; runs and indices are each filled only for their own kind.
  enum Kind { kAll, kSlice, kRuns, kIndices } kind;
  int64_t count = 0;
  int64_t first = 0;
  std::vector<Run> runs;
  std::shared_ptr<Buffer> indices;  // int32, for kIndices
};

Result<Plan> plan_filter(const Array& mask, int64_t rows, MemoryPool* pool) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(check_mask(mask, rows));
  MaskScan scan(*mask.data(), rows);
  Plan plan;
  int64_t runs = 0;
  scan.Count(&plan.count, &runs);
  // Tested first, so an empty input with an empty mask counts as everything selected and comes
  // back as it is.
  if (plan.count == rows) {
    plan.kind = Plan::kAll;
  } else if (runs <= 1) {
    plan.kind = Plan::kSlice;
    // With no row selected the slice is {0, 0}. Otherwise there is exactly one run, and its length
    // is plan.count.
    plan.first = runs == 0 ? 0 : scan.Runs(1)[0].start;
  } else if (plan.count >= 8 * runs) {
    // Long runs: copy ranges instead of gathering rows one by one.
    plan.kind = Plan::kRuns;
    // This is reached when runs average at least eight rows: 100 selected rows in 12 runs are
    // copied as ranges (96 <= 100), while in 13 runs they are gathered by index (104 > 100).
    plan.runs = scan.Runs(runs);
  } else {
    plan.kind = Plan::kIndices;
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(plan.indices, AllocateBuffer(plan.count * 4, pool));
    scan.Indices(plan.indices->mutable_data_as<int32_t>());
  }
  return plan;
}

// Handles only kRuns and kIndices; for the other kinds plan.indices is null and must not be read.
// The indices come from the mask scan, so they are in bounds and free of nulls.
Result<std::shared_ptr<ArrayData>> apply_plan(const Plan& plan, const ArrayData& values,
                                              MemoryPool* pool) {
  if (plan.kind == Plan::kRuns) return take_runs(values, plan.runs, plan.count, pool);
  Indices idx;
  idx.values = plan.indices->data_as<int32_t>();
  idx.length = plan.count;
  return take_data(values, idx, pool);
}

}  // namespace

Result<std::shared_ptr<RecordBatch>> Filter(const RecordBatch& batch, const Array& mask,
                                            MemoryPool* pool) {
  // The mask is scanned once and the plan applied to each column, which keeps the rows of all
  // columns aligned.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(Plan plan, plan_filter(mask, batch.num_rows(), pool));
  if (plan.kind == Plan::kAll)
    return RecordBatch::Make(batch.schema(), batch.num_rows(), batch.columns());
  if (plan.kind == Plan::kSlice) return batch.Slice(plan.first, plan.count);
  ArrayVector columns;
  columns.reserve(size_t(batch.num_columns()));
  for (const auto& column : batch.columns()) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, apply_plan(plan, *column->data(), pool));
    columns.push_back(MakeArray(std::move(data)));
  }
  return RecordBatch::Make(batch.schema(), plan.count, std::move(columns));
}

Result<std::shared_ptr<Array>> Filter(const Array& values, const Array& mask, MemoryPool* pool) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(Plan plan, plan_filter(mask, values.length(), pool));
  if (plan.kind == Plan::kAll) return MakeArray(values.data());
  if (plan.kind == Plan::kSlice) return values.Slice(plan.first, plan.count);
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, apply_plan(plan, *values.data(), pool));
  return MakeArray(std::move(data));
}

Result<std::shared_ptr<RecordBatch>> Take(const RecordBatch& batch, const Array& indices,
                                          const TakeOptions& options, MemoryPool* pool) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(Indices idx, indices_of(indices));
  // With the check turned off the caller vouches for the indices: a non-null one outside the batch
  // would read past the column buffers. Checking once is enough, because the columns share the
  // batch's row count.
  if (options.boundscheck) RIVUL_COLUMNAR_RETURN_NOT_OK(check_bounds(idx, batch.num_rows()));
  ArrayVector columns;
  columns.reserve(size_t(batch.num_columns()));
  for (const auto& column : batch.columns()) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, take_data(*column->data(), idx, pool));
    columns.push_back(MakeArray(std::move(data)));
  }
  return RecordBatch::Make(batch.schema(), idx.length, std::move(columns));
}

Result<std::shared_ptr<RecordBatch>> TakeRows(const RecordBatch& batch, const int32_t* indices, int64_t count,
                                              MemoryPool* pool) {
  // validity stays null, so each entry counts as a real row and there is no way to ask for a null
  // row here. The bounds check is not optional, unlike in Take. The raw array is only read during
  // the call.
  Indices idx;
  idx.values = indices;
  idx.length = count;
  RIVUL_COLUMNAR_RETURN_NOT_OK(check_bounds(idx, batch.num_rows()));
  ArrayVector columns;
  columns.reserve(size_t(batch.num_columns()));
  for (const auto& column : batch.columns()) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, take_data(*column->data(), idx, pool));
    columns.push_back(MakeArray(std::move(data)));
  }
  return RecordBatch::Make(batch.schema(), count, std::move(columns));
}

Result<std::shared_ptr<Array>> Take(const Array& values, const Array& indices,
                                    const TakeOptions& options, MemoryPool* pool) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(Indices idx, indices_of(indices));
  if (options.boundscheck) RIVUL_COLUMNAR_RETURN_NOT_OK(check_bounds(idx, values.length()));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, take_data(*values.data(), idx, pool));
  return MakeArray(std::move(data));
}

// -------------------------------------------------------------------- Cast

Result<std::shared_ptr<Array>> TakeFrom(const std::vector<const Array*>& values, const int32_t* from,
                                        const int32_t* rows, int64_t count, MemoryPool* pool) {
  // Output row i is row rows[i] of values[from[i]]. Entries of values may be null as long as from
  // does not name them. The type comes from the first array present and must hold for the others;
  // from and rows must be in range, as they are used directly to address the sources.
  const ArrayData* first = nullptr;
  for (const Array* v : values) {
    if (v != nullptr) {
      first = v->data().get();
      break;
    }
  }
  if (first == nullptr) return Status::Invalid("TakeFrom needs at least one array");
  const std::shared_ptr<DataType>& type = first->type;
  const Type::type id = type->id();
  const bool binary = id == Type::STRING || id == Type::BINARY;
  // Lists and other nested types are turned away, and so is NA, because the code below reads a
  // values buffer for each source.
  if (!binary && (!is_fixed_width(id) || id == Type::NA))
    return Status::NotImplemented("TakeFrom of ", type->ToString(), " arrays");
  // Each source's buffers read once, so that a row costs one look-up of its
  // source instead of a walk from the array to its buffers.
  struct Source {
    const uint8_t* validity = nullptr;
    int64_t offset = 0;
    const int32_t* offsets = nullptr;  // binary: with the offset applied
    const uint8_t* values = nullptr;
  };
  // Sized once and not changed afterwards, because the runs keep pointers to its elements.
  std::vector<Source> sources(values.size());
  for (size_t b = 0; b < values.size(); ++b) {
    if (values[b] == nullptr) continue;
    const ArrayData& d = *values[b]->data();
    Source& s = sources[b];
    s.validity = validity_of(d);
    s.offset = d.offset;
    if (binary) {
      s.offsets = d.GetValues<int32_t>(1);
      s.values = d.buffers[2] != nullptr ? d.buffers[2]->data() : nullptr;
    } else {
      s.values = d.buffers[1]->data();
    }
  }
  // A caller gathers the rows of one source after another: runs of rows of
  // one source, each looked up once. A run of consecutive rows (all of a
  // part behind one key) is copied as a block.
  struct Run {
    // Positions in the output, not rows of a source; this differs from the Run used for filtering,
    // which holds a start and length in the input.
    int64_t begin, end;
    const Source* source;
    bool consecutive;
  };
  std::vector<Run> runs;
  bool nullable = false;
  // Each pass takes the longest stretch with the same source. from {0, 0, 0, 1, 1} with rows {4,
  // 5, 6, 2, 0} gives [0, 3) consecutive and [3, 5) not. A stretch of one row counts as
  // consecutive. j starts at i + 1, so every pass makes progress.
  for (int64_t i = 0; i < count;) {
    int64_t j = i + 1;
    bool consecutive = true;
    for (; j < count && from[j] == from[i]; ++j) consecutive = consecutive && rows[j] == rows[j - 1] + 1;
    const Source& s = sources[size_t(from[i])];
    // Only sources that a row refers to count, so nulls in an array that goes unused do not cause
    // a bitmap to be built.
    nullable = nullable || s.validity != nullptr;
    runs.push_back(Run{i, j, &s, consecutive});
    i = j;
  }
  // Without a null in any source the result has no bitmap to build.
  std::shared_ptr<Buffer> bitmap;
  int64_t null_count = 0;
  if (nullable) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(bitmap, AllocateBuffer(bit_util::BytesForBits(count), pool));
    uint8_t* bits = bitmap->mutable_data();
    // The row loop below sets bits with OR and never clears any, so the buffer has to start at
    // zero.
    std::memset(bits, 0, size_t(bit_util::BytesForBits(count)));
    for (const Run& run : runs) {
      const uint8_t* validity = run.source->validity;
      if (validity == nullptr) {
        // Another source has nulls, so the bitmap exists, and rows from this source must be marked
        // valid explicitly.
        bit_util::SetBitsTo(bits, run.begin, run.end - run.begin, true);
        continue;
      }
      const int64_t offset = run.source->offset;
      if (run.consecutive) {
        const int64_t n = run.end - run.begin;
        bit_util::CopyBitmap(validity, offset + rows[run.begin], n, bits, run.begin);
        // Counted on the source's bits, which are the same ones just copied.
        null_count += n - bit_util::CountSetBits(validity, offset + rows[run.begin], n);
        continue;
      }
      for (int64_t i = run.begin; i < run.end; ++i) {
        const bool valid = bit_util::GetBit(validity, offset + rows[i]);
        bits[i >> 3] |= uint8_t(uint8_t(valid) << (i & 7));
        null_count += valid ? 0 : 1;
      }
    }
    if (null_count == 0) bitmap = nullptr;
  }
  if (binary) {
    int64_t total = 0;
    for (const Run& run : runs) {
      const int32_t* off = run.source->offsets;
      if (run.consecutive) {
        // Consecutive rows have adjacent bytes, so the end of the last row minus the start of the
        // first covers the whole run without visiting each row.
        total += off[rows[run.end - 1] + 1] - off[rows[run.begin]];
        continue;
      }
      for (int64_t i = run.begin; i < run.end; ++i) total += off[rows[i] + 1] - off[rows[i]];
    }
    if (total > INT32_MAX)
      return Status::CapacityError("TakeFrom result would hold ", total,
                                   " bytes, more than 32-bit offsets can address");
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> offsets, AllocateBuffer((count + 1) * 4, pool));
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> bytes, AllocateBuffer(total, pool));
    int32_t* o = offsets->mutable_data_as<int32_t>();
    uint8_t* dst = bytes->mutable_data();
    int32_t pos = 0;
    o[0] = 0;
    for (const Run& run : runs) {
      const int32_t* off = run.source->offsets;
      const uint8_t* values = run.source->values;
      if (run.consecutive) {
        const int32_t start = off[rows[run.begin]];
        const int32_t len = off[rows[run.end - 1] + 1] - start;
        if (len > 0) std::memcpy(dst + pos, values + start, size_t(len));
        // Moves the source offsets to the output position. For off {0, 2, 5, 9}, rows 1 and 2 and
        // pos = 10, start is 2, and the offsets written are 13 and 17. pos is advanced only
        // afterwards, as each row is measured from the run's start.
        for (int64_t i = run.begin; i < run.end; ++i) o[i + 1] = pos + (off[rows[i] + 1] - start);
        pos += len;
        continue;
      }
      for (int64_t i = run.begin; i < run.end; ++i) {
        const int32_t len = off[rows[i] + 1] - off[rows[i]];
        detail::CopyBytes(dst + pos, values + off[rows[i]], len);
        pos += len;
        o[i + 1] = pos;
      }
    }
    return MakeArray(ArrayData::Make(type, count, {std::move(bitmap), std::move(offsets), std::move(bytes)},
                                     null_count));
  }
  const int bits = type->bit_width();
  if (bits == 1) {
    const Source* s = nullptr;
    // r is a cursor into runs that survives between calls of the lambda. It only moves forward,
    // which works because make_bitmap asks for rows in ascending order and the runs cover [0,
    // count) without gaps.
    size_t r = 0;
    int64_t ignored = 0;
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out, make_bitmap(count, pool, &ignored, [&](int64_t i) {
                                     while (i >= runs[r].end) ++r;
                                     s = runs[r].source;
                                     return bit_util::GetBit(s->values, s->offset + rows[i]);
                                   }));
    return MakeArray(ArrayData::Make(type, count, {std::move(bitmap), std::move(out)}, null_count));
  }
  const int64_t w = bits / 8;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> out, AllocateBuffer(count * w, pool));
  uint8_t* dst = out->mutable_data();
  // The argument is used only for its type. It makes the memcpy size a compile-time constant, so a
  // scattered row can be copied with a fixed-size load and store, and memcpy puts no alignment
  // demand on the source address. Consecutive runs are copied whole.
  const auto gather = [&](auto word) {
    using Word = decltype(word);
    Word* to = reinterpret_cast<Word*>(dst);
    for (const Run& run : runs) {
      const uint8_t* base = run.source->values + run.source->offset * w;
      if (run.consecutive) {
        std::memcpy(to + run.begin, base + rows[run.begin] * w, size_t((run.end - run.begin) * w));
        continue;
      }
      for (int64_t i = run.begin; i < run.end; ++i) std::memcpy(to + i, base + rows[i] * w, sizeof(Word));
    }
  };
  switch (w) {
    case 8: gather(uint64_t{}); break;
    case 4: gather(uint32_t{}); break;
    default:
      // Any other width, such as 1, 2 or 16 bytes, is copied row by row. The consecutive flag is
      // not needed for a correct result, so it is not consulted.
      for (const Run& run : runs) {
        const uint8_t* base = run.source->values + run.source->offset * w;
        for (int64_t i = run.begin; i < run.end; ++i) std::memcpy(dst + i * w, base + rows[i] * w, size_t(w));
      }
  }
  return MakeArray(ArrayData::Make(type, count, {std::move(bitmap), std::move(out)}, null_count));
}

bool CanCast(const DataType& from, const DataType& to) {
  // Equal types count as castable, and Cast answers them without converting. Beyond that only
  // strict widening between integers of like signedness is allowed: int16 to int64 passes, while
  // int64 to int32 and uint8 to int16 do not.
  if (from.Equals(to)) return true;
  const bool same_sign = (is_signed_integer(from.id()) && is_signed_integer(to.id())) ||
                         (is_unsigned_integer(from.id()) && is_unsigned_integer(to.id()));
  return same_sign && to.bit_width() > from.bit_width();
}

namespace {

// Converts each slot, including those under a null. That is harmless, since in the casts CanCast
// admits the target can represent each source value.
template <typename From, typename To>
void widen(const void* in, void* out, int64_t n) {
  const From* src = static_cast<const From*>(in);
  To* dst = static_cast<To*>(out);
  for (int64_t i = 0; i < n; ++i) dst[i] = To(src[i]);
}

// Picks the target type at run time for a source type fixed at compile time. The default stands
// for 64 bits; a target of 8 bits does not arrive here, because CanCast demands one wider than the
// source. Pairs that would narrow are instantiated but not reached.
template <typename From>
void widen_from(int to_bits, bool is_signed, const void* in, void* out, int64_t n) {
  if (is_signed) {
    switch (to_bits) {
      case 16: return widen<From, int16_t>(in, out, n);
      case 32: return widen<From, int32_t>(in, out, n);
      default: return widen<From, int64_t>(in, out, n);
    }
  }
  switch (to_bits) {
    case 16: return widen<From, uint16_t>(in, out, n);
    case 32: return widen<From, uint32_t>(in, out, n);
    default: return widen<From, uint64_t>(in, out, n);
  }
}

}  // namespace

Result<std::shared_ptr<Array>> Cast(const Array& values, const std::shared_ptr<DataType>& to_type,
                                    const CastOptions&, MemoryPool* pool) {
  const DataType& from = *values.type();
  // No conversion is needed, so the new array is made over the same data, offset included.
  if (from.Equals(*to_type)) return MakeArray(values.data());
  if (!CanCast(from, *to_type))
    return Status::NotImplemented("Unsupported cast from ", from.ToString(), " to ",
                                  to_type->ToString());
  const ArrayData& d = *values.data();
  const int64_t n = d.length;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(std::shared_ptr<Buffer> out,
                                 AllocateBuffer(n * to_type->byte_width(), pool));
  const bool is_signed = is_signed_integer(from.id());
  // The input offset is applied here and the output starts at row zero, which is why the bitmap
  // below has to be brought to offset zero as well. An empty array's buffer is not looked at.
  const uint8_t* in = n > 0 ? d.buffers[1]->data() + d.offset * from.byte_width() : nullptr;
  void* dst = out->mutable_data();
  if (n > 0) {
    switch (from.bit_width()) {
      case 8:
        if (is_signed) widen_from<int8_t>(to_type->bit_width(), true, in, dst, n);
        else widen_from<uint8_t>(to_type->bit_width(), false, in, dst, n);
        break;
      case 16:
        if (is_signed) widen_from<int16_t>(to_type->bit_width(), true, in, dst, n);
        else widen_from<uint16_t>(to_type->bit_width(), false, in, dst, n);
        break;
      // Only 32-bit sources remain: a 64-bit integer has nothing wider to be cast to and was
      // refused above.
      default:
        if (is_signed) widen_from<int32_t>(to_type->bit_width(), true, in, dst, n);
        else widen_from<uint32_t>(to_type->bit_width(), false, in, dst, n);
    }
  }
  // The validity bitmap is shared when it starts on a byte, copied otherwise.
  std::shared_ptr<Buffer> bitmap;
  const int64_t null_count = d.GetNullCount();
  if (null_count > 0) {
    if (d.offset % 8 == 0) {
      // An offset of 16 means the bits begin at byte 2, so a slice already has row zero at bit
      // zero. An offset of 3 has no such byte, and the bits must be shifted into a new bitmap.
      bitmap = SliceBuffer(d.buffers[0], d.offset / 8, bit_util::BytesForBits(n));
    } else {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(bitmap, AllocateEmptyBitmap(n, pool));
      bit_util::CopyBitmap(d.buffers[0]->data(), d.offset, n, bitmap->mutable_data(), 0);
    }
  }
  return MakeArray(ArrayData::Make(to_type, n, {std::move(bitmap), std::move(out)}, null_count));
}

}  // namespace rivul::columnar::compute

// -------------------------------------------------------------- Partition

namespace rivul::columnar::compute {

namespace {

constexpr int64_t kAlign = 64;

// Rounds up to a multiple of 64: 0 stays 0, 1 and 64 give 64, and 65 gives 128. The sizing and the
// writing pass of Partition both rely on this same rounding.
int64_t padded(int64_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

// How one column is cut.
enum class Cut { kNull, kFixed, kBits, kBinary, kTake };

// Chooses how Partition treats a column. Strings and binaries are recognised first, as they need
// offsets as well as bytes; lists and whatever else is not of fixed width go through take_data.
Cut cut_of(const ArrayData& d) {
  const Type::type id = d.type->id();
  if (id == Type::NA) return Cut::kNull;
  if (id == Type::STRING || id == Type::BINARY) return Cut::kBinary;
  if (!is_fixed_width(id)) return Cut::kTake;
  return d.type->bit_width() == 1 ? Cut::kBits : Cut::kFixed;
}

// Row i goes to part target[i] as its row slot[i]; a target of parts or more
// sends the row nowhere. Slots are found once, so that every column is then
// written with no dependence from one row to the next.
struct Routing {
  // Both arrays have `rows` entries and are borrowed. slot[i] is meaningful only where target[i]
  // names a part, so the target has to be tested before the slot is used.
  const int32_t* target;
  const int32_t* slot;
  int64_t rows;
  uint32_t parts;
};

// One pass over the input writes to all parts at once. The pointer of a part that receives no rows
// may be null, because it is never followed.
template <typename V>
void scatter(const V* __restrict in, const Routing& r, uint8_t* const* part) {
  for (int64_t i = 0; i < r.rows; ++i) {
    // The unsigned cast folds negative targets into the range check: -1 becomes 2^32 - 1, which is
    // above any part count that an int32 can give.
    const auto t = static_cast<uint32_t>(r.target[i]);
    if (t < r.parts) reinterpret_cast<V*>(part[t])[r.slot[i]] = in[i];
  }
}

struct Bytes16Value {
  uint64_t lo, hi;
};

// Bit i of `in` (from `in_offset`) to bit slot[i] of its part; parts' bits
// start cleared.
void scatter_bits(const uint8_t* in, int64_t in_offset, const Routing& r, uint8_t* const* part) {
  for (int64_t i = 0; i < r.rows; ++i) {
    const auto t = static_cast<uint32_t>(r.target[i]);
    if (t < r.parts && bit_util::GetBit(in, in_offset + i)) bit_util::SetBit(part[t], r.slot[i]);
  }
}

// Filled by the sizing pass and read by the writing pass. NA columns and those taken by index
// leave it nearly empty, as they use no space in the shared allocation.
struct ColumnCut {
  Cut cut = Cut::kTake;
  int64_t width = 0;           // kFixed: bytes per value
  int64_t nulls = 0;           // of the input column
  std::vector<int64_t> bytes;  // kBinary: value bytes per part
  std::vector<int64_t> place;  // per part: the column's first byte in the part's memory
};

}  // namespace

// Splits a batch into one batch per part, keeping the rows of a part in input order. It first
// assigns slots and counts, then sizes one allocation per part, then writes column by column. A
// part that receives no rows is left as a null pointer in the result, so callers must test for it.
// Rows whose target is outside [0, parts) are dropped.
Result<std::vector<std::shared_ptr<RecordBatch>>> Partition(const std::shared_ptr<RecordBatch>& batch,
                                                            const int32_t* targets, int32_t parts,
                                                            MemoryPool* pool) {
  if (parts < 0) return Status::Invalid("Partition into ", parts, " parts");
  const auto n = static_cast<uint32_t>(parts);
  const int64_t rows = batch->num_rows();
  std::vector<std::shared_ptr<RecordBatch>> out(n);
  std::vector<int64_t> counts(n, 0);
  // Kept by the thread from call to call: a batch in flight costs the
  // allocator nothing for it.
  thread_local std::vector<int32_t> slots;
  // Resized but not cleared, so entries of dropped rows may hold values from an earlier call. Each
  // use below first checks that the target is a real part.
  slots.resize(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    const auto t = static_cast<uint32_t>(targets[i]);
    // The running count of a part is the next row's slot in it. Targets {1, 0, 1, 5} with two
    // parts give slots 0, 0, 1 and none, and counts {1, 2}.
    if (t < n) slots[static_cast<size_t>(i)] = static_cast<int32_t>(counts[t]++);
  }
  for (uint32_t j = 0; j < n; ++j) {
    if (counts[j] == rows && rows > 0) {  // every row, in order: the batch itself
      out[j] = batch;
      return out;
    }
  }
  const Routing routing{targets, slots.data(), rows, n};

  // Where every column goes in each part's one allocation.
  const int columns = batch->num_columns();
  std::vector<ColumnCut> cuts(static_cast<size_t>(columns));
  std::vector<int64_t> size(n, 0);
  // Sizing pass. It must reserve space in the same order and with the same padding as the carve
  // calls further down: bitmap, then offsets, then values.
  for (int c = 0; c < columns; ++c) {
    const ArrayData& d = *batch->column_data(c);
    ColumnCut& k = cuts[static_cast<size_t>(c)];
    k.cut = cut_of(d);
    // NA columns need no memory, and take_data allocates its own for the columns taken by index.
    if (k.cut == Cut::kNull || k.cut == Cut::kTake) continue;
    k.nulls = d.GetNullCount();
    if (k.cut == Cut::kFixed) k.width = d.type->bit_width() / 8;
    if (k.cut == Cut::kBinary) {
      k.bytes.assign(n, 0);
      const int32_t* off = d.GetValues<int32_t>(1);
      for (int64_t i = 0; i < rows; ++i) {
        const auto t = static_cast<uint32_t>(targets[i]);
        // Bytes under null rows are counted too, because the writing pass copies each row's range
        // without looking at its validity.
        if (t < n) k.bytes[t] += off[i + 1] - off[i];
      }
    }
    k.place.assign(n, 0);
    for (uint32_t j = 0; j < n; ++j) {
      k.place[j] = size[j];
      const int64_t m = counts[j];
      // Reserved for every part once the column has any null, since it is not yet known which
      // parts get one. For 10 rows of a nullable int32 column this adds 64 bytes for the bitmap
      // and 64 for the 40 bytes of values.
      if (k.nulls > 0) size[j] += padded(bit_util::BytesForBits(m));
      switch (k.cut) {
        case Cut::kFixed: size[j] += padded(m * k.width); break;
        case Cut::kBits: size[j] += padded(bit_util::BytesForBits(m)); break;
        // Only kBinary reaches the default. There is one offset more than there are rows, hence m
        // + 1, and the byte total is checked per part because each part has its own 32-bit
        // offsets.
        default:
          if (k.bytes[j] > INT32_MAX)
            return Status::CapacityError("Partition part would hold ", k.bytes[j],
                                         " bytes, more than 32-bit offsets can address");
          size[j] += padded((m + 1) * 4) + padded(k.bytes[j]);
      }
    }
  }
  std::vector<std::shared_ptr<Buffer>> memory(n);
  for (uint32_t j = 0; j < n; ++j) {
    // The count is tested as well as the size: a string column reserves one offset even for a part
    // without rows. A size of zero occurs when no column is laid out in the shared memory.
    if (counts[j] == 0 || size[j] == 0) continue;
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto buffer, AllocateBuffer(size[j], pool));
    memory[j] = std::shared_ptr<Buffer>(std::move(buffer));
  }

  std::vector<ArrayVector> part_columns(n);
  for (uint32_t j = 0; j < n; ++j) part_columns[j].reserve(static_cast<size_t>(columns));
  std::vector<uint8_t*> at(n, nullptr);         // per part: where the buffer being written starts
  std::vector<int64_t> place(n, 0);             // per part: the next free byte of its memory
  std::vector<std::shared_ptr<Buffer>> bitmap(n), offsets(n), values(n);
  std::vector<int64_t> nulls(n, 0);
  std::shared_ptr<Buffer> grouped;  // row indices by part, for the columns taken
  std::vector<int64_t> first(n + 1, 0);
  // Hands out the next piece of a part's memory and leaves at[j] pointing to its start. The next
  // carve for that part moves at[j] on, so whoever needs the address must use it before then.
  // Rounding the step keeps each piece at a multiple of 64 from the start of the memory.
  const auto carve = [&](uint32_t j, int64_t bytes) {
    auto slice = SliceBuffer(memory[j], place[j], bytes);
    at[j] = memory[j]->mutable_data() + place[j];
    place[j] += padded(bytes);
    return slice;
  };
  for (int c = 0; c < columns; ++c) {
    const ArrayData& d = *batch->column_data(c);
    const ColumnCut& k = cuts[static_cast<size_t>(c)];
    if (k.cut == Cut::kNull) {
      for (uint32_t j = 0; j < n; ++j) {
        if (counts[j] > 0) {
          part_columns[j].push_back(MakeArray(ArrayData::Make(d.type, counts[j], {nullptr}, counts[j])));
        }
      }
      continue;
    }
    if (k.cut == Cut::kTake) {
      // Built on the first column that needs it and reused by later ones, since the grouping
      // depends only on the targets.
      if (!grouped) {
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto indices, AllocateBuffer(std::max<int64_t>(rows, 1) * 4, pool));
        grouped = std::shared_ptr<Buffer>(std::move(indices));
        for (uint32_t j = 0; j < n; ++j) first[j + 1] = first[j] + counts[j];
        int32_t* ix = grouped->mutable_data_as<int32_t>();
        for (int64_t i = 0; i < rows; ++i) {
          const auto t = static_cast<uint32_t>(targets[i]);
          // Lists the input rows part after part. Targets {1, 0, 1} give counts {1, 2}, first {0,
          // 1, 3} and indices {1, 0, 2}, so part 1 reads two entries from position 1.
          if (t < n) ix[first[t] + slots[static_cast<size_t>(i)]] = static_cast<int32_t>(i);
        }
      }
      for (uint32_t j = 0; j < n; ++j) {
        if (counts[j] == 0) continue;
        Indices idx;
        idx.values = grouped->data_as<int32_t>() + first[j];
        idx.length = counts[j];
        // Goes straight to take_data with no bounds check, as the indices are row numbers of this
        // very batch.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, take_data(d, idx, pool));
        part_columns[j].push_back(MakeArray(std::move(data)));
      }
      continue;
    }

    // Validity: none, all null, or a bit per row.
    for (uint32_t j = 0; j < n; ++j) {
      // These vectors are reused for each column, so the previous column's bitmap and null count
      // must be cleared first.
      bitmap[j] = nullptr;
      nulls[j] = 0;
      if (counts[j] == 0) continue;
      place[j] = k.place[j];
      if (k.nulls == 0) continue;
      const int64_t bytes = bit_util::BytesForBits(counts[j]);
      bitmap[j] = carve(j, bytes);
      // scatter_bits only sets bits, so a valid row can be marked but a null one relies on the
      // zero written here.
      std::memset(at[j], 0, size_t(bytes));
    }
    if (k.nulls > 0 && k.nulls < d.length) {
      // Has to run before the values are carved: at[j] still points to the bitmaps at this stage,
      // both for the scatter and for the count after it.
      scatter_bits(d.buffers[0]->data(), d.offset, routing, at.data());
      for (uint32_t j = 0; j < n; ++j) {
        if (counts[j] == 0) continue;
        nulls[j] = counts[j] - bit_util::CountSetBits(at[j], 0, counts[j]);
        // This part got none of the column's nulls. Its reserved space stays unused and the array
        // goes without a bitmap.
        if (nulls[j] == 0) bitmap[j] = nullptr;
      }
    } else if (k.nulls > 0) {
      // When the whole column is null the cleared bitmaps are already right, and the input bitmap
      // need not be read.
      for (uint32_t j = 0; j < n; ++j) nulls[j] = counts[j];
    }

    for (uint32_t j = 0; j < n; ++j) {
      if (counts[j] == 0) continue;
      switch (k.cut) {
        case Cut::kFixed: values[j] = carve(j, counts[j] * k.width); break;
        case Cut::kBits: {
          const int64_t bytes = bit_util::BytesForBits(counts[j]);
          values[j] = carve(j, bytes);
          // Cleared for the same reason as the bitmaps: false values are not written by
          // scatter_bits.
          std::memset(at[j], 0, size_t(bytes));
          break;
        }
        default:
          offsets[j] = carve(j, (counts[j] + 1) * 4);
          values[j] = carve(j, k.bytes[j]);
      }
    }
    if (k.cut == Cut::kFixed) {
      std::vector<uint8_t*> dst(n);
      for (uint32_t j = 0; j < n; ++j) dst[j] = counts[j] > 0 ? values[j]->mutable_data() : nullptr;
      // Row zero of the batch, with the column's own offset applied; slots and row numbers then
      // address both sides directly.
      const uint8_t* in = d.buffers[1]->data() + d.offset * k.width;
      switch (k.width) {
        case 1: scatter(in, routing, dst.data()); break;
        case 2: scatter(reinterpret_cast<const uint16_t*>(in), routing, dst.data()); break;
        case 4: scatter(reinterpret_cast<const uint32_t*>(in), routing, dst.data()); break;
        case 8: scatter(reinterpret_cast<const uint64_t*>(in), routing, dst.data()); break;
        case 16: scatter(reinterpret_cast<const Bytes16Value*>(in), routing, dst.data()); break;
        default:
          for (int64_t i = 0; i < rows; ++i) {
            const auto t = static_cast<uint32_t>(targets[i]);
            if (t < n) std::memcpy(dst[t] + slots[static_cast<size_t>(i)] * k.width, in + i * k.width, size_t(k.width));
          }
      }
    } else if (k.cut == Cut::kBits) {
      for (uint32_t j = 0; j < n; ++j) at[j] = counts[j] > 0 ? values[j]->mutable_data() : nullptr;
      scatter_bits(d.buffers[1]->data(), d.offset, routing, at.data());
    } else {
      // Each row's length at its slot, then the offsets as running sums, then the bytes.
      const int32_t* off = d.GetValues<int32_t>(1);
      const uint8_t* in = d.buffers.size() > 2 && d.buffers[2] ? d.buffers[2]->data() : nullptr;
      // The last carve for each part was for the value bytes, so at is pointed back to the
      // offsets, which the next three loops work on.
      for (uint32_t j = 0; j < n; ++j) at[j] = counts[j] > 0 ? offsets[j]->mutable_data() : nullptr;
      for (int64_t i = 0; i < rows; ++i) {
        const auto t = static_cast<uint32_t>(targets[i]);
        // Stored one place to the right of the slot, so that the running sum can be formed in
        // place. Lengths 3, 0 and 2 make {0, 3, 0, 2} and then {0, 3, 3, 5}.
        if (t < n) reinterpret_cast<int32_t*>(at[t])[slots[static_cast<size_t>(i)] + 1] = off[i + 1] - off[i];
      }
      for (uint32_t j = 0; j < n; ++j) {
        if (counts[j] == 0) continue;
        auto* o = reinterpret_cast<int32_t*>(at[j]);
        o[0] = 0;
        for (int64_t r = 0; r < counts[j]; ++r) o[r + 1] += o[r];
      }
      for (int64_t i = 0; i < rows; ++i) {
        const auto t = static_cast<uint32_t>(targets[i]);
        if (t >= n) continue;
        const int32_t* o = reinterpret_cast<const int32_t*>(at[t]);
        const int32_t s = slots[static_cast<size_t>(i)];
        const int32_t len = o[s + 1] - o[s];
        // o[s] is final by now, so rows can be copied in input order to any part. The length test
        // also keeps a null `in` from being used when there are no value bytes.
        if (len > 0) std::memcpy(values[t]->mutable_data() + o[s], in + off[i], size_t(len));
      }
    }
    for (uint32_t j = 0; j < n; ++j) {
      if (counts[j] == 0) continue;
      // The order is fixed by the way columns are read elsewhere here: validity in buffer 0, then
      // offsets for strings and binaries, then values. A null first entry means the part has no
      // nulls.
      BufferVector buffers{bitmap[j]};
      if (k.cut == Cut::kBinary) buffers.push_back(offsets[j]);
      buffers.push_back(values[j]);
      part_columns[j].push_back(MakeArray(ArrayData::Make(d.type, counts[j], std::move(buffers), nulls[j])));
    }
  }
  for (uint32_t j = 0; j < n; ++j) {
    // Each kind of column added exactly one array to every part that has rows, so the columns line
    // up with the schema.
    if (counts[j] > 0) out[j] = RecordBatch::Make(batch->schema(), counts[j], std::move(part_columns[j]));
  }
  return out;
}

}  // namespace rivul::columnar::compute
