#pragma once

// The typed wiring of a subtask runner's graph: its input stage from the
// subtask's inbound bridges, and the routing of a stage's output to the
// downstream subtasks through network bridge sinks. Definitions live in
// cluster/typed_wiring_impl.h; int64 and string are instantiated in the
// library.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/runner_context.h"
#include "cluster/side_output_attacher_registry.h"
#include "cluster/type_registry.h"
#include "runtime/dag.h"

namespace rivul::cluster {

using RegisterCutoverHooks = std::function<void(RunnerContext::GroupCutoverHooks)>;
using RegisterRebindHooks = std::function<void(RunnerContext::InputRebindHooks)>;

// One source stage per inbound bridge (each a NetworkBridgeSource of T), as
// one stream. When `ops` can bind bridges, `chain` names an input edge whose
// upstream can be rescaled (non-zero upstream_max_parallelism, non-empty
// upstream_op_id) and `register_rebind` is set, the stream is a union that
// new inputs can join while it runs, and `register_rebind` gets its hooks.
template <typename T>
StageHandle<T> build_typed_input_stage(Dag& dag, const std::vector<std::shared_ptr<void>>& bridges,
                                       const TypeOps* ops, const OperatorChainSpec* chain,
                                       const RegisterRebindHooks& register_rebind);

// What one side of a two-input stage reads over its inbound bridges (each a
// NetworkBridgeSource of T): the bridges' channels themselves when a sender
// in this process fills them, else one stream as build_typed_input_stage
// makes it without rescaling.
template <typename T>
Dag::SideInputs<T> build_typed_side_inputs(Dag& dag, const std::vector<std::shared_ptr<void>>& bridges);

// Routes the stage's output to its main-output groups: one group directly;
// several either all of them (broadcast) or, with split routing, the group
// the named selector picks per record. Failures throw std::runtime_error
// beginning "runner: ".
template <typename T>
void attach_typed_output_groups(Dag& dag, StageHandle<T> stage, const std::vector<ResolvedOutputGroup>& groups,
                                const TypeOps& ops, OperatorChainSpec::OutputRouting routing,
                                const std::string& selector_name, const RegisterCutoverHooks& register_cutover,
                                const KeyExtractorRegistry* key_extractors);

// Routes the stage's output over one group's peers: one bridge sink per
// peer, after a fork (forward), a round-robin split (rebalance) or a
// key-group split (hash). A hash group whose downstream declares a maximum
// parallelism, given a `register_cutover`, is wired for every parallelism up
// to that maximum and hands its cutover hooks to `register_cutover`. A null
// `key_extractors` means the process-wide registry.
template <typename T>
void attach_typed_group_output(Dag& dag, StageHandle<T> stage, const ResolvedOutputGroup& group, const TypeOps& ops,
                               const RegisterCutoverHooks& register_cutover,
                               const KeyExtractorRegistry* key_extractors);

// The wiring of a subtask the worker builds from factories: every group
// with the peers it has now (no cutover hooks), the process-wide selector and
// key-extractor registries, failures beginning "generic subtask: ".
template <typename T>
void attach_fixed_output_groups(Dag& dag, StageHandle<T> stage, const std::vector<ResolvedOutputGroup>& groups,
                                const TypeOps& ops, OperatorChainSpec::OutputRouting routing,
                                const std::string& selector_name);

#define RIVUL_TYPED_WIRING_INSTANCES(EXTERN, T)                                                                     \
  EXTERN template StageHandle<T> build_typed_input_stage<T>(Dag&, const std::vector<std::shared_ptr<void>>&,        \
                                                            const TypeOps*, const OperatorChainSpec*,               \
                                                            const RegisterRebindHooks&);                            \
  EXTERN template Dag::SideInputs<T> build_typed_side_inputs<T>(Dag&, const std::vector<std::shared_ptr<void>>&);   \
  EXTERN template void attach_typed_output_groups<T>(Dag&, StageHandle<T>, const std::vector<ResolvedOutputGroup>&, \
                                                     const TypeOps&, OperatorChainSpec::OutputRouting,              \
                                                     const std::string&, const RegisterCutoverHooks&,               \
                                                     const KeyExtractorRegistry*);                                  \
  EXTERN template void attach_typed_group_output<T>(Dag&, StageHandle<T>, const ResolvedOutputGroup&, const TypeOps&, \
                                                    const RegisterCutoverHooks&, const KeyExtractorRegistry*);  \
  EXTERN template void attach_fixed_output_groups<T>(Dag&, StageHandle<T>, const std::vector<ResolvedOutputGroup>&, \
                                                     const TypeOps&, OperatorChainSpec::OutputRouting,              \
                                                     const std::string&);                                           \
  EXTERN template void SideOutputAttacherRegistry::register_for_channel<T>(std::string, const TypeRegistry*);

RIVUL_TYPED_WIRING_INSTANCES(extern, std::int64_t)
RIVUL_TYPED_WIRING_INSTANCES(extern, std::string)

}  // namespace rivul::cluster
