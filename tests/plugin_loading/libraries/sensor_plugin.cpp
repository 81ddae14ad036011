// A plugin as its author would write it: its own element type, a source of
// it and an operator from it to text lines, registered through the facade.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "plugin/abi_version.h"
#include "plugin/plugin_impl.h"
#include "rivul_abi_facts.h"

// The registration hook at the end files a codec, a source factory and an operator factory under
// string names, and the host later builds a graph by those names. The factories read their
// parameters only when the host calls them, so one loaded library can serve differently configured
// sources. At run time the source sends one batch and then the end-of-input watermark, and the
// operator maps the batch row by row and hands control elements on. The names are the contract
// with the host: a graph finds these parts by them alone.
struct SensorReading {
  std::int64_t sensor = 0;
  std::int64_t value = 0;
};

template <>
struct rivul::ValueRetainedBytes<SensorReading> {
  // Zero because a reading is two plain integers and owns no memory beyond its own size.
  static std::uint64_t of(const SensorReading&) noexcept { return 0; }
};

namespace {

// A reading is 16 bytes, sensor first, each field little-endian: sensor 7, value 10 becomes 07 and
// seven zeros, then 0a and seven zeros. Encode and decode have to change together.
rivul::Codec<SensorReading> reading_codec() {
  rivul::Codec<SensorReading> codec;
  codec.encode = [](const SensorReading& r) {
    rivul::Bytes out;
    rivul::detail::append_le(out, static_cast<std::uint64_t>(r.sensor));
    rivul::detail::append_le(out, static_cast<std::uint64_t>(r.value));
    return out;
  };
  codec.decode = [](std::span<const std::byte> in) -> std::optional<SensorReading> {
    // The loop below indexes bytes 0 to 15, so every other length has to be turned away first.
    if (in.size() != 16) return std::nullopt;
    std::uint64_t fields[2] = {0, 0};
    // Byte 9, for example, lands in fields[1], shifted left by 8 bits.
    for (std::size_t i = 0; i < 16; ++i) fields[i / 8] |= std::uint64_t(std::to_integer<std::uint8_t>(in[i])) << (8 * (i % 8));
    return SensorReading{static_cast<std::int64_t>(fields[0]), static_cast<std::int64_t>(fields[1])};
  };
  return codec;
}

// "count" readings of sensor "sensor", valued 10, 20, ...
class SensorSource final : public rivul::Source<SensorReading> {
 public:
  SensorSource(std::int64_t sensor, std::int64_t count) : sensor_(sensor), count_(count) {}

  // All output leaves in the first call. It returns false at once, and done_ keeps a further call
  // from sending the batch again.
  bool produce(rivul::Emitter<SensorReading>& out) override {
    if (done_ || cancelled()) return false;
    rivul::Batch<SensorReading>::Rows rows(static_cast<std::size_t>(count_));
    for (std::int64_t i = 0; i < count_; ++i) rows[static_cast<std::size_t>(i)].value = {sensor_, 10 * (i + 1)};
    (void)out.emit_data(rivul::Batch<SensorReading>(std::move(rows)));
    (void)out.emit_watermark(rivul::Watermark{rivul::Watermark::kEndOfInput, false});
    done_ = true;
    return false;
  }
  bool is_bounded() const override { return true; }
  std::string name() const override { return "sensor_source"; }

 private:
  std::int64_t sensor_;
  std::int64_t count_;
  bool done_ = false;
};

class ReadingToLine final : public rivul::Operator<SensorReading, std::string> {
 public:
  // Watermarks and barriers are passed on unchanged; without that, nothing downstream would learn
  // of the end of input or of a checkpoint.
  void process(const Input& element, Output& out) override {
    if (element.kind() == Input::kWatermark) {
      out.emit_watermark(element.watermark());
      return;
    }
    if (element.kind() == Input::kBarrier) {
      out.emit_barrier(element.barrier());
      return;
    }
    if (!element.is_data()) return;
    rivul::Batch<std::string> lines;
    for (const auto& r : element.batch().rows()) {
      // Event time and partition are carried over from the row, so the line keeps its place in
      // time.
      lines.records.push_back(rivul::Record<std::string>{
          "sensor " + std::to_string(r.value.sensor) + " read " + std::to_string(r.value.value), r.event_time,
          r.partition});
    }
    out.emit_data(std::move(lines));
  }
  std::string name() const override { return "sensor_reading_to_line"; }
};

// An absent parameter gives the fallback; text that is not a number makes std::stoll throw.
std::int64_t param(const rivul::plugin::BuildContext& ctx, const char* name, std::int64_t fallback) {
  auto it = ctx.params.find(name);
  return it == ctx.params.end() ? fallback : std::stoll(it->second);
}

}  // namespace

RIVUL_PLUGIN_DEFINE_BUILD_FACTS()

RIVUL_PLUGIN_EXPORT const rivul::cluster::PluginMetadata* rivul_plugin_metadata() {
  // Static, so the returned pointer stays valid after the call.
  static const rivul::cluster::PluginMetadata metadata{"sensor", "1.2.0"};
  return &metadata;
}

RIVUL_PLUGIN_EXPORT int rivul_plugin_register(rivul::plugin::PluginRegistry* registry, char* error,
                                              std::size_t error_len) {
  // An exception ends here as return code 1, its message cut to fit error_len.
  try {
    registry->register_type<SensorReading>("sensor_reading", reading_codec());
    registry->register_source<SensorReading>("sensor_source", [](const rivul::plugin::BuildContext& ctx) {
      return std::make_shared<SensorSource>(param(ctx, "sensor", 1), param(ctx, "count", 3));
    });
    registry->register_operator<SensorReading, std::string>(
        "sensor_reading_to_line", [](const rivul::plugin::BuildContext&) { return std::make_shared<ReadingToLine>(); });
    return 0;
  } catch (const std::exception& e) {
    std::snprintf(error, error_len, "%s", e.what());
    return 1;
  }
}
