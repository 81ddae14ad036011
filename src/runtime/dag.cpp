/*
 * Keeps the graph's bookkeeping: runners, side-channel maps, channel readers and thread
 * placements, plus the checks that refuse unsound wiring. Builders append a runner first and mark
 * or place it afterwards, because the marks address placements_ by the index append_runner_
 * returns. Input claims and sink rules are checked as stages are added, while unwired outputs can
 * be judged only once building is over. The builder bodies are included so that the int64 and
 * string stages can be instantiated at the end.
 */
#include "runtime/dag_impl.h"

#include <stdexcept>

namespace rivul {

Dag::Dag(std::uint64_t channel_capacity)
    : channel_capacity_(channel_capacity), chain_epoch_(std::make_shared<detail::ChainBarrierEpoch>()) {}

Dag::Dag(Dag&& other) noexcept { *this = std::move(other); }

// A member added to the class needs a line here too, or a move leaves its value behind. The
// moved-from graph has a null chain_epoch_, which add_sink and add_operator dereference, so assign
// it a new graph before building on it again.
Dag& Dag::operator=(Dag&& other) noexcept {
  if (this == &other) return *this;
  budget_hooks_ = std::exchange(other.budget_hooks_, {});
  channel_capacity_ = std::exchange(other.channel_capacity_, 0);
  sources_ = std::exchange(other.sources_, {});
  operators_ = std::exchange(other.operators_, {});
  sinks_ = std::exchange(other.sinks_, {});
  runners_ = std::exchange(other.runners_, {});
  chain_epoch_ = std::exchange(other.chain_epoch_, nullptr);
  has_sink_ = std::exchange(other.has_sink_, false);
  has_staging_sink_ = std::exchange(other.has_staging_sink_, false);
  ack_gating_sink_ = std::exchange(other.ack_gating_sink_, std::nullopt);
  barrier_injectors_ = std::exchange(other.barrier_injectors_, {});
  source_bounded_ = std::exchange(other.source_bounded_, {});
  side_channel_maps_ = std::exchange(other.side_channel_maps_, {});
  uids_ = std::exchange(other.uids_, {});
  readers_ = std::exchange(other.readers_, {});
  tracked_outputs_ = std::exchange(other.tracked_outputs_, {});
  placements_ = std::exchange(other.placements_, {});
  return *this;
}

Dag::~Dag() = default;

// The id depends on the current runner count, so call this before the stage's own runner is
// appended.
OperatorId Dag::derive_id(std::string_view name) const { return detail::derive_stage_id(runners_.size(), name); }

void Dag::set_runner_identity(std::size_t index, std::string node, std::string uid) noexcept {
  if (index >= runners_.size()) return;
  detail::OperatorRunner& runner = runners_[index];
  runner.node = std::move(node);
  // The id is computed before the uid is moved away. An empty uid keeps the id but still clears
  // the runner's stored uid.
  if (!uid.empty()) runner.id = operator_id_from_uid(uid);
  runner.uid = std::move(uid);
}

// A runner without a map gets one shared empty map, so a lookup creates nothing, unlike
// side_channels_.
const Dag::SideChannelMap& Dag::side_channels_for(std::size_t runner_index) const {
  static const SideChannelMap empty;
  if (runner_index >= side_channel_maps_.size() || !side_channel_maps_[runner_index]) return empty;
  return *side_channel_maps_[runner_index];
}

Dag::SideChannelMap& Dag::side_channels_(std::size_t runner_index) { return *shared_side_channels_(runner_index); }

const std::shared_ptr<Dag::SideChannelMap>& Dag::shared_side_channels_(std::size_t runner_index) {
  // Growing leaves null slots for the runners skipped, and side_output_by_index takes null to mean
  // a stage that feeds no side outputs. With a source at 0 and an operator at 1, the vector
  // becomes {null, map}. The returned reference points into the vector, so a later call that grows
  // it invalidates the reference.
  if (side_channel_maps_.size() <= runner_index) side_channel_maps_.resize(runner_index + 1);
  auto& map = side_channel_maps_[runner_index];
  if (!map) map = std::make_shared<SideChannelMap>();
  return map;
}

void Dag::check_sink_rules_(bool stages_state, bool gates_ack, const std::string& name) {
  if (stages_state) {
    if (has_staging_sink_) {
      throw std::logic_error(
          "Dag::add_sink: this chain already has a sink that stages state at the checkpoint barrier (a 2PC / "
          "CommittingSink), and a second one cannot be ordered correctly against it - the two run on separate runner "
          "threads, so one of them would stage its prepared-transaction handle into the FOLLOWING checkpoint. A "
          "restore from the checkpoint it named would never commit that transaction and would resume past the "
          "records it covered, losing them silently. Give the second sink its own subtask, or make only one of them "
          "transactional.");
    }
    has_staging_sink_ = true;
  }
  // The rule holds in both directions: a gating sink is refused when a sink exists already, and
  // any further sink is refused once a gating one exists. The message names the gating sink, which
  // is the new one in the first case and the earlier one in the second.
  if (has_sink_ && (gates_ack || ack_gating_sink_)) {
    const std::string gating = gates_ack ? name : *ack_gating_sink_;
    throw std::logic_error(
        "Dag::add_sink: " + gating +
        " must be the only sink on its chain. Its checkpoint barrier returns only once the records it received "
        "before the barrier are written, and the checkpoint acknowledges after that only while it owns the chain's "
        "checkpoint. A second sink takes that ownership away, so a checkpoint could complete with those records "
        "unwritten and a restore from it would never replay them. Give the other sink its own subtask.");
  }
  if (gates_ack) ack_gating_sink_ = name;
  has_sink_ = true;
}

std::uint64_t Dag::append_runner_(detail::OperatorRunner runner) {
  runners_.push_back(std::move(runner));
  const std::uint64_t index = runners_.size() - 1;
  // placements_ grows in step with runners_, so one index serves both. A new stage starts on its
  // own thread and open to inline readers, with the other flags off.
  placements_.push_back(Placement{index, false, true, false, false});
  return index;
}

void Dag::mark_participant_(std::uint64_t index) {
  if (index < placements_.size()) placements_[index].participant_before = true;
}

void Dag::mark_no_inline_readers_(std::uint64_t index) {
  if (index < placements_.size()) placements_[index].hosts_inline = false;
}

void Dag::mark_uncut_readers_(std::uint64_t index) {
  if (index < placements_.size()) placements_[index].hosts_uncut = true;
}

void Dag::mark_ticks_readers_(std::uint64_t index) {
  if (index < placements_.size()) placements_[index].ticks = true;
}

bool Dag::ticks_readers_(std::uint64_t producer) const {
  return producer < placements_.size() && placements_[producer].ticks;
}

bool Dag::can_run_inline_(std::uint64_t producer) const {
  return producer < placements_.size() && placements_[producer].hosts_inline;
}

bool Dag::hosts_uncut_readers_(std::uint64_t producer) const {
  return producer < placements_.size() && placements_[producer].hosts_uncut;
}

bool Dag::place_inline_(std::uint64_t index, std::uint64_t producer) {
  const Placement from = placements_.at(producer);
  Placement& placed = placements_.at(index);
  // Copying the producer's thread rather than its index flattens chains: if runner 1 runs in 0 and
  // runner 2 in 1, both get host 0. With a source at 0 that is no participant, placing 1 answers
  // true, and placing 2 answers false because 1 already takes part on that thread.
  placed.thread = from.thread;
  placed.participant_before = true;
  runners_.at(index).host = from.thread;
  return !from.participant_before;
}

void Dag::claim_input_(const void* channel, const std::string& reader) {
  // try_emplace keeps the first reader's name when the channel is taken, so the message can name
  // both stages.
  auto [it, fresh] = readers_.try_emplace(channel, reader);
  if (fresh) return;
  throw std::invalid_argument("Dag: stage '" + reader + "' would read an output that stage '" + it->second +
                              "' reads already; every output feeds one stage (fork() copies a stream)");
}

void Dag::track_output_(std::string stage, std::string output, std::function<bool()> wired) {
  tracked_outputs_.push_back(TrackedOutput{std::move(stage), std::move(output), std::move(wired)});
}

void Dag::check_outputs_wired() const {
  std::size_t unwired = 0;
  const TrackedOutput* first = nullptr;
  for (const TrackedOutput& out : tracked_outputs_) {
    if (out.wired()) continue;
    if (first == nullptr) first = &out;
    ++unwired;
  }
  if (first == nullptr) return;
  std::string text = "Dag: output '" + first->output + "' of stage '" + first->stage +
                     "' is not wired to any consumer, so everything it emits would be dropped";
  // The count includes the output named above: three unwired outputs give "(and 2 more unwired
  // outputs)".
  if (unwired > 1) text += " (and " + std::to_string(unwired - 1) + " more unwired outputs)";
  throw std::invalid_argument(text);
}

// These match extern template declarations in dag.h, which keep other sources from instantiating
// the same builders. Removing one here while its declaration stays leaves such calls unresolved at
// link time.
template StageHandle<std::int64_t> Dag::side_output_by_index<std::int64_t>(std::size_t, OutputTag<std::int64_t>);
template StageHandle<std::string> Dag::side_output_by_index<std::string>(std::size_t, OutputTag<std::string>);
template StageHandle<std::int64_t> Dag::add_source<std::int64_t>(std::shared_ptr<Source<std::int64_t>>);
template StageHandle<std::string> Dag::add_source<std::string>(std::shared_ptr<Source<std::string>>);
template StageHandle<std::int64_t> Dag::add_sink<std::int64_t>(const StageHandle<std::int64_t>&,
                                                                std::shared_ptr<Sink<std::int64_t>>);
template StageHandle<std::string> Dag::add_sink<std::string>(const StageHandle<std::string>&,
                                                              std::shared_ptr<Sink<std::string>>);
template StageHandle<std::int64_t> Dag::add_operator<std::int64_t, std::int64_t>(
    const StageHandle<std::int64_t>&, std::shared_ptr<Operator<std::int64_t, std::int64_t>>,
    std::shared_ptr<const Codec<std::int64_t>>);
template StageHandle<std::string> Dag::add_operator<std::int64_t, std::string>(
    const StageHandle<std::int64_t>&, std::shared_ptr<Operator<std::int64_t, std::string>>,
    std::shared_ptr<const Codec<std::int64_t>>);
template StageHandle<std::int64_t> Dag::add_operator<std::string, std::int64_t>(
    const StageHandle<std::string>&, std::shared_ptr<Operator<std::string, std::int64_t>>,
    std::shared_ptr<const Codec<std::string>>);
template StageHandle<std::string> Dag::add_operator<std::string, std::string>(
    const StageHandle<std::string>&, std::shared_ptr<Operator<std::string, std::string>>,
    std::shared_ptr<const Codec<std::string>>);

}  // namespace rivul
