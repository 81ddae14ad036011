#pragma once

// What the SQL operator benchmarks share to make and count rows: a seeded
// pseudo-random sequence for their generated columns, an output that counts
// the rows it is given, and an operator's state in memory.

#include <cstdint>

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
