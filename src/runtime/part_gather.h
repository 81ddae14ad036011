#pragma once

// The parts a stage reading several channels hands to one consumer on its
// own thread: cut together, up to BoundedChannel::kJoinedParts from all the
// channels, as a queued reader's pop cuts those queued behind one another,
// since the consumer pays for each batch it is handed. Up to kJoinedRows
// rows too: behind a skewed key each part is most of its batch, and what the
// consumer builds for one call grows with the rows it is handed.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel_impl.h"

namespace rivul::detail {

template <typename T>
class PartGather {
 public:
  using Element = StreamElement<T>;
  // Two decoded runs of SplitStage::kMinRunLines lines, each all one part
  // behind a skewed key; an even four-way split of such runs joins eight.
  static constexpr std::uint64_t kJoinedRows = 8192;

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
    if (!parts_.empty() && (parts_.size() == BoundedChannel<Element>::kJoinedParts ||
                            !joins_taken(parts_.front(), element) || rows_ + rows > kJoinedRows)) {
      flush(hand_on);
    }
    rows_ += rows;
    parts_.push_back(std::move(element));
  }
  // The parts gathered, as one batch: before anything else goes on and
  // before the stage waits.
  template <typename HandOn>
  void flush(HandOn&& hand_on) {
    if (parts_.empty()) return;
    if (parts_.size() == 1) {
      if (settle_taken(parts_.front())) hand_on(std::move(parts_.front()));
    } else if (Batch<T> joined = cut_together(parts_); !joined.empty()) {
      hand_on(Element::data(std::move(joined)));
    }
    parts_.clear();
    rows_ = 0;
  }

 private:
  std::vector<Element> parts_;
  // The rows of the parts gathered.
  std::uint64_t rows_ = 0;
};

}  // namespace rivul::detail
