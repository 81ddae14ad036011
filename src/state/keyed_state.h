#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.h"
#include "core/codec.h"
#include "state/state_backend.h"

namespace rivul {

namespace detail {

// Per-thread buffers shared by every keyed-state view of a thread, so that a
// write allocates only while they grow.
struct KeyedStateScratch {
  Bytes key_bytes;          // the encoded key while a stored key is built
  std::string key_scratch;  // the stored key of put
  Bytes value_scratch;      // the encoded value of put
};

inline KeyedStateScratch& keyed_state_scratch() {
  static thread_local KeyedStateScratch scratch;
  return scratch;
}

inline std::string_view as_chars(const Bytes& b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::span<const std::byte> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

inline std::int64_t system_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace detail

// The typed view of one named keyed-state slot of an operator. It owns no
// entries: the stored key is the key-group byte, the slot name, '|' and the
// encoded key; the stored value is the encoded value, behind an 8-byte
// little-endian expiry when the view has a time-to-live.
template <typename K, typename V>
class KeyedState {
 public:
  using Clock = std::int64_t (*)();

  // Time domains of the time-to-live.
  static constexpr std::uint8_t kProcessingTime = 0;
  static constexpr std::uint8_t kEventTime = 1;
  // Event time, with processing time for writes while no event time is known.
  static constexpr std::uint8_t kEventTimeOrProcessing = 2;

  KeyedState(StateBackend& backend, OperatorId op, std::string slot, Codec<K> key_codec, Codec<V> value_codec)
      : backend_(&backend),
        operator_(op),
        slot_(validate_slot_name_(std::move(slot))),
        key_codec_(std::move(key_codec)),
        value_codec_(std::move(value_codec)) {}

  static std::string validate_slot_name_(std::string name) {
    if (name.find_first_of("|\n") != std::string::npos)
      throw std::invalid_argument(
          "KeyedState: slot name must not contain '|' or '\\n' (reserved as the stored-key slot "
          "separator and the state-version pack delimiter)");
    return name;
  }

  // Time-to-live settings; 0 or less means none.
  void set_ttl(std::int64_t ttl_ms, bool refresh_on_read = false) {
    ttl_ms_ = ttl_ms;
    refresh_on_read_ = refresh_on_read;
  }
  void set_time_domain(std::uint8_t domain) { time_domain_ = domain; }
  // Null selects the system clock.
  void set_clock(Clock clock) { clock_ = clock; }
  void set_unset_time_is_zero(bool zero) { unset_time_is_zero_ = zero; }
  void set_event_time(std::optional<std::int64_t> event_time) { event_time_ = event_time; }

  const std::string& slot() const noexcept { return slot_; }
  OperatorId operator_id() const noexcept { return operator_; }
  StateBackend& backend() const noexcept { return *backend_; }

  std::optional<V> get(const K& key) const {
    std::string stored;
    encode_key_into(key, stored);
    return decode_one_(stored, backend_->get(operator_, stored));
  }

  async::Task<std::optional<V>> get_async(K key) const {
    std::string stored;
    encode_key_into(key, stored);
    // Decoded before this task suspends again: the bytes may be lent.
    const StateBackend::ReadValue raw = co_await backend_->get_async_lent(operator_, stored);
    if (!raw) co_return std::nullopt;
    co_return decode_bytes_(stored, raw.bytes());
  }

  void put(const K& key, const V& value) {
    auto& s = detail::keyed_state_scratch();
    encode_key_into(key, s.key_scratch);
    s.value_scratch.clear();
    if (value_codec_.encode_into) {
      value_codec_.encode_into(value, s.value_scratch);
    } else {
      s.value_scratch = value_codec_.encode(value);
    }
    if (ttl_ms_ <= 0) {
      backend_->put(operator_, s.key_scratch, detail::as_chars(s.value_scratch));
      return;
    }
    Bytes prefixed(8 + s.value_scratch.size());
    detail::write_i64_le(prefixed.data(), expire_at_());
    if (!s.value_scratch.empty()) std::memcpy(prefixed.data() + 8, s.value_scratch.data(), s.value_scratch.size());
    backend_->put(operator_, s.key_scratch, detail::as_chars(prefixed));
  }

  void erase(const K& key) {
    std::string stored;
    encode_key_into(key, stored);
    backend_->erase(operator_, stored);
  }

  // Visits every entry of the slot that has not expired; an entry whose key
  // or value does not decode is skipped.
  void scan(const std::function<void(const K&, const V&)>& fn) const { scan_strict(fn, {}); }

  // As scan, but an entry that does not decode is handed to `damaged` (its
  // encoded key) instead of being skipped, so that state which cannot be read
  // back is reported rather than silently dropped.
  void scan_strict(const std::function<void(const K&, const V&)>& fn,
                   const std::function<void(std::string_view encoded_key)>& damaged) const {
    const std::optional<std::int64_t> now = scan_time_();
    const std::size_t prefix = slot_.size() + 2;
    backend_->scan(operator_, [&](std::string_view key, std::string_view value) {
      if (key.size() < prefix || key.compare(1, slot_.size(), slot_) != 0 || key[prefix - 1] != '|') return;
      const std::string_view encoded = key.substr(prefix);
      if (ttl_ms_ > 0) {
        if (value.size() < 8) {
          if (damaged) damaged(encoded);
          return;
        }
        const std::int64_t expiry = detail::read_i64_le(reinterpret_cast<const std::byte*>(value.data()));
        if (now && expiry <= *now) return;
        value.remove_prefix(8);
      }
      auto k = key_codec_.decode(detail::as_bytes(encoded));
      std::optional<V> v;
      if (k) v = value_codec_.decode(detail::as_bytes(value));
      if (!v) {
        if (damaged) damaged(encoded);
        return;
      }
      fn(*k, *v);
    });
  }

  void encode_key_into(const K& key, std::string& out) const {
    Bytes& kb = detail::keyed_state_scratch().key_bytes;
    kb.clear();
    if (key_codec_.encode_into) {
      key_codec_.encode_into(key, kb);
    } else {
      Bytes encoded = key_codec_.encode(key);
      kb.insert(kb.end(), encoded.begin(), encoded.end());
    }
    out.clear();
    out.reserve(2 + slot_.size() + kb.size());
    out.push_back(static_cast<char>(key_group_of(kb.data(), kb.size())));
    out.append(slot_);
    out.push_back('|');
    out.append(detail::as_chars(kb));
  }

  std::int64_t expire_at_() const { return write_time_() + ttl_ms_; }

  std::optional<V> decode_one_(const std::string& stored_key, std::optional<Bytes> raw) const {
    if (!raw) return std::nullopt;
    return decode_bytes_(stored_key, *raw);
  }

  // The stored bytes are read before any write to the entry.
  std::optional<V> decode_bytes_(const std::string& stored_key, std::span<const std::byte> raw) const {
    if (ttl_ms_ <= 0) return value_codec_.decode(raw);
    if (raw.size() < 8) return std::nullopt;  // left in place: not ours to judge
    const std::int64_t expiry = detail::read_i64_le(raw.data());
    if (expired_(expiry)) {
      backend_->erase(operator_, stored_key);
      return std::nullopt;
    }
    auto v = value_codec_.decode(raw.subspan(8));
    if (v && refresh_on_read_) {
      Bytes refreshed(raw.begin(), raw.end());
      detail::write_i64_le(refreshed.data(), expire_at_());
      backend_->put(operator_, stored_key, detail::as_chars(refreshed));
    }
    return v;
  }

 private:
  std::int64_t processing_time_() const { return clock_ ? clock_() : detail::system_clock_ms(); }

  std::int64_t write_time_() const {
    if (time_domain_ == kProcessingTime) return processing_time_();
    if (event_time_) return *event_time_;
    if (time_domain_ == kEventTime || unset_time_is_zero_) return 0;
    return processing_time_();
  }

  bool expired_(std::int64_t expiry) const {
    if (time_domain_ == kProcessingTime) return processing_time_() >= expiry;
    if (event_time_) return *event_time_ >= expiry;
    return unset_time_is_zero_ && expiry <= 0;
  }

  // The one "now" a scan compares against; empty means nothing expires.
  std::optional<std::int64_t> scan_time_() const {
    if (time_domain_ == kProcessingTime) return processing_time_();
    if (event_time_) return event_time_;
    if (unset_time_is_zero_) return 0;
    return std::nullopt;
  }

  StateBackend* backend_;
  OperatorId operator_;
  std::string slot_;
  Codec<K> key_codec_;
  Codec<V> value_codec_;
  std::int64_t ttl_ms_ = 0;
  bool refresh_on_read_ = false;
  std::uint8_t time_domain_ = kProcessingTime;
  Clock clock_ = nullptr;
  bool unset_time_is_zero_ = false;
  std::optional<std::int64_t> event_time_;
};

}  // namespace rivul
