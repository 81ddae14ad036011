#pragma once

// "semi_join_row": the semi and anti join behind IN, EXISTS, NOT EXISTS and
// NOT IN. Only left rows are ever emitted; right rows decide whether one
// qualifies. A semi join emits a left row once its key has a right row, an
// anti join while it has none, and retracts it when the first one comes.
// Input is insert-only: a retraction on either input fails the stage.
//
// In plain mode a NULL key part matches nothing and the state lives per key
// in keyed state, read and written by every record (as tasks on a backend
// that reads asynchronously). In null-aware mode (NOT IN) a NULL part is a
// wildcard: a right row with one poisons the left rows it agrees with, and a
// left row with one is blocked by any right row it agrees with. That state
// lives in memory (the left rows and right counts of each key in a state
// table, sql_ops/state_table.h, found by the packed key and holding its rows
// packed, that spills under a budget; or with a budget and a spill
// directory the left rows in a partitioned list on disk; the left rows and
// right keys with a NULL part in two more tables, spilled with it) and is
// written whole into keyed state at each checkpoint.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "core/codec.h"
#include "operators/build_context.h"
#include "operators/co_operator.h"
#include "sql/rows/row.h"
#include "sql/rows/working_set.h"
#include "sql_ops/async_key_expiry.h"
#include "sql_ops/key_text.h"
#include "sql_ops/packed_row.h"
#include "sql_ops/partitioned_list.h"
#include "sql_ops/state_table.h"
#include "sql_ops/state_ttl.h"
#include "state/keyed_state.h"

namespace rivul::sql {

class SemiAntiJoinRowOp final : public CoOperator<Row, Row, Row> {
 public:
  // A stored left row and whether its insert stands downstream.
  struct LeftEntry {
    Row row;
    bool emitted = false;
  };
  using LeftEntries = std::vector<LeftEntry>;
  // One part per key column: the cell's key text, none for a NULL cell.
  using MaskedKey = std::vector<std::optional<std::string>>;
  // A left row with a NULL key part of a null-aware anti join.
  struct NaProbe {
    Row row;
    MaskedKey masked_key;
    bool emitted = false;
  };

  struct Params {
    std::vector<std::string> left_keys;
    std::vector<std::string> right_keys;
    bool anti = false;
    bool null_aware = true;
    std::int64_t ttl_ms = 0;
    bool ttl_event_time = true;
  };

  explicit SemiAntiJoinRowOp(Params params);
  ~SemiAntiJoinRowOp() override;

  void open() override;
  void process_element1(Input1& element, Output& out) override;
  void process_element2(Input2& element, Output& out) override;
  bool supports_async() const override { return async_reads_; }
  void process_async1(const Input1& element, Output& out, AsyncExecutionController& controller) override;
  void process_async2(const Input2& element, Output& out, AsyncExecutionController& controller) override;
  bool coalesce_reads() const override { return true; }
  void on_watermark(Watermark watermark, Output& out) override;
  void snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) override;
  std::string name() const override { return "semi_join_row"; }

  // The stored forms. Left entries: the compact JSON array of one object
  // {"e": emitted, "r": row} per entry. A masked key: the JSON array of its
  // parts, each a string or null. A probe: its row as a list of one entry.
  static Codec<LeftEntries> left_entry_list_codec();
  static Codec<MaskedKey> masked_codec();
  Codec<NaProbe> null_probe_codec() const;
  MaskedKey masked_key_of(const Row& row, bool left) const;

 private:
  // What a key holds in null-aware mode: its left rows, packed (a held
  // row's flag 0: its insert stands downstream), unless they live in the
  // partitioned list; and its count of right rows, once one came or a
  // checkpoint held one.
  struct Keyed {
    sql_ops::SlabVector<sql_ops::HeldRow> lefts;
    std::int64_t count = 0;
    bool counted = false;
  };
  // A left row with a NULL key part, in the probes' table under its id:
  // the row packed (flag 0: its insert stands downstream) and its key's
  // cells packed, a NULL part as a null cell.
  struct Probe {
    sql_ops::HeldRow row;
    sql_ops::SlabVector<char> masked;
    std::string_view masked_key() const noexcept { return {masked.data(), masked.size()}; }
  };

  // The key text of the row into key_buf_ and its packed key into
  // packed_key_; false when a key cell is missing or null.
  bool key_of_(const Row& row, bool left);
  void emit_(const Row& row, const char* kind, Batch<Row>::Rows& out);
  void send_(Batch<Row>::Rows& out, Output& emitter);

  void process_(Batch<Row>& batch, bool left, Output& out);
  void process_async_(const Batch<Row>& batch, bool left, Output& out, AsyncExecutionController& controller);
  void refuse_retractions_(const Batch<Row>& batch) const;

  // Plain mode, synchronously.
  void plain_left_(Row&& row, Batch<Row>::Rows& out);
  void plain_right_(Batch<Row>::Rows& out);
  bool qualifies_(std::optional<std::int64_t> count) const;
  bool flip_(LeftEntries& entries, Batch<Row>::Rows& out);
  bool flip_(Keyed& keyed, Batch<Row>::Rows& out);
  // A key's held rows as the stored list, and back (into the table's slab).
  LeftEntries entries_of_(const Keyed& keyed) const;
  void hold_(Keyed& keyed, const Row& row, bool emitted);
  static void release_(Keyed& keyed, sql_ops::StateSlab& slab);
  // The spill store's form of a key: its count, whether it was counted, and
  // its rows as the stored list.
  void encode_keyed_(const Keyed& keyed, Bytes& out) const;
  bool decode_keyed_(std::span<const std::byte> in, Keyed& keyed);

  async::Task<void> left_task_(Row row, std::string key, std::uint64_t after, std::int64_t seen, Output& out);
  async::Task<void> right_task_(std::string key, std::uint64_t after, std::int64_t seen, Output& out);
  async::Task<void> expire_task_(std::string key);
  void take_expired_(const std::string& key);

  // Null-aware mode.
  // `keyed`: the entry of the row's key (key_of_ found it, now in
  // key_buf_), else null.
  void na_left_(Row&& row, Keyed* keyed, Batch<Row>::Rows& out);
  // True when the probes are to be passed by the row, once its entry is committed.
  bool na_right_(const Row& row, Keyed* keyed, Batch<Row>::Rows& out);
  // The key cells of a row packed into `out`, a NULL part as a null cell.
  void masked_packed_(const Row& row, bool left, std::string& out) const;
  // The packed masked key of a stored one's key texts; false when a part is
  // no key text.
  static bool packed_of_(const MaskedKey& key, std::string& out);
  // Keys are packed masked keys (masked_packed_).
  bool null_right_matches_(std::string_view key);
  bool probe_has_right_match_(std::string_view key);
  void retract_poisoned_(std::string_view right, Batch<Row>::Rows& out);
  void probe_pass_(std::string_view right, Batch<Row>::Rows& out);
  void append_probe_(std::uint64_t id, const Row& row, bool emitted);
  void hold_probe_(Probe& probe, const Row& row, bool emitted);
  // False when the key is held already.
  bool append_null_right_(std::uint64_t id, std::string_view key);
  static void release_probe_(Probe& probe, sql_ops::StateSlab& slab);
  void drop_key_(const std::string& key);

  KeyedState<std::string, LeftEntries> left_slot_() const;
  KeyedState<std::string, std::int64_t> right_slot_() const;
  StateTtlTracker::DeadlineSlot deadline_slot_() const;
  void restore_null_aware_();

  bool memory_accounted_ = false;
  std::vector<std::string> left_key_names_;
  std::vector<std::string> right_key_names_;
  sql_ops::KeyColumns left_keys_;
  sql_ops::KeyColumns right_keys_;
  bool anti_;
  bool null_aware_;
  StateTtlTracker ttl_;
  bool async_reads_ = false;
  bool exact_ = false;  // left rows with a key live in exact_entries_
  sql_ops::StateMode mode_ = sql_ops::StateMode::memory;
  sql_ops::StateTable<Keyed> keyed_;
  sql_ops::RowShapes shapes_;
  PartitionedList<LeftEntry> exact_entries_;
  Output* emitter_ = nullptr;
  // The probes by their ids (one integer cell), and the right keys with a
  // NULL part by their packed masked keys, each holding its id.
  sql_ops::StateTable<Probe> null_probes_;
  sql_ops::StateTable<std::uint64_t> null_rights_;
  std::uint64_t next_probe_id_ = 0;
  std::uint64_t next_right_id_ = 0;
  std::string key_buf_;
  std::string packed_key_;
  std::string pack_scratch_;
  std::string masked_scratch_;
  Codec<LeftEntries> list_codec_;
  AsyncExecutionController* controller_ = nullptr;
  AsyncKeyExpiry expiry_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {

// Parameters "left_key_column" and "right_key_column" (required, comma
// lists), the flags "anti" (default off) and "null_aware" (default on), each
// on for "1" or "true", and the time-to-live parameters "state_ttl_ms" and
// "state_ttl_domain". A null-aware anti join runs as one subtask.
std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>> make_semi_join_row(const plugin::BuildContext& ctx);

}  // namespace rivul::sql_ops
