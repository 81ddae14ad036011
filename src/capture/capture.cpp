/*
 * Holds the parts of capture that do not depend on the record type: where a subtask's files go,
 * how bytes reach the disk, and the JSON sidecar beside the capture files. write_op_spec makes the
 * directory, renders the text and passes it to write_private_file, the writer that flush_ uses as
 * well. The macro lines compile the capture templates for the two value types the header declares
 * as extern.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "capture/capture_impl.h"
#include "capture/replay_driver.h"
#include "json/json.h"

namespace rivul::capture {

std::filesystem::path capture_subtask_dir(const std::filesystem::path& capture_dir, std::uint64_t op_id,
                                          std::uint64_t subtask) {
  return capture_dir / ("op-" + std::to_string(op_id)) / ("subtask-" + std::to_string(subtask));
}

namespace detail {

void write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  // A file left from an earlier run may have wider permissions.
  (void)::fchmod(fd, 0600);
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  // write may take fewer bytes than asked: if 60 of 100 go out, p moves on by 60 and left becomes
  // 40. Empty input skips the loop and leaves an empty file.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // close can be the first call to report a failed write, so its result counts as well.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path.string());
}

}  // namespace detail

std::string op_spec_json(const OpSpecSidecar& spec) {
  std::string out = "{\"op_type\":";
  config::escape_string(out, spec.op_type);
  out += ",\"in_channel\":";
  config::escape_string(out, spec.in_channel);
  out += ",\"out_channel\":";
  config::escape_string(out, spec.out_channel);
  out += ",\"uid\":";
  config::escape_string(out, spec.uid);
  out += ",\"params\":{";
  bool first = true;
  // The map iterates in key order, so equal specs give identical text.
  for (const auto& [key, value] : spec.params) {
    if (!first) out += ',';
    first = false;
    config::escape_string(out, key);
    out += ':';
    config::escape_string(out, value);
  }
  out += "}}";
  return out;
}

void write_op_spec(const std::filesystem::path& capture_dir, OperatorId op_id, unsigned long subtask_index,
                   const OpSpecSidecar& spec) noexcept {
  try {
    const auto dir = capture_subtask_dir(capture_dir, op_id.value(), subtask_index);
    // An error here needs no handling: without the directory the open in write_private_file fails
    // and throws.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const std::string text = op_spec_json(spec);
    detail::write_private_file(dir / "op.json",
                               std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
  } catch (...) {
  }
}

RIVUL_CAPTURE_INSTANTIATE(std::int64_t)
RIVUL_CAPTURE_INSTANTIATE(std::string)

std::optional<std::string> unbound_capture_problem(const std::string& capture_dir, std::uint64_t capture_records) {
  if (capture_records == 0 || !capture_dir.empty()) return std::nullopt;
  return "capture_records=" + std::to_string(capture_records) +
         " was set but capture_dir is empty, so no records are captured and the bound applies to nothing.";
}

}  // namespace rivul::capture
