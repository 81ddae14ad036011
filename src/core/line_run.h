#pragma once

// Lines of text read by a source and not decoded yet. A source that reads a
// whole input on one thread hands its lines on as they are; they are decoded
// where the batch is first taken from a channel, so that the subtasks behind
// a round-robin split each decode their own share side by side. The records
// a run decodes to are those the source would have decoded itself, in the
// same order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/small_object_pool.h"
#include "core/record.h"

namespace rivul {

template <typename T>
class LineRun final : public DeferredBatch<T> {
 public:
  // Decodes the run's lines, in order, into one batch. Called from any
  // thread, several at once.
  using Decoder = std::function<Batch<T>(const LineRun<T>&)>;
  // The decoder of a source's runs, and how many consumers decode them side
  // by side: a split that spreads the runs over its branches raises the
  // count, and the source keeps more text in flight for them.
  struct Decoding {
    Decoder decode;
    mutable std::atomic<std::uint32_t> decoders{1};

    explicit Decoding(Decoder d) : decode(std::move(d)) {}
    void decoded_by(std::uint32_t n) const noexcept {
      std::uint32_t seen = decoders.load(std::memory_order_relaxed);
      while (n > seen && !decoders.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
      }
    }
  };
  using DecodingPtr = std::shared_ptr<const Decoding>;
  // Whatever holds the bytes the lines point into.
  using Block = std::shared_ptr<const void>;

  // A block and the index one past its last line: lines point into the
  // blocks in order, and the run keeps them alive.
  struct Span {
    Block block;
    std::size_t end = 0;
  };

  LineRun(DecodingPtr decoder, std::vector<Span> blocks, std::vector<std::string_view> lines)
      : decoder_(std::move(decoder)), blocks_(std::move(blocks)), lines_(std::move(lines)) {
    for (std::string_view line : lines_) bytes_ += line.size() + sizeof(std::string_view);
  }

  Batch<T> resolve(std::uint32_t) const override { return decoder_->decode(*this); }
  std::uint64_t rows(std::uint32_t) const noexcept override { return lines_.size(); }
  // The bytes of its own lines: runs cut from one block share it.
  std::uint64_t retained_bytes(std::uint32_t) const noexcept override { return bytes_; }
  const LineRun<T>* lines() const noexcept override { return this; }

  const DecodingPtr& decoder() const noexcept { return decoder_; }
  std::span<const std::string_view> line_views() const noexcept { return lines_; }
  const std::vector<Span>& blocks() const noexcept { return blocks_; }

 private:
  DecodingPtr decoder_;
  std::vector<Span> blocks_;
  std::vector<std::string_view> lines_;
  std::uint64_t bytes_ = 0;
};

// Gathers lines of several runs of one decoder into a new run.
template <typename T>
class LineRunBuilder {
 public:
  using Block = typename LineRun<T>::Block;

  bool empty() const noexcept { return lines_.empty(); }
  std::size_t size() const noexcept { return lines_.size(); }
  // The blocks the lines gathered point into.
  std::size_t blocks() const noexcept { return blocks_.size(); }
  // Whether lines of a run with this decoder may join the lines gathered.
  bool takes(const typename LineRun<T>::DecodingPtr& decoder) const noexcept {
    return lines_.empty() || decoder == decoder_;
  }
  void reserve(std::size_t lines) { lines_.reserve(lines); }
  // Takes the block by its own pointer type: a line of the block the last
  // one came from then costs no count on the shared block.
  template <typename B>
  void add(const typename LineRun<T>::DecodingPtr& decoder, const std::shared_ptr<B>& block,
           std::string_view line) {
    into_block_(decoder, block, lines_.empty());
    lines_.push_back(line);
    blocks_.back().end = lines_.size();
  }
  // Lines of one block at once, the blank ones left out; gives how many
  // were added.
  template <typename B>
  std::size_t add_lines(const typename LineRun<T>::DecodingPtr& decoder, const std::shared_ptr<B>& block,
                        std::span<const std::string_view> lines) {
    const std::size_t start = lines_.size();
    for (const std::string_view line : lines) {
      if (!line.empty()) lines_.push_back(line);
    }
    const std::size_t at = lines_.size();
    if (at == start) return 0;
    into_block_(decoder, block, start == 0);
    blocks_.back().end = at;
    return at - start;
  }
  // The batch of the lines gathered; the builder starts over.
  Batch<T> finish() {
    std::shared_ptr<const LineRun<T>> run = columnar::make_pooled<LineRun<T>>(std::move(decoder_), std::move(blocks_), std::move(lines_));
    decoder_.reset();
    blocks_.clear();
    lines_.clear();
    return Batch<T>(std::move(run), 0);
  }

 private:
  // Lines about to be added: the decoder when they are the first, and a
  // span of their block unless the last span is of it already.
  template <typename B>
  void into_block_(const typename LineRun<T>::DecodingPtr& decoder, const std::shared_ptr<B>& block, bool first) {
    if (first) decoder_ = decoder;
    if (blocks_.empty() || blocks_.back().block.get() != static_cast<const void*>(block.get())) {
      blocks_.push_back({block, 0});
    }
  }

  typename LineRun<T>::DecodingPtr decoder_;
  std::vector<typename LineRun<T>::Span> blocks_;
  std::vector<std::string_view> lines_;
};

}  // namespace rivul
