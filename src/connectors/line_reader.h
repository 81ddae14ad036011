#pragma once

// The lines of one input file, read through a buffer of its own; a regular
// file is read ahead into the next buffers on threads of its own while the
// lines of the last are handed out. A read that fails is an exception naming
// the file, never taken for the end of it. A
// pipe, socket or device is waited on so that another thread can interrupt
// the wait; opening one never waits for its writer. A line longer than the
// limit fails the read; one longer than the buffer is assembled in a string
// of its own, sized to it when the file is a regular one.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_format.h"

namespace rivul::connectors {

struct BlockLedger;

// The bytes that lines handed out with their holder lie in: a read buffer,
// or the copy of one line that went on past a buffer. `first_number` is the
// number of the line that holds the first byte.
struct LineBlock {
  std::shared_ptr<char[]> buffer;
  std::string copy;
  std::uint64_t first_number = 0;
  // The file's name in error texts.
  std::shared_ptr<const std::string> shown;
  // Kept by whoever hands the lines on (connectors/file_source.h); set before
  // the first line leaves.
  mutable std::shared_ptr<BlockLedger> ledger;

  const char* data() const noexcept { return buffer ? buffer.get() : copy.data(); }
  // The number of a line that lies in this block.
  std::uint64_t number_of(std::string_view line) const noexcept;
};

class LineReader {
 public:
  // Each buffer costs its hand-offs (a chunk read ahead, the line across its
  // end, the block its lines are held by) whatever its size: half as many
  // buffers of twice the size hold as much text for less of them.
  static constexpr std::size_t kBufferBytes = 524288;
  // Buffers that lines handed out with their holder may keep alive at once;
  // a read that needs one more waits until one is let go. This bounds the
  // text a source has read and nobody has decoded yet, however many threads
  // decode it: the channels to the decoders bound what each queues, and a
  // bound that grew with them only kept more text idle, not the decoders
  // busier.
  static constexpr std::size_t kHeldBuffers = 16;
  // A regular file is read ahead by one thread, and one more for every four
  // decoders, up to kMaxReadThreads: copying the bytes out of the file is
  // the one part of a read that the decoders do not share.
  static constexpr std::size_t kMaxReadThreads = 4;
  static constexpr std::size_t read_threads_for(std::uint32_t decoders) noexcept {
    return std::min<std::size_t>(kMaxReadThreads, 1 + std::size_t{decoders} / 4);
  }
  // Bytes a long line's string holds beyond the line, for parsers that read
  // past the end of their input.
  static constexpr std::size_t kLinePadding = rivul::kLinePadding;
  static constexpr std::uint64_t kDefaultMaxLineBytes = std::uint64_t{1} << 30;

  // `label` begins every error text; `shown` names the file in it.
  LineReader(std::string label, std::string shown);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens `path` for reading at its start; the errno of a failure, 0 when
  // open. `shown` replaces the name errors give the file when not empty.
  int open(const std::filesystem::path& path, std::string shown = {});
  // Closes the file; nothing when none is open.
  void close() noexcept;
  bool is_open() const noexcept { return fd_ >= 0; }

  // Goes on at byte `offset`; -1 stands for the end, after which nothing is
  // read. An offset past the end of the file throws, naming it.
  void seek(std::int64_t offset);

  // A line of more than `max_bytes` throws std::runtime_error "<kind>: line
  // <n> of <file> is longer than <max_bytes> bytes" instead of being read.
  void set_line_limit(std::uint64_t max_bytes, std::string kind);

  // The next line without its '\n' ('\r' and NUL are line bytes), a view
  // valid until the next call; false at the end of the file. A last line
  // without '\n' is a line; a final '\n' gives no empty line after it.
  // False, and from then on, once interrupted; an unfinished line is dropped.
  bool next(std::string_view& line);
  // As next, with the block the line lies in: the view stays valid for as
  // long as the block lives. The reader reads into fresh memory while a
  // block of its buffer lives. A line longer than the buffer (long_line())
  // comes without a block. A line of a block with a buffer has
  // kLinePadding readable bytes after it: the bytes that follow it in the
  // file, and zeros past the end of what was read.
  bool next(std::string_view& line, std::shared_ptr<const LineBlock>& block);
  // The lines that follow in the buffer, as next(line, block) hands them out
  // one by one, up to lines.size() of them: written to the front of `lines`,
  // their count returned, all of them lying in `block`. Stops before a line
  // that does not end in the buffer or is longer than the limit, and gives 0
  // where next() has to read on, assemble or fail: next() then takes over.
  std::size_t next_lines(std::span<std::string_view> lines, std::shared_ptr<const LineBlock>& block);

  // The next call of next() hands out the last line again.
  void unread() noexcept;
  // The string holding the last line handed out when it was longer than the
  // buffer (with kLinePadding bytes of room after it), for a caller that
  // takes it apart; null otherwise. Not to be combined with unread().
  std::string* long_line() noexcept { return long_line_ ? &carry_ : nullptr; }
  // The number of the last line handed out, the file's first line being 1.
  std::uint64_t line_number() { return number_of(lines_); }
  // Lines handed out since the file was opened or sought; and the number of
  // the line that was the read-th of them.
  std::uint64_t lines_read() const noexcept { return lines_; }
  std::uint64_t number_of(std::uint64_t read);

  // From any thread: a wait for input ends and no further line is handed out.
  void interrupt() noexcept;
  // The lines handed out with their block are decoded by `decoders`
  // consumers side by side: a regular file is read ahead on
  // read_threads_for(decoders) threads from then on. The threads are never
  // fewer again.
  void set_decoders(std::uint32_t decoders);
  // Called on the reading thread before a read blocks, with `cut` true when
  // the wait may last until lines handed out with their block are let go
  // (for a buffer they hold, or for input from a stream), false when the
  // input is on its way: a chunk read ahead that the read threads are still
  // reading. Called once more, with true, when a wait that began without it
  // comes to need the lines let go.
  void set_before_wait(std::function<void(bool cut)> hook) { before_wait_ = std::move(hook); }

  // Every byte read was handed out and the end of the file was seen.
  bool exhausted() const noexcept { return !held_ && pos_ >= fill_ && eof_; }
  // The byte offset just after the last line handed out.
  std::int64_t offset() const noexcept { return offset_; }
  const std::string& shown() const noexcept { return shown_; }

 private:
  // Fills the buffer from the start: up to its size, fewer only at the end.
  void refill_();
  // For a stream: true once the file can be read, false when interrupted.
  bool wait_readable_();
  [[noreturn]] void fail_read_(int error) const;
  [[noreturn]] void fail_long_();
  // The carry holds the start of a line that goes on past the buffer: gives
  // it room for the whole line when its end can be found ahead of reading.
  void reserve_long_line_();
  // Hands out `line` and moves the offset on by `advance`.
  bool hand_out_(std::string_view& line, std::string_view text, std::size_t advance, bool long_line);
  bool next_(std::string_view& line, std::shared_ptr<const LineBlock>* block);
  // Hands out the buffer's block with a line that starts at pos_, made once
  // per fill.
  void lend_buffer_(std::shared_ptr<const LineBlock>& block);
  // Before the buffer is overwritten: a buffer that handed-out lines still
  // point into is left to them, and a fresh one taken. False once
  // interrupted while waiting for one.
  bool own_buffer_();

  class BufferPool;
  class ReadAhead;
  // The pool, made at its first use.
  std::shared_ptr<BufferPool> pool_or_make_();
  // refill_ for a file read ahead.
  void refill_ahead_();

  std::string label_;
  std::string shown_;
  std::shared_ptr<BufferPool> pool_;
  // The threads a read-ahead reads on, given to it when made.
  std::size_t read_threads_ = 1;
  // For a regular file once read: guarded by wake_mutex_, which interrupt()
  // takes to stop it.
  std::unique_ptr<ReadAhead> ahead_;
  // The file offset just after the bytes read into the buffer, and the
  // error of a read ahead that failed, reported again by every later read.
  std::int64_t file_pos_ = 0;
  int read_error_ = 0;
  // Where a line that goes on past the buffer is looked for ahead.
  std::vector<char> scan_;
  // The buffer, and the block describing it that lines are handed out with;
  // the block is made when the first line asks for it.
  std::shared_ptr<char[]> buffer_;
  std::shared_ptr<LineBlock> block_;
  std::shared_ptr<const std::string> shared_shown_;
  std::shared_ptr<const LineBlock> last_block_;
  std::string carry_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  // For a buffer read ahead: the offsets of its '\n's, and the first of
  // them that may lie at or after pos_.
  bool cut_ahead_ = false;
  std::vector<std::uint32_t> ends_;
  std::size_t next_end_ = 0;
  std::int64_t offset_ = 0;
  bool eof_ = false;
  std::uint64_t max_line_ = kDefaultMaxLineBytes;
  std::string kind_;
  // Lines handed out since the start, or since the last seek; the lines
  // before the seek's offset are counted when first asked for.
  std::uint64_t lines_ = 0;
  std::int64_t seek_offset_ = 0;
  std::optional<std::uint64_t> lines_before_;
  std::string_view last_line_;
  std::size_t last_advance_ = 0;
  bool held_ = false;
  bool long_line_ = false;
  int fd_ = -1;
  // Set for a file that is not a regular one: reads wait on it with wake_fd_.
  bool stream_ = false;
  std::atomic<bool> interrupted_{false};
  // Guards wake_fd_, which interrupt() writes from another thread.
  std::mutex wake_mutex_;
  int wake_fd_ = -1;
  std::function<void(bool)> before_wait_;
};

}  // namespace rivul::connectors
