#include "connectors/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "columnar/poison.h"
#include "state/snapshot_stream.h"

namespace rivul::connectors {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// find_line_ends over the whole 64-byte blocks, two loads each: the read
// threads pass over every byte of the file once more after the copy.
[[gnu::target("avx2")]] std::size_t find_line_ends_avx2(const char* data, std::size_t size,
                                                         std::vector<std::uint32_t>& ends) {
  const __m256i newline = _mm256_set1_epi8('\n');
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 32));
    std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, newline))) |
                         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, newline)))}
                             << 32;
    for (; mask != 0; mask &= mask - 1) ends.push_back(static_cast<std::uint32_t>(at + __builtin_ctzll(mask)));
  }
  return at;
}
#endif

// Appends the offset of every '\n' of data[0, size) to `ends`. One pass over
// 64 bytes at a time, each '\n' taken from a mask: a search per line paid
// its setup once for every line of about a cache line or two.
void find_line_ends(const char* data, std::size_t size, std::vector<std::uint32_t>& ends) {
  std::size_t at = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) at = find_line_ends_avx2(data, size, ends);
#endif
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  const auto mask16 = [&](std::size_t from) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline))));
  };
  for (; at + 64 <= size; at += 64) {
    std::uint64_t mask = mask16(at) | mask16(at + 16) << 16 | mask16(at + 32) << 32 | mask16(at + 48) << 48;
    for (; mask != 0; mask &= mask - 1) ends.push_back(static_cast<std::uint32_t>(at + __builtin_ctzll(mask)));
  }
#endif
  for (; at < size; ++at) {
    if (data[at] == '\n') ends.push_back(static_cast<std::uint32_t>(at));
  }
}

}  // namespace

std::uint64_t LineBlock::number_of(std::string_view line) const noexcept {
  if (!buffer) return first_number;
  const char* begin = buffer.get();
  return first_number + static_cast<std::uint64_t>(std::count(begin, line.data(), '\n'));
}

// The buffers of a reader whose lines outlive the next read: kept for reuse
// as they are let go, at most `limit` of them. They are cut from slabs of
// huge pages where the system gives them: the decoders behind a split each
// read every n-th line of many buffers at once, and over small pages their
// reads ahead of the parse stalled on walks of the page tables.
class LineReader::BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  explicit BufferPool(std::size_t limit) : limit_(limit) {}
  ~BufferPool() {
    for (char* slab : slabs_) {
      RIVUL_UNPOISON(slab, kSlabBytes);
      ::operator delete(slab, std::align_val_t{kSlabAlignment});
    }
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer, waiting while all are held (after calling `before_wait`); null
  // once interrupted, or once `give_up` is set and wake() called.
  std::shared_ptr<char[]> take(const std::function<void()>& before_wait,
                               const std::atomic<bool>* give_up = nullptr) {
    std::unique_lock lock(mutex_);
    const auto given_up = [&] { return give_up != nullptr && give_up->load(std::memory_order_acquire); };
    const auto ready = [&] { return interrupted_ || given_up() || !idle_.empty() || made_ < limit_; };
    if (!ready()) {
      if (before_wait) {
        lock.unlock();
        before_wait();
        lock.lock();
      }
      returned_.wait(lock, ready);
    }
    if (interrupted_ || given_up()) return nullptr;
    char* memory = nullptr;
    if (!idle_.empty()) {
      memory = idle_.back();
      idle_.pop_back();
    } else {
      memory = cut_();
      ++made_;
    }
    RIVUL_UNPOISON(memory, kBufferBytes + kLinePadding);
    return std::shared_ptr<char[]>(memory, [pool = shared_from_this()](char* p) { pool->give_back(p); });
  }
  void interrupt() {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    returned_.notify_all();
  }
  // Wakes every take to look at its give_up flag again.
  void wake() {
    {
      std::lock_guard lock(mutex_);
    }
    returned_.notify_all();
  }

 private:
  // A buffer with a guard after its padding, off limits under the address
  // sanitizer as the buffers kept for reuse are.
  static constexpr std::size_t kStride = (kBufferBytes + kLinePadding + 64 + 63) / 64 * 64;
  static constexpr std::size_t kSlabAlignment = std::size_t{2} << 20;
  // A slab holds as many buffers as its two huge pages hold buffer bytes,
  // the paddings and guards that do not fit going onto a small page after
  // them: a slab of just the two huge pages held one buffer fewer, and a
  // full pool's last two buffers took a huge page of a slab of their own.
  static constexpr std::size_t kPerSlab = 2 * kSlabAlignment / kBufferBytes;
  static constexpr std::size_t kSlabBytes = (kPerSlab * kStride + 4095) / 4096 * 4096;
  static_assert(kPerSlab > 0 && kHeldBuffers % kPerSlab == 0);

  // Called under the lock.
  char* cut_() {
    if (slabs_.empty() || cut_in_slab_ == kPerSlab) {
      slabs_.reserve(slabs_.size() + 1);
      auto* slab = static_cast<char*>(::operator new(kSlabBytes, std::align_val_t{kSlabAlignment}));
      rivul::detail::advise_huge_pages(slab, kSlabBytes);
      RIVUL_POISON(slab, kSlabBytes);
      slabs_.push_back(slab);
      cut_in_slab_ = 0;
    }
    return slabs_.back() + kStride * cut_in_slab_++;
  }

  void give_back(char* memory) {
    RIVUL_POISON(memory, kBufferBytes + kLinePadding);
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(memory);
    }
    returned_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<char*> slabs_;
  std::size_t cut_in_slab_ = 0;
  std::vector<char*> idle_;
  std::size_t made_ = 0;
  std::size_t limit_;
  bool interrupted_ = false;
};

// Reads a regular file ahead of its reader on threads of its own, into
// buffers of the reader's pool, so that copying the bytes out of the file
// and finding the lines in them run side by side. With several threads each
// reads the next chunk once it holds a buffer, at the offset of its place in
// the file, and the reader takes the chunks in file order. The first chunk
// short of a full buffer is the end of the file, and the chunks after it
// are dropped; a read that fails ends the chunks with its errno, for the
// reader to report where it reaches it.
class LineReader::ReadAhead {
 public:
  struct Chunk {
    std::shared_ptr<char[]> buffer;
    std::size_t fill = 0;
    int error = 0;
    // The offset of every '\n' of the chunk, found as it is read.
    std::vector<std::uint32_t> ends;
  };

  // `first`, when given, is filled before any buffer of the pool.
  ReadAhead(int fd, std::int64_t offset, std::shared_ptr<BufferPool> pool, std::shared_ptr<char[]> first,
            std::size_t threads)
      : fd_(fd), offset_(offset), pool_(std::move(pool)), first_(std::move(first)) {
    widen(threads);
  }
  ~ReadAhead() {
    stop();
    for (std::thread& thread : threads_) thread.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reads on `threads` threads from now on; never fewer. Called under the
  // reader's lock that its destruction is made under.
  void widen(std::size_t threads) {
    std::lock_guard lock(mutex_);
    while (!stopped_.load(std::memory_order_relaxed) && threads_.size() < threads) {
      ++running_;
      threads_.emplace_back([this] { run_(); });
    }
  }

  // Ends the threads' waits; they read no further. The pool is the reader's
  // to interrupt.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
    pool_->wake();
  }

  // The next chunk in file order, waiting for it (after `before_wait`, as
  // LineReader::set_before_wait calls it); false once stopped or past the
  // last chunk.
  bool next(Chunk& chunk, const std::function<void(bool)>& before_wait) {
    std::unique_lock lock(mutex_);
    const auto due = [&] { return !ready_.empty() && ready_.front().first == taken_; };
    const auto ready = [&] {
      return stopped_.load(std::memory_order_relaxed) || due() || taken_ > last_ || running_ == 0;
    };
    // A read thread that waits for a buffer waits for lines handed out to be
    // let go; until one does, the chunk is on its way, and what the lines
    // are gathered into downstream need not be cut short.
    bool told = false;
    bool cut = false;
    while (!ready()) {
      const bool starved = starved_ > 0;
      if (before_wait && (!told || (starved && !cut))) {
        told = true;
        cut = cut || starved;
        lock.unlock();
        before_wait(starved);
        lock.lock();
        continue;
      }
      changed_.wait(lock, [&] { return ready() || (before_wait && !cut && starved_ > 0); });
    }
    if (!due()) return false;
    chunk = std::move(ready_.front().second);
    ready_.pop_front();
    ++taken_;
    // A read thread waiting for room is woken once half the chunks ahead
    // are taken, not at every take: it then reads a run of chunks instead
    // of waking once per chunk.
    const bool room = claimed_ - taken_ <= kAhead / 2;
    lock.unlock();
    if (room) changed_.notify_all();
    return true;
  }

 private:
  // Chunks read or being read and not taken yet: four MiB of them, enough to
  // keep the reader fed while the read threads wait for a core the decoders
  // hold (one MiB left the decoders of a four-way split waiting for lines),
  // and no more, which only kept more buffers made.
  static constexpr std::size_t kAhead = (std::size_t{4} << 20) / kBufferBytes;
  static_assert(kAhead >= 2 && kAhead <= kHeldBuffers);
  static constexpr std::uint64_t kNoLast = std::numeric_limits<std::uint64_t>::max();

  void run_() {
    read_();
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    changed_.notify_all();
  }

  void read_() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stopped_.load(std::memory_order_relaxed) || claimed_ > last_ || claimed_ - taken_ < kAhead;
        });
        if (stopped_.load(std::memory_order_relaxed) || claimed_ > last_) return;
      }
      Chunk chunk;
      std::shared_ptr<char[]> first;
      {
        std::lock_guard lock(mutex_);
        first = std::move(first_);
      }
      bool starved = false;
      const auto on_starved = [&] {
        {
          std::lock_guard lock(mutex_);
          ++starved_;
        }
        starved = true;
        changed_.notify_all();
      };
      try {
        chunk.buffer = first ? std::move(first) : pool_->take(on_starved, &stopped_);
      } catch (const std::bad_alloc&) {
        chunk.error = ENOMEM;
      }
      if (starved) {
        std::lock_guard lock(mutex_);
        --starved_;
      }
      if (!chunk.buffer && chunk.error == 0) return;  // interrupted or stopped
      // The place is taken once the buffer is held, so that the buffer a
      // consumer lets go reads the chunk the reader waits for.
      std::uint64_t index = 0;
      {
        std::lock_guard lock(mutex_);
        index = claimed_++;
      }
      std::int64_t at = offset_ + static_cast<std::int64_t>(index * kBufferBytes);
      while (chunk.error == 0 && chunk.fill < kBufferBytes) {
        const ssize_t n =
            ::pread(fd_, chunk.buffer.get() + chunk.fill, kBufferBytes - chunk.fill, static_cast<off_t>(at));
        if (n < 0) {
          if (errno != EINTR) chunk.error = errno;
          continue;
        }
        if (n == 0) break;
        chunk.fill += static_cast<std::size_t>(n);
        at += n;
      }
      if (chunk.buffer) {
        std::memset(chunk.buffer.get() + chunk.fill, 0, kLinePadding);
        // The lines are cut here, while the bytes are in this core's cache:
        // the reader then need not read them again before its decoders do.
        chunk.ends.reserve(chunk.fill / 128);
        find_line_ends(chunk.buffer.get(), chunk.fill, chunk.ends);
      }
      const bool last = chunk.error != 0 || chunk.fill < kBufferBytes;
      // Chunks past the end, let go outside the lock.
      std::vector<Chunk> dropped;
      {
        std::lock_guard lock(mutex_);
        if (index > last_) {
          dropped.push_back(std::move(chunk));
        } else {
          if (last) {
            last_ = index;
            while (!ready_.empty() && ready_.back().first > last_) {
              dropped.push_back(std::move(ready_.back().second));
              ready_.pop_back();
            }
          }
          auto place = std::find_if(ready_.begin(), ready_.end(), [&](const auto& r) { return r.first > index; });
          ready_.emplace(place, index, std::move(chunk));
        }
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  const int fd_;
  const std::int64_t offset_;
  const std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<char[]> first_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Chunks read and not taken, by their place in the file from offset_ in
  // chunks, in order.
  std::deque<std::pair<std::uint64_t, Chunk>> ready_;
  // Places handed to threads, places taken by the reader, and the place of
  // the last chunk once one was short or failed.
  std::uint64_t claimed_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t last_ = kNoLast;
  std::atomic<bool> stopped_{false};
  // Threads that have not given up or read their last chunk, and those of
  // them waiting for a buffer of the pool.
  std::size_t running_ = 0;
  std::size_t starved_ = 0;
  std::vector<std::thread> threads_;
};

LineReader::LineReader(std::string label, std::string shown) : label_(std::move(label)), shown_(std::move(shown)) {}

LineReader::~LineReader() { close(); }

int LineReader::open(const std::filesystem::path& path, std::string shown) {
  close();
  if (!shown.empty()) shown_ = std::move(shown);
  // Without O_NONBLOCK a pipe's open waits for its writer, beyond the reach
  // of a cancel.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  stream_ = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
  if (stream_) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    std::lock_guard lock(wake_mutex_);
    wake_fd_ = wake;
  } else {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  fd_ = fd;
  // A buffer that handed-out lines still point into is left to them at the
  // first read.
  if (!buffer_) buffer_ = std::make_shared_for_overwrite<char[]>(kBufferBytes + kLinePadding);
  shared_shown_.reset();
  last_block_.reset();
  carry_.clear();
  pos_ = fill_ = 0;
  offset_ = 0;
  file_pos_ = 0;
  read_error_ = 0;
  eof_ = false;
  lines_ = 0;
  seek_offset_ = 0;
  lines_before_ = 0;
  held_ = false;
  long_line_ = false;
  return 0;
}

void LineReader::close() noexcept {
  {
    std::lock_guard lock(wake_mutex_);
    ahead_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }
  stream_ = false;
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void LineReader::interrupt() noexcept {
  interrupted_.store(true, std::memory_order_release);
  std::lock_guard lock(wake_mutex_);
  if (pool_) pool_->interrupt();
  if (ahead_) ahead_->stop();
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter already wakes the reader.
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool LineReader::wait_readable_() {
  for (bool told = false;;) {
    if (interrupted_.load(std::memory_order_acquire)) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Only a wait that would block is announced.
    int ready = ::poll(fds, 2, 0);
    if (ready == 0) {
      if (!told && before_wait_) before_wait_(true);
      told = true;
      ready = ::poll(fds, 2, -1);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail_read_(errno);
    }
    if (fds[1].revents != 0) return false;
    // An error or hang-up is for the read to report.
    if (fds[0].revents != 0) return true;
  }
}

void LineReader::fail_read_(int error) const {
  throw std::runtime_error(label_ + ": cannot read " + shown_ + ": " + std::strerror(error));
}

void LineReader::set_line_limit(std::uint64_t max_bytes, std::string kind) {
  max_line_ = max_bytes;
  kind_ = std::move(kind);
}

void LineReader::fail_long_() {
  const std::string kind = kind_.empty() ? label_ : kind_;
  throw std::runtime_error(kind + ": line " + std::to_string(line_number() + 1) + " of " + shown_ +
                           " is longer than " + std::to_string(max_line_) + " bytes");
}

std::uint64_t LineReader::number_of(std::uint64_t read) {
  if (!lines_before_) {
    // Restored at a byte offset: the lines before it are counted once.
    std::uint64_t count = 0;
    auto scan = std::make_unique<char[]>(kBufferBytes);
    for (std::int64_t at = 0; at < seek_offset_;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(seek_offset_ - at, kBufferBytes));
      const ssize_t n = ::pread(fd_, scan.get(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      count += static_cast<std::uint64_t>(std::count(scan.get(), scan.get() + n, '\n'));
      at += n;
    }
    lines_before_ = count;
  }
  return *lines_before_ + read;
}

void LineReader::unread() noexcept {
  if (lines_ == 0 || held_) return;
  held_ = true;
  offset_ -= static_cast<std::int64_t>(last_advance_);
  --lines_;
}

void LineReader::seek(std::int64_t offset) {
  if (fd_ < 0) return;
  pos_ = fill_ = 0;
  carry_.clear();
  held_ = false;
  last_block_.reset();
  long_line_ = false;
  lines_ = 0;
  seek_offset_ = std::max<std::int64_t>(offset, 0);
  lines_before_.reset();
  if (seek_offset_ == 0) lines_before_ = 0;
  if (offset == -1) {
    eof_ = true;
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail_read_(errno);
  if (offset < 0 || (S_ISREG(st.st_mode) && offset > st.st_size)) {
    throw std::runtime_error(label_ + ": the restored offset " + std::to_string(offset) + " lies past the end of " +
                             shown_ + " (" + std::to_string(static_cast<long long>(st.st_size)) + " bytes)");
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail_read_(errno);
  {
    std::lock_guard lock(wake_mutex_);
    ahead_.reset();
  }
  file_pos_ = offset;
  read_error_ = 0;
  offset_ = offset;
  eof_ = false;
}

bool LineReader::own_buffer_() {
  const bool lent = block_ != nullptr && block_.use_count() > 1;
  if (buffer_ && !lent) {
    block_.reset();
    return true;
  }
  if (!buffer_) {
    buffer_ = std::make_shared_for_overwrite<char[]>(kBufferBytes + kLinePadding);
    return true;
  }
  // Lines handed out with their block still point into the buffer.
  std::shared_ptr<char[]> fresh = pool_or_make_()->take([this] {
    if (before_wait_) before_wait_(true);
  });
  if (!fresh) return false;
  buffer_ = std::move(fresh);
  block_.reset();
  return true;
}

std::shared_ptr<LineReader::BufferPool> LineReader::pool_or_make_() {
  std::lock_guard lock(wake_mutex_);
  if (!pool_) {
    pool_ = std::make_shared<BufferPool>(kHeldBuffers);
    if (interrupted_.load(std::memory_order_acquire)) pool_->interrupt();
  }
  return pool_;
}

void LineReader::set_decoders(std::uint32_t decoders) {
  const std::size_t threads = read_threads_for(decoders);
  // The count is the reading thread's; the lock guards the read-ahead.
  if (threads <= read_threads_) return;
  std::lock_guard lock(wake_mutex_);
  read_threads_ = threads;
  if (ahead_) ahead_->widen(threads);
}

void LineReader::refill_ahead_() {
  if (read_error_ != 0) fail_read_(read_error_);
  ReadAhead* ahead = nullptr;
  {
    std::shared_ptr<BufferPool> pool = pool_or_make_();
    std::lock_guard lock(wake_mutex_);
    if (!ahead_ && !interrupted_.load(std::memory_order_acquire)) {
      // The reader's own buffer is read into first, unless lines still
      // point into it.
      std::shared_ptr<char[]> first;
      if (buffer_ && !(block_ != nullptr && block_.use_count() > 1)) first = std::move(buffer_);
      ahead_ = std::make_unique<ReadAhead>(fd_, file_pos_, std::move(pool), std::move(first), read_threads_);
    }
    ahead = ahead_.get();
  }
  ReadAhead::Chunk chunk;
  if (ahead == nullptr || !ahead->next(chunk, before_wait_)) {
    eof_ = true;  // interrupted: nothing more is handed out
    return;
  }
  if (chunk.error != 0) {
    read_error_ = chunk.error;
    fail_read_(read_error_);
  }
  // Lines handed out with the old buffer's block keep it.
  block_.reset();
  buffer_ = std::move(chunk.buffer);
  fill_ = chunk.fill;
  ends_ = std::move(chunk.ends);
  next_end_ = 0;
  cut_ahead_ = true;
  file_pos_ += static_cast<std::int64_t>(fill_);
  if (fill_ < kBufferBytes) eof_ = true;
}

void LineReader::refill_() {
  pos_ = fill_ = 0;
  cut_ahead_ = false;
  if (!stream_) {
    refill_ahead_();
    return;
  }
  if (!own_buffer_()) {
    eof_ = true;  // interrupted: nothing more is handed out
    return;
  }
  while (fill_ < kBufferBytes) {
    if (stream_ && !wait_readable_()) return;
    const ssize_t n = ::read(fd_, buffer_.get() + fill_, kBufferBytes - fill_);
    if (n < 0) {
      if (errno == EINTR || (stream_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      fail_read_(errno);
    }
    if (n == 0) {
      eof_ = true;
      return;
    }
    fill_ += static_cast<std::size_t>(n);
    std::memset(buffer_.get() + fill_, 0, kLinePadding);
    // A stream hands out what has arrived rather than wait for a full buffer.
    if (stream_) return;
  }
}

void LineReader::reserve_long_line_() {
  if (stream_ || eof_) return;
  // The bytes after the buffer (a file that is no stream is read ahead),
  // looked at through a window that starts small: most lines end soon.
  const auto start = static_cast<off_t>(file_pos_);
  std::size_t window = 4096;
  std::uint64_t length = carry_.size();
  for (off_t at = start;;) {
    if (scan_.size() < window) scan_.resize(window);
    char* scan = scan_.data();
    const ssize_t n = ::pread(fd_, scan, window, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_read_(errno);
    }
    if (n == 0) break;
    const void* nl = std::memchr(scan, '\n', static_cast<std::size_t>(n));
    length += nl ? static_cast<std::uint64_t>(static_cast<const char*>(nl) - scan) : static_cast<std::uint64_t>(n);
    if (length > max_line_) fail_long_();
    if (nl) break;
    at += n;
    window = std::min(window * 2, kBufferBytes);
  }
  carry_.reserve(length + kLinePadding);
}

bool LineReader::hand_out_(std::string_view& line, std::string_view text, std::size_t advance, bool long_line) {
  if (text.size() > max_line_) fail_long_();
  if (long_line && carry_.capacity() - carry_.size() < kLinePadding) {
    carry_.reserve(carry_.size() + kLinePadding);
    text = carry_;
  }
  line = text;
  last_line_ = text;
  last_advance_ = advance;
  long_line_ = long_line;
  offset_ += static_cast<std::int64_t>(advance);
  ++lines_;
  return true;
}

bool LineReader::next(std::string_view& line) { return next_(line, nullptr); }

void LineReader::lend_buffer_(std::shared_ptr<const LineBlock>& block) {
  if (!block_) {
    if (!shared_shown_) shared_shown_ = std::make_shared<const std::string>(shown_);
    block_ = std::make_shared<LineBlock>();
    block_->buffer = buffer_;
    block_->shown = shared_shown_;
    // The line holding the buffer's first byte is the next one handed out,
    // or the one that began before it.
    block_->first_number = number_of(lines_ + 1) - (pos_ > 0 ? static_cast<std::uint64_t>(std::count(buffer_.get(), buffer_.get() + pos_, '\n')) : 0);
  }
  if (block.get() != block_.get()) block = block_;
  if (last_block_ != block_) last_block_ = block_;
}

std::size_t LineReader::next_lines(std::span<std::string_view> lines, std::shared_ptr<const LineBlock>& block) {
  // A held line, a long line's carry and the end of the buffer are next()'s.
  if (lines.empty() || fd_ < 0 || held_ || long_line_ || pos_ >= fill_ ||
      interrupted_.load(std::memory_order_acquire)) {
    return 0;
  }
  const char* data = buffer_.get();
  std::size_t n = 0;
  std::size_t pos = pos_;
  std::uint64_t bytes = 0;
  for (; n < lines.size() && pos < fill_; ++n) {
    std::size_t end = 0;
    if (cut_ahead_) {
      // The ends found when the buffer was read; next() may have gone past some.
      while (next_end_ < ends_.size() && ends_[next_end_] < pos) ++next_end_;
      if (next_end_ == ends_.size()) break;
      end = ends_[next_end_];
    } else {
      const void* nl = std::memchr(data + pos, '\n', fill_ - pos);
      if (nl == nullptr) break;
      end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
    }
    if (end - pos > max_line_) break;
    if (n == 0) lend_buffer_(block);
    lines[n] = std::string_view(data + pos, end - pos);
    bytes += end + 1 - pos;
    pos = end + 1;
  }
  if (n == 0) return 0;
  pos_ = pos;
  offset_ += static_cast<std::int64_t>(bytes);
  lines_ += n;
  last_line_ = lines[n - 1];
  last_advance_ = last_line_.size() + 1;
  return n;
}

bool LineReader::next(std::string_view& line, std::shared_ptr<const LineBlock>& block) {
  return next_(line, &block);
}

bool LineReader::next_(std::string_view& line, std::shared_ptr<const LineBlock>* block) {
  if (fd_ < 0 || interrupted_.load(std::memory_order_acquire)) return false;
  if (held_) {
    held_ = false;
    line = last_line_;
    offset_ += static_cast<std::int64_t>(last_advance_);
    ++lines_;
    if (block != nullptr) *block = last_block_;
    return true;
  }
  // A long line's string is not kept for the lines after it.
  if (long_line_) std::string().swap(carry_);
  long_line_ = false;
  // The block of a line in the buffer, made once per fill.
  const auto in_buffer = [&] {
    if (block != nullptr) lend_buffer_(*block);
  };
  // A line assembled in the carry comes with a copy of its own.
  const auto in_carry = [&] {
    if (block == nullptr) return;
    if (long_line_) {
      block->reset();
      last_block_.reset();
      return;
    }
    auto copy = std::make_shared<LineBlock>();
    copy->copy = carry_;
    if (!shared_shown_) shared_shown_ = std::make_shared<const std::string>(shown_);
    copy->shown = shared_shown_;
    copy->first_number = line_number();
    line = copy->copy;
    last_line_ = line;
    *block = std::move(copy);
    last_block_ = *block;
  };
  char* data = buffer_.get();
  if (pos_ < fill_) {
    if (const void* nl = std::memchr(data + pos_, '\n', fill_ - pos_)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      const std::string_view text(data + pos_, end - pos_);
      in_buffer();
      pos_ = end + 1;
      return hand_out_(line, text, text.size() + 1, false);
    }
  }
  // The line goes on past the buffer: assemble it in the carry.
  carry_.assign(data + pos_, fill_ - pos_);
  if (carry_.size() > max_line_) fail_long_();
  reserve_long_line_();
  while (!eof_) {
    refill_();
    if (fill_ == 0) break;
    data = buffer_.get();
    if (const void* nl = std::memchr(data, '\n', fill_)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      if (carry_.empty()) {
        // The line began with this buffer: it lies within it.
        const std::string_view text(data, end);
        in_buffer();
        pos_ = end + 1;
        return hand_out_(line, text, end + 1, false);
      }
      if (carry_.size() + end > max_line_) fail_long_();
      carry_.append(data, end);
      pos_ = end + 1;
      hand_out_(line, carry_, carry_.size() + 1, carry_.size() > kBufferBytes);
      in_carry();
      return true;
    }
    if (carry_.size() + fill_ > max_line_) fail_long_();
    carry_.append(data, fill_);
    pos_ = fill_;
  }
  pos_ = fill_ = 0;
  if (carry_.empty() || interrupted_.load(std::memory_order_acquire)) return false;
  hand_out_(line, carry_, carry_.size(), carry_.size() > kBufferBytes);
  in_carry();
  return true;
}

}  // namespace rivul::connectors
