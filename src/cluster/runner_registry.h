#pragma once

// Runners that run a whole single-operator subtask (source, operator, sink,
// join, co-operator) for a type name and its channels, with the same parent
// fallback as the operator registry.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace rivul::cluster {

struct RunnerContext;

using SubtaskRunner = std::function<void(const RunnerContext&)>;

class RunnerRegistry {
 public:
  explicit RunnerRegistry(const RunnerRegistry* parent = nullptr) : parent_(parent) {}
  RunnerRegistry(const RunnerRegistry&) = delete;
  RunnerRegistry& operator=(const RunnerRegistry&) = delete;

  static RunnerRegistry& default_instance();

  void register_source(std::string type, std::string out, SubtaskRunner runner);
  void register_operator(std::string type, std::string in, std::string out, SubtaskRunner runner);
  void register_sink(std::string type, std::string in, SubtaskRunner runner);
  void register_join(std::string type, std::string left, std::string right, std::string out, SubtaskRunner runner);
  // The two input channels are kept in ascending byte order, so a co-operator
  // is found whichever order its inputs are named in.
  void register_co_operator(std::string type, std::string first, std::string second, std::string out,
                            SubtaskRunner runner);

  // Null when no registry of the parent chain has the key.
  std::shared_ptr<const SubtaskRunner> find_source(const std::string& type, const std::string& out) const;
  std::shared_ptr<const SubtaskRunner> find_operator(const std::string& type, const std::string& in,
                                                     const std::string& out) const;
  std::shared_ptr<const SubtaskRunner> find_sink(const std::string& type, const std::string& in) const;
  std::shared_ptr<const SubtaskRunner> find_join(const std::string& type, const std::string& left,
                                                 const std::string& right, const std::string& out) const;
  std::shared_ptr<const SubtaskRunner> find_co_operator(const std::string& type, const std::string& first,
                                                        const std::string& second, const std::string& out) const;

  bool has_join_for_type(const std::string& type) const;
  bool has_co_operator_for_type(const std::string& type) const;
  // Whether any entry of the five maps of the parent chain has this type name.
  bool knows_type(const std::string& type) const;

 private:
  using Entry = std::shared_ptr<const SubtaskRunner>;
  using Key2 = std::tuple<std::string, std::string>;
  using Key3 = std::tuple<std::string, std::string, std::string>;
  using Key4 = std::tuple<std::string, std::string, std::string, std::string>;

  template <typename Member, typename Key>
  Entry find_(Member member, const Key& key) const;
  template <typename Member>
  bool has_type_(Member member, const std::string& type) const;

  std::map<Key2, Entry, std::less<>> sources_;
  std::map<Key3, Entry, std::less<>> operators_;
  std::map<Key2, Entry, std::less<>> sinks_;
  std::map<Key4, Entry, std::less<>> joins_;
  std::map<Key4, Entry, std::less<>> co_operators_;
  const RunnerRegistry* parent_;
  mutable std::mutex mu_;
};

}  // namespace rivul::cluster
