#pragma once

// The process-wide registry from the address of every listening channel
// source to its bounded channel, so that a channel sink in the same process
// pushes elements straight into the channel instead of opening a socket.
// Keys are the host text, ":" and the port; host names are not resolved.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"

namespace rivul::network {

class LocalDataPlane {
 public:
  template <typename T>
  using Channel = BoundedChannel<StreamElement<T>>;

  // Asked, under the plane's lock, before a sender in this process is given
  // the channel: false when the edge already has a TCP peer. Empty: always.
  using ClaimLocal = std::function<bool()>;

  struct Entry {
    std::shared_ptr<void> channel;  // a Channel<T>
    const std::type_info* element_type = nullptr;
    ClaimLocal claim;
  };

  // Disabled for the whole process when RIVUL_DISABLE_LOCAL_DATA_PLANE begins
  // with "1" at first use; read once.
  static LocalDataPlane& instance();
  static std::string make_key(const std::string& host, std::uint16_t port);
  // Whether a value of RIVUL_DISABLE_LOCAL_DATA_PLANE (null: unset) disables it.
  static bool disabled_by(const char* env_value) noexcept;

  // Registers whether or not the plane is enabled. "0.0.0.0" registers the
  // loopback address too. `claim` must stay callable until the endpoint is
  // unregistered.
  template <typename T>
  void register_endpoint(const std::string& host, std::uint16_t port, std::shared_ptr<Channel<T>> channel,
                         ClaimLocal claim = {}) {
    register_erased_(host, port, Entry{std::move(channel), &typeid(T), std::move(claim)});
  }
  // Null when disabled, not registered, registered for another type, or
  // refused by the endpoint's claim.
  template <typename T>
  std::shared_ptr<Channel<T>> lookup_endpoint(const std::string& host, std::uint16_t port) const {
    return std::static_pointer_cast<Channel<T>>(lookup_erased_(host, port, typeid(T)));
  }
  // Whether a channel for T is registered (the plane enabled), without
  // asking the endpoint's claim.
  template <typename T>
  bool serves(const std::string& host, std::uint16_t port) const {
    return serves_erased_(host, port, typeid(T));
  }
  // With `channel`, only entries that still hold that channel go: a port
  // freed by one source and bound again by another keeps the newer entry.
  void unregister_endpoint(const std::string& host, std::uint16_t port, const void* channel = nullptr);

  bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }

 private:
  LocalDataPlane();

  void register_erased_(const std::string& host, std::uint16_t port, Entry entry);
  std::shared_ptr<void> lookup_erased_(const std::string& host, std::uint16_t port,
                                       const std::type_info& type) const;
  bool serves_erased_(const std::string& host, std::uint16_t port, const std::type_info& type) const;
  // The entry for T at host and port, or null; under the lock.
  const Entry* find_(const std::string& host, std::uint16_t port, const std::type_info& type) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<bool> enabled_{true};
};

}  // namespace rivul::network
