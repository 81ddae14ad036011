#pragma once

// The one failure of SQL operator state that does not decode. Checkpoints are
// checked for integrity before they are read, so an entry that does not decode
// is a real fault: the operator fails rather than drop the key's state.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "async/task.h"
#include "state/keyed_state.h"

namespace rivul::sql_ops {

// "SQL_STATE_ERROR: slot '<slot>' holds an entry that does not decode (key
// '<key>')", the key's first 200 bytes shown as text, every byte outside
// printable ASCII as \xNN. An operator-state record passes its own name as
// the slot and an empty key.
std::string damaged_state_text(std::string_view slot, std::string_view key);

// Visits every entry of the slot as KeyedState::scan does; when an entry does
// not decode, the scan ends and std::runtime_error with damaged_state_text
// is thrown.
template <typename K, typename V, typename Fn>
void strict_scan(const KeyedState<K, V>& slot, Fn&& fn) {
  std::optional<std::string> damaged;
  slot.scan_strict(
      [&](const K& key, const V& value) {
        if (!damaged) fn(key, value);
      },
      [&](std::string_view key) {
        if (!damaged) damaged.emplace(key);
      });
  if (damaged) throw std::runtime_error(damaged_state_text(slot.slot(), *damaged));
}

// KeyedState::get_async for a slot without a time-to-live, except that an
// entry that does not decode throws std::runtime_error with
// damaged_state_text instead of reading as absent, where the task reading it
// would write its own state over it.
template <typename K, typename V>
async::Task<std::optional<V>> strict_get_async(const KeyedState<K, V>& slot, K key) {
  std::string stored;
  slot.encode_key_into(key, stored);
  std::optional<Bytes> raw = co_await slot.backend().get_async(slot.operator_id(), stored);
  if (!raw) co_return std::nullopt;
  std::optional<V> value = slot.decode_one_(stored, std::move(raw));
  if (!value) {
    throw std::runtime_error(damaged_state_text(slot.slot(), std::string_view(stored).substr(slot.slot().size() + 2)));
  }
  co_return value;
}

}  // namespace rivul::sql_ops
