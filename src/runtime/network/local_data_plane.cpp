/*
 * Maps host and port keys to type-erased channels under one mutex, so that a sender can find a
 * receiver in its own process. The typed templates of the class pass typeid(T) down, and the
 * stored type is compared with it before a channel is cast back. Registration and removal ignore
 * the enabled flag; the lookups test it before they take the lock.
 */
#include "runtime/network/local_data_plane.h"

#include <cstdlib>

namespace rivul::network {

namespace {
constexpr char kAnyHost[] = "0.0.0.0";
constexpr char kLoopback[] = "127.0.0.1";
}  // namespace

LocalDataPlane& LocalDataPlane::instance() {
  static LocalDataPlane plane;
  return plane;
}

LocalDataPlane::LocalDataPlane() {
  if (disabled_by(std::getenv("RIVUL_DISABLE_LOCAL_DATA_PLANE"))) enabled_.store(false, std::memory_order_release);
}

// Only the first character counts: "1" and "10" disable, while "0", "true" and an empty value do
// not.
bool LocalDataPlane::disabled_by(const char* env_value) noexcept {
  return env_value != nullptr && env_value[0] == '1';
}

std::string LocalDataPlane::make_key(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

void LocalDataPlane::register_erased_(const std::string& host, std::uint16_t port, Entry entry) {
  std::lock_guard lock(mutex_);
  // The loopback copy comes first, since the next line moves the entry away. An earlier entry
  // under the same key is replaced.
  if (host == kAnyHost) entries_[make_key(kLoopback, port)] = entry;
  entries_[make_key(host, port)] = std::move(entry);
}

const LocalDataPlane::Entry* LocalDataPlane::find_(const std::string& host, std::uint16_t port,
                                                   const std::type_info& type) const {
  auto it = entries_.find(make_key(host, port));
  if (it == entries_.end() || it->second.element_type == nullptr || *it->second.element_type != type) return nullptr;
  // Points into entries_, so the caller may use it only while it still holds the lock.
  return &it->second;
}

std::shared_ptr<void> LocalDataPlane::lookup_erased_(const std::string& host, std::uint16_t port,
                                                     const std::type_info& type) const {
  if (!enabled()) return nullptr;
  std::lock_guard lock(mutex_);
  const Entry* entry = find_(host, port, type);
  // The claim is asked last, once address and type match, and with mutex_ held. It must not call
  // back into the plane, as the mutex is not recursive.
  if (entry == nullptr || (entry->claim && !entry->claim())) return nullptr;
  return entry->channel;
}

bool LocalDataPlane::serves_erased_(const std::string& host, std::uint16_t port, const std::type_info& type) const {
  if (!enabled()) return false;
  std::lock_guard lock(mutex_);
  return find_(host, port, type) != nullptr;
}

void LocalDataPlane::unregister_endpoint(const std::string& host, std::uint16_t port, const void* channel) {
  std::lock_guard lock(mutex_);
  auto erase = [&](const std::string& key) {
    auto it = entries_.find(key);
    // Each key is checked on its own, so the wildcard entry can go while a newer loopback entry
    // for the same port stays.
    if (it != entries_.end() && (channel == nullptr || it->second.channel.get() == channel)) entries_.erase(it);
  };
  erase(make_key(host, port));
  if (host == kAnyHost) erase(make_key(kLoopback, port));
}

}  // namespace rivul::network
