#include "sql_ops/topn/top_n_per_key_row.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/leading_int64.h"
#include "core/prefetch.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql/rows/spill_store.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/insert_only.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

namespace {

constexpr char kPerKeySlot[] = "topn";
constexpr char kTopNEntries[] = "topn.entries";
// In the entry layout changes go out in batches of this many.
constexpr std::size_t kEntryBatchRows = 64;

void encode_key_rows(const std::vector<Row>& rows, Bytes& out) {
  static const Codec<Row> row_codec = row_json_codec();
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(rows.size()));
  for (const Row& row : rows) encode_append_lp(row_codec, row, out);
}

std::optional<std::vector<Row>> decode_key_rows(std::span<const std::byte> in) {
  static const Codec<Row> row_codec = row_json_codec();
  if (in.size() < 4) return std::nullopt;
  const std::uint32_t count = rivul::detail::read_u32_le(in.data());
  std::size_t at = 4;
  std::vector<Row> rows;
  rows.reserve(std::min<std::size_t>(count, (in.size() - 4) / 6));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.size() - at < 4) return std::nullopt;
    const std::uint32_t length = rivul::detail::read_u32_le(in.data() + at);
    at += 4;
    if (in.size() - at < length) return std::nullopt;
    auto row = row_codec.decode(in.subspan(at, length));
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
    at += length;
  }
  return rows;
}

}  // namespace

Codec<std::vector<Row>> topn_rows_codec() {
  Codec<std::vector<Row>> c;
  c.encode = [](const std::vector<Row>& rows) {
    Bytes out;
    encode_key_rows(rows, out);
    return out;
  };
  c.decode = decode_key_rows;
  c.encode_into = encode_key_rows;
  return c;
}

// The changes of a batch, emitted at its end, or every 64 in the entry
// layout: as record batches of the columnar output while its columns hold
// them, else as rows.
class TopNPerKeyRowOp::Changes {
 public:
  Changes(TopNPerKeyRowOp& op, Output& out, bool eager) : op_(op), out_(out), eager_(eager) {}

  void add(Row row, std::string_view kind) {
    flush_columnar_();
    set_row_kind(row, kind);
    rows_.push_back(Record<Row>{std::move(row), std::nullopt, std::nullopt});
    if (eager_ && rows_.size() >= kEntryBatchRows) flush();
  }
  // With the row's cells in its shape's order when the caller has them.
  void add(sql_ops::PackedRow row, std::string_view kind, std::span<const sql_ops::CellView> cells = {}) {
    if (op_.columnar_ && rows_.empty()) {
      if (cells.empty() ? op_.columnar_->append(row, op_.shapes_, kind)
                        : op_.columnar_->append(cells, row.shape(), op_.shapes_, kind)) {
        return;
      }
      // A cell the columns cannot hold: from then on the changes leave as rows.
      flush_columnar_();
      op_.columnar_.reset();
    }
    rows_.push_back(Record<Row>{sql_ops::unpack_row(row, op_.shapes_, kind), std::nullopt, std::nullopt});
  }
  // A row held without its key cells, read from the block and the key it is
  // held under rather than written whole first.
  void add(sql_ops::HeldRow held, std::string_view key, sql_ops::KeylessRows::Routing& routing,
           std::string_view kind) {
    if (op_.columnar_ && rows_.empty() && held.flag(0)) {
      const auto shape = op_.keyless_.cells_of(held.row(), key, routing, op_.held_cells_);
      if (op_.columnar_->append(op_.held_cells_, shape, op_.shapes_, kind)) return;
    }
    add(op_.whole_(held, key, routing), kind);
  }
  // Whether the insert of a row given up may leave as that row.
  bool takes_rows() const noexcept { return !op_.columnar_; }
  void flush() {
    flush_columnar_();
    if (rows_.empty()) return;
    out_.emit_data(Batch<Row>(std::move(rows_)));
    rows_ = {};
  }

 private:
  void flush_columnar_() {
    if (!op_.columnar_ || op_.columnar_->output().pending_rows() == 0) return;
    std::shared_ptr<columnar::RecordBatch> batch = op_.columnar_->output().finish();
    const auto n = static_cast<std::uint64_t>(batch->num_rows());
    out_.emit_data(Batch<Row>(std::move(batch), n, row_materialize_fn()));
  }

  TopNPerKeyRowOp& op_;
  Output& out_;
  bool eager_;
  Batch<Row>::Rows rows_;
};

// A partition's packed rows in the table, ranked against the row packed in
// row_scratch_.
class TopNPerKeyRowOp::PackedList {
 public:
  PackedList(TopNPerKeyRowOp& op, Partition& rows, Row* owned, std::span<const sql_ops::CellView> cells)
      : op_(op), rows_(rows), owned_(owned), cells_(cells) {}

  std::uint64_t size() const { return rows_.size(); }
  sql_ops::HeldRow at(std::uint64_t i) const { return rows_[i]; }
  bool before_candidate(sql_ops::HeldRow held) const {
    return op_.packed_order_.compare(held.row(), op_.shapes_, op_.candidate_) < 0;
  }
  int compare(sql_ops::HeldRow a, sql_ops::HeldRow b) const {
    return op_.packed_order_.compare(a.row(), b.row(), op_.shapes_);
  }
  void insert(std::uint64_t p) {
    sql_ops::StateSlab& slab = op_.table_.slab();
    rows_.insert(slab, p, hold_candidate_(nullptr, 0));
  }
  void emit_deleted(std::uint64_t i, Changes& changes) const {
    changes.add(rows_[i], op_.key_scratch_, op_.key_routing_, "delete");
  }
  // A full list's last row leaves and the row takes place p, in the last's
  // block when it is of its size: the list does not grow to let it in.
  void replace_last(std::uint64_t p) {
    const std::uint64_t last = rows_.size() - 1;
    const sql_ops::HeldRow gone = rows_[last];
    const sql_ops::HeldRow h = hold_candidate_(const_cast<std::byte*>(gone.block()), gone.row().size());
    sql_ops::HeldRow* d = rows_.data();
    std::memmove(static_cast<void*>(d + p + 1), d + p, (last - p) * sizeof(sql_ops::HeldRow));
    d[p] = h;
  }
  void truncate(std::uint64_t keep) {
    sql_ops::StateSlab& slab = op_.table_.slab();
    for (std::uint64_t j = keep; j < rows_.size(); ++j) {
      slab.deallocate(const_cast<std::byte*>(rows_[j].block()), rows_[j].row().size());
    }
    rows_.truncate(keep);
  }
  void emit_inserted(Changes& changes) {
    if (owned_ != nullptr && changes.takes_rows()) return changes.add(std::move(*owned_), "insert");
    changes.add(sql_ops::PackedRow(reinterpret_cast<const std::byte*>(op_.row_scratch_.data())), "insert", cells_);
  }

 private:
  // The row in row_scratch_, its routing key cell left out where the key gives
  // it back, copied into a block: `reuse` (of `reuse_size` bytes) when one of
  // the same block size is given, else a new one (and `reuse` let go).
  sql_ops::HeldRow hold_candidate_(std::byte* reuse, std::size_t reuse_size) {
    const sql_ops::PackedRow row(reinterpret_cast<const std::byte*>(op_.row_scratch_.data()));
    const bool keyless =
        op_.keyless_.strip(row, op_.key_scratch_, op_.key_routing_, op_.shapes_, op_.keyless_scratch_);
    return op_.held_block_(keyless ? op_.keyless_scratch_ : op_.row_scratch_, keyless, reuse, reuse_size);
  }

  TopNPerKeyRowOp& op_;
  Partition& rows_;
  Row* owned_;
  // The cells of the row in row_scratch_, when its packer has them.
  std::span<const sql_ops::CellView> cells_;
};

// A partition's list as spill-store cells, read one at a time.
class TopNPerKeyRowOp::EntryList {
 public:
  EntryList(TopNPerKeyRowOp& op, std::string_view group, const Row& row, Row* owned)
      : op_(op), group_(group), row_(row), owned_(owned) {}

  std::uint64_t size() const { return op_.entries_.size(group_); }
  PartitionedList<Row>::Entry at(std::uint64_t i) const { return op_.entries_.at(group_, i); }
  bool before_candidate(const PartitionedList<Row>::Entry& entry) const { return op_.order_.before(entry.value, row_); }
  int compare(const PartitionedList<Row>::Entry& a, const PartitionedList<Row>::Entry& b) const {
    return op_.order_.compare(a.value, b.value);
  }
  void insert(std::uint64_t p) { op_.entries_.insert(group_, p, row_); }
  void emit_deleted(std::uint64_t i, Changes& changes) const {
    changes.add(std::move(op_.entries_.at(group_, i).value), "delete");
  }
  void truncate(std::uint64_t keep) { op_.entries_.truncate(group_, keep); }
  void emit_inserted(Changes& changes) { changes.add(owned_ != nullptr ? std::move(*owned_) : row_, "insert"); }

 private:
  TopNPerKeyRowOp& op_;
  std::string_view group_;
  const Row& row_;
  Row* owned_;
};

TopNPerKeyRowOp::TopNPerKeyRowOp(Params params, columnar::MemoryPool* pool)
    : partition_columns_(std::move(params.partition_columns)),
      partition_keys_(partition_columns_),
      partition_cells_(partition_columns_),
      order_(params.sort_columns, params.sort_descending),
      packed_order_(params.sort_columns, std::move(params.sort_descending)),
      count_(static_cast<std::uint64_t>(std::max<std::int64_t>(1, params.count))),
      rank_kind_(params.rank),
      table_(partition_columns_.size()),
      // A sort column among the partition's, or the routing key, must stay
      // in the held rows it ranks.
      keyless_(std::any_of(params.sort_columns.begin(), params.sort_columns.end(),
                           [&](const std::string& c) {
                             return std::find(partition_columns_.begin(), partition_columns_.end(), c) !=
                                    partition_columns_.end();
                           })
                   ? std::vector<std::string>{}
                   : partition_columns_,
               std::find(params.sort_columns.begin(), params.sort_columns.end(), kRowKeyColumn) ==
                   params.sort_columns.end()),
      columnar_schema_(std::move(params.columnar_schema)),
      pool_(pool) {
}

std::string TopNPerKeyRowOp::name() const { return sql_ops::kind::top_n_per_key_row; }

KeyedState<std::string, std::vector<Row>> TopNPerKeyRowOp::slot_(StateBackend& backend, OperatorId op) const {
  return KeyedState<std::string, std::vector<Row>>(backend, op, kPerKeySlot, string_codec(), topn_rows_codec());
}

void TopNPerKeyRowOp::open() {
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  const bool entries =
      ctx_ != nullptr && entries_.bind(ctx_, kTopNEntries, row_json_codec(), held_row_bytes, std::string(), false);
  mode_ = sql_ops::choose_state_mode(ctx_, entries, false);
  if (mode_ == sql_ops::StateMode::entries) {
    if (entries_.restored_layout()) {
      check_entry_cells_();
    } else if (backend != nullptr) {
      sql_ops::strict_scan(slot_(*backend, ctx_->operator_id), [&](const std::string& key, const std::vector<Row>& rows) {
        for (const Row& row : rows) entries_.append(key, row);
        migrated_ = true;
      });
    }
    return;
  }
  open_table_();
}

void TopNPerKeyRowOp::open_table_() {
  if (!columnar_schema_.empty()) columnar_.emplace(columnar_schema_, pool_);
  StateBackend* backend = ctx_ != nullptr ? ctx_->state_backend : nullptr;
  table_.track_changes(backend != nullptr);
  if (mode_ == sql_ops::StateMode::budgeted) {
    table_.bind(
        ctx_->memory_budget, spill_dir_setting(),
        [this](std::string_view key, const Partition& p, Bytes& out) { encode_partition_(key, p, out); },
        [this](std::span<const std::byte> in, Partition& p) { return decode_partition_(in, p); }, release_);
  }
  if (backend == nullptr || !table_.empty()) return;
  table_.restore(slot_(*backend, ctx_->operator_id), [&](std::string_view key, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    bool added = false;
    const auto id = table_.find_or_add(key, added);
    Partition& partition = table_.value(id);
    sql_ops::KeylessRows::Routing routing;
    for (const Row& row : rows) hold_(partition, row, key, routing);
    table_.commit(id);
  });
}

void TopNPerKeyRowOp::hold_(Partition& partition, const Row& row, std::string_view key,
                            sql_ops::KeylessRows::Routing& routing) {
  // Not row_scratch_: a spilled partition is read back while a row waits there.
  sql_ops::pack_row(row, shapes_, hold_scratch_);
  const bool keyless =
      !key.empty() && keyless_.strip(sql_ops::PackedRow(reinterpret_cast<const std::byte*>(hold_scratch_.data())),
                                     key, routing, shapes_, keyless_scratch_);
  partition.push_back(table_.slab(), held_block_(keyless ? keyless_scratch_ : hold_scratch_, keyless));
}

sql_ops::HeldRow TopNPerKeyRowOp::held_block_(const std::string& held, bool keyless, std::byte* reuse,
                                              std::size_t reuse_size) {
  sql_ops::StateSlab& slab = table_.slab();
  std::byte* block = reuse;
  if (block == nullptr || sql_ops::StateSlab::block_size(reuse_size) != sql_ops::StateSlab::block_size(held.size())) {
    if (block != nullptr) slab.deallocate(block, reuse_size);
    block = slab.allocate(held.size());
  }
  std::memcpy(block, held.data(), held.size());
  sql_ops::HeldRow h(block);
  h.set_flag(0, keyless);
  return h;
}

sql_ops::PackedRow TopNPerKeyRowOp::whole_(sql_ops::HeldRow held, std::string_view key,
                                           sql_ops::KeylessRows::Routing& routing) {
  return held.flag(0) ? keyless_.restore(held.row(), key, routing, whole_scratch_) : held.row();
}

void TopNPerKeyRowOp::release_(Partition& partition, sql_ops::StateSlab& slab) {
  for (const sql_ops::HeldRow& held : partition) slab.deallocate(const_cast<std::byte*>(held.block()), held.row().size());
  partition.release(slab);
}

void TopNPerKeyRowOp::encode_partition_(std::string_view key, const Partition& partition, Bytes& out) {
  rivul::detail::append_u32_le(out, partition.size());
  sql_ops::KeylessRows::Routing routing;
  for (const sql_ops::HeldRow& held : partition) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    sql_ops::append_row_json(whole_(held, key, routing), shapes_, out);
    rivul::detail::write_u32_le(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 4));
  }
}

bool TopNPerKeyRowOp::decode_partition_(std::span<const std::byte> in, Partition& partition) {
  auto rows = decode_key_rows(in);
  if (!rows) return false;
  // Read back without its key: its rows are held whole.
  sql_ops::KeylessRows::Routing routing;
  for (const Row& row : *rows) hold_(partition, row, {}, routing);
  return true;
}

void TopNPerKeyRowOp::check_entry_cells_() const {
  // The list reads a cell only when a row reaches its partition: a cell that
  // cannot be read back fails the restore instead.
  sql_ops::strict_scan(entries_.groups_slot_(), [](const std::string&, const std::uint64_t&) {});
  const Codec<Row> codec = row_json_codec();
  std::optional<std::string> damaged;
  entries_.rows_slot_().scan([&](const std::string& key, const std::string& text) {
    if (!damaged && !codec.decode(rivul::detail::as_bytes(text))) damaged = key;
  });
  if (damaged) throw std::runtime_error(sql_ops::damaged_state_text(std::string(kTopNEntries) + ".rows", *damaged));
}

void TopNPerKeyRowOp::process(const Input& element, Output& out) {
  if (!element.is_data()) return sql_ops::forward_control(*this, element, out);
  process_rows_<false>(element.batch().rows(), out);
}

void TopNPerKeyRowOp::process(Input&& element, Output& out) {
  if (!element.is_data()) return sql_ops::forward_control(*this, element, out);
  process_rows_<true>(element.batch().rows(), out);
}

template <bool Movable, typename Rows>
void TopNPerKeyRowOp::process_rows_(Rows& rows, Output& out) {
  const bool entries = mode_ == sql_ops::StateMode::entries;
  Changes changes(*this, out, entries);
  for (auto& record : rows) {
    const Row& row = record.value;
    sql_ops::require_insert_only(sql_ops::kind::top_n_per_key_row, row);
    Row* owned = nullptr;
    if constexpr (Movable) owned = &record.value;
    if (entries) {
      handle_entries_(row, owned, changes);
    } else {
      sql_ops::pack_row(row, shapes_, row_scratch_);
      handle_packed_(owned, changes);
    }
  }
  changes.flush();
}

bool TopNPerKeyRowOp::process_columnar(const Input& element, Output& out) {
  if (mode_ == sql_ops::StateMode::entries || element.kind() != Input::kData || !element.batch().is_columnar()) {
    return false;
  }
  const columnar::RecordBatch& rb = *element.batch().arrow;
  const auto packer = sql_ops::BatchRowPacker::make(rb, shapes_);
  if (!packer) return false;
  const int kind_place = shapes_.place(packer->shape(), row_kind_name());
  // The batch's keys first, so that each look-up has asked for its index
  // line and then its entry some rows before it comes to them: with many
  // partitions, most are out of cache. A column named twice keys as its
  // first mention, as cells_of reads it.
  key_places_.resize(partition_columns_.size());
  for (std::size_t c = 0; c < key_places_.size(); ++c) {
    key_places_[c] = partition_cells_.place_of(c, packer->shape(), shapes_);
    for (std::size_t d = 0; d < c; ++d) {
      if (partition_columns_[d] == partition_columns_[c]) {
        key_places_[c] = key_places_[d];
        break;
      }
    }
  }
  const std::int64_t rows = rb.num_rows();
  const bool keyed = batch_keys_.pack(*packer, key_places_, rows);
  // Most rows rank below a full list's last: told from the batch's cells.
  bool sorted = keyed && packer->direct() && rank_kind_ == Rank::row_number;
  sort_places_.resize(packed_order_.size());
  for (std::size_t c = 0; c < sort_places_.size() && sorted; ++c) {
    sort_places_[c] = packed_order_.place_of(c, packer->shape(), shapes_);
    sorted = sort_places_[c] >= 0;
  }
  Changes changes(*this, out, false);
  for (std::int64_t i = 0; i < rows; ++i) {
    if (keyed) {
      if (i + 8 < rows) table_.prefetch_slot(batch_keys_.hash(static_cast<std::size_t>(i + 8)));
      if (i + 4 < rows) table_.prefetch_entry(batch_keys_.hash(static_cast<std::size_t>(i + 4)));
      // Then the partition's list (in place for one row), and the first two
      // lines of each of its rows, which the candidate's search compares
      // with and what leaves the top is read back from.
      if (i + 2 < rows) {
        if (const Partition* p = table_.first_value(batch_keys_.hash(static_cast<std::size_t>(i + 2)))) {
          prefetch_line(p->data());
        }
      }
      if (i + 1 < rows) {
        if (const Partition* p = table_.first_value(batch_keys_.hash(static_cast<std::size_t>(i + 1)))) {
          for (const sql_ops::HeldRow& held : *p) {
            prefetch_line(held.block());
            prefetch_line(held.block() + 64);
          }
        }
      }
    }
    bool beats_last = false;
    if (sorted) {
      const std::optional<bool> over = passed_over_(*packer, batch_keys_, i, kind_place);
      if (over.value_or(false)) continue;
      beats_last = over.has_value();
    }
    packer->pack(i, row_scratch_);
    if (kind_place >= 0) {
      const sql_ops::PackedRow row(reinterpret_cast<const std::byte*>(row_scratch_.data()));
      const sql_ops::CellView kind = row.cell(static_cast<std::size_t>(kind_place));
      if (kind.tag == sql_ops::CellTag::text && (kind.s == "update_before" || kind.s == "delete")) {
        sql_ops::refuse_retraction(sql_ops::kind::top_n_per_key_row, sql_ops::unpack_row(row, shapes_));
      }
    }
    handle_packed_(nullptr, changes, keyed ? &batch_keys_ : nullptr, static_cast<std::size_t>(i),
                   packer->direct() ? packer->measured() : std::span<const sql_ops::CellView>{}, beats_last);
  }
  changes.flush();
  return true;
}

std::optional<bool> TopNPerKeyRowOp::passed_over_(const sql_ops::BatchRowPacker& packer, const PackedBatchKeys& keys,
                                                  std::int64_t r, int kind_place) {
  const auto at = static_cast<std::size_t>(r);
  const auto id = table_.find(keys.key(at), keys.hash(at));
  if (id == decltype(table_)::kNone) return std::nullopt;
  const Partition& list = table_.value(id);
  if (list.size() != count_) return std::nullopt;
  // A retraction is refused on the way in.
  if (kind_place >= 0) {
    sql_ops::CellView kind;
    if (!packer.cell(static_cast<std::size_t>(kind_place), r, kind)) return std::nullopt;
    if (kind.tag == sql_ops::CellTag::text && (kind.s == "update_before" || kind.s == "delete")) return std::nullopt;
  }
  candidate_.resize(sort_places_.size());
  for (std::size_t c = 0; c < sort_places_.size(); ++c) {
    if (!packer.cell(static_cast<std::size_t>(sort_places_[c]), r, candidate_[c])) return std::nullopt;
  }
  return packed_order_.compare(list[count_ - 1].row(), shapes_, candidate_) < 0;
}

void TopNPerKeyRowOp::handle_packed_(Row* owned, Changes& changes, const PackedBatchKeys* keys, std::size_t r,
                                     std::span<const sql_ops::CellView> cells, bool beats_last) {
  const sql_ops::PackedRow row(reinterpret_cast<const std::byte*>(row_scratch_.data()));
  // The key and the sort cells from the packed row, whichever form it came in.
  std::uint64_t hash = 0;
  if (keys != nullptr) {
    key_scratch_.assign(keys->key(r));
    hash = keys->hash(r);
  } else {
    partition_cells_.cells_of(row, shapes_, key_cells_);
    sql_ops::PackedKey key(key_scratch_);
    for (const sql_ops::CellView& cell : key_cells_) key.add(cell);
    hash = table_.hash(key_scratch_);
  }
  key_routing_.forget();
  packed_order_.cells_of(row, shapes_, candidate_);
  bool added = false;
  const auto id = table_.load(key_scratch_, hash, added);
  PackedList list(*this, table_.value(id), owned, cells);
  if (rank_(list, changes, beats_last)) table_.changed(id);
  // Charged after every change; once spilled, written back and dropped.
  table_.commit(id);
}

void TopNPerKeyRowOp::handle_entries_(const Row& row, Row* owned, Changes& changes) {
  partition_keys_.joined_into(row, key_scratch_);
  EntryList list(*this, key_scratch_, row, owned);
  rank_(list, changes);
}

template <typename List>
bool TopNPerKeyRowOp::rank_(List& list, Changes& changes, bool beats_last) {
  const std::uint64_t size = list.size();
  // Past the last place of a full list a row changes nothing: most rows
  // cost this one comparison, made once.
  const bool full = rank_kind_ == Rank::row_number && size == count_;
  if (full && !beats_last && list.before_candidate(list.at(size - 1))) return false;
  // Before every row it ties with, so among equals the newest ranks first:
  // the first place whose row is not better, found by halving, short of a
  // full list's last, which is not.
  std::uint64_t p = 0;
  for (std::uint64_t end = full ? size - 1 : size; p < end;) {
    const std::uint64_t mid = p + (end - p) / 2;
    if (list.before_candidate(list.at(mid))) {
      p = mid + 1;
    } else {
      end = mid;
    }
  }
  if constexpr (std::is_same_v<List, PackedList>) {
    if (full) {
      // Its last leaves, as the changes of an insert and a truncation would tell.
      list.emit_deleted(size - 1, changes);
      list.replace_last(p);
      list.emit_inserted(changes);
      return true;
    }
  }
  list.insert(p);
  const std::uint64_t length = size + 1;
  const std::uint64_t keep = keep_count_(list, length);
  for (std::uint64_t j = keep; j < length; ++j) {
    if (j != p) list.emit_deleted(j, changes);
  }
  list.truncate(keep);
  if (p < keep) list.emit_inserted(changes);
  return true;
}

template <typename List>
std::uint64_t TopNPerKeyRowOp::keep_count_(List& list, std::uint64_t length) const {
  if (rank_kind_ == Rank::row_number) return std::min(count_, length);
  // The rank of position j is its tie group's first position + 1; the dense
  // rank is one more than the number of groups before it.
  std::uint64_t group_start = 0;
  std::uint64_t groups_before = 0;
  auto previous = list.at(0);
  for (std::uint64_t j = 1; j < length; ++j) {
    auto current = list.at(j);
    if (list.compare(previous, current) != 0) {
      group_start = j;
      ++groups_before;
    }
    const std::uint64_t place = rank_kind_ == Rank::rank ? group_start : groups_before;
    if (place + 1 > count_) return j;
    previous = std::move(current);
  }
  return length;
}

void TopNPerKeyRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& suffix) {
  Operator::snapshot_timers(backend, op, suffix);
  auto slot = slot_(backend, op);
  if (mode_ == sql_ops::StateMode::entries) {
    entries_.snapshot();
    // Partitions read from "topn" at open are in the lists now.
    if (migrated_) entries_.visit_groups([&](const std::string& group, std::uint64_t) { slot.erase(group); });
    migrated_ = false;
    return;
  }
  table_.write_changes(slot, [this](std::string_view key, const Partition& partition, Bytes& out) {
    encode_partition_(key, partition, out);
  });
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_top_n_per_key_row(const plugin::BuildContext& ctx) {
  using Op = sql::TopNPerKeyRowOp;
  Op::Params p;
  const auto count = param(ctx, "count");
  p.count = count ? parse_leading_int64(*count).value_or(-1) : -1;
  if (p.count < 1) throw std::runtime_error("top_n_per_key_row: 'count' must be >= 1");
  p.partition_columns = sql::projection_from_csv(param(ctx, "partition_columns").value_or(""));
  p.sort_columns = sql::projection_from_csv(param(ctx, "sort_columns").value_or(""));
  for (const std::string& flag : sql::projection_from_csv(param(ctx, "sort_descending").value_or(""))) {
    p.sort_descending.push_back(flag == "1" || flag == "true");
  }
  if (p.sort_columns.empty() || p.sort_columns.size() != p.sort_descending.size()) {
    throw std::runtime_error("top_n_per_key_row: 'sort_columns' must be non-empty and match 'sort_descending' arity");
  }
  const std::string rank = param(ctx, "rank_kind").value_or("row_number");
  if (rank == "rank") {
    p.rank = Op::Rank::rank;
  } else if (rank == "dense_rank") {
    p.rank = Op::Rank::dense_rank;
  } else if (rank != "row_number") {
    throw std::runtime_error("top_n_per_key_row: unknown rank_kind '" + rank + "'");
  }
  if (const std::string schema = param(ctx, "columnar_output").value_or(""); !schema.empty()) {
    p.columnar_schema =
        sql::parse_row_schema(schema, sql::row_layout_from_param(param(ctx, "row_layout").value_or("")));
  }
  return std::make_shared<Op>(std::move(p));
}

}  // namespace rivul::sql_ops
