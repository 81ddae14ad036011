#pragma once

// A generated auction-style data set of bids as JSON lines: auction, bidder,
// price (integer cents), channel, url, date_time (text) and extra, with
// escapes, empty strings and multi-byte text among the strings. Deterministic
// for a given count.

#include <cstdint>
#include <cstdio>
#include <string>

namespace rivul::interop {

inline std::string auction_bid_lines(std::int64_t count) {
  static const char* const kChannels[] = {"Google", "Facebook", "Baidu", "Apple", "\xC3\xA9t\xC3\xA9"};
  static const char* const kExtras[] = {"", "gift", "a \\\"quoted\\\" note", "tab\\there", "x"};
  std::string out;
  out.reserve(static_cast<std::size_t>(count) * 170);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint64_t r = next();
    const std::int64_t auction = 1000 + static_cast<std::int64_t>(r % 5000);
    const std::int64_t bidder = 100000 + static_cast<std::int64_t>((r >> 13) % 90000);
    const std::int64_t price = 1 + static_cast<std::int64_t>((r >> 29) % 10000000);
    const char* channel = kChannels[(r >> 47) % 5];
    const std::int64_t seconds = i / 7;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-12-17 %02lld:%02lld:%02lld.%03lld", static_cast<long long>(seconds / 3600 % 24),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                  static_cast<long long>(i % 1000));
    out += "{\"auction\":" + std::to_string(auction) + ",\"bidder\":" + std::to_string(bidder) +
           ",\"price\":" + std::to_string(price) + ",\"channel\":\"" + channel +
           "\",\"url\":\"https://auctions.example.com/item.htm?query=" + std::to_string(r % 97) + "&channel_id=" +
           std::to_string(r % 1013) + "\",\"date_time\":\"" + stamp + "\",\"extra\":\"" + kExtras[(r >> 7) % 5] +
           "\"}\n";
  }
  return out;
}

}  // namespace rivul::interop
