#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rivul::state {

// The content of a checkpoint's integrity sidecar, "<payload>.meta".
struct CheckpointMeta {
  std::uint32_t format_version = 1;
  std::uint64_t checkpoint_id = 0;
  std::uint64_t payload_bytes = 0;
  std::uint32_t payload_crc32c = 0;

  // Four "key=value" lines, each ended by a newline.
  std::string serialise() const;
  // Fills the fields whose keys the text has; true when it is a sidecar
  // (a "rivul_checkpoint_meta" line was seen) and every value parsed.
  static bool parse(std::string_view text, CheckpointMeta& out);
};

inline constexpr std::uint32_t kCheckpointMetaFormatVersion = 1;

enum class CheckpointStatus : std::uint8_t {
  valid = 0,
  missing = 1,      // no payload file
  incomplete = 2,   // not (or not yet fully) published
  corrupt = 3,      // unreadable sidecar or payload, or a checksum mismatch
  unsupported = 4,  // sidecar format newer than this build reads
};

// "valid", "missing", "incomplete", "corrupt", "unsupported"; "?" otherwise.
const char* checkpoint_status_name(CheckpointStatus status) noexcept;

struct VerifyResult {
  CheckpointStatus status = CheckpointStatus::valid;
  std::string message;  // empty when valid
};

// A restore refused for what the checkpoint holds: a later attempt finds it
// no different, so the job fails instead of restarting onto the same refusal.
class RestoreRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "checkpoint <status>: <message>"; carries the status so that callers can tell
// an unpublished checkpoint from a damaged one.
class CheckpointIntegrityError : public RestoreRefusal {
 public:
  CheckpointIntegrityError(CheckpointStatus status, const std::string& message);
  CheckpointStatus status() const noexcept { return status_; }

 private:
  CheckpointStatus status_;
};

// A payload the restore needs is absent (after the visibility retry, where
// there is one).
class MissingRestoreStateError : public RestoreRefusal {
 public:
  using RestoreRefusal::RestoreRefusal;
};

// Computes the payload's CRC-32C and durably writes its sidecar. Callers write
// the payload first: the sidecar is what publishes a checkpoint.
void write_checkpoint_meta(const std::filesystem::path& payload, std::uint64_t checkpoint_id, const std::byte* data,
                           std::size_t size);

// Checks a payload against its sidecar. File faults are reported through the
// result, never thrown.
VerifyResult verify_checkpoint(const std::filesystem::path& payload);

// verify_checkpoint that also hands back the payload bytes it checked when the
// result is valid, so that a restore loads exactly what was verified without
// reading the file a second time.
VerifyResult verify_checkpoint(const std::filesystem::path& payload, std::vector<std::byte>& verified_bytes);

// True only for a checkpoint whose one fault is a missing sidecar while
// RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS is set, not empty, and not "0"/"false".
bool unverified_checkpoints_allowed(const VerifyResult& result);

// The bytes of a payload that verifies against its sidecar; nothing when there
// is no payload. One that does not verify throws CheckpointIntegrityError,
// unless its one fault is a missing sidecar that unverified_checkpoints_allowed
// lets through: then it is read as it is, with a warning in "state.restore"
// (std::runtime_error "cannot open <path>" when that read fails).
std::optional<std::vector<std::byte>> read_verified_payload(const std::filesystem::path& payload);

// RIVUL_RESTORE_VERIFY_RETRY_MS, 15000 when unset, empty or unparseable.
std::uint64_t restore_verify_retry_ms();

// The highest checkpoint id in the directory, not above max_id (0: no bound),
// whose payload verifies.
std::optional<std::uint64_t> latest_valid_checkpoint_in(const std::filesystem::path& directory,
                                                        std::uint64_t max_id);

namespace detail {
// Unsigned decimal as the C library reads it: leading white space, then digits
// up to the first non-digit. Empty on no digits or overflow of 64 bits.
std::optional<std::uint64_t> parse_decimal_prefix(std::string_view text) noexcept;
// The id of a "checkpoint-<digits>.snap" file name; empty for any other name.
std::optional<std::uint64_t> checkpoint_id_from_file_name(std::string_view name) noexcept;
// True when the environment variable is set, not empty, and neither "0" nor "false".
bool env_flag_enabled(const char* name);
// Reads a whole file; false when it cannot be opened or read.
bool read_file_bytes(const std::filesystem::path& path, std::vector<std::byte>& out);
}  // namespace detail

}  // namespace rivul::state
