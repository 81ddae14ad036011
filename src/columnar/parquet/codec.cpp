/*
 * Turns Parquet page bodies into their compressed form and back. Decompress rejects negative
 * sizes, handles stored, Snappy and raw LZ4 pages itself, and passes ZSTD, GZIP and BROTLI pages
 * to helpers that can stream into a GrowingOutput. The size a page states is a claim to be
 * checked: memory is taken in proportion to the input, and a result of another length is an error.
 * Writing goes through Compressor::Make, whose ZSTD and Snappy objects size the output for the
 * worst case, compress, then cut it to the bytes written.
 */
#include "columnar/parquet/codec.h"

#include <brotli/decode.h>
#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace rivul::columnar::parquet {
namespace {

class ZstdCompressor final : public Compressor {
 public:
  // Creating the context can fail and a constructor has no Status to return, so a null ctx_ is
  // kept and reported by Compress.
  explicit ZstdCompressor(int level) : ctx_(ZSTD_createCCtx()), level_(level) {}
  ~ZstdCompressor() override { ZSTD_freeCCtx(ctx_); }
  Status Compress(const uint8_t* data, int64_t n, std::vector<uint8_t>* out) override {
    if (ctx_ == nullptr) return Status::OutOfMemory("Cannot create a ZSTD context");
    // ZSTD_compressBound covers the worst case for n bytes, so a valid input cannot run out of
    // room. Cutting the vector afterwards keeps its capacity, which helps a caller that reuses it
    // for the next page.
    out->resize(ZSTD_compressBound(size_t(n)));
    const size_t r = ZSTD_compressCCtx(ctx_, out->data(), out->size(), data, size_t(n), level_);
    if (ZSTD_isError(r)) return Status::IOError("ZSTD compression failed: ", ZSTD_getErrorName(r));
    out->resize(r);
    return Status::OK();
  }

 private:
  ZSTD_CCtx* ctx_;
  int level_;
};

class SnappyCompressor final : public Compressor {
 public:
  // RawCompress neither returns an error nor checks the room it writes to, so the vector must hold
  // MaxCompressedLength bytes before the call.
  Status Compress(const uint8_t* data, int64_t n, std::vector<uint8_t>* out) override {
    out->resize(snappy::MaxCompressedLength(size_t(n)));
    size_t written = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(data), size_t(n),
                        reinterpret_cast<char*>(out->data()), &written);
    out->resize(written);
    return Status::OK();
  }
};

class PlainCompressor final : public Compressor {
 public:
  Status Compress(const uint8_t* data, int64_t n, std::vector<uint8_t>* out) override {
    out->assign(data, data + n);
    return Status::OK();
  }
};

Status SizeMismatch(const char* codec, int64_t expected) {
  return Status::Invalid("Corrupt ", codec, " page: it does not decompress to the ", expected,
                         " bytes its header states");
}

// Room for the output, grown by doubling up to the stated size: the first
// guess assumes at most a 64-fold expansion.
class GrowingOutput {
 public:
  // The limit is the size the page states. A 100-byte input that states 1 GiB starts with 100 * 64
  // + 65536 = 71936 bytes; one that states 5000 starts with exactly 5000.
  GrowingOutput(int64_t input_size, int64_t limit, MemoryPool* pool)
      : limit_(limit), pool_(pool), first_(std::min(limit, input_size * 64 + 65536)) {}
  Status Init() {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(buffer_, AllocateResizableBuffer(first_, pool_));
    return Status::OK();
  }
  uint8_t* data() { return buffer_->mutable_data(); }
  int64_t capacity() const { return buffer_->size(); }
  bool full_at_limit() const { return buffer_->size() >= limit_; }
  // Callers test full_at_limit() first: at the limit the new size would equal the old one and
  // their loops would make no progress. From 71936 bytes the next step is 143872, unless limit_ is
  // lower. The block may move, so pointers from data() must be taken again.
  Status Grow() {
    const int64_t next = std::min(limit_, std::max<int64_t>(buffer_->size() * 2, 1024));
    return buffer_->Resize(next, /*shrink_to_fit=*/false);
  }
  Result<std::shared_ptr<Buffer>> Finish(int64_t size) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(buffer_->Resize(size, /*shrink_to_fit=*/false));
    return std::shared_ptr<Buffer>(std::move(buffer_));
  }

 private:
  int64_t limit_;
  MemoryPool* pool_;
  int64_t first_;
  std::unique_ptr<ResizableBuffer> buffer_;
};

Result<std::shared_ptr<Buffer>> DecompressZstd(const uint8_t* data, int64_t n, int64_t expected,
                                               MemoryPool* pool) {
  // One context per thread, reset for each page: creating one costs more
  // than decompressing a small page.
  thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> cached(ZSTD_createDCtx(), ZSTD_freeDCtx);
  ZSTD_DCtx* ctx = cached.get();
  if (ctx == nullptr) return Status::OutOfMemory("Cannot create a ZSTD context");
  // The page decoded before this one on the thread may have failed in the middle of a frame; the
  // reset drops that state and keeps the context's memory.
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  // The usual page: a frame that states its size, which matches, and an
  // expansion that is plausible: decompressed in one call.
  if (ZSTD_getFrameContentSize(data, size_t(n)) == uint64_t(expected) && expected <= n * 64 + 65536) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out, AllocateBuffer(expected, pool));
    const size_t r = ZSTD_decompressDCtx(ctx, out->mutable_data(), size_t(expected), data, size_t(n));
    if (ZSTD_isError(r)) return Status::Invalid("Corrupt ZSTD page: ", ZSTD_getErrorName(r));
    if (int64_t(r) != expected) return SizeMismatch("ZSTD", expected);
    return std::shared_ptr<Buffer>(std::move(out));
  }
  GrowingOutput out(n, expected, pool);
  Status st = out.Init();
  ZSTD_inBuffer in{data, size_t(n), 0};
  size_t produced = 0;
  while (st.ok()) {
    // The input position lives in `in` and the output position in produced, so a call after Grow()
    // continues where the last one stopped, even in a block that has moved.
    ZSTD_outBuffer o{out.data(), size_t(out.capacity()), produced};
    const size_t r = ZSTD_decompressStream(ctx, &o, &in);
    produced = o.pos;
    if (ZSTD_isError(r)) {
      st = Status::Invalid("Corrupt ZSTD page: ", ZSTD_getErrorName(r));
      break;
    }
    // Having read all input is not enough to stop: with a full output the decoder may still hold
    // bytes to flush. The loop ends when the frame is complete (r == 0), or when room was left
    // over, which shows that the decoder had nothing more to give.
    if (in.pos == in.size && (r == 0 || o.pos < o.size)) {
      if (r != 0) st = Status::Invalid("Corrupt ZSTD page: the data ends inside a frame");
      break;
    }
    if (o.pos == o.size) {
      if (out.full_at_limit()) {
        st = SizeMismatch("ZSTD", expected);
        break;
      }
      st = out.Grow();
    }
  }
  RIVUL_COLUMNAR_RETURN_NOT_OK(st);
  if (int64_t(produced) != expected) return SizeMismatch("ZSTD", expected);
  return out.Finish(expected);
}

Result<std::shared_ptr<Buffer>> DecompressGzip(const uint8_t* data, int64_t n, int64_t expected,
                                               MemoryPool* pool) {
  if (n > int64_t(UINT32_MAX)) return Status::Invalid("GZIP page too large");
  z_stream z{};
  // 15 + 32: a gzip or zlib header, detected.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return Status::OutOfMemory("Cannot create a zlib stream");
  GrowingOutput out(n, expected, pool);
  // From here to inflateEnd, failures are kept in st and not returned, so that what inflateInit2
  // allocated is released on each path.
  Status st = out.Init();
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(n);
  int64_t produced = 0;
  while (st.ok()) {
    z.next_out = out.data() + produced;
    z.avail_out = uInt(std::min<int64_t>(out.capacity() - produced, UINT32_MAX));
    const int r = inflate(&z, Z_NO_FLUSH);
    produced = int64_t(z.next_out - out.data());
    if (r == Z_STREAM_END) {
      // inflateReset leaves next_in and avail_in alone, so the next turn starts at the following
      // member and appends its output to what was produced so far.
      if (z.avail_in == 0) break;
      inflateReset(&z);  // another gzip member follows
      continue;
    }
    // Z_BUF_ERROR only says that no progress was possible; the tests on avail_out and avail_in
    // below tell whether room or input was lacking.
    if (r != Z_OK && r != Z_BUF_ERROR) {
      st = Status::Invalid("Corrupt GZIP page: ", z.msg != nullptr ? z.msg : "inflate failed");
      break;
    }
    if (z.avail_out == 0) {
      if (out.full_at_limit()) {
        st = SizeMismatch("GZIP", expected);
        break;
      }
      st = out.Grow();
    } else if (z.avail_in == 0 || r == Z_BUF_ERROR) {
      st = Status::Invalid("Corrupt GZIP page: the data ends inside the stream");
    }
  }
  inflateEnd(&z);
  RIVUL_COLUMNAR_RETURN_NOT_OK(st);
  if (produced != expected) return SizeMismatch("GZIP", expected);
  return out.Finish(expected);
}

Result<std::shared_ptr<Buffer>> DecompressBrotli(const uint8_t* data, int64_t n, int64_t expected,
                                                 MemoryPool* pool) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return Status::OutOfMemory("Cannot create a BROTLI decoder");
  GrowingOutput out(n, expected, pool);
  Status st = out.Init();
  size_t in_left = size_t(n);
  const uint8_t* in = data;
  int64_t produced = 0;
  while (st.ok()) {
    size_t out_left = size_t(out.capacity() - produced);
    uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out,
                                                                nullptr);
    produced = int64_t(next_out - out.data());
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Unlike the GZIP helper, this one accepts a single stream, so success must also have used
      // up the input.
      if (in_left != 0) st = Status::Invalid("Corrupt BROTLI page: bytes follow the end of the stream");
      break;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      st = Status::Invalid("Corrupt BROTLI page: ",
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    } else if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // The whole input was offered from the first call, so a request for more can only mean a
      // cut-off stream.
      st = Status::Invalid("Corrupt BROTLI page: the data ends inside the stream");
    } else if (out.full_at_limit()) {
      st = SizeMismatch("BROTLI", expected);
    } else {
      st = out.Grow();
    }
  }
  RIVUL_COLUMNAR_RETURN_NOT_OK(st);
  if (produced != expected) return SizeMismatch("BROTLI", expected);
  return out.Finish(expected);
}

}  // namespace

std::string CodecName(CompressionCodec codec) {
  switch (codec) {
    case CompressionCodec::UNCOMPRESSED: return "UNCOMPRESSED";
    case CompressionCodec::SNAPPY: return "SNAPPY";
    case CompressionCodec::GZIP: return "GZIP";
    case CompressionCodec::LZO: return "LZO";
    case CompressionCodec::BROTLI: return "BROTLI";
    case CompressionCodec::LZ4: return "LZ4";
    case CompressionCodec::ZSTD: return "ZSTD";
    case CompressionCodec::LZ4_RAW: return "LZ4_RAW";
  }
  return "codec " + std::to_string(int(codec));
}

// Must agree with the switch in Decompress: a codec listed here without a case there would pass
// the column reader's check and then fail on its first page. LZO and LZ4 have names but are not
// readable.
bool CodecReadable(CompressionCodec codec) {
  switch (codec) {
    case CompressionCodec::UNCOMPRESSED:
    case CompressionCodec::SNAPPY:
    case CompressionCodec::GZIP:
    case CompressionCodec::BROTLI:
    case CompressionCodec::ZSTD:
    case CompressionCodec::LZ4_RAW: return true;
    default: return false;
  }
}

// The level reaches only the ZSTD compressor; the other two have no use for it.
Result<std::unique_ptr<Compressor>> Compressor::Make(CompressionCodec codec, int level) {
  switch (codec) {
    case CompressionCodec::UNCOMPRESSED: return std::unique_ptr<Compressor>(new PlainCompressor());
    case CompressionCodec::SNAPPY: return std::unique_ptr<Compressor>(new SnappyCompressor());
    case CompressionCodec::ZSTD: return std::unique_ptr<Compressor>(new ZstdCompressor(level));
    default:
      return Status::NotImplemented("Writing Parquet pages with ", CodecName(codec),
                                    " is not supported: use ZSTD, SNAPPY or UNCOMPRESSED");
  }
}

Result<std::shared_ptr<Buffer>> Decompress(CompressionCodec codec, const uint8_t* data, int64_t n,
                                           int64_t expected, MemoryPool* pool) {
  // Comes before the casts to size_t below, where a negative number would become a huge one.
  if (n < 0 || expected < 0) return Status::Invalid("Negative page size");
  // Nothing to produce: the page holds no values, whatever its bytes say.
  if (expected == 0) return std::make_shared<Buffer>(nullptr, 0);
  switch (codec) {
    case CompressionCodec::UNCOMPRESSED: {
      if (n != expected)
        return Status::Invalid("Uncompressed page of ", n, " bytes states ", expected, " bytes");
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out, AllocateBuffer(n, pool));
      if (n > 0) std::memcpy(out->mutable_data(), data, size_t(n));
      return std::shared_ptr<Buffer>(std::move(out));
    }
    case CompressionCodec::SNAPPY: {
      size_t length = 0;
      if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(data), size_t(n), &length))
        return Status::Invalid("Corrupt SNAPPY page: bad length header");
      // Snappy expands by less than 32 times.
      if (int64_t(length) != expected || expected > n * 32 + 64) return SizeMismatch("SNAPPY", expected);
      // RawUncompress writes as many bytes as the data's own header states, so that length had to
      // equal the room allocated here. The bound above also refuses a 10-byte page that states
      // more than 10 * 32 + 64 = 384 bytes before memory is taken.
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out, AllocateBuffer(expected, pool));
      if (!snappy::RawUncompress(reinterpret_cast<const char*>(data), size_t(n),
                                 reinterpret_cast<char*>(out->mutable_data())))
        return Status::Invalid("Corrupt SNAPPY page");
      return std::shared_ptr<Buffer>(std::move(out));
    }
    case CompressionCodec::LZ4_RAW: {
      // A bare LZ4 block: it expands by less than 255 times, and decoding
      // never writes past the stated size.
      if (n > INT32_MAX || expected > INT32_MAX || expected > n * 255 + 16) return SizeMismatch("LZ4_RAW", expected);
      // LZ4 takes both sizes as int, hence the INT32_MAX tests above. A 10-byte block may ask for
      // at most 10 * 255 + 16 = 2566 bytes.
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out, AllocateBuffer(expected, pool));
      const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out->mutable_data()),
                                        int(n), int(expected));
      // A negative result also means the data needs more room than stated.
      if (r != expected) return SizeMismatch("LZ4_RAW", expected);
      return std::shared_ptr<Buffer>(std::move(out));
    }
    case CompressionCodec::ZSTD: return DecompressZstd(data, n, expected, pool);
    case CompressionCodec::GZIP: return DecompressGzip(data, n, expected, pool);
    case CompressionCodec::BROTLI: return DecompressBrotli(data, n, expected, pool);
    default:
      return Status::NotImplemented("pages compressed with ", CodecName(codec), " cannot be read by this build");
  }
}

}  // namespace rivul::columnar::parquet
