#pragma once

// Named selectors of split routing: a value to the index of the branch that
// receives it. Selectors exist for the "int64" and "string" channels only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rivul::cluster {

class SelectorRegistry {
 public:
  using Int64Selector = std::function<int(const std::int64_t&)>;
  using StringSelector = std::function<int(const std::string&)>;

  explicit SelectorRegistry(const SelectorRegistry* parent = nullptr) : parent_(parent) {}
  SelectorRegistry(const SelectorRegistry&) = delete;
  SelectorRegistry& operator=(const SelectorRegistry&) = delete;

  static SelectorRegistry& default_instance();

  // A later registration of the same name replaces the earlier one.
  void register_int64(std::string name, Int64Selector fn);
  void register_string(std::string name, StringSelector fn);
  // Null when no registry of the parent chain has the name.
  std::shared_ptr<const Int64Selector> find_int64(const std::string& name) const;
  std::shared_ptr<const StringSelector> find_string(const std::string& name) const;

 private:
  std::map<std::string, std::shared_ptr<const Int64Selector>, std::less<>> int64_;
  std::map<std::string, std::shared_ptr<const StringSelector>, std::less<>> string_;
  const SelectorRegistry* parent_;
  mutable std::mutex mu_;
};

}  // namespace rivul::cluster
