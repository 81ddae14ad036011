#include "core/stream_element.h"

#include <unordered_set>

#include "columnar/record_batch.h"

namespace rivul {

namespace {

void add_array_buffers(const columnar::ArrayData& data, std::unordered_set<const columnar::Buffer*>& seen,
                       std::uint64_t& total) {
  for (const auto& buffer : data.buffers) {
    if (!buffer) continue;
    // Slices point at the buffer that owns the memory; count that one once.
    const columnar::Buffer* root = buffer.get();
    while (root->parent()) root = root->parent().get();
    if (seen.insert(root).second) detail::add_retained(total, static_cast<std::uint64_t>(root->capacity()));
  }
  for (const auto& child : data.child_data) {
    if (child) add_array_buffers(*child, seen, total);
  }
  if (data.dictionary) add_array_buffers(*data.dictionary, seen, total);
}

}  // namespace

std::uint64_t arrow_retained_bytes(const std::shared_ptr<columnar::RecordBatch>& batch) {
  if (!batch) return 0;
  std::unordered_set<const columnar::Buffer*> seen;
  std::uint64_t total = 0;
  for (int i = 0; i < batch->num_columns(); ++i) {
    if (const auto& data = batch->column_data(i)) add_array_buffers(*data, seen, total);
  }
  return total;
}

template std::uint64_t stream_element_retained_bytes(const StreamElement<std::int64_t>&);
template std::uint64_t stream_element_retained_bytes(const StreamElement<std::string>&);

}  // namespace rivul
