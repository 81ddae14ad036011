#include "logging/log_buffer.h"

#include <algorithm>

namespace rivul {

LogBuffer::LogBuffer(std::uint64_t capacity)
    : slots_(std::max<std::uint64_t>(capacity, 1)), capacity_(std::max<std::uint64_t>(capacity, 1)) {}

void LogBuffer::push(LogRecord record) {
  std::lock_guard lock(mu_);
  LogRecord& slot = slots_[head_];
  slot.ts_ms = record.ts_ms;
  // Move-assign keeps the slot's strings when the record's are short, so a
  // full ring mostly reuses the storage it already has.
  slot.level = std::move(record.level);
  slot.source = std::move(record.source);
  slot.message = std::move(record.message);
  head_ = (head_ + 1) % capacity_;
  if (count_ < capacity_) ++count_;
}

std::vector<LogRecord> LogBuffer::tail(std::uint64_t max, std::string_view min_level, std::int64_t since,
                                       std::string_view source_prefix) const {
  std::vector<LogRecord> out;
  if (max == 0) return out;
  const bool by_level = !min_level.empty();
  const int threshold = by_level ? level_rank_(min_level) : 0;
  std::lock_guard lock(mu_);
  if (count_ == 0) return out;
  // Select indices first so that only the records returned are copied.
  std::vector<std::uint64_t> kept;
  const std::uint64_t oldest = (capacity_ + head_ - count_) % capacity_;
  for (std::uint64_t i = 0; i < count_; ++i) {
    const std::uint64_t slot = (oldest + i) % capacity_;
    const LogRecord& r = slots_[slot];
    if (by_level && level_rank_(r.level) < threshold) continue;
    if (since >= 1 && r.ts_ms <= since) continue;
    if (!source_prefix.empty() && !std::string_view(r.source).starts_with(source_prefix)) continue;
    kept.push_back(slot);
  }
  const std::size_t skip = kept.size() > max ? kept.size() - max : 0;
  out.reserve(kept.size() - skip);
  for (std::size_t i = skip; i < kept.size(); ++i) out.push_back(slots_[kept[i]]);
  return out;
}

std::vector<std::string> LogBuffer::distinct_sources() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t oldest = (capacity_ + head_ - count_) % capacity_;
    out.reserve(count_);
    for (std::uint64_t i = 0; i < count_; ++i) out.push_back(slots_[(oldest + i) % capacity_].source);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int LogBuffer::level_rank_(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return 1;
}

LogBuffer& LogBuffer::global() {
  // Never destroyed: loggers and fallback lines may still write during
  // static destruction at process exit.
  static LogBuffer* const ring = new LogBuffer(1024);
  return *ring;
}

}  // namespace rivul
