#pragma once

// The parts a stage reading several channels hands to one consumer on its
// own thread: cut together, up to BoundedChannel::kJoinedParts from all the
// channels, as a queued reader's pop cuts those queued behind one another,
// since the consumer pays for each batch it is handed. Up to kJoinedRows
// rows too: behind a skewed key each part is most of its batch, and what the
// consumer builds for one call grows with the rows it is handed; a part that
// is all of a large batch is handed on alone, uncopied. A consumer
// that reads rows where they are (DeferredBatch::cut_runs) is handed the
// parts uncut instead, saving it a copy of every cell.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel_impl.h"

namespace rivul::detail {

// Parts handed on together uncut: their rows cut together only when the
// consumer reads the batch as anything but its runs.
template <typename T>
class GatheredParts final : public DeferredBatch<T> {
 public:
  using Run = typename DeferredBatch<T>::CutRun;

  GatheredParts(std::vector<StreamElement<T>> parts, std::vector<std::int32_t> rows,
                const std::vector<std::size_t>& ends)
      : parts_(std::move(parts)), rows_(std::move(rows)) {
    std::size_t from = 0;
    for (std::size_t k = 0; k < parts_.size(); ++k) {
      if (ends[k] == from) continue;
      runs_.push_back(Run{parts_[k].batch().deferred->cut_source(),
                          std::span<const std::int32_t>(rows_.data() + from, ends[k] - from)});
      from = ends[k];
    }
  }

  // Resolved once, by the consumer that took it.
  Batch<T> resolve(std::uint32_t) const override { return cut_together(parts_); }
  std::uint64_t rows(std::uint32_t) const noexcept override { return rows_.size(); }
  std::uint64_t retained_bytes(std::uint32_t) const noexcept override {
    std::uint64_t bytes = 0;
    for (const auto& part : parts_) bytes += part.batch().deferred->retained_bytes(part.batch().deferred_part);
    return bytes;
  }
  std::span<const Run> cut_runs() const noexcept override { return runs_; }

 private:
  mutable std::vector<StreamElement<T>> parts_;
  std::vector<std::int32_t> rows_;
  std::vector<Run> runs_;
};

template <typename T>
class PartGather {
 public:
  using Element = StreamElement<T>;
  // Two decoded runs of SplitStage::kRunLines lines, each all one part
  // behind a skewed key; an even four-way split of such runs joins eight.
  static constexpr std::uint64_t kJoinedRows = 8192;
  // A part that is all of a batch this large goes on as that batch: joining
  // it would copy every cell to spare the consumer one call.
  static constexpr std::uint64_t kWholeRows = 2048;

  // A data element taken uncut; `hand_on` gets what goes on now, resolved:
  // the parts gathered so far when this one does not join them, and an
  // element that is no such part.
  template <typename HandOn>
  void add(Element element, HandOn&& hand_on) {
    // Only parts of columnar batches are cut together.
    if (!joins_taken(element, element)) {
      flush(hand_on);
      if (settle_taken(element)) hand_on(std::move(element));
      return;
    }
    // Counting a part's rows routes its batch, here on the consumer's
    // thread, as cutting it would.
    const Batch<T>& part = element.batch();
    const std::uint64_t rows = part.deferred->rows(part.deferred_part);
    if (!uncut_ && rows >= kWholeRows && rows == part.deferred->cut_source()->size()) {
      flush(hand_on);
      if (settle_taken(element)) hand_on(std::move(element));
      return;
    }
    if (!parts_.empty() && (parts_.size() == BoundedChannel<Element>::kJoinedParts ||
                            !joins_taken(parts_.front(), element) || rows_ + rows > kJoinedRows)) {
      flush(hand_on);
    }
    rows_ += rows;
    parts_.push_back(std::move(element));
  }
  // Whether the consumer reads the parts' rows where they are.
  void hand_uncut(bool uncut) noexcept { uncut_ = uncut; }
  // The parts gathered, as one batch: before anything else goes on and
  // before the stage waits.
  template <typename HandOn>
  void flush(HandOn&& hand_on) {
    if (parts_.empty()) return;
    if (uncut_ && hand_uncut_(hand_on)) {
      // Handed on, unless they came to no rows.
    } else if (parts_.size() == 1) {
      if (settle_taken(parts_.front())) hand_on(std::move(parts_.front()));
    } else if (Batch<T> joined = cut_together(parts_); !joined.empty()) {
      hand_on(Element::data(std::move(joined)));
    }
    parts_.clear();
    rows_ = 0;
  }

 private:
  // False, handing nothing, when a part is no cut of its batch's rows.
  template <typename HandOn>
  bool hand_uncut_(HandOn& hand_on) {
    std::vector<std::int32_t> rows;
    std::vector<std::size_t> ends;
    ends.reserve(parts_.size());
    for (const Element& part : parts_) {
      if (!part.batch().deferred->cut_rows(part.batch().deferred_part, rows)) return false;
      ends.push_back(rows.size());
    }
    if (rows.empty()) return true;
    auto gathered = std::make_shared<GatheredParts<T>>(std::move(parts_), std::move(rows), ends);
    hand_on(Element::data(Batch<T>(std::move(gathered), 0)));
    return true;
  }

  std::vector<Element> parts_;
  bool uncut_ = false;
  // The rows of the parts gathered.
  std::uint64_t rows_ = 0;
};

}  // namespace rivul::detail
