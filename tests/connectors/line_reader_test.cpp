// The line reader's lines handed out with their block: they stay intact
// while later reads go on, the block tells each line's number, and the
// reader waits for a buffer once every one it may keep is held, until one is
// let go or the read is interrupted; a file read ahead on several threads
// hands out its lines in file order.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "connectors/line_reader.h"
#include "support/line_jobs.h"

namespace rivul {
namespace {

using connectors::LineReader;
using namespace std::chrono_literals;

struct Held {
  std::string_view line;
  std::shared_ptr<const connectors::LineBlock> owner;
};

// Lines of `width` bytes, numbered, enough to fill `buffers` read buffers.
std::vector<std::string> numbered_lines(std::size_t buffers, std::size_t width) {
  std::vector<std::string> lines;
  for (std::size_t bytes = 0; bytes < buffers * LineReader::kBufferBytes; bytes += width + 1) {
    std::string line = std::to_string(lines.size());
    line.resize(width, '.');
    lines.push_back(std::move(line));
  }
  return lines;
}

class LineReaderHolders : public ::testing::Test {
 protected:
  void write(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testing::write_file(dir_ / "in.txt", text);
    ASSERT_EQ(reader_.open(dir_.path() / "in.txt"), 0);
  }

  testing::TempDir dir_;
  LineReader reader_{"test", "in.txt"};
};

TEST_F(LineReaderHolders, HeldLinesStayIntactAcrossLaterReads) {
  // 333-byte lines do not divide the buffer: some lines cross from one
  // buffer into the next.
  const auto lines = numbered_lines(4, 333);
  write(lines);
  std::vector<Held> held;
  Held h;
  while (reader_.next(h.line, h.owner)) held.push_back(h);
  ASSERT_EQ(held.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(held[i].line, lines[i]) << i;
    // The block knows the line's number (counted from its start, so only
    // some lines and every copied one are asked) and its file.
    if (i % 61 == 0 || held[i].owner->buffer == nullptr) { ASSERT_EQ(held[i].owner->number_of(held[i].line), i + 1); }
    ASSERT_EQ(*held[i].owner->shown, "in.txt");
  }
  EXPECT_EQ(reader_.offset(), static_cast<std::int64_t>(lines.size() * 334));
}

// A file read ahead on several threads, one more for every four decoders,
// hands out its lines in file order, through its last chunk whether that is
// short or the file ends where a buffer ends, and again from an offset it is
// sought to. Lines of 1023 bytes fill each buffer exactly.
TEST_F(LineReaderHolders, LinesReadAheadOnSeveralThreadsComeInFileOrder) {
  EXPECT_EQ(LineReader::read_threads_for(1), 1u);
  EXPECT_EQ(LineReader::read_threads_for(4), 2u);
  EXPECT_EQ(LineReader::read_threads_for(1000), LineReader::kMaxReadThreads);
  struct Case {
    const char* what;
    std::size_t width;
    std::size_t buffers;
    std::uint32_t decoders;
  };
  const Case cases[] = {
      {"one thread", 333, 12, 1},
      // More chunks than are read ahead at once: the read thread waits for
      // room again and again and must be woken each time.
      {"one thread, many times the chunks read ahead", 333, 70, 1},
      {"two threads, lines across buffer ends", 333, 12, 4},
      {"two threads, the file ending with a buffer", 1023, 12, 4},
      {"four threads", 333, 21, 16},
      {"four threads, the file ending with a buffer", 1023, 21, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lines = numbered_lines(c.buffers, c.width);
    write(lines);
    const auto read_from = [&](std::size_t first) {
      Held h;
      for (std::size_t i = first; i < lines.size(); ++i) {
        ASSERT_TRUE(reader_.next(h.line, h.owner)) << i;
        ASSERT_EQ(h.line, lines[i]);
        // Widened once the first lines are out, as a source learns it.
        if (i == first) reader_.set_decoders(c.decoders);
      }
      EXPECT_FALSE(reader_.next(h.line, h.owner));
      EXPECT_TRUE(reader_.exhausted());
      EXPECT_EQ(reader_.offset(), static_cast<std::int64_t>(lines.size() * (c.width + 1)));
    };
    read_from(0);
    const std::size_t middle = lines.size() / 3;
    reader_.seek(static_cast<std::int64_t>(middle * (c.width + 1)));
    read_from(middle);
    EXPECT_EQ(reader_.line_number(), lines.size());
  }
}

// Lines taken many at once are those next() hands out one by one: the same
// views with the same blocks, numbers and offsets, blank lines and lines that
// cross from one buffer into the next included, however many are asked for at
// a time and mixed with next(). A line past the limit, a held line and the end
// of the buffer are left to next().
TEST_F(LineReaderHolders, LinesTakenManyAtOnceAreTheLinesNextHandsOut) {
  // Long lines with a blank one now and then; and lines of a few bytes, many
  // of which end within each 64 bytes, before long ones.
  auto long_lines = numbered_lines(2, 333);
  for (std::size_t i = 5; i < long_lines.size(); i += 97) long_lines[i].clear();
  std::vector<std::string> short_lines;
  for (std::size_t i = 0; i < 10000; ++i) short_lines.push_back(std::string(i % 5, 'x'));
  short_lines.insert(short_lines.end(), long_lines.begin(), long_lines.end());
  for (const auto& lines : {long_lines, short_lines}) {
    SCOPED_TRACE(lines.size());
    write(lines);
    struct Read {
      std::string line;
      std::uint64_t number;
      std::int64_t offset;
    };
    const auto one_by_one = [&] {
      LineReader reader{"test", "in.txt"};
      EXPECT_EQ(reader.open(dir_.path() / "in.txt"), 0);
      std::vector<Read> out;
      Held h;
      while (reader.next(h.line, h.owner)) {
        out.push_back({std::string(h.line), h.owner->number_of(h.line), reader.offset()});
      }
      return out;
    };
    const std::vector<Read> expected = one_by_one();
    ASSERT_EQ(expected.size(), lines.size());
    for (const std::size_t width : {1u, 7u, 256u, 100000u}) {
      SCOPED_TRACE(width);
      LineReader reader{"test", "in.txt"};
      ASSERT_EQ(reader.open(dir_.path() / "in.txt"), 0);
      std::vector<std::string_view> views(width);
      std::shared_ptr<const connectors::LineBlock> block;
      std::vector<Read> got;
      for (std::size_t turn = 0;; ++turn) {
        // Every third turn goes through next(), as a source does where the
        // lines in the buffer end.
        const std::size_t n = turn % 3 == 2 ? 0 : reader.next_lines(views, block);
        for (std::size_t i = 0; i < n; ++i) got.push_back({std::string(views[i]), block->number_of(views[i]), -1});
        if (n > 0) {
          got.back().offset = reader.offset();
          continue;
        }
        Held h;
        if (!reader.next(h.line, h.owner)) break;
        block = h.owner;
        got.push_back({std::string(h.line), h.owner->number_of(h.line), reader.offset()});
      }
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].line, expected[i].line) << i;
        ASSERT_EQ(got[i].number, expected[i].number) << i;
        if (got[i].offset >= 0) { ASSERT_EQ(got[i].offset, expected[i].offset) << i; }
      }
      EXPECT_EQ(reader.lines_read(), lines.size());
    }
  }

  // A line past the limit is next()'s to refuse, with its number; a line
  // handed out again after unread() comes from next().
  testing::write_file(dir_ / "long.txt", "ab\ncd\n" + std::string(40, 'x') + "\nef\n");
  LineReader reader{"test", "long.txt"};
  ASSERT_EQ(reader.open(dir_.path() / "long.txt"), 0);
  reader.set_line_limit(10, "kind");
  std::vector<std::string_view> views(8);
  std::shared_ptr<const connectors::LineBlock> block;
  // Nothing is in the buffer before the first read.
  EXPECT_EQ(reader.next_lines(views, block), 0u);
  Held h;
  ASSERT_TRUE(reader.next(h.line, h.owner));
  EXPECT_EQ(h.line, "ab");
  ASSERT_EQ(reader.next_lines(views, block), 1u);
  EXPECT_EQ(views[0], "cd");
  EXPECT_EQ(block, h.owner);
  reader.unread();
  EXPECT_EQ(reader.next_lines(views, block), 0u);
  ASSERT_TRUE(reader.next(h.line, h.owner));
  EXPECT_EQ(h.line, "cd");
  EXPECT_EQ(reader.next_lines(views, block), 0u);
  EXPECT_EQ(testing::error_of([&] { reader.next(h.line, h.owner); }),
            "kind: line 3 of long.txt is longer than 10 bytes");
}

// However many consumers decode the lines, the reader holds no more buffers
// than its own limit: the text read ahead of the decoders stays bounded.
TEST_F(LineReaderHolders, AReadWaitsWhileEveryBufferIsHeldUntilOneIsLetGoOrItIsInterrupted) {
  const std::size_t width = 1023;
  const std::size_t per_buffer = LineReader::kBufferBytes / (width + 1);
  for (const std::uint32_t decoders : {1u, 4u}) {
    SCOPED_TRACE(decoders);
    const std::size_t limit = LineReader::kHeldBuffers;
    const auto lines = numbered_lines(limit + 4, width);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testing::write_file(dir_ / "in.txt", text);
    LineReader reader{"test", "in.txt"};
    ASSERT_EQ(reader.open(dir_.path() / "in.txt"), 0);
    // Told once the first lines are out, as a source learns it.
    bool told = false;
    // One line of every buffer read is held, up to the limit.
    std::vector<Held> held;
    Held h;
    while (held.size() < limit + 1 && reader.next(h.line, h.owner)) {
      if (held.empty() || h.owner != held.back().owner) held.push_back(h);
      if (!told) reader.set_decoders(decoders);
      told = true;
    }
    ASSERT_EQ(held.size(), limit + 1);

    std::mutex mutex;
    std::condition_variable more;
    std::size_t taken = 0;
    auto rest = std::async(std::launch::async, [&] {
      Held next;
      while (reader.next(next.line, next.owner)) {
        std::lock_guard lock(mutex);
        ++taken;
        more.notify_all();
      }
    });
    const auto taken_at_least = [&](std::size_t n) {
      std::unique_lock lock(mutex);
      return more.wait_for(lock, 20s, [&] { return taken >= n; });
    };
    // The rest of the last buffer, then a wait for another.
    ASSERT_TRUE(taken_at_least(per_buffer - 1));
    EXPECT_EQ(rest.wait_for(200ms), std::future_status::timeout) << taken << " lines read";
    std::size_t before = 0;
    {
      std::lock_guard lock(mutex);
      before = taken;
    }
    // A buffer let go: the read goes on through one more buffer.
    held.erase(held.begin() + 1);
    EXPECT_TRUE(taken_at_least(before + per_buffer));
    reader.interrupt();
    ASSERT_EQ(rest.wait_for(20s), std::future_status::ready);
    EXPECT_LT(taken, lines.size());
  }
}

// A read that waits for a chunk read ahead tells its hook whether it waits
// for lines handed out to be let go: a consumer that gathers lines lets
// them go then, and only then, and the read goes on to the end of the file.
TEST_F(LineReaderHolders, AWaitForABufferThatGatheredLinesHoldHasThemLetGo) {
  const auto lines = numbered_lines(3 * LineReader::kHeldBuffers, 1023);
  for (const std::uint32_t decoders : {1u, 4u}) {
    SCOPED_TRACE(decoders);
    write(lines);
    reader_.set_decoders(decoders);
    std::vector<Held> gathered;
    std::size_t cut = 0;
    reader_.set_before_wait([&](bool needs_lines) {
      if (!needs_lines) return;
      ++cut;
      gathered.clear();
    });
    std::size_t read = 0;
    auto all = std::async(std::launch::async, [&] {
      Held h;
      while (reader_.next(h.line, h.owner)) {
        if (h.line.substr(0, h.line.find('.')) != std::to_string(read)) break;
        ++read;
        gathered.push_back(h);
      }
    });
    const bool done = all.wait_for(60s) == std::future_status::ready;
    if (!done) reader_.interrupt();
    all.wait();
    ASSERT_TRUE(done) << read << " lines read";
    EXPECT_EQ(read, lines.size());
    EXPECT_GT(cut, 0u);
    reader_.set_before_wait(nullptr);
    gathered.clear();
  }
}

}  // namespace
}  // namespace rivul
