// The Nexmark event generator: persons, auctions and bids of an online
// auction as three JSON-lines files (person.jsonl, auction.jsonl, bid.jsonl),
// for a number of events and a seed, and the side input of q13
// (side_input.jsonl: keys 0 to 9999, each with a text). The same seed and
// count give the same bytes on every run: integer arithmetic and a random
// generator of our own only.
//
//   nexmark_generate --events N [--seed S] --out DIR   (DIR is created)
//
// Event n is a person when n % 50 is 0, an auction when it is 1 to 3 and a
// bid otherwise. Ids count from 1000 in order of appearance, so a bid or an
// auction refers only to persons and auctions that came before it.
//
// Time moves kPaceMs per event. Each block of kBlock events shares the
// block's time slots in a shuffled order, one slot of kPaceMs each, and an
// event takes a millisecond within its slot: no two events share a time
// (ranking ties on time never depend on arrival), and an event is less than
// kBlock * kPaceMs = 2000 ms behind any event before it, which the queries'
// watermark delay of 2000 ms covers, so no event is ever late. Times are
// epoch milliseconds, the form a TIMESTAMP(3) column reads from JSON. An
// auction stays open for 2 to 20 seconds (expires - date_time).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::int64_t kStartMs = 1436918400000;  // 2015-07-15 00:00:00 UTC
constexpr std::int64_t kPaceMs = 10;
constexpr int kBlock = 200;
constexpr std::int64_t kFirstId = 1000;
constexpr std::int64_t kMinAuctionMs = 2000;
constexpr std::int64_t kMaxAuctionMs = 20000;
constexpr int kEventsPerCycle = 50;  // 1 person, 3 auctions, 46 bids

// xoshiro256** seeded through splitmix64.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& word : s_) {
      seed += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, n), n > 0 (the multiply-shift bias is far below what any query sees).
  std::int64_t below(std::int64_t n) {
    return static_cast<std::int64_t>((static_cast<unsigned __int128>(next()) * static_cast<std::uint64_t>(n)) >> 64);
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// One output file behind a large buffer; any failed write ends the program.
class Output {
 public:
  Output(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fail("cannot create");
    buffer_.reserve(kFlushAt + 4096);
  }
  ~Output() {
    flush();
    if (::close(fd_) != 0) fail("cannot close");
  }

  std::string& line() { return buffer_; }
  void end_line() {
    buffer_ += '\n';
    if (buffer_.size() >= kFlushAt) flush();
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;

  void flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot write");
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  [[noreturn]] void fail(const char* what) const {
    std::fprintf(stderr, "nexmark_generate: %s %s: %s\n", what, path_.c_str(), std::strerror(errno));
    std::exit(1);
  }

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

void put_int(std::string& out, std::int64_t v) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  const bool negative = v < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
}

// Six letters from each 64-bit draw, ten bits apiece.
void put_letters(std::string& out, Random& random, std::int64_t count) {
  while (count > 0) {
    std::uint64_t bits = random.next();
    for (int i = 0; i < 6 && count > 0; ++i, --count, bits >>= 10) {
      out += static_cast<char>('a' + (((bits & 1023) * 26) >> 10));
    }
  }
}

// One JSON object on a line of `output`, its members written in order. No
// text needs escaping: letters, digits, spaces and URL characters only.
class Object {
 public:
  Object(Output& output, Random& random) : output_(output), out_(output.line()), random_(random) { out_ += '{'; }
  ~Object() {
    out_ += '}';
    output_.end_line();
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void number(std::string_view name, std::int64_t v) {
    key(name);
    put_int(out_, v);
  }
  void text(std::string_view name, std::string_view v) {
    key(name);
    out_ += '"';
    out_ += v;
    out_ += '"';
  }
  // `count` random letters.
  void letters(std::string_view name, std::int64_t count) {
    key(name);
    out_ += '"';
    put_letters(out_, random_, count);
    out_ += '"';
  }

 private:
  void key(std::string_view name) {
    if (out_.back() != '{') out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  Output& output_;
  std::string& out_;
  Random& random_;
};

constexpr std::string_view kFirstNames[] = {"Ada",   "Bruno", "Chloe", "Dmitri", "Elena", "Farid", "Greta",
                                            "Hiro",  "Ines",  "Jonas", "Kemal",  "Lucia", "Mateo", "Noor"};
constexpr std::string_view kLastNames[] = {"Alder", "Brook", "Carver", "Dunmore", "Ellis", "Fenwick",
                                           "Garza", "Hollis", "Ivers", "Jansen", "Kowal"};
struct Place {
  std::string_view city;
  std::string_view state;
};
constexpr Place kPlaces[] = {{"Portland", "OR"}, {"Bend", "OR"},   {"Boise", "ID"},    {"Nampa", "ID"},
                             {"Fresno", "CA"},   {"Oakland", "CA"}, {"Phoenix", "AZ"}, {"Tacoma", "WA"},
                             {"Spokane", "WA"},  {"Casper", "WY"}};
constexpr std::string_view kChannels[] = {"Apple", "Google", "Facebook", "Baidu"};
constexpr std::int64_t kChannelCount = 10000;
constexpr std::int64_t kSideInputKeys = 10000;

// A price in cents, log-uniform from 1 to 10^6 units: three significant digits times a power of ten.
std::int64_t price(Random& random) {
  std::int64_t p = 100 + random.below(900);
  for (std::int64_t e = random.below(6); e > 0; --e) p *= 10;
  return p;
}

class Generator {
 public:
  Generator(std::uint64_t seed, const std::string& dir)
      : random_(seed),
        persons_(dir + "/person.jsonl"),
        auctions_(dir + "/auction.jsonl"),
        bids_(dir + "/bid.jsonl"),
        side_input_(dir + "/side_input.jsonl") {}

  void side_input() {
    for (std::int64_t key = 0; key < kSideInputKeys; ++key) {
      Object line(side_input_, random_);
      line.number("key", key);
      line.letters("value", 4 + random_.below(12));
    }
  }

  void event(std::int64_t n) {
    const int position = static_cast<int>(n % kBlock);
    if (position == 0) shuffle_slots();
    const std::int64_t time = kStartMs + (n - position + slots_[position]) * kPaceMs + random_.below(kPaceMs);
    const int kind = static_cast<int>(n % kEventsPerCycle);
    if (kind == 0) {
      person(time);
    } else if (kind <= 3) {
      auction(time);
    } else {
      bid(time);
    }
  }

 private:
  void shuffle_slots() {
    for (int i = 0; i < kBlock; ++i) slots_[i] = i;
    for (int i = kBlock - 1; i > 0; --i) std::swap(slots_[i], slots_[random_.below(i + 1)]);
  }

  // One of the most recent `hot` ids with probability one half, else one of the last `window`.
  std::int64_t recent(std::int64_t next_id, std::int64_t hot, std::int64_t window) {
    const std::int64_t count = next_id - kFirstId;
    const std::int64_t span = random_.below(2) == 0 ? hot : window;
    return next_id - 1 - random_.below(span < count ? span : count);
  }

  void person(std::int64_t time) {
    const std::int64_t id = next_person_++;
    const std::string_view first = kFirstNames[random_.below(std::size(kFirstNames))];
    const std::string_view last = kLastNames[random_.below(std::size(kLastNames))];
    const Place& place = kPlaces[random_.below(std::size(kPlaces))];
    Object line(persons_, random_);
    line.number("id", id);
    scratch_.assign(first).append(" ").append(last);
    line.text("name", scratch_);
    scratch_.assign(first).append(".").append(last);
    put_int(scratch_, id);
    scratch_ += "@example.com";
    line.text("email_address", scratch_);
    scratch_.clear();
    for (int group = 0; group < 4; ++group) {
      if (group > 0) scratch_ += ' ';
      put_int(scratch_, 1000 + random_.below(9000));
    }
    line.text("credit_card", scratch_);
    line.text("city", place.city);
    line.text("state", place.state);
    line.number("date_time", time);
    line.letters("extra", random_.below(64));
  }

  void auction(std::int64_t time) {
    const std::int64_t id = next_auction_++;
    const std::int64_t seller = recent(next_person_, 10, 500);
    const std::int64_t initial = price(random_);
    Object line(auctions_, random_);
    line.number("id", id);
    line.letters("item_name", 4 + random_.below(12));
    line.letters("description", 8 + random_.below(40));
    line.number("initial_bid", initial);
    line.number("reserve", initial + random_.below(initial + 1));
    line.number("date_time", time);
    line.number("expires", time + kMinAuctionMs + random_.below(kMaxAuctionMs - kMinAuctionMs + 1));
    line.number("seller", seller);
    line.number("category", 10 + random_.below(5));
    line.letters("extra", random_.below(64));
  }

  void bid(std::int64_t time) {
    // Event 4 of the first cycle already follows a person and three auctions.
    const std::int64_t auction = recent(next_auction_, 10, 200);
    const std::int64_t bidder = recent(next_person_, 20, 1000);
    const std::int64_t channel = random_.below(2) == 0 ? random_.below(4) : random_.below(kChannelCount);
    Object line(bids_, random_);
    line.number("auction", auction);
    line.number("bidder", bidder);
    line.number("price", price(random_));
    if (channel < 4) {
      line.text("channel", kChannels[channel]);
    } else {
      scratch_.assign("channel-");
      put_int(scratch_, channel);
      line.text("channel", scratch_);
    }
    scratch_.assign("https://www.nexmark.com/");
    for (int dir = 0; dir < 3; ++dir) {
      put_letters(scratch_, random_, 3 + random_.below(5));
      scratch_ += '/';
    }
    scratch_ += "item.htm?query=1";
    if (random_.below(10) != 0) {
      scratch_ += "&channel_id=";
      put_int(scratch_, channel);
    }
    line.text("url", scratch_);
    line.number("date_time", time);
    line.letters("extra", random_.below(24));
  }

  Random random_;
  int slots_[kBlock];
  std::string scratch_;  // a composed text member
  std::int64_t next_person_ = kFirstId;
  std::int64_t next_auction_ = kFirstId;
  Output persons_;
  Output auctions_;
  Output bids_;
  Output side_input_;
};

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr, "nexmark_generate: %s\nusage: nexmark_generate --events N [--seed S] --out DIR\n", message);
  std::exit(2);
}

std::int64_t number(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0) usage(what);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t events = -1;
  std::int64_t seed = 42;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    if (arg == "--events") {
      events = number(argv[++i], "--events takes a non-negative integer");
    } else if (arg == "--seed") {
      seed = number(argv[++i], "--seed takes a non-negative integer");
    } else if (arg == "--out") {
      dir = argv[++i];
    } else {
      usage("unknown option");
    }
  }
  if (events < 0 || dir.empty()) usage("--events and --out are required");
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "nexmark_generate: cannot create %s: %s\n", dir.c_str(), error.message().c_str());
    return 1;
  }
  Generator generator(static_cast<std::uint64_t>(seed), dir);
  for (std::int64_t n = 0; n < events; ++n) generator.event(n);
  generator.side_input();
  return 0;
}
