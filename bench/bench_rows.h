#pragma once

// What the SQL operator benchmarks share to make and count rows: a seeded
// pseudo-random sequence for their generated columns, an output that counts
// the rows it is given, and an operator's state in memory.

#include <cstdint>
#include <string>

#include "core/stream_element.h"
#include "runtime/base/emitter.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row.h"
#include "state/in_memory_state_backend.h"

namespace rivul::bench {

// The next value of a 64-bit linear congruential sequence, its high 31 bits.
inline std::uint64_t next_random(std::uint64_t& s) {
  s = s * 6364136223846793005ull + 1442695040888963407ull;
  return s >> 33;
}

// `count` bids from bid number `first`: auctions of 10^4 and bidders of
// 10^5 at random (10^5 pairs of the two), prices up to 10^7, short strings,
// times rising by a millisecond a bid; about 88 value bytes a row.
inline Batch<sql::Row>::Rows bid_rows(std::int64_t first, std::int64_t count, std::uint64_t& seed) {
  static const config::InternedName auction = config::InternedName::intern("auction"),
                                    bidder = config::InternedName::intern("bidder"),
                                    price = config::InternedName::intern("price"),
                                    channel = config::InternedName::intern("channel"),
                                    url = config::InternedName::intern("url"),
                                    date_time = config::InternedName::intern("date_time"),
                                    extra = config::InternedName::intern("extra");
  Batch<sql::Row>::Rows rows;
  rows.reserve(std::size_t(count));
  for (std::int64_t i = first; i < first + count; ++i) {
    const std::uint64_t r = next_random(seed);
    sql::Row row;
    row.reserve(7);
    row[auction] = config::JsonValue(static_cast<std::int64_t>(r % 10'000));
    row[bidder] = config::JsonValue(static_cast<std::int64_t>(r % 100'000));
    row[price] = config::JsonValue(static_cast<std::int64_t>(next_random(seed) % 10'000'000));
    row[channel] = config::JsonValue("channel-" + std::to_string(r % 5));
    row[url] = config::JsonValue("https://auctions.example.com/item.htm?query=" + std::to_string(r % 997));
    row[date_time] = config::JsonValue(1'436'918'400'000 + i);
    row[extra] = config::JsonValue(std::string());
    rows.push_back(Record<sql::Row>{std::move(row), std::nullopt, std::nullopt});
  }
  return rows;
}

// An output that counts the rows of the batches it is given.
inline Emitter<sql::Row> counting_output(std::int64_t& rows) {
  return Emitter<sql::Row>([&rows](StreamElement<sql::Row> e) {
    if (e.is_data()) rows += std::int64_t(e.batch().size());
    return true;
  });
}

// An in-memory state backend and the context that gives it to an operator.
struct InMemoryState {
  InMemoryStateBackend backend;
  RuntimeContext ctx;
  explicit InMemoryState(OperatorId id = OperatorId(1)) {
    ctx.state_backend = &backend;
    ctx.operator_id = id;
  }
  template <typename Op>
  void open(Op& op) {
    op.set_context(&ctx);
    op.open();
  }
};

}  // namespace rivul::bench
