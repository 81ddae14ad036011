// Encoding and decoding a Deploy frame of 64 tasks carrying an 8 MiB plugin,
// each timed beside a memcpy of the frame's bytes into memory faulted in
// beforehand, in the same iterations so that both see the same machine.
// Counter "vs_memcpy": the operation's time over the copy's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "control/command_messages.h"
#include "control/message_codec.h"

namespace {

using namespace rivul::cluster;

// The message is built once and shared. The plugin's 8,388,608 bytes far outweigh the 64 configs
// of 1500 bytes, so copying that block sets the scale for the comparison with memcpy.
const DeployMsg& deploy() {
  static const DeployMsg msg = [] {
    DeployMsg m;
    m.job_id = 42;
    m.checkpoint_dir = "/var/lib/rivul/checkpoints/job-42";
    m.state_versions = "1|value|1\n2|value|1";
    for (std::uint32_t i = 0; i < 64; ++i) {
      DeploymentTask t;
      t.role = "__rivul_subtask";
      t.subtask_idx = i;
      for (std::uint32_t p = 0; p < 4; ++p) t.peers.push_back({"__rivul_subtask", 64 + p, "10.1.2.3", 0, {}});
      t.extra_config = std::string(1500, 'c');  // an operator chain's JSON
      // Each task takes two key groups and ends where the next begins: task 0 has 0 and 2, task 63
      // has 126 and 128.
      t.key_group_start = static_cast<std::uint16_t>(i * 2);
      t.key_group_end = static_cast<std::uint16_t>(i * 2 + 2);
      m.tasks.push_back(std::move(t));
    }
    PluginBinary plugin;
    plugin.name = "libconnectors.so";
    plugin.content_hash = "0123456789abcdef";
    plugin.bytes.resize(8u << 20);
    // The cast keeps the low byte of i * 131, giving 0, 131, 6, 137 and so on. As 131 is odd, all
    // 256 values occur before the pattern repeats.
    for (std::size_t i = 0; i < plugin.bytes.size(); ++i) plugin.bytes[i] = static_cast<std::byte>(i * 131);
    m.plugins.push_back(std::move(plugin));
    return m;
  }();
  return msg;
}

const std::vector<std::byte>& frame() {
  static const std::vector<std::byte> f = encode_frame(MessageKind::Deploy, deploy());
  return f;
}

class WarmCopy {
 public:
  // Writing the whole buffer here makes the system back its pages with memory, so Run() is not
  // charged for page faults.
  WarmCopy() : out_(frame().size()) { std::memset(out_.data(), 0, out_.size()); }
  void Run() {
    std::memcpy(out_.data(), frame().data(), frame().size());
    // These two calls make the copied bytes count as used; otherwise the compiler could drop the
    // memcpy.
    benchmark::DoNotOptimize(out_.data());
    benchmark::ClobberMemory();
  }

 private:
  std::vector<std::byte> out_;
};

template <typename Op>
void Paired(benchmark::State& state, Op&& op) {
  WarmCopy reference;
  // By now frame(), and through it deploy(), has been built, so the first timed op() does not pay
  // for setting up the message.
  reference.Run();
  double own = 0, copy = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    const auto t1 = std::chrono::steady_clock::now();
    reference.Run();
    const auto t2 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    own += seconds;
    copy += std::chrono::duration<double>(t2 - t1).count();
    // Only the operation's time is reported as the iteration time; the copy shows up just in the
    // counters. Sums of 6 ms and 2 ms give vs_memcpy = 3.
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
  state.counters["vs_memcpy"] = own / copy;
  state.counters["memcpy_GBps"] = double(state.iterations() * frame().size()) / copy / 1e9;
}

void BM_DeployEncode(benchmark::State& state) {
  Paired(state, [] {
    // The new frame is freed when the lambda returns, so its allocation and release are both part
    // of the encode time.
    auto f = encode_frame(MessageKind::Deploy, deploy());
    benchmark::DoNotOptimize(f.data());
  });
}
BENCHMARK(BM_DeployEncode)->UseManualTime()->Unit(benchmark::kMillisecond);

// The received frame is handed to the reader as it came off the connection.
void BM_DeployDecode(benchmark::State& state) {
  std::vector<std::byte> received;
  WarmCopy reference;
  double own = 0, copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The reader takes the buffer by move, so each iteration needs a fresh copy of the frame.
    // Making it must stay ahead of t0, which is why this loop is written out and does not use
    // Paired().
    received = frame();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    MessageReader reader(std::move(received), 5);
    // The reader and the message live until the end of the loop body, after t2, so freeing them is
    // not timed. In BM_DeployEncodeDecode they die inside the lambda and are.
    DeployMsg m = decode_deploy(reader);
    benchmark::DoNotOptimize(m.plugins.data());
    const auto t1 = std::chrono::steady_clock::now();
    reference.Run();
    const auto t2 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    own += seconds;
    copy += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
  state.counters["vs_memcpy"] = own / copy;
}
BENCHMARK(BM_DeployDecode)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both, as a frame travels from the coordinator's builder to a worker's handler.
void BM_DeployEncodeDecode(benchmark::State& state) {
  Paired(state, [] {
    MessageReader reader(encode_frame(MessageKind::Deploy, deploy()), 5);
    DeployMsg m = decode_deploy(reader);
    benchmark::DoNotOptimize(m.plugins.data());
  });
}
BENCHMARK(BM_DeployEncodeDecode)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
