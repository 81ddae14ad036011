#pragma once

// The dataflow graph of one job or subtask. Builders add sources, operators
// and sinks; each becomes a runner that the local executor runs on a thread of
// its own, but for an operator or sink that fuses into its producer: it runs
// inside that stage's loop, on its thread, fed through an inline channel.
// Stages exchange elements only through the bounded channels the graph
// creates. Builder definitions live in runtime/dag_impl.h; int64 and
// string stages are instantiated in the library.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/checkpoint_barrier.h"
#include "core/codec.h"
#include "core/stream_element.h"
#include "core/strong_id.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/chain_barrier_epoch.h"
#include "runtime/columnar_split.h"
#include "runtime/operator_runner.h"
#include "runtime/base/runtime_context.h"
#include "runtime/side_output.h"
#include "runtime/stage_id.h"
#include "runtime/base/subtask_emitter.h"

namespace rivul {

class GroupCutoverGate;
class MemoryBudget;
template <typename T>
class Source;
template <typename T>
class Sink;
template <typename In, typename Out>
class Operator;
template <typename In1, typename In2, typename Out>
class CoOperator;
template <typename T>
struct UnionRebindSlot;

// A typed handle to a stage's output: the channel it writes to (null for a
// sink) and its runner index.
template <typename T>
struct StageHandle {
  std::shared_ptr<BoundedChannel<StreamElement<T>>> channel;
  std::uint64_t index = 0;
};

class Dag {
 public:
  using BudgetHook = std::function<void(std::shared_ptr<MemoryBudget>)>;
  using BarrierInjector = std::function<void(CheckpointBarrier)>;
  using SideChannelMap = std::unordered_map<std::string, SideOutputChannelEntry>;

  // The output of a stage that runs as `parallelism` subtasks: subtask i
  // emits through emitters[i] and has operator id op_ids[i]. Copies share the
  // emitters. A handle feeds exactly one downstream builder, which attaches
  // its emitters; fork_parallel feeds several.
  template <typename T>
  struct ParallelStageHandle {
    std::uint64_t parallelism = 0;
    std::vector<std::shared_ptr<SubtaskEmitter<T>>> emitters;
    std::vector<OperatorId> op_ids;
  };
  // What a keyed interval join emits: matches at once (the first four), and
  // which entries of which side when they expire.
  enum class JoinType : std::uint8_t {
    inner = 0,
    left_outer = 1,   // also unmatched left entries
    right_outer = 2,  // also unmatched right entries
    full_outer = 3,   // also unmatched entries of both sides
    left_semi = 4,    // only matched left entries, once each
    left_anti = 5,    // only unmatched left entries
    right_semi = 6,
    right_anti = 7,
  };
  // What an interval join does with a record that arrives after the combined
  // watermark has passed every time it could still match.
  enum class LateArrivalPolicy : std::uint8_t { keep = 0, drop = 1 };

  // Build the operator, source or sink of one subtask, given its index.
  template <typename In, typename Out>
  using SubtaskOperatorFactory = std::function<std::shared_ptr<Operator<In, Out>>(std::uint64_t)>;
  template <typename T>
  using SubtaskSourceFactory = std::function<std::shared_ptr<Source<T>>(std::uint64_t)>;
  template <typename T>
  using SubtaskSinkFactory = std::function<std::shared_ptr<Sink<T>>(std::uint64_t)>;

  // Every channel the graph creates gets this capacity, in elements.
  explicit Dag(std::uint64_t channel_capacity);
  Dag(Dag&& other) noexcept;
  Dag& operator=(Dag&& other) noexcept;
  Dag(const Dag&) = delete;
  Dag& operator=(const Dag&) = delete;
  ~Dag();

  // The id the next runner gets from its name: "stage<n>/<name>".
  OperatorId derive_id(std::string_view name) const;
  // The stage's id from its uid (registering it; a reused uid throws
  // std::runtime_error), else derive_id of its name().
  template <typename Stage>
  OperatorId derive_id_with_uid_(const Stage& stage);

  // Gives an existing runner its job-graph identity; a non-empty uid replaces
  // the runner's id. Out-of-range indexes are ignored.
  void set_runner_identity(std::size_t index, std::string node, std::string uid) noexcept;

  template <typename T>
  StageHandle<T> add_source(std::shared_ptr<Source<T>> source);
  // As add_source, writing into `channel` (which the graph did not create).
  template <typename T>
  StageHandle<T> add_source(std::shared_ptr<Source<T>> source,
                            std::shared_ptr<BoundedChannel<StreamElement<T>>> channel);
  // The returned handle has no channel.
  template <typename T>
  StageHandle<T> add_sink(const StageHandle<T>& input, std::shared_ptr<Sink<T>> sink);
  // A null codec disables record capture for the stage.
  template <typename In, typename Out>
  StageHandle<Out> add_operator(const StageHandle<In>& input, std::shared_ptr<Operator<In, Out>> op,
                                std::shared_ptr<const Codec<In>> codec = nullptr);
  // Merges the outputs of several stages into one stream ("union_<n>"); an
  // operator reading it without processing asynchronously runs in its loop,
  // which fires the operator's timers between inputs. With
  // a slot, the union also adopts inputs handed over while it runs. With
  // `drains` (one per input), the inputs are channels their stages may stop
  // reading for it, fed straight from a sender in this process: the union
  // ends input i behind the barrier of the checkpoint drains[i] holds, with
  // the subtask's drain marker, and sets their barriers' mode as those stages
  // would have. Defined in runtime/union_stage_impl.h.
  template <typename T>
  StageHandle<T> union_streams(std::vector<StageHandle<T>> inputs,
                               std::shared_ptr<UnionRebindSlot<T>> slot = nullptr,
                               std::vector<DrainCheckpoint> drains = {});

  // One source stage per subtask ("<name>/sub<i>", the id derived from that
  // name; uids play no part). The factory is called once per subtask, in
  // order, now. A subtask reads drain requests itself: a request v stops it
  // behind the drain marker {i, v}. Defined in runtime/parallel_stage_impl.h.
  template <typename T>
  ParallelStageHandle<T> add_parallel_source(SubtaskSourceFactory<T> factory, std::uint64_t parallelism);
  // Ends a parallel stage in sink subtasks: one per upstream subtask, or a
  // single one reading them all when `parallelism` is 1; anything else throws
  // std::invalid_argument. Each subtask aligns its inputs and runs as a sink
  // stage does; the subtasks together count as one sink in the staging and
  // acknowledgement-gating rules.
  template <typename T>
  void add_parallel_sink(ParallelStageHandle<T> upstream, SubtaskSinkFactory<T> factory, std::uint64_t parallelism);
  // One operator stage per subtask ("<name>/sub<i>"), subtask i reading what
  // upstream subtask i emits. The factory is called once per subtask, in
  // order, now. Throws std::invalid_argument when `parallelism` differs from
  // the upstream's, or the upstream handle is malformed or already wired.
  template <typename In, typename Out>
  ParallelStageHandle<Out> add_parallel_operator(ParallelStageHandle<In> upstream,
                                                 SubtaskOperatorFactory<In, Out> factory, std::uint64_t parallelism);
  // As add_parallel_operator for any parallelism: every upstream subtask
  // feeds every new subtask, a record going to subtask key(value) %
  // parallelism. Also refuses an empty key function.
  template <typename In, typename Out>
  ParallelStageHandle<Out> add_parallel_operator_shuffled(ParallelStageHandle<In> upstream,
                                                          SubtaskOperatorFactory<In, Out> factory,
                                                          std::uint64_t parallelism,
                                                          typename SubtaskEmitter<In>::KeyFn key);
  // Routes the input over `branch_count` branches: each record to the branch
  // its selector names (other results drop it), an Arrow-backed batch through
  // `columnar` when given and it does not decline, control elements to every
  // branch. With a gate, holds after the barrier of its armed checkpoint until
  // the gate is released. Defined in runtime/split_stage_impl.h.
  template <typename T>
  std::vector<StageHandle<T>> add_split(const StageHandle<T>& input, std::function<int(const T&)> selector,
                                        std::size_t branch_count, std::string name,
                                        ColumnarSplitter<T> columnar = {},
                                        std::shared_ptr<GroupCutoverGate> gate = nullptr);
  // The one stage that reads two inputs: `op` takes the left and the right
  // input and writes one output, on a thread of its own (named and
  // identified as the operator's name() or uid; a uid used by another stage
  // throws std::runtime_error "Dag: duplicate operator uid '<uid>'"). With
  // both codecs and a state backend, records an earlier run stored under the
  // operator's in-flight keys are read before the channels. Defined in
  // runtime/co_operator_stage_impl.h.
  template <typename In1, typename In2, typename Out>
  StageHandle<Out> add_co_operator(const StageHandle<In1>& left, const StageHandle<In2>& right,
                                   std::shared_ptr<CoOperator<In1, In2, Out>> op,
                                   std::optional<Codec<In1>> left_codec = std::nullopt,
                                   std::optional<Codec<In2>> right_codec = std::nullopt);
  // What one side of the two-input stage reads: one stage's output, or
  // several channels read, ended and aligned as a union of them with those
  // `drains` (union_streams) would, without the union's thread.
  template <typename T>
  struct SideInputs {
    std::vector<StageHandle<T>> handles;
    std::vector<DrainCheckpoint> drains;
  };
  // As above, each side over its inputs.
  template <typename In1, typename In2, typename Out>
  StageHandle<Out> add_co_operator(SideInputs<In1> left, SideInputs<In2> right,
                                   std::shared_ptr<CoOperator<In1, In2, Out>> op,
                                   std::optional<Codec<In1>> left_codec = std::nullopt,
                                   std::optional<Codec<In2>> right_codec = std::nullopt);
  // Joins two keyed streams on event time: a left record at l meets every
  // right record of the same key at r with l - lower <= r <= l + upper, and
  // each match leaves at once as out_fn(left, right) at the later of the two
  // times. Both sides wait in per-key buffers until the combined watermark
  // passes their last chance to match; then `join_type` decides whether they
  // leave alone (out_fn with one side empty, at their own time). With all
  // three codecs and a state backend the buffers live in the stage's keyed
  // state ("left_buf", "right_buf") and survive a restore. One stage named
  // `name`, polling both inputs on its own thread; barriers are always
  // aligned. A co-operator on add_co_operator's stage; defined in
  // runtime/interval_join_impl.h.
  template <typename L, typename R, typename K, typename Out>
  StageHandle<Out> interval_join(const StageHandle<L>& left, const StageHandle<R>& right,
                                 std::function<K(const L&)> left_key, std::function<K(const R&)> right_key,
                                 std::chrono::milliseconds lower, std::chrono::milliseconds upper,
                                 std::function<Out(const std::optional<L>&, const std::optional<R>&)> out_fn,
                                 JoinType join_type, std::string name, std::optional<Codec<L>> left_codec = std::nullopt,
                                 std::optional<Codec<R>> right_codec = std::nullopt,
                                 std::optional<Codec<K>> key_codec = std::nullopt,
                                 LateArrivalPolicy late_policy = LateArrivalPolicy::keep);
  // `branches` identical copies of the input ("fork_<n>"); at least one.
  // Defined in runtime/fork_stage_impl.h.
  template <typename T>
  std::vector<StageHandle<T>> fork(StageHandle<T> input, std::size_t branches);
  // A parallel stage forked subtask by subtask ("fork_parallel/sub<i>") into
  // `branches` (at least 2) parallel handles of its parallelism.
  template <typename T>
  std::vector<ParallelStageHandle<T>> fork_parallel(ParallelStageHandle<T> upstream, std::size_t branches);

  // A side output `tag` of the operator stage at `runner_index`, read through
  // the returned handle like a stage output. The stage feeds it the barriers
  // and watermarks it emits, right after its main output, and closes it as it
  // closes its main output. Throws std::runtime_error for an index past the
  // last stage, a stage that feeds no side outputs, or a tag already
  // registered on the stage.
  template <typename T>
  StageHandle<T> side_output_by_index(std::size_t runner_index, OutputTag<T> tag);

  // Throws std::invalid_argument naming a stage output that was never wired
  // to a consumer: its elements would be dropped. The executor checks before
  // it starts the graph.
  void check_outputs_wired() const;

  std::vector<detail::OperatorRunner>& runners() noexcept { return runners_; }
  const std::vector<detail::OperatorRunner>& runners() const noexcept { return runners_; }
  const std::vector<BudgetHook>& budget_hooks() const noexcept { return budget_hooks_; }
  // One per source, in the order the sources were added; callable from any
  // thread while the graph runs.
  const std::vector<BarrierInjector>& barrier_injectors() const noexcept { return barrier_injectors_; }
  const std::vector<std::uint8_t>& source_bounded() const noexcept { return source_bounded_; }
  const SideChannelMap& side_channels_for(std::size_t runner_index) const;
  std::uint64_t channel_capacity() const noexcept { return channel_capacity_; }
  // The graph's checkpoint rule: operator, sink and two-input stages take part.
  const std::shared_ptr<detail::ChainBarrierEpoch>& chain_epoch() const noexcept { return chain_epoch_; }

  // Primitives for builders: a new stage channel whose budget hook is
  // registered, the side-channel map of a runner (created on demand), and the
  // appending of a runner.
  template <typename T>
  std::shared_ptr<BoundedChannel<StreamElement<T>>> make_budgetable_channel_();
  SideChannelMap& side_channels_(std::size_t runner_index);
  const std::shared_ptr<SideChannelMap>& shared_side_channels_(std::size_t runner_index);
  std::uint64_t append_runner_(detail::OperatorRunner runner);
  // Records that the stage about to be added as `reader` reads `channel`.
  // Throws std::invalid_argument when another stage reads it already: the
  // two would share its elements, barriers included, so neither could take
  // part in a checkpoint (fork() copies a stream).
  void claim_input_(const void* channel, const std::string& reader);
  // An output that a downstream builder wires later; `wired` answers whether
  // it has been.
  void track_output_(std::string stage, std::string output, std::function<bool()> wired);
  // Stages that take part in checkpoints, and stages whose outputs feed no
  // stage that runs in their loop (a split's or fork's parts are cut on the
  // threads of their readers).
  void mark_participant_(std::uint64_t index);
  void mark_no_inline_readers_(std::uint64_t index);
  // A split: a sink that hands its parts on uncut may still run in its loop.
  void mark_uncut_readers_(std::uint64_t index);
  // A stage whose loop fires the timers of the stage running in it (a
  // union): an operator with timers may run there too.
  void mark_ticks_readers_(std::uint64_t index);
  // Whether a stage reading what runner `producer` emits may run inside its
  // loop.
  bool can_run_inline_(std::uint64_t producer) const;
  bool hosts_uncut_readers_(std::uint64_t producer) const;
  bool ticks_readers_(std::uint64_t producer) const;
  // Runner `index`, a participant that reads what `producer` emits, runs on
  // the thread `producer` runs on; answers whether it waits at a checkpoint
  // (no participant before it on that thread arrives after it).
  bool place_inline_(std::uint64_t index, std::uint64_t producer);

 private:
  struct TrackedOutput {
    std::string stage;
    std::string output;
    std::function<bool()> wired;
  };

  // Applies the staging and acknowledgement-gating rules to a new sink (or
  // the subtasks of a parallel sink); throws std::logic_error when it breaks
  // one.
  void check_sink_rules_(bool stages_state, bool gates_ack, const std::string& name);

  template <typename In, typename Out>
  ParallelStageHandle<Out> wire_stage_(ParallelStageHandle<In> upstream, SubtaskOperatorFactory<In, Out> factory,
                                       std::uint64_t parallelism, bool shuffled,
                                       typename SubtaskEmitter<In>::KeyFn key_fn);

  std::vector<BudgetHook> budget_hooks_;
  std::uint64_t channel_capacity_ = 0;
  std::vector<std::shared_ptr<void>> sources_;
  std::vector<std::shared_ptr<void>> operators_;
  std::vector<std::shared_ptr<void>> sinks_;
  std::vector<detail::OperatorRunner> runners_;
  std::shared_ptr<detail::ChainBarrierEpoch> chain_epoch_;
  bool has_sink_ = false;
  bool has_staging_sink_ = false;
  std::optional<std::string> ack_gating_sink_;
  std::vector<BarrierInjector> barrier_injectors_;
  std::vector<std::uint8_t> source_bounded_;
  std::vector<std::shared_ptr<SideChannelMap>> side_channel_maps_;
  std::unordered_set<std::string> uids_;
  std::vector<TrackedOutput> tracked_outputs_;
  std::unordered_map<const void*, std::string> readers_;  // channel -> the stage reading it
  // By runner: the runner whose thread it runs on, whether a participant
  // runs on that thread before it or is it, whether its outputs may feed
  // inline stages, whether sinks that take them uncut may, and whether it
  // fires the timers of an inline reader.
  struct Placement {
    std::uint64_t thread = 0;
    bool participant_before = false;
    bool hosts_inline = true;
    bool hosts_uncut = false;
    bool ticks = false;
  };
  std::vector<Placement> placements_;
};

extern template StageHandle<std::int64_t> Dag::side_output_by_index<std::int64_t>(std::size_t,
                                                                                   OutputTag<std::int64_t>);
extern template StageHandle<std::string> Dag::side_output_by_index<std::string>(std::size_t, OutputTag<std::string>);
extern template StageHandle<std::int64_t> Dag::add_source<std::int64_t>(std::shared_ptr<Source<std::int64_t>>);
extern template StageHandle<std::string> Dag::add_source<std::string>(std::shared_ptr<Source<std::string>>);
extern template StageHandle<std::int64_t> Dag::add_sink<std::int64_t>(const StageHandle<std::int64_t>&,
                                                                       std::shared_ptr<Sink<std::int64_t>>);
extern template StageHandle<std::string> Dag::add_sink<std::string>(const StageHandle<std::string>&,
                                                                     std::shared_ptr<Sink<std::string>>);
extern template StageHandle<std::int64_t> Dag::add_operator<std::int64_t, std::int64_t>(
    const StageHandle<std::int64_t>&, std::shared_ptr<Operator<std::int64_t, std::int64_t>>,
    std::shared_ptr<const Codec<std::int64_t>>);
extern template StageHandle<std::string> Dag::add_operator<std::int64_t, std::string>(
    const StageHandle<std::int64_t>&, std::shared_ptr<Operator<std::int64_t, std::string>>,
    std::shared_ptr<const Codec<std::int64_t>>);
extern template StageHandle<std::int64_t> Dag::add_operator<std::string, std::int64_t>(
    const StageHandle<std::string>&, std::shared_ptr<Operator<std::string, std::int64_t>>,
    std::shared_ptr<const Codec<std::string>>);
extern template StageHandle<std::string> Dag::add_operator<std::string, std::string>(
    const StageHandle<std::string>&, std::shared_ptr<Operator<std::string, std::string>>,
    std::shared_ptr<const Codec<std::string>>);

extern template StageHandle<std::string> Dag::add_co_operator<std::int64_t, std::int64_t, std::string>(
    const StageHandle<std::int64_t>&, const StageHandle<std::int64_t>&,
    std::shared_ptr<CoOperator<std::int64_t, std::int64_t, std::string>>, std::optional<Codec<std::int64_t>>,
    std::optional<Codec<std::int64_t>>);
extern template StageHandle<std::string> Dag::add_co_operator<std::int64_t, std::int64_t, std::string>(
    SideInputs<std::int64_t>, SideInputs<std::int64_t>,
    std::shared_ptr<CoOperator<std::int64_t, std::int64_t, std::string>>, std::optional<Codec<std::int64_t>>,
    std::optional<Codec<std::int64_t>>);
extern template StageHandle<std::string> Dag::interval_join<std::int64_t, std::int64_t, std::int64_t, std::string>(
    const StageHandle<std::int64_t>&, const StageHandle<std::int64_t>&, std::function<std::int64_t(const std::int64_t&)>,
    std::function<std::int64_t(const std::int64_t&)>, std::chrono::milliseconds, std::chrono::milliseconds,
    std::function<std::string(const std::optional<std::int64_t>&, const std::optional<std::int64_t>&)>, JoinType,
    std::string, std::optional<Codec<std::int64_t>>, std::optional<Codec<std::int64_t>>,
    std::optional<Codec<std::int64_t>>, LateArrivalPolicy);

}  // namespace rivul
