// libFuzzer target for the byte forms of SQL rows: the row codec (state and
// spill bytes), the JSON-line decode of declared columns, and the wire
// batcher over an IPC stream (bytes from a peer). Any input gives a value or
// nothing, never a crash; a decoded row encodes to bytes that decode to a row
// with the same encoding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "columnar/io.h"
#include "columnar/ipc.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"
#include "sql/rows/row_wire_batcher.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const auto codec = rivul::sql::row_json_codec();
  switch (data[0] % 3) {
    case 0: {
      const auto row = codec.decode(in);
      if (!row) return 0;
      const rivul::Bytes out = codec.encode(*row);
      const auto back = codec.decode(out);
      Check(back.has_value() && codec.encode(*back) == out);
      break;
    }
    case 1: {
      static const auto format = rivul::sql::row_json_text_format_for_columns(rivul::sql::parse_row_schema(
          "a:i64;b:f32;c:dec_10_2;d:f64;e:i32;t:ts_ms", rivul::sql::RowLayout::text_timestamps));
      if (auto row = format.decode(text)) (void)format.encode(*row);
      break;
    }
    default: {
      static const auto wire = rivul::sql::make_row_wire_batcher(codec);
      rivul::columnar::io::BufferReader input(text);
      auto reader = rivul::columnar::ipc::RecordBatchStreamReader::Open(&input);
      if (!reader.ok()) return 0;
      for (int i = 0; i < 4; ++i) {
        auto batch = (*reader)->Next();
        if (!batch.ok() || *batch == nullptr) break;
        if (auto rows = wire.parse(**batch)) (void)rows->rows();
      }
      break;
    }
  }
  return 0;
}
