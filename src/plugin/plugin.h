#pragma once

// The one typed registration interface: the built-ins, the SQL layer and
// plugin libraries register element types, sources, sinks, operators,
// operators of two inputs and key extractors through it. Each registration
// fans out into the cluster registries: a subtask runner, a type-erased
// factory (none for two inputs) and a graph builder. A facade lives for one
// registration pass on one thread.
//
// A facade over a job's own registries (any registry other than the
// process-wide one) registers into those only, and refuses a name that is
// already registered process-wide. Definitions live in plugin/plugin_impl.h;
// int64, string and the SQL row are instantiated in the library.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "cluster/type_registry.h"
#include "core/arrow_batcher.h"
#include "core/codec.h"
#include "operators/build_context.h"
#include "runtime/columnar_split.h"
#include "runtime/key_routing.h"

namespace rivul {
template <typename T>
class Source;
template <typename T>
class Sink;
template <typename In, typename Out>
class Operator;
template <typename In1, typename In2, typename Out>
class CoOperator;
}  // namespace rivul

namespace rivul::cluster {
class RunnerRegistry;
class SelectorRegistry;
class KeyExtractorRegistry;
class SideOutputAttacherRegistry;
class OperatorRegistry;
class DagBuilderRegistry;
}  // namespace rivul::cluster

namespace rivul::plugin {

template <typename T>
using SourceFactory = std::function<std::shared_ptr<Source<T>>(const BuildContext&)>;
template <typename T>
using SinkFactory = std::function<std::shared_ptr<Sink<T>>(const BuildContext&)>;
template <typename In, typename Out>
using OperatorFactory = std::function<std::shared_ptr<Operator<In, Out>>(const BuildContext&)>;
template <typename In1, typename In2, typename Out>
using CoOperatorFactory = std::function<std::shared_ptr<CoOperator<In1, In2, Out>>(const BuildContext&)>;

class PluginRegistry {
 public:
  // Over the process-wide registries.
  PluginRegistry();
  // Over a job's registries (none may be null).
  PluginRegistry(cluster::TypeRegistry* types, cluster::RunnerRegistry* runners, cluster::SelectorRegistry* selectors,
                 cluster::KeyExtractorRegistry* key_extractors,
                 cluster::SideOutputAttacherRegistry* side_output_attachers, cluster::OperatorRegistry* operators,
                 cluster::DagBuilderRegistry* dag_builders);
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // Makes T the element type of channel `name`; a batcher without `build`
  // is replaced by the default batcher of the codec. Must come before every
  // other registration that involves T.
  template <typename T>
  void register_type(const std::string& name, Codec<T> codec, ArrowBatcher<T> batcher = {});

  // The registrations below throw std::runtime_error, before registering
  // anything, when an element type has no channel, when the name is
  // registered process-wide and this facade is a job's, or when the name's
  // graph builder exists for other element types. A factory that returns
  // null fails the build that called it, naming the type.
  template <typename T>
  void register_source(const std::string& name, SourceFactory<T> factory);
  template <typename T>
  void register_sink(const std::string& name, SinkFactory<T> factory);
  template <typename In, typename Out>
  void register_operator(const std::string& name, OperatorFactory<In, Out> factory);
  // An operator of two inputs, In1 the left and In2 the right. Its graph
  // builder takes exactly two upstream handles, left first, and adds one
  // stage; its subtask runner sorts the input edges by channel, or by their
  // input index when both inputs share a channel. The codecs registered for
  // In1 and In2 now go with it, for the records an earlier run left in flight.
  template <typename In1, typename In2, typename Out>
  void register_co_operator(const std::string& name, CoOperatorFactory<In1, In2, Out> factory);
  template <typename T>
  void register_key_extractor(const std::string& name, KeyFn<T> fn);
  template <typename T>
  void register_columnar_key_extractor(const std::string& name, ColumnarKeyFn<T> fn);

  // The codec registered for T through this facade; null otherwise.
  template <typename T>
  std::shared_ptr<const Codec<T>> codec_for() const {
    auto it = codecs_.find(type_key_<T>());
    return it == codecs_.end() ? nullptr : std::static_pointer_cast<const Codec<T>>(it->second);
  }

  cluster::TypeRegistry* const types;
  cluster::RunnerRegistry* const runners;
  cluster::SelectorRegistry* const selectors;
  cluster::KeyExtractorRegistry* const key_extractors;
  cluster::SideOutputAttacherRegistry* const side_output_attachers;
  cluster::OperatorRegistry* const operators;
  cluster::DagBuilderRegistry* const dag_builders;

 private:
  template <typename T>
  static std::string type_key_();
  template <typename T>
  std::string channel_of_() const;
  // For a job's facade: refuses a name the process-wide registries know.
  void refuse_process_wide_name_(const char* operation, const std::string& name) const;
  bool job_scoped_() const noexcept { return job_scoped_flag_; }

  std::unordered_map<std::string, std::shared_ptr<const void>> codecs_;
  bool job_scoped_flag_ = false;
};

}  // namespace rivul::plugin
