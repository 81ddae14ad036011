/*
 * Carries staged sink output from a checkpoint barrier to its commit or abort, also across a
 * restart. on_barrier stores the handle that prepare_commit returns in the state backend, under a
 * key made of subtask and checkpoint. finalise_ reads it back, commits or aborts it and only then
 * erases it, while open has recover_all_ pass the handles still stored to recover. Because the
 * erase comes last, a handle can be finalised more than once, so the operations on it have to bear
 * repetition. The functions in detail do the file side: they check staged names and move files
 * from staging/ to committed/.
 */
#include "connectors/committing_sink.h"
#include "core/permanent_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/durable_file_write.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row.h"
#include "state/schema_version.h"
#include "state/state_backend.h"

namespace rivul {

namespace detail {

namespace {

// Does not follow links, so a symbolic link that points to a directory does not count as one.
bool is_directory_at(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Looks at the entry itself, so even a link whose target is gone counts as present.
bool is_present_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// Reads the subtask out of a staged name: with the suffix '.parquet', 'sub3-17.parquet' gives 3.
// The first dash splits the rest, so everything after it has to be the checkpoint.
std::optional<std::uint32_t> staged_name_subtask(std::string_view name, std::string_view suffix) {
  if (!name.starts_with("sub") || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(3);
  name.remove_suffix(suffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view subtask_text = name.substr(0, dash);
  const std::string_view checkpoint_text = name.substr(dash + 1);
  // The checkpoint number is parsed only to check the name and is then dropped.
  if (!parse_decimal_u64(checkpoint_text)) return std::nullopt;
  return parse_decimal_u32(subtask_text);
}

// Turns a stored handle back into a path, but only if its name has the staged form, its subtask is
// one the caller owns and it lies directly in dir/staging. The path is returned as the handle
// spells it, not normalised.
std::filesystem::path staged_file_of(const std::filesystem::path& dir, const std::string& handle,
                                     std::string_view suffix, const std::string& sink_name,
                                     const std::function<bool(std::uint32_t)>& owns) {
  const std::filesystem::path path(handle);
  const auto subtask = staged_name_subtask(path.filename().native(), suffix);
  // The order matters: owns is asked only once a subtask has been parsed. The directories are
  // compared as text, without touching the disk, so 'out/./staging' equals 'out/staging' but a
  // relative path never equals its absolute form.
  if (!subtask || !owns(*subtask) || path.parent_path().lexically_normal() != (dir / "staging").lexically_normal()) {
    throw std::runtime_error("[" + sink_name + "] handle '" + handle + "' is not a staged file of this sink");
  }
  return path;
}

void StagingDirectories::open(const std::filesystem::path& dir, const std::string& who) {
  // Makes a repeated open do nothing. If an earlier call opened committed/ and failed on staging/,
  // the whole sequence runs again.
  if (staging_.valid() && committed_.valid()) return;
  const auto fail = [&](const char* name) {
    // Saved first, because building the path below may change errno.
    const int error = errno;
    const std::filesystem::path path = dir / name;
    if (error == ELOOP) throw std::runtime_error(symbolic_link_refusal(who, path.native()));
    throw_path_error(who + ": cannot open " + path.native(), error);
  };
  std::error_code ec;
  state::create_directories_durably(dir, ec);
  // An empty dir means the current directory. The two subdirectories are then opened relative to
  // this descriptor, so both belong to the same base even if the path is renamed meanwhile.
  const UniqueFd base(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid()) {
    // The creation's reason when it failed: what the open then meets is its consequence.
    const int error = ec ? ec.value() : errno;
    throw_path_error(who + ": cannot open " + dir.native(), error);
  }
  // Has to be asked before the two opens below, which create what is missing; afterwards the
  // answer would be no each time.
  const bool made = !is_directory_at(base.get(), "staging") || !is_directory_at(base.get(), "committed");
  committed_ = UniqueFd(open_own_directory_at(base.get(), "committed", true, 0777));
  if (!committed_.valid()) fail("committed");
  staging_ = UniqueFd(open_private_directory_at(base.get(), "staging", true));
  if (!staging_.valid()) fail("staging");
  // A new directory entry is sure to survive a power loss only once its parent is synced. A failed
  // sync here does not fail the open.
  if (made && state::state_fsync_enabled()) (void)::fsync(base.get());
}

// Needs open to have succeeded. A rename that fails throws, while a failed sync comes back as an
// error code, so the caller decides what a commit that is visible but perhaps not durable means.
std::error_code StagingDirectories::commit(const std::string& name, std::string_view who) const {
  if (::renameat(staging_.get(), name.c_str(), committed_.get(), name.c_str()) != 0) {
    const int error = errno;
    // Gone from staging/: an earlier commit of the same handle moved it.
    if (error != ENOENT || is_present_at(staging_.get(), name)) {
      throw std::runtime_error(std::string(who) + "::commit: rename to committed failed: " + std::strerror(error));
    }
  }
  // Also runs when the file had already been moved, since the earlier attempt may have renamed it
  // and then failed to sync.
  if (state::state_fsync_enabled() && ::fsync(committed_.get()) != 0) return {errno, std::generic_category()};
  return {};
}

void StagingDirectories::abort(const std::string& name, std::string_view who) const {
  // A missing file counts as done, so an abort can be repeated; a file already moved to committed/
  // is not touched.
  if (::unlinkat(staging_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    throw std::runtime_error(std::string(who) + "::abort: remove of staging file failed: " + std::strerror(errno));
  }
}

}  // namespace detail

namespace {

// Part of the keys kept in state: a changed prefix would leave handles stored under the old one
// unseen by recovery.
constexpr std::string_view kHandlePrefix = "_xo_pending_sub";
constexpr std::string_view kLogCategory = "sink.2pc";

// The subtask number of a handle key ("_xo_pending_sub<digits>_<more>"),
// none for any other key.
std::optional<std::uint32_t> handle_key_subtask(std::string_view key) {
  if (!key.starts_with(kHandlePrefix)) return std::nullopt;
  key.remove_prefix(kHandlePrefix.size());
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < key.size() && key[digits] >= '0' && key[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(key[digits] - '0');
    // Tested after each digit, so value cannot overflow its 64 bits however long the key is:
    // 4294967295 passes, 4294967296 does not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    ++digits;
  }
  // Requires a digit, an underscore and at least one character after it: '3_17' passes, '3_' and
  // '3' do not. The size test comes before key[digits] and keeps that read in range.
  if (digits == 0 || digits + 1 >= key.size() || key[digits] != '_') return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// The closing underscore keeps subtask 1 from matching the keys of subtask 12.
template <typename T, typename Handle>
std::string CommittingSink<T, Handle>::key_prefix_() const {
  std::string key(kHandlePrefix);
  key += std::to_string(subtask_);
  key += '_';
  return key;
}

// For subtask 3 and checkpoint 17 this is '_xo_pending_sub3_17', still without the operator prefix
// that on_barrier adds.
template <typename T, typename Handle>
std::string CommittingSink<T, Handle>::state_key_(std::uint64_t checkpoint) const {
  return key_prefix_() + std::to_string(checkpoint);
}

template <typename T, typename Handle>
std::uint64_t CommittingSink<T, Handle>::trace_subtask_() const noexcept {
  const RuntimeContext* ctx = this->context();
  return ctx != nullptr ? ctx->subtask_index : subtask_;
}

template <typename T, typename Handle>
bool CommittingSink<T, Handle>::owns_subtask(std::uint32_t subtask) const noexcept {
  std::uint32_t first = subtask_;
  std::uint32_t count = 1;
  if (const RuntimeContext* ctx = this->context(); ctx != nullptr && ctx->commit_recovery_scope) {
    first = ctx->commit_recovery_scope->first_subtask;
    count = ctx->commit_recovery_scope->subtask_count;
  }
  // With first = 4 and count = 2 this holds for 4 and 5. Testing the lower bound first keeps the
  // subtraction from wrapping, and not computing first + count avoids an overflow. A count of 0
  // owns nothing.
  return subtask >= first && subtask - first < count;
}

// The backend is checked before anything is set up, and on_open runs before recovery, so that
// recover finds what a subclass prepares there.
template <typename T, typename Handle>
void CommittingSink<T, Handle>::open() {
  const RuntimeContext* ctx = this->context();
  if (ctx == nullptr || ctx->state_backend == nullptr) {
    throw std::runtime_error("[" + this->name() +
                             "] exactly-once output needs a state backend; without one nothing staged could ever "
                             "be published");
  }
  on_open();
  recover_all_();
  if (protocol_trace::enabled()) {
    protocol_trace::Event("SinkOpens").u("sub", trace_subtask_()).s("family", "recoverable").emit();
  }
}

template <typename T, typename Handle>
void CommittingSink<T, Handle>::on_barrier(CheckpointBarrier barrier) {
  const std::uint64_t checkpoint = barrier.checkpoint_id;
  std::optional<Handle> handle = prepare_commit(checkpoint);
  if (protocol_trace::enabled()) {
    protocol_trace::Event("SinkPrepare")
        .u("sub", trace_subtask_())
        .u("ckpt", checkpoint)
        .s("family", "recoverable")
        .b("staged", handle.has_value())
        .emit();
  }
  const RuntimeContext* ctx = this->context();
  // Without a handle no key is written, and finalise_ for this checkpoint then finds nothing and
  // returns.
  if (!handle || ctx == nullptr || ctx->state_backend == nullptr) return;
  ctx->state_backend->put(this->id(), StateBackend::prefix_operator_key_(state_key_(checkpoint)), serialize(*handle));
}

// Counts the handles under this subtask's own number, not those of a wider recovery scope.
template <typename T, typename Handle>
std::uint64_t CommittingSink<T, Handle>::staged_commits_outstanding() const {
  const RuntimeContext* ctx = this->context();
  if (ctx == nullptr || ctx->state_backend == nullptr) return 0;
  const std::string prefix = key_prefix_();
  std::uint64_t count = 0;
  // A key that ends with the prefix names no checkpoint: nothing finalises it.
  ctx->state_backend->scan_operator_state(this->id(), [&](std::string_view key, std::string_view) {
    if (key.size() > prefix.size() && key.starts_with(prefix)) ++count;
  });
  return count;
}

// finalise_ calls this after reading the handle and before acting on it, so a throw leaves the
// stored key in place.
template <typename T, typename Handle>
void CommittingSink<T, Handle>::refuse_if_teardown_begun_(std::uint64_t checkpoint, bool commit) const {
  if (!this->fenced()) return;
  throw std::runtime_error("[" + this->name() + "] " + (commit ? "commit" : "abort") + " for checkpoint " +
                           std::to_string(checkpoint) +
                           " refused: the sink's teardown began before it started; nothing was finalised, and the "
                           "prepared handle stays persisted for restore-time recovery");
}

template <typename T, typename Handle>
void CommittingSink<T, Handle>::finalise_(std::uint64_t checkpoint, bool commit) {
  const RuntimeContext* ctx = this->context();
  if (ctx == nullptr || ctx->state_backend == nullptr) {
    // Without a context, a sink that has run reports the loss, while one that never ran has
    // nothing to finalise and returns quietly.
    if (this->ran()) {
      throw std::runtime_error("[" + this->name() + "] " + (commit ? "commit" : "abort") + " for checkpoint " +
                               std::to_string(checkpoint) +
                               " reached the sink after its runner tore it down; nothing was finalised, and the "
                               "prepared handle stays persisted for restore-time recovery");
    }
    return;
  }
  StateBackend& backend = *ctx->state_backend;
  const std::string plain = state_key_(checkpoint);
  const std::string prefixed = StateBackend::prefix_operator_key_(plain);
  auto value = backend.get(this->id(), prefixed);
  // A handle may be stored under the key without the operator prefix, so that form is tried
  // second, and both are erased at the end.
  if (!value) value = backend.get(this->id(), plain);
  if (protocol_trace::enabled()) {
    protocol_trace::Event(commit ? "DeliverCommit" : "DeliverAbort")
        .u("sub", trace_subtask_())
        .u("ckpt", checkpoint)
        .b("accepted", value.has_value())
        .emit();
  }
  // Nothing was staged for this checkpoint, or it was finalised before: a repeated notice ends
  // here.
  if (!value) return;
  const Handle handle =
      deserialize(std::string_view(reinterpret_cast<const char*>(value->data()), value->size()));
  refuse_if_teardown_begun_(checkpoint, commit);
  if (commit) {
    // The this-> is needed, because the bool parameter commit hides the method of the same name.
    this->commit(handle);
    if (protocol_trace::enabled()) {
      protocol_trace::Event("SinkCommit").u("sub", trace_subtask_()).u("ckpt", checkpoint).emit();
    }
  } else {
    this->abort(handle);
  }
  // Reached only if commit or abort did not throw; otherwise the handle stays stored and recovery
  // takes it up.
  backend.erase(this->id(), prefixed);
  backend.erase(this->id(), plain);
}

template <typename T, typename Handle>
void CommittingSink<T, Handle>::recover_all_() {
  const RuntimeContext* ctx = this->context();
  if (ctx == nullptr || ctx->state_backend == nullptr) return;
  StateBackend& backend = *ctx->state_backend;
  const bool ranged = ctx->commit_recovery_scope.has_value();

  std::vector<std::pair<std::string, std::string>> own;
  std::vector<std::string> foreign;
  // Only collects, so that nothing is erased while the scan runs. With a scope of subtasks 2 and
  // 3, a key of subtask 3 goes to own and one of subtask 1 to foreign; without a scope, keys of
  // other subtasks are left as they are.
  backend.scan_operator_state(this->id(), [&](std::string_view key, std::string_view value) {
    const auto subtask = handle_key_subtask(key);
    if (!subtask) return;
    if (owns_subtask(*subtask)) {
      own.emplace_back(key, value);
    } else if (ranged) {
      foreign.emplace_back(key);
    }
  });
  // Another subtask finalises these; its copies here would be published twice.
  for (const std::string& key : foreign) {
    backend.erase(this->id(), StateBackend::prefix_operator_key_(key));
    backend.erase(this->id(), key);
  }
  log::info(kLogCategory, "recover_all [" + this->name() + "] sub" + std::to_string(subtask_) + ": " +
                              std::to_string(own.size()) + " prepared handle(s) to finalise, " +
                              std::to_string(foreign.size()) + " owned by another subtask");
  for (const auto& [key, value] : own) {
    log::info(kLogCategory, "recovering prepared handle '" + key + "'");
    // Recovered before erased: if recover throws, this handle and those after it remain for the
    // next open.
    recover(deserialize(value));
    backend.erase(this->id(), StateBackend::prefix_operator_key_(key));
    backend.erase(this->id(), key);
  }
}

// Takes up handles stored under another prefix, as legacy_prefix + 'sub3_' for subtask 3. It looks
// only at this subtask's own number, even when a recovery scope is set, and erases each key
// exactly as the scan gave it.
template <typename T, typename Handle>
void CommittingSink<T, Handle>::recover_legacy_handles(std::string_view legacy_prefix) {
  const RuntimeContext* ctx = this->context();
  if (ctx == nullptr || ctx->state_backend == nullptr) return;
  StateBackend& backend = *ctx->state_backend;
  std::string prefix(legacy_prefix);
  prefix += "sub";
  prefix += std::to_string(subtask_);
  prefix += '_';
  std::vector<std::pair<std::string, std::string>> found;
  backend.scan(this->id(), [&](std::string_view key, std::string_view value) {
    if (key.starts_with(prefix)) found.emplace_back(key, value);
  });
  for (const auto& [key, value] : found) {
    recover(deserialize(value));
    backend.erase(this->id(), key);
  }
}

// The member templates are defined in this source file, so a sink of another row or handle type
// links only if it is instantiated here too.
template class CommittingSink<std::string, std::string>;
template class CommittingSink<sql::Row, std::string>;

}  // namespace rivul
