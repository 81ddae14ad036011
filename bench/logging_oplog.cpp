// Cost of one operator log call through rivul::logging::op_log.
//   BelowThreshold: the message's level is under the logger's; the call returns
//     after the level check.
//   AboveThreshold: the message passes; it is dispatched under the operator's
//     name to one discarding sink (spdlog's null sink, which still takes its
//     mutex), so the figure is the facade's own cost without formatting or I/O.
//   AboveThresholdRing: as above, into the log ring sink (the message is copied
//     into a ring record), i.e. what every message that passes costs at least.
//   ThrowawayLoggerBaseline: building a logger per message named after the
//     operator over a copy of the sink list, for comparison with the direct
//     dispatch op_log does.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <memory>

#include "logging/logging.h"
#include "logging/sinks.h"
#include "logging/log_buffer.h"

namespace {

std::shared_ptr<spdlog::logger> null_logger(spdlog::level::level_enum level) {
  auto l = std::make_shared<spdlog::logger>("rivul", std::make_shared<spdlog::sinks::null_sink_mt>());
  l->set_level(level);
  return l;
}

void BM_OpLogBelowThreshold(benchmark::State& state) {
  auto l = null_logger(spdlog::level::warn);
  for (auto _ : state) rivul::logging::op_log(l.get(), rivul::LogSeverity::info, "window-aggregate-3", "late row");
}
BENCHMARK(BM_OpLogBelowThreshold);

void BM_OpLogAboveThreshold(benchmark::State& state) {
  auto l = null_logger(spdlog::level::info);
  for (auto _ : state) rivul::logging::op_log(l.get(), rivul::LogSeverity::info, "window-aggregate-3", "late row");
}
BENCHMARK(BM_OpLogAboveThreshold);

void BM_OpLogAboveThresholdRing(benchmark::State& state) {
  rivul::LogBuffer ring(1024);
  auto l = std::make_shared<spdlog::logger>("rivul", std::make_shared<rivul::logging::LogBufferSink>(ring));
  l->set_level(spdlog::level::info);
  for (auto _ : state) rivul::logging::op_log(l.get(), rivul::LogSeverity::info, "window-aggregate-3", "late row");
}
BENCHMARK(BM_OpLogAboveThresholdRing);

void BM_ThrowawayLoggerBaseline(benchmark::State& state) {
  auto l = null_logger(spdlog::level::info);
  for (auto _ : state) {
    spdlog::logger tmp("window-aggregate-3", l->sinks().begin(), l->sinks().end());
    tmp.set_level(l->level());
    tmp.flush_on(spdlog::level::warn);
    tmp.log(spdlog::level::info, spdlog::string_view_t("late row"));
  }
}
BENCHMARK(BM_ThrowawayLoggerBaseline);

}  // namespace

BENCHMARK_MAIN();
