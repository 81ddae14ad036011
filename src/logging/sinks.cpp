/*
 * Turns spdlog messages into raw records pushed to a LogBuffer and into formatted lines in a
 * size-limited file. base_sink calls the sink_it_ and flush_ overrides with its mutex held, so the
 * members they touch need no lock of their own. A line that would overfill the file first goes
 * through rotate(), which shifts the numbered segments and, with compression on, streams the
 * closed file through zstd. A failed compression is reported by write_stderr, outside spdlog.
 */
#include "logging/sinks.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace rivul::logging {

namespace fs = std::filesystem;

namespace {

// Folds spdlog's levels into four words: trace counts as debug and critical as error, while any
// level without a case, such as off, reads as info.
const char* level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::warn:
      return "warn";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "error";
    default:
      return "info";
  }
}


struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One streaming step: feeds the whole chunk (and, for the last one, ends the
// frame), appending every produced byte to out. False on a zstd or write error.
bool drain_chunk(ZSTD_CCtx* cctx, const char* data, std::size_t size, bool last, std::vector<char>& outbuf,
                 std::FILE* out) {
  // zstd advances in.pos across rounds, so input that did not fit in one output buffer resumes
  // where it stopped.
  ZSTD_inBuffer in{data, size, 0};
  const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    ZSTD_outBuffer ob{outbuf.data(), outbuf.size(), 0};
    const std::size_t remaining = ZSTD_compressStream2(cctx, &ob, &in, mode);
    if (ZSTD_isError(remaining)) return false;
    if (ob.pos > 0 && std::fwrite(outbuf.data(), 1, ob.pos, out) != ob.pos) return false;
    // The two modes finish differently: a middle chunk is done once its input is consumed, even if
    // zstd still holds bytes back, but the last one must loop until zstd reports nothing left to
    // flush, or the frame would be cut short.
    if (last ? remaining == 0 : in.pos == in.size) return true;
  }
}

}  // namespace

void write_stderr(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // A signal can interrupt the write before any byte is out, so that case is retried; other
      // errors drop the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void LogBufferSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
  // The message only views its name and payload, so both are copied into strings that outlive this
  // call. The time becomes whole milliseconds: 1234567 us is stored as 1234.
  buffer_.push(LogRecord{static_cast<std::int64_t>(us / 1000), level_word(msg.level),
                         std::string(msg.logger_name.data(), msg.logger_name.size()),
                         std::string(msg.payload.data(), msg.payload.size())});
}

template <typename Mutex>
CompressingRotatingFileSink<Mutex>::CompressingRotatingFileSink(std::string path, std::uint64_t max_size,
                                                                std::uint64_t max_files, bool compress,
                                                                int zstd_level)
    : base_path_(std::move(path)),
      max_size_(std::max<std::uint64_t>(max_size, 1)),
      max_files_(std::max<std::uint64_t>(max_files, 1)),
      compress_(compress),
      zstd_level_(zstd_level) {
  const fs::path parent = fs::path(base_path_).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);  // the open below reports what matters
  }
  // Opens without truncating, so lines from an earlier run stay, and their bytes count towards the
  // limit through current_size_.
  file_.open(base_path_, false);
  current_size_ = file_.size();
}

template <typename Mutex>
void CompressingRotatingFileSink<Mutex>::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  this->formatter_->format(msg, formatted);
  const std::uint64_t len = formatted.size();
  // Rotate before the line so that a line never straddles two files.
  if (current_size_ + len > max_size_) {
    rotate();
    current_size_ = len;
  } else {
    current_size_ += len;
  }
  file_.write(formatted);
}

template <typename Mutex>
void CompressingRotatingFileSink<Mutex>::flush_() {
  file_.flush();
}

// Puts the number between stem and extension: "logs/app.log" with n = 2 gives "logs/app.2.log".
// Compressed segments add ".zst" to this.
template <typename Mutex>
std::string CompressingRotatingFileSink<Mutex>::seg_plain(std::uint64_t n) const {
  const fs::path p(base_path_);
  fs::path name = p.stem();
  name += "." + std::to_string(n);
  name += p.extension();
  return (p.parent_path() / name).string();
}

template <typename Mutex>
void CompressingRotatingFileSink<Mutex>::remove_quiet(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

template <typename Mutex>
void CompressingRotatingFileSink<Mutex>::rename_quiet(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return;
  fs::rename(from, to, ec);
}

template <typename Mutex>
void CompressingRotatingFileSink<Mutex>::rotate() {
  file_.close();
  remove_quiet(seg_plain(max_files_) + ".zst");
  remove_quiet(seg_plain(max_files_));
  // Runs from the oldest down so that each target name is already free. With max_files_ 3, segment
  // 3 is deleted, 2 becomes 3 and 1 becomes 2. Both spellings are moved because a failed
  // compression leaves a plain segment among compressed ones.
  for (std::uint64_t n = max_files_ - 1; n >= 1; --n) {
    rename_quiet(seg_plain(n) + ".zst", seg_plain(n + 1) + ".zst");
    rename_quiet(seg_plain(n), seg_plain(n + 1));
  }
  const std::string first = seg_plain(1);
  if (compress_) {
    if (zstd_compress_file(base_path_, first + ".zst")) {
      remove_quiet(base_path_);
      file_.open(base_path_, true);
      return;
    }
    // The sink's mutex is held here, so logging this through spdlog could re-enter the sink and
    // block on itself.
    write_stderr("[rivul][logging] zstd compression of rotated log '" + base_path_ +
                 "' failed; kept uncompressed segment '" + first + "'\n");
    remove_quiet(first + ".zst");
  }
  rename_quiet(base_path_, first);
  file_.open(base_path_, true);
}

template <typename Mutex>
bool CompressingRotatingFileSink<Mutex>::zstd_compress_file(const std::string& src, const std::string& dst) const {
  bool ok = true;
  {
    File in(std::fopen(src.c_str(), "rb"));
    if (!in) return false;
    File out(std::fopen(dst.c_str(), "wb"));
    if (!out) return false;
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    ok = cctx && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, zstd_level_));
    std::vector<char> inbuf(ZSTD_CStreamInSize());
    std::vector<char> outbuf(ZSTD_CStreamOutSize());
    while (ok) {
      const std::size_t n = std::fread(inbuf.data(), 1, inbuf.size(), in.get());
      if (std::ferror(in.get())) {
        ok = false;
        break;
      }
      // A file that exactly fills two buffers takes a third round with n = 0; that empty last
      // chunk is what ends the frame.
      const bool last = std::feof(in.get()) != 0;
      ok = drain_chunk(cctx.get(), inbuf.data(), n, last, outbuf, out.get());
      if (last) break;
    }
    if (std::fflush(out.get()) != 0 || std::ferror(out.get())) ok = false;
    // Closed by hand because a delayed write error may only show up here, and the source is
    // deleted on success; release() keeps FileCloser from closing it twice.
    if (std::fclose(out.release()) != 0) ok = false;
  }
  if (!ok) remove_quiet(dst);
  return ok;
}

// Matches the extern template in the header. The member definitions live in this file, so another
// Mutex type needs its own instantiation here.
template class CompressingRotatingFileSink<std::mutex>;

}  // namespace rivul::logging
