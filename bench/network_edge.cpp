// Throughput of one data-plane edge carrying int64 batches of 1024, 2048 and
// 2049 records: a bridge sink sending to a bridge source over loopback TCP
// (credit, frames, Arrow IPC both ways) and through the local data plane,
// beside a plain send/recv loop that moves the same frame bytes over
// loopback TCP in the same run, and beside a loop of the same frames held to
// the edge's credit window with nothing else: the ceiling the window alone
// leaves. The bridge source is drained on its own thread exactly as its
// stage drains it, returning credit per batch. BM_TcpEdgeInTurns runs the
// edge and the plain loop in turns, for the ratio of the two.
//
// bytes/s of the edges counts the frame bytes the TCP edge writes for a
// batch (also for the local plane, which writes none, so the rows compare).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/arrow_batcher.h"
#include "core/codec.h"
#include "runtime/network/network_bridge.h"
#include "runtime/network/network_socket.h"
#include "runtime/network/wire.h"
#include "median.h"

namespace {

using namespace rivul;
using namespace rivul::network;

constexpr char kToken[] = "bench-edge-token-0123456789abcdef";

Batch<std::int64_t> make_batch(std::uint64_t n) {
  Batch<std::int64_t> b;
  b.records.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) b.emplace(static_cast<std::int64_t>(i), 1'700'000'000'000 + static_cast<std::int64_t>(i));
  return b;
}

// The frames the TCP edge writes for one batch, back to back.
std::vector<std::byte> frames_of(const Batch<std::int64_t>& batch) {
  const auto batcher = int64_arrow_batcher();
  std::vector<std::byte> out;
  auto add = [&](const Batch<std::int64_t>& part) {
    const auto f = wire::batch_frame(*batcher.build(part));
    out.insert(out.end(), f.begin(), f.end());
  };
  const std::uint64_t n = batch.size();
  if (n <= wire::kInitialCredit) {
    add(batch);
    return out;
  }
  for (std::uint64_t off = 0; off < n; off += wire::kSliceRecords) {
    const std::uint64_t len = std::min<std::uint64_t>(wire::kSliceRecords, n - off);
    add(Batch<std::int64_t>(Batch<std::int64_t>::Rows(batch.records.begin() + static_cast<std::ptrdiff_t>(off),
                                                       batch.records.begin() + static_cast<std::ptrdiff_t>(off + len))));
  }
  return out;
}

// A bridge sink and source joined by host text: "localhost" misses the
// local data plane (keys are not resolved) and goes over TCP.
class Edge {
 public:
  explicit Edge(const char* sink_host)
      : source_(0, int64_codec(), int64_arrow_batcher(), kBridgeSourceName, "127.0.0.1", kToken) {
    const std::uint16_t port = source_.channel_source().listen();
    source_.open();
    sink_ = std::make_unique<NetworkBridgeSink<std::int64_t>>(sink_host, port, int64_codec(), int64_arrow_batcher(),
                                                              kBridgeSinkName, kToken);
    sink_->open();
    consumer_ = std::thread([this] {
      Emitter<std::int64_t> out([this](StreamElement<std::int64_t> e) {
        received_.fetch_add(e.batch().size(), std::memory_order_release);
        return true;
      });
      while (source_.produce(out)) {
      }
    });
  }
  ~Edge() {
    sink_->close();
    consumer_.join();
    sink_.reset();
  }

  void send(const Batch<std::int64_t>& batch) {
    sink_->on_data(batch);
    sent_ += batch.size();
  }
  void wait_received() const {
    while (received_.load(std::memory_order_acquire) < sent_) std::this_thread::yield();
  }
  bool local() { return sink_->channel_sink().is_local(); }

 private:
  NetworkBridgeSource<std::int64_t> source_;
  std::unique_ptr<NetworkBridgeSink<std::int64_t>> sink_;
  std::thread consumer_;
  std::atomic<std::uint64_t> received_{0};
  std::uint64_t sent_ = 0;
};

// A connected pair of plain loopback sockets.
struct Loopback {
  Loopback() {
    std::uint16_t port = 0;
    listener = NetworkSocket::listen_on(port, "127.0.0.1");
    client = NetworkSocket::connect_to("127.0.0.1", port);
    server = NetworkSocket::accept_one(listener);
  }
  ~Loopback() {
    NetworkSocket::close(client);
    NetworkSocket::close(server);
    NetworkSocket::close(listener);
  }
  int listener = -1;
  int client = -1;
  int server = -1;
};

void count(benchmark::State& state, std::uint64_t records, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void run_edge(benchmark::State& state, const char* host) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Batch<std::int64_t> batch = make_batch(n);
  const std::size_t frame_bytes = frames_of(batch).size();
  Edge edge(host);
  for (auto _ : state) edge.send(batch);
  edge.wait_received();
  count(state, n, frame_bytes);
  state.SetLabel(edge.local() ? "local" : "tcp");
}

void BM_TcpEdge(benchmark::State& state) { run_edge(state, "localhost"); }
void BM_LocalEdge(benchmark::State& state) { run_edge(state, "127.0.0.1"); }

// The same bytes through a plain loopback socket: send() on the caller's
// thread, recv() into a 64 KiB buffer on another, nothing else.
class RawLoop {
 public:
  RawLoop()
      : reader_([this] {
          std::vector<std::byte> buf(64 * 1024);
          for (;;) {
            const long got = NetworkSocket::recv_some(socket_.server, buf.data(), buf.size());
            if (got <= 0) return;
            received_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_release);
          }
        }) {}
  ~RawLoop() {
    NetworkSocket::shutdown_write(socket_.client);
    reader_.join();
  }
  void send(const std::vector<std::byte>& bytes) {
    NetworkSocket::send_all(socket_.client, bytes.data(), bytes.size());
    sent_ += bytes.size();
  }
  void wait_received() const {
    while (received_.load(std::memory_order_acquire) < sent_) std::this_thread::yield();
  }

 private:
  const Loopback socket_;
  std::atomic<std::uint64_t> received_{0};
  std::uint64_t sent_ = 0;
  std::thread reader_;
};

void BM_RawSendRecv(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const std::vector<std::byte> bytes = frames_of(make_batch(n));
  {
    RawLoop raw;
    for (auto _ : state) raw.send(bytes);
    raw.wait_received();
  }
  count(state, n, bytes.size());
}

// The edge and the plain loop in alternating turns of a few milliseconds
// each, so that both see the same machine: a shared machine's loopback can
// change its speed severalfold from one second to the next. The ratio to
// hold on to is edge_vs_raw, the median of the turns' ratios.
void BM_TcpEdgeInTurns(benchmark::State& state) {
  constexpr int kBatchesPerTurn = 400;
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Batch<std::int64_t> batch = make_batch(n);
  const std::vector<std::byte> bytes = frames_of(batch);
  std::vector<double> raw_ns, edge_ns, ratios;
  {
    RawLoop raw;
    Edge edge("localhost");
    // ns per batch of one turn: the batches sent and all of them received.
    auto turn = [](auto& loop, const auto& what) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatchesPerTurn; ++i) loop.send(what);
      loop.wait_received();
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
             kBatchesPerTurn;
    };
    auto time_raw = [&] { return turn(raw, bytes); };
    auto time_edge = [&] { return turn(edge, batch); };
    bool edge_first = false;
    for (auto _ : state) {
      double r = 0, e = 0;
      if (edge_first) {
        e = time_edge();
        r = time_raw();
      } else {
        r = time_raw();
        e = time_edge();
      }
      edge_first = !edge_first;
      state.SetIterationTime(e * kBatchesPerTurn / 1e9);
      raw_ns.push_back(r);
      edge_ns.push_back(e);
      ratios.push_back(r / e);
    }
  }
  state.counters["raw_ns"] = bench::median(raw_ns);
  state.counters["edge_ns"] = bench::median(edge_ns);
  state.counters["edge_vs_raw"] = bench::median(ratios);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatchesPerTurn * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchesPerTurn * bytes.size()));
}

// The same frames under the credit window alone: the receiving thread
// returns each frame's records as credit as soon as the frame is in, and
// both ends wait as the edge's do, looking before they block. No encoding,
// no decoding, no hand-over to a consumer.
void BM_RawCreditLoop(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Batch<std::int64_t> batch = make_batch(n);
  // Records of each frame of one batch, in order.
  std::vector<std::uint32_t> records;
  if (n <= wire::kInitialCredit) {
    records.push_back(static_cast<std::uint32_t>(n));
  } else {
    for (std::uint64_t off = 0; off < n; off += wire::kSliceRecords)
      records.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(wire::kSliceRecords, n - off)));
  }
  const std::vector<std::byte> bytes = frames_of(batch);
  std::vector<std::size_t> frame_ends;
  for (std::size_t at = 0; at < bytes.size();) {
    at += 4 + wire::get_u32_be(bytes.data() + at);
    frame_ends.push_back(at);
  }
  const Loopback socket;
  const int client = socket.client;
  const int server = socket.server;
  std::thread reader([&] {
    wire::SocketReader read(server, wire::SocketReader::kBufferBytes, /*look_first=*/true);
    std::vector<std::byte> payload;
    const auto first = wire::credit_frame(wire::kInitialCredit);
    NetworkSocket::send_all(server, first.data(), first.size());
    for (std::size_t i = 0;; i = (i + 1) % records.size()) {
      if (wire::read_frame(read, wire::kProtocolMaxFrameLength, payload) != wire::ReadResult::kFrame) return;
      const auto credit = wire::credit_frame(records[i]);
      NetworkSocket::send_all(server, credit.data(), credit.size());
    }
  });
  wire::CreditParser parser;
  ReceiveSpin spin;
  std::uint64_t credit = 0;
  std::byte buf[4096];
  for (auto _ : state) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      while (credit < records[i]) {
        const long got = NetworkSocket::recv_some(client, buf, sizeof(buf), spin);
        if (got <= 0) break;
        parser.feed(buf, static_cast<std::size_t>(got), credit);
      }
      credit -= records[i];
      NetworkSocket::send_all(client, bytes.data() + begin, frame_ends[i] - begin);
      begin = frame_ends[i];
    }
  }
  NetworkSocket::shutdown_write(client);
  reader.join();
  count(state, n, bytes.size());
}

BENCHMARK(BM_RawSendRecv)->Arg(1024)->Arg(2048)->Arg(2049)->UseRealTime();
BENCHMARK(BM_RawCreditLoop)->Arg(1024)->Arg(2048)->Arg(2049)->UseRealTime();
BENCHMARK(BM_TcpEdge)->Arg(1024)->Arg(2048)->Arg(2049)->UseRealTime();
BENCHMARK(BM_LocalEdge)->Arg(1024)->Arg(2048)->Arg(2049)->UseRealTime();
BENCHMARK(BM_TcpEdgeInTurns)->Arg(1024)->UseManualTime()->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
