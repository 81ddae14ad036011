#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "logging/log_buffer.h"

namespace rivul::logging {

// Writes the whole line to standard error, retrying short writes; outside spdlog.
void write_stderr(const std::string& line);

// Copies every message (raw text, not the formatted line) into a LogBuffer.
class LogBufferSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogBufferSink(LogBuffer& buffer) : buffer_(buffer) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  LogBuffer& buffer_;
};

// Appends formatted lines to a log file. When a line would take the file past
// max_size bytes, the file becomes segment 1 (stem.1.ext, or stem.1.ext.zst
// when compressed) after older segments moved up by one; at most max_files
// segments are kept.
template <typename Mutex>
class CompressingRotatingFileSink final : public spdlog::sinks::base_sink<Mutex> {
 public:
  CompressingRotatingFileSink(std::string path, std::uint64_t max_size, std::uint64_t max_files, bool compress,
                              int zstd_level);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();
  std::string seg_plain(std::uint64_t n) const;
  static void remove_quiet(const std::string& path);
  static void rename_quiet(const std::string& from, const std::string& to);
  bool zstd_compress_file(const std::string& src, const std::string& dst) const;

  std::string base_path_;
  std::uint64_t max_size_;
  std::uint64_t max_files_;
  bool compress_;
  int zstd_level_;
  std::uint64_t current_size_ = 0;
  spdlog::details::file_helper file_;
};

extern template class CompressingRotatingFileSink<std::mutex>;

}  // namespace rivul::logging
