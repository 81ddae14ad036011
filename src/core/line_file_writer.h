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

  // Whose file it is, which decides how it is opened.
  enum class Owner {
    // A path the user named: opened as named, a link there followed.
    user,
    // A file the engine makes for itself beside or inside the output: never
    // opened through a link (a link in its place fails with ELOOP), made
    // anew rather than emptied (see open_own_file_at), of mode 0666 less
    // the umask.
    own,
    // As `own`, of mode 0600: a file the engine keeps to itself.
    own_private,
  };

  // Creates the file, or opens it to append to what it holds (`append`) or
  // emptied. The directory must exist. A link in place of an own file fails
  // with "<label>: <shown> is a symbolic link; refusing to write through it".
  void open(bool append, Owner owner = Owner::user, int dir_fd = kWorkingDirectory);
  // As open, giving the errno of a failure instead of throwing (0: open).
  // The path is taken relative to the open directory `dir_fd`.
  int try_open(bool append, Owner owner = Owner::user, int dir_fd = kWorkingDirectory);

  // AT_FDCWD: a path relative to the working directory.
  static constexpr int kWorkingDirectory = -100;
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
