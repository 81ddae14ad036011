#pragma once

// An output file written through a buffer of its own, whose every failure
// (open, write, flush, close) is an exception naming the file: an output
// that silently stops growing on a full disk would look like a finished job.

#include <cstddef>
#include <string>
#include <string_view>

namespace rivul {

class LineFileWriter {
 public:
  // `label` begins every error text ("<label>: failed to write <shown>:
  // ..."); `shown` names the file there, the path itself when empty (a path
  // that came from a secret reference is shown as the reference).
  LineFileWriter(std::string path, std::string label, std::string shown = {});
  ~LineFileWriter();
  LineFileWriter(const LineFileWriter&) = delete;
  LineFileWriter& operator=(const LineFileWriter&) = delete;

  // Creates the file, or opens it to append to what it holds (`append`) or
  // emptied. The directory must exist.
  void open(bool append);
  // As open, giving the errno of a failure instead of throwing (0: open).
  // `owner_only`: a file the engine keeps for itself, opened without
  // following a link and of mode 0600 whatever it had before.
  int try_open(bool append, bool owner_only = false);
  // Buffers the bytes; a full buffer goes to the file at once.
  void write(std::string_view bytes);
  // Hands everything buffered to the operating system (no fsync).
  void flush();
  // Flushes and then fsyncs the file, so that its bytes survive a crash.
  void sync();
  // Gives the open file the permission bits `mode`.
  void set_mode(unsigned mode);
  // Flushes and closes; closing a closed writer does nothing.
  void close();

  const std::string& path() const noexcept { return path_; }
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  // Bytes written before an error; `error` is the errno, 0 when all went.
  std::size_t write_out_(std::string_view bytes, int& error);
  [[noreturn]] void fail_(const char* what, int error) const;

  std::string path_;
  std::string label_;
  std::string shown_;
  std::string buffer_;
  int fd_ = -1;
};

}  // namespace rivul
