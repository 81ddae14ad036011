#pragma once

// The lines of one input file, read through a buffer of its own. A read that
// fails is an exception naming the file, never taken for the end of it. A
// pipe, socket or device is waited on so that another thread can interrupt
// the wait; opening one never waits for its writer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace rivul::connectors {

class LineReader {
 public:
  static constexpr std::size_t kBufferBytes = 262144;

  // `label` begins every error text; `shown` names the file in it.
  LineReader(std::string label, std::string shown);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens `path` for reading at its start; the errno of a failure, 0 when
  // open. `shown` replaces the name errors give the file when not empty.
  int open(const std::filesystem::path& path, std::string shown = {});
  // Closes the file; nothing when none is open.
  void close() noexcept;
  bool is_open() const noexcept { return fd_ >= 0; }

  // Goes on at byte `offset`; -1 stands for the end, after which nothing is
  // read. An offset past the end of the file throws, naming it.
  void seek(std::int64_t offset);

  // The next line without its '\n' ('\r' and NUL are line bytes), a view
  // valid until the next call; false at the end of the file. A last line
  // without '\n' is a line; a final '\n' gives no empty line after it.
  // False, and from then on, once interrupted; an unfinished line is dropped.
  bool next(std::string_view& line);

  // From any thread: a wait for input ends and no further line is handed out.
  void interrupt() noexcept;

  // Every byte read was handed out and the end of the file was seen.
  bool exhausted() const noexcept { return pos_ >= fill_ && eof_; }
  // The byte offset just after the last line handed out.
  std::int64_t offset() const noexcept { return offset_; }
  const std::string& shown() const noexcept { return shown_; }

 private:
  // Fills the buffer from the start: up to its size, fewer only at the end.
  void refill_();
  // For a stream: true once the file can be read, false when interrupted.
  bool wait_readable_();
  [[noreturn]] void fail_read_(int error) const;

  std::string label_;
  std::string shown_;
  std::unique_ptr<char[]> buffer_;
  std::string carry_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  std::int64_t offset_ = 0;
  bool eof_ = false;
  int fd_ = -1;
  // Set for a file that is not a regular one: reads wait on it with wake_fd_.
  bool stream_ = false;
  std::atomic<bool> interrupted_{false};
  // Guards wake_fd_, which interrupt() writes from another thread.
  std::mutex wake_mutex_;
  int wake_fd_ = -1;
};

}  // namespace rivul::connectors
