#pragma once

// The base of the exactly-once sinks: a two-phase commit tied to checkpoints.
// Between barriers the derived sink writes a pending transaction; at each
// barrier it stages it and the base stores the returned handle in operator
// state, so the handle is part of that checkpoint; the checkpoint's commit
// publishes it (abort discards it), and an open on restored state publishes
// again every handle still there (publishing is idempotent).
//
// State key of a handle: 0xFF "_xo_pending_sub<subtask>_<checkpoint>". Older
// forms still read: the same without 0xFF, and "_2pc_pending_sub<subtask>_..."
// (see recover_legacy_handles).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/private_files.h"
#include "operators/sink_operator.h"

namespace rivul {

namespace detail {
// The subtask number of a staged file name "sub<N>-<C><suffix>", none for
// any other name.
std::optional<std::uint32_t> staged_name_subtask(std::string_view name, std::string_view suffix);

// The staged file a handle from checkpoint bytes names: "sub<N>-<C><suffix>"
// directly in <dir>/staging, N a subtask the sink owns; anything else throws
// "[<sink_name>] handle '<handle>' is not a staged file of this sink".
std::filesystem::path staged_file_of(const std::filesystem::path& dir, const std::string& handle,
                                     std::string_view suffix, const std::string& sink_name,
                                     const std::function<bool(std::uint32_t)>& owns);

// staging/ (private to the engine) and committed/ under an exactly-once
// sink's base directory, made when missing and held open from then on: the
// sink makes and moves its files only relative to them, so neither a link
// planted in place of one nor a directory swapped in later redirects a
// write. The base directory itself is the user's to name, a link included.
class StagingDirectories {
 public:
  // Makes (durably) and opens both. A link in place of one throws
  // "<who>: <path> is a symbolic link; refusing to write through it"; any
  // other failure "<who>: cannot open <path>: <reason>".
  void open(const std::filesystem::path& dir, const std::string& who);
  int staging() const noexcept { return staging_.get(); }
  int committed() const noexcept { return committed_.get(); }

  // Moves the staged file `name` into committed/, then flushes committed/
  // (when durable writes fsync) and gives that flush's failure. A staged
  // file already gone was moved by an earlier commit of the same handle; any
  // other failure throws "<who>::commit: rename to committed failed: <reason>".
  std::error_code commit(const std::string& name, std::string_view who) const;
  // Removes the staged file `name`; one already gone is no failure, any
  // other throws "<who>::abort: remove of staging file failed: <reason>".
  void abort(const std::string& name, std::string_view who) const;

 private:
  UniqueFd staging_;
  UniqueFd committed_;
};
}  // namespace detail

template <typename T, typename Handle>
class CommittingSink : public Sink<T> {
 public:
  explicit CommittingSink(std::uint32_t subtask) : subtask_(subtask) {}

  // on_open, then recovery of the handles this subtask owns. Refuses to run
  // without a state backend: nothing staged could ever be published.
  void open() override;
  void on_data(const Batch<T>& batch) override { write(batch); }
  void on_barrier(CheckpointBarrier barrier) override;
  bool stages_state_at_barrier() const override { return true; }
  // This subtask's handles still in state.
  std::uint64_t staged_commits_outstanding() const override;
  void on_commit(std::uint64_t checkpoint) override { finalise_(checkpoint, true); }
  void on_abort(std::uint64_t checkpoint) override { finalise_(checkpoint, false); }

  std::uint32_t subtask() const noexcept { return subtask_; }

 protected:
  virtual void on_open() = 0;
  virtual void write(const Batch<T>& batch) = 0;
  // Closes the pending transaction and stages it durably under a name that
  // carries the checkpoint id; its handle, or none when nothing was staged.
  virtual std::optional<Handle> prepare_commit(std::uint64_t checkpoint) = 0;
  // Publishes a staged transaction; one already published succeeds. True.
  virtual bool commit(const Handle& handle) = 0;
  // Discards a staged transaction; one already gone succeeds.
  virtual void abort(const Handle& handle) = 0;
  // Finalises a handle found at open: commits it.
  virtual bool recover(const Handle& handle) { return commit(handle); }
  virtual std::string serialize(const Handle& handle) const = 0;
  virtual Handle deserialize(std::string_view bytes) const = 0;

  // Finalises and erases the handles under "<legacy_prefix>sub<subtask>_",
  // stored without the 0xFF byte by older versions. For on_open.
  void recover_legacy_handles(std::string_view legacy_prefix);

  // Whether this subtask finalises the handles of subtask `subtask`: inside
  // the context's ownership range, or this subtask alone without one.
  bool owns_subtask(std::uint32_t subtask) const noexcept;

 private:
  void recover_all_();
  void finalise_(std::uint64_t checkpoint, bool commit);
  void refuse_if_teardown_begun_(std::uint64_t checkpoint, bool commit) const;
  // "_xo_pending_sub<subtask>_<checkpoint>", without the 0xFF byte.
  std::string state_key_(std::uint64_t checkpoint) const;
  // "_xo_pending_sub<subtask>_".
  std::string key_prefix_() const;
  // The subtask index the trace shows: the context's, else subtask_.
  std::uint64_t trace_subtask_() const noexcept;

  std::uint32_t subtask_;
};

}  // namespace rivul
