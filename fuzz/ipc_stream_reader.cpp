// libFuzzer target for the IPC stream reader: any input must give batches
// that pass full validation or an error status. Batches that read are also
// written back and read again, and must come back equal. The schema is also
// read as a file stores it beside Parquet data (types not held left out):
// where the whole schema reads, that reading must give the same fields.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "columnar/api.h"
#include "columnar/io.h"
#include "columnar/ipc.h"

namespace {

using namespace rivul::columnar;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

RecordBatchVector ReadAll(std::shared_ptr<io::InputStream> in, std::shared_ptr<Schema>* schema) {
  RecordBatchVector out;
  auto reader = ipc::RecordBatchStreamReader::Open(std::move(in));
  if (!reader.ok()) return out;
  *schema = (*reader)->schema();
  // Bounded: a stream of many tiny batches is still a valid stream.
  for (int i = 0; i < 256; ++i) {
    auto batch = (*reader)->Next();
    if (!batch.ok() || *batch == nullptr) break;
    Check((*batch)->ValidateFull().ok());
    out.push_back(std::move(*batch));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // In place, as from a buffer.
  std::shared_ptr<Schema> schema;
  auto batches = ReadAll(std::make_shared<io::BufferReader>(data, int64_t(size)), &schema);

  // At an odd address, which makes the reader copy what it needs aligned.
  std::string shifted(1, '\0');
  shifted.append(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<Schema> shifted_schema;
  auto copies = ReadAll(std::make_shared<io::BufferReader>(
                            reinterpret_cast<const uint8_t*>(shifted.data()) + 1, int64_t(size)),
                        &shifted_schema);
  Check(batches.size() == copies.size());

  io::BufferReader partial_input(data, int64_t(size));
  auto partial = ipc::ReadPartialSchema(&partial_input);
  if (schema != nullptr) {
    Check(partial.ok() && int(partial->fields.size()) == schema->num_fields());
    for (int i = 0; i < schema->num_fields(); ++i)
      Check(partial->fields[size_t(i)] != nullptr && partial->fields[size_t(i)]->Equals(*schema->field(i), true));
  }

  if (schema == nullptr) return 0;
  // What we read, we write; and it reads back the same.
  auto sink = io::BufferOutputStream::Create().ValueOrDie();
  auto writer = ipc::MakeStreamWriter(sink, schema);
  Check(writer.ok());
  for (const auto& b : batches) Check((*writer)->WriteRecordBatch(*b).ok());
  Check((*writer)->Close().ok());
  std::shared_ptr<Schema> again_schema;
  auto again = ReadAll(std::make_shared<io::BufferReader>(sink->Finish().ValueOrDie()),
                       &again_schema);
  Check(again_schema != nullptr && again_schema->Equals(*schema, true));
  Check(again.size() == batches.size());
  for (size_t i = 0; i < batches.size(); ++i) {
    Check(again[i]->Equals(*batches[i], true));
    Check(copies[i]->Equals(*batches[i], true));
  }
  return 0;
}
