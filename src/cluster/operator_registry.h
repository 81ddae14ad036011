#pragma once

// Factories that create a source, operator or sink object for an operator type
// name and its channels. A registry may have a parent that every miss falls
// back to (a job's own registry over the process-wide one).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_set>

#include "capture/capture.h"
#include "operators/build_context.h"

namespace rivul::cluster {

// What a factory is given to build one subtask's object: the same values a
// plugin's factory sees.
using OperatorBuildContext = plugin::BuildContext;

// Every factory returns its object type-erased; the channel names say what it is.
using ErasedBuild = std::function<std::shared_ptr<void>(const OperatorBuildContext&)>;

struct SourceFactory {
  std::string out_channel;
  ErasedBuild build;
};

struct OperatorFactory {
  std::string in_channel;
  std::string out_channel;
  ErasedBuild build;
  // Replays captured input of the operator; empty when the codecs of its
  // element types were not at hand when it was registered.
  capture::ReplayDriver replay;
};

struct SinkFactory {
  std::string in_channel;
  ErasedBuild build;
};

class OperatorRegistry {
 public:
  explicit OperatorRegistry(const OperatorRegistry* parent = nullptr) : parent_(parent) {}
  OperatorRegistry(const OperatorRegistry&) = delete;
  OperatorRegistry& operator=(const OperatorRegistry&) = delete;

  static OperatorRegistry& default_instance();

  // The latest registration of a key wins; replacing an entry of this
  // registry's own maps is logged on "registry.replace".
  void register_source(std::string type, SourceFactory factory);
  void register_operator(std::string type, OperatorFactory factory);
  void register_sink(std::string type, SinkFactory factory);

  // Entries are kept behind shared pointers: a lookup hands out the entry as
  // it was, and a later registration of the key does not change it under the
  // caller. Null when no registry of the parent chain has the key.
  std::shared_ptr<const SourceFactory> find_source(const std::string& type, const std::string& out) const;
  std::shared_ptr<const OperatorFactory> find_operator(const std::string& type, const std::string& in,
                                                       const std::string& out) const;
  std::shared_ptr<const SinkFactory> find_sink(const std::string& type, const std::string& in) const;

  // Whether any source, operator or sink entry of the parent chain has this type name.
  bool knows_type(const std::string& type) const;

 private:
  // Keyed by (type, out), (type, in, out) and (type, in).
  std::map<std::tuple<std::string, std::string>, std::shared_ptr<const SourceFactory>, std::less<>> sources_;
  std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<const OperatorFactory>, std::less<>> operators_;
  std::map<std::tuple<std::string, std::string>, std::shared_ptr<const SinkFactory>, std::less<>> sinks_;
  // Logs a replacement unless the entry replaced was one of the first
  // entries of the process-wide registry, there only until the built-in
  // registration puts its fuller form in their place.
  void note_replaced_(const char* kind, const std::string& type, const void* old_entry, const void* new_entry);

  const OperatorRegistry* parent_;
  mutable std::mutex mu_;
  bool seeding_ = false;
  std::unordered_set<const void*> provisional_;
};

}  // namespace rivul::cluster
