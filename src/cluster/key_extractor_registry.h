#pragma once

// Named key functions by (channel, name): the row-wise form gives a record's
// routing key, the columnar form one key per row of an Arrow-backed batch
// (or nothing for a batch it cannot key). A function is stored type-erased
// and read back with the element type of its channel.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/columnar_split.h"
#include "runtime/key_routing.h"

namespace rivul::cluster {

class KeyExtractorRegistry {
 public:
  explicit KeyExtractorRegistry(const KeyExtractorRegistry* parent = nullptr) : parent_(parent) {}
  KeyExtractorRegistry(const KeyExtractorRegistry&) = delete;
  KeyExtractorRegistry& operator=(const KeyExtractorRegistry&) = delete;

  static KeyExtractorRegistry& default_instance();

  // A later registration of the same (channel, name) replaces the earlier one.
  template <typename T>
  void register_extractor(std::string channel, std::string name, KeyFn<T> fn) {
    put_(row_wise_, Key(std::move(channel), std::move(name)), std::make_shared<KeyFn<T>>(std::move(fn)));
  }
  template <typename T>
  void register_columnar_extractor(std::string channel, std::string name, ColumnarKeyFn<T> fn) {
    put_(columnar_, Key(std::move(channel), std::move(name)), std::make_shared<ColumnarKeyFn<T>>(std::move(fn)));
  }

  // A copy of the stored function, searched along the parent chain; an empty
  // function when none has the pair. T must be the channel's element type.
  template <typename T>
  KeyFn<T> find(const std::string& channel, const std::string& name) const {
    auto held = get_(&KeyExtractorRegistry::row_wise_, channel, name);
    return held ? *static_cast<const KeyFn<T>*>(held.get()) : KeyFn<T>();
  }
  template <typename T>
  ColumnarKeyFn<T> find_columnar(const std::string& channel, const std::string& name) const {
    auto held = get_(&KeyExtractorRegistry::columnar_, channel, name);
    return held ? *static_cast<const ColumnarKeyFn<T>*>(held.get()) : ColumnarKeyFn<T>();
  }
  // Whether any registry of the parent chain has the pair in either form.
  bool contains(const std::string& channel, const std::string& name) const;

 private:
  using Key = std::pair<std::string, std::string>;
  using Map = std::map<Key, std::shared_ptr<const void>, std::less<>>;

  void put_(Map& map, Key key, std::shared_ptr<const void> fn);
  std::shared_ptr<const void> get_(Map KeyExtractorRegistry::*map, const std::string& channel,
                                   const std::string& name) const;

  Map row_wise_;
  Map columnar_;
  const KeyExtractorRegistry* parent_;
  mutable std::mutex mu_;
};

}  // namespace rivul::cluster
