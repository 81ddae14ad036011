/*
 * Decides whether a checkpoint payload on disk may be restored, by comparing it with a small text
 * sidecar that records its size and CRC-32C. write_checkpoint_meta produces the sidecar; the
 * verify_checkpoint overloads share one routine that parses it and then checks version, size and
 * checksum in that order. read_verified_payload turns the verdict into bytes, nullopt or an
 * exception, and latest_valid_checkpoint_in applies the same check across a directory, highest id
 * first. Nothing is cached between calls, so an answer holds only for the files as they were when
 * read.
 */
#include "state/checkpoint_integrity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>

#include "logging/logging.h"
#include "state/crc32c.h"
#include "core/durable_file_write.h"

namespace rivul::state {
namespace {

// These names are the on-disk format: serialise writes them and parse matches them. A renamed key
// would be skipped as unknown in sidecars already written.
constexpr std::string_view kMetaKey = "rivul_checkpoint_meta";
constexpr std::string_view kIdKey = "checkpoint_id";
constexpr std::string_view kBytesKey = "payload_bytes";
constexpr std::string_view kCrcKey = "payload_crc32c";
// Bounds the buffer when a payload is checksummed without being kept, and marks where
// read_file_bytes switches from fixed steps to doubling.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

std::filesystem::path sidecar_of(const std::filesystem::path& payload) {
  std::filesystem::path s = payload;
  s += ".meta";
  return s;
}

// Owns one read-only descriptor and closes it on destruction. Copying is deleted because two
// owners would close the same descriptor number twice.
class Fd {
 public:
  explicit Fd(const std::filesystem::path& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Reads up to n bytes, repeating partial reads; returns the count read
  // (short at end of file), or -1 on an error.
  long long read_fully(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, p + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      // Zero means end of file, so callers detect truncation by comparing the count with what they
      // asked for.
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(got);
  }

 private:
  int fd_ = -1;
};

bool read_text_file(const std::filesystem::path& path, std::string& out) {
  Fd fd(path);
  if (!fd.ok()) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const long long n = fd.read_fully(buf, sizeof buf);
    if (n < 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    // read_fully only comes back short at end of file, so a short block ends the loop. A file of
    // exactly 4096 bytes takes a second pass that appends nothing.
    if (static_cast<std::size_t>(n) < sizeof buf) return true;
  }
}

VerifyResult fail(CheckpointStatus status, std::string message) { return {status, std::move(message)}; }

// Checks run from cheap to costly and the first failure decides the status. With keep set, the
// payload is read whole and handed over; with null it is checksummed in chunks, so memory stays
// bounded for large payloads.
VerifyResult verify_impl(const std::filesystem::path& payload, std::vector<std::byte>* keep) {
  std::error_code ec;
  if (!std::filesystem::exists(payload, ec))
    return fail(CheckpointStatus::missing, "no payload at " + payload.native());

  const std::filesystem::path sidecar = sidecar_of(payload);
  // unverified_checkpoints_allowed searches for the words "no integrity sidecar" in this message,
  // so rewording it here alone would disable that override.
  if (!std::filesystem::exists(sidecar, ec))
    return fail(CheckpointStatus::incomplete, "no integrity sidecar beside " + payload.native() +
                                                  " - the checkpoint was never published (or predates integrity "
                                                  "metadata)");

  std::string text;
  if (!read_text_file(sidecar, text)) return fail(CheckpointStatus::corrupt, "cannot read sidecar " + sidecar.native());
  CheckpointMeta meta;
  if (!CheckpointMeta::parse(text, meta))
    return fail(CheckpointStatus::corrupt, "unparseable sidecar " + sidecar.native());
  // Tested before size and checksum, so a sidecar from a newer format is reported as unsupported
  // and not as damage.
  if (meta.format_version > kCheckpointMetaFormatVersion)
    return fail(CheckpointStatus::unsupported, "sidecar " + sidecar.native() + " is format version " +
                                                   std::to_string(meta.format_version) +
                                                   "; this build understands up to " +
                                                   std::to_string(kCheckpointMetaFormatVersion));

  const std::uintmax_t size = std::filesystem::file_size(payload, ec);
  if (ec) return fail(CheckpointStatus::corrupt, "cannot size " + payload.native() + ": " + ec.message());
  // A truncated payload is caught here without reading it.
  if (size != meta.payload_bytes)
    return fail(CheckpointStatus::incomplete, payload.native() + " is " + std::to_string(size) +
                                                  " bytes, sidecar declares " + std::to_string(meta.payload_bytes));

  // Stays 0 for an empty payload, which is the CRC-32C of no bytes.
  std::uint32_t crc = 0;
  std::vector<std::byte> bytes;
  if (size != 0) {
    Fd fd(payload);
    if (!fd.ok()) return fail(CheckpointStatus::corrupt, "cannot read " + payload.native());
    if (keep != nullptr) {
      bytes.resize(static_cast<std::size_t>(size));
      if (fd.read_fully(bytes.data(), bytes.size()) != static_cast<long long>(size))
        return fail(CheckpointStatus::incomplete, "short read of " + payload.native());
      crc = crc32c(bytes.data(), bytes.size());
    } else {
      std::vector<std::byte> chunk(static_cast<std::size_t>(std::min<std::uintmax_t>(size, kReadChunk)));
      std::uintmax_t left = size;
      while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(left, chunk.size()));
        if (fd.read_fully(chunk.data(), want) != static_cast<long long>(want))
          return fail(CheckpointStatus::incomplete, "short read of " + payload.native());
        // Carries the running checksum across chunks, so the result equals the one-pass value of
        // the other branch. A payload of 2.5 MiB takes passes of 1, 1 and 0.5 MiB.
        crc = crc32c_extend(crc, chunk.data(), want);
        left -= want;
      }
    }
  }
  if (crc != meta.payload_crc32c)
    return fail(CheckpointStatus::corrupt, payload.native() + " checksum mismatch: computed " + std::to_string(crc) +
                                               ", sidecar declares " + std::to_string(meta.payload_crc32c));
  // Assigned only after the checksum matched, so a caller's vector is left untouched by a failed
  // verification.
  if (keep != nullptr) *keep = std::move(bytes);
  return {};
}

}  // namespace

// One key=value pair per line: id 7 with a 3-byte payload gives the lines "checkpoint_id=7" and
// "payload_bytes=3".
std::string CheckpointMeta::serialise() const {
  std::string s;
  s.reserve(96);
  s.append(kMetaKey).append("=").append(std::to_string(format_version)).append("\n");
  s.append(kIdKey).append("=").append(std::to_string(checkpoint_id)).append("\n");
  s.append(kBytesKey).append("=").append(std::to_string(payload_bytes)).append("\n");
  s.append(kCrcKey).append("=").append(std::to_string(payload_crc32c)).append("\n");
  return s;
}

// Accepts the lines in any order and skips unknown keys; a repeated key takes its last value.
// Fields without a line keep what the caller had in out, and out may be partly filled when the
// result is false.
bool CheckpointMeta::parse(std::string_view text, CheckpointMeta& out) {
  if (text.empty()) return false;
  bool is_sidecar = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = line.substr(0, eq);
      const std::string_view value = line.substr(eq + 1);
      const bool known = key == kMetaKey || key == kIdKey || key == kBytesKey || key == kCrcKey;
      if (known) {
        const auto v = detail::parse_decimal_prefix(value);
        if (!v) return false;
        if (key == kIdKey) {
          out.checkpoint_id = *v;
        } else if (key == kBytesKey) {
          out.payload_bytes = *v;
        } else if (key == kCrcKey) {
          out.payload_crc32c = static_cast<std::uint32_t>(*v);
        } else {
          out.format_version = static_cast<std::uint32_t>(*v);
          // Only the version line marks the text as a sidecar; without it parse fails even if the
          // other keys were read.
          is_sidecar = true;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return is_sidecar;
}

const char* checkpoint_status_name(CheckpointStatus status) noexcept {
  switch (status) {
    case CheckpointStatus::valid: return "valid";
    case CheckpointStatus::missing: return "missing";
    case CheckpointStatus::incomplete: return "incomplete";
    case CheckpointStatus::corrupt: return "corrupt";
    case CheckpointStatus::unsupported: return "unsupported";
  }
  return "?";
}

CheckpointIntegrityError::CheckpointIntegrityError(CheckpointStatus status, const std::string& message)
    : RestoreRefusal(std::string("checkpoint ") + checkpoint_status_name(status) + ": " + message),
      status_(status) {}

// The checksum comes from the caller's buffer, not from the file, so a payload that reached the
// disk altered will fail verification later.
void write_checkpoint_meta(const std::filesystem::path& payload, std::uint64_t checkpoint_id, const std::byte* data,
                           std::size_t size) {
  CheckpointMeta meta;
  meta.format_version = kCheckpointMetaFormatVersion;
  meta.checkpoint_id = checkpoint_id;
  meta.payload_bytes = size;
  meta.payload_crc32c = crc32c(data, size);
  detail::write_string_fsync_rename(sidecar_of(payload), meta.serialise());
}

VerifyResult verify_checkpoint(const std::filesystem::path& payload) { return verify_impl(payload, nullptr); }

VerifyResult verify_checkpoint(const std::filesystem::path& payload, std::vector<std::byte>& verified_bytes) {
  return verify_impl(payload, &verified_bytes);
}

// The incomplete status also covers size mismatches and short reads. Matching the message limits
// the override to payloads that have no sidecar at all.
bool unverified_checkpoints_allowed(const VerifyResult& result) {
  return result.status == CheckpointStatus::incomplete &&
         result.message.find("no integrity sidecar") != std::string::npos &&
         detail::env_flag_enabled("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS");
}

// A missing payload gives nullopt, so callers can tell "nothing there" from "there but refused",
// which throws.
std::optional<std::vector<std::byte>> read_verified_payload(const std::filesystem::path& payload) {
  std::vector<std::byte> bytes;
  const VerifyResult verified = verify_checkpoint(payload, bytes);
  if (verified.status == CheckpointStatus::valid) return bytes;
  if (verified.status == CheckpointStatus::missing) return std::nullopt;
  if (!unverified_checkpoints_allowed(verified)) throw CheckpointIntegrityError(verified.status, verified.message);
  log::warn("state.restore",
            "loading an unverified checkpoint because RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS is set: " + verified.message);
  // Read again because verification stopped at the absent sidecar and left bytes empty.
  if (!detail::read_file_bytes(payload, bytes)) throw std::runtime_error("cannot open " + payload.native());
  return bytes;
}

// Unset, empty or unparseable values fall back to the default; "0" is kept as 0, and "2500ms"
// gives 2500.
std::uint64_t restore_verify_retry_ms() {
  constexpr std::uint64_t kDefault = 15000;
  const char* v = std::getenv("RIVUL_RESTORE_VERIFY_RETRY_MS");
  if (v == nullptr || *v == '\0') return kDefault;
  return detail::parse_decimal_prefix(v).value_or(kDefault);
}

// A max_id of 0 means no upper limit. With ids 9, 12 and 10 and a max_id of 10, it tries 10, then
// 9. Payloads without a sidecar are passed over even when the environment override is set, since
// only the valid status counts.
std::optional<std::uint64_t> latest_valid_checkpoint_in(const std::filesystem::path& directory,
                                                        std::uint64_t max_id) {
  std::vector<std::uint64_t> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (!ec) {
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      const bool regular = it->is_regular_file(type_ec);
      if (type_ec) break;
      if (!regular) continue;
      const auto id = detail::checkpoint_id_from_file_name(it->path().filename().native());
      if (id && (max_id == 0 || *id <= max_id)) ids.push_back(*id);
    }
  }
  // Descending order lets the search stop at the first valid payload, which matters because a full
  // verification reads the whole file.
  std::sort(ids.begin(), ids.end(), std::greater<>());
  for (const std::uint64_t id : ids) {
    if (verify_checkpoint(directory / ("checkpoint-" + std::to_string(id) + ".snap")).status ==
        CheckpointStatus::valid)
      return id;
  }
  return std::nullopt;
}

namespace detail {

// Skips leading whitespace and one plus sign, then reads digits and ignores what follows: " +42x"
// gives 42. No digits, a minus sign or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> parse_decimal_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    const unsigned d = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of 5
    // just fits and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> checkpoint_id_from_file_name(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = "checkpoint-";
  constexpr std::string_view kSuffix = ".snap";
  // The length test demands at least one character between prefix and suffix. Sidecar names end in
  // ".meta" and are rejected by the suffix test.
  if (name.size() < kPrefix.size() + 1 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // parse_decimal_prefix alone would accept "+12" or "12abc", so the digits are checked first.
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return parse_decimal_prefix(digits);
}

bool read_file_bytes(const std::filesystem::path& path, std::vector<std::byte>& out) {
  Fd fd(path);
  if (!fd.ok()) return false;
  out.clear();
  std::size_t used = 0;
  for (;;) {
    // Grows by 64 KiB until 1 MiB has been read, then doubles, which keeps the number of
    // reallocations small for large files.
    out.resize(used + (used < kReadChunk ? std::size_t{65536} : used));
    const long long n = fd.read_fully(out.data() + used, out.size() - used);
    if (n < 0) return false;
    used += static_cast<std::size_t>(n);
    // A buffer that was not filled means end of file; a full one needs another pass, even if that
    // reads nothing.
    if (used < out.size()) break;
  }
  out.resize(used);
  return true;
}

// Unset, empty, "0" and "false" are off. The comparison is exact, so "FALSE" or "no" counts as on.
bool env_flag_enabled(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0;
}

}  // namespace detail

}  // namespace rivul::state
