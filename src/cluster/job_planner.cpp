/*
 * Turns a job graph into a flat list of subtasks, each carrying the JSON of the operator chain it
 * runs and the edges to its peers. A planning run first resolves input references into
 * per-operator consumer counts, then groups operators into chains and, when enabled, folds
 * single-subtask sources and sinks into them. It counts the resulting subtasks and edges against
 * the limits before numbering and building anything. The steps share vectors indexed by operator
 * position or by the position of a chain's first operator, so each step relies on the ones before
 * it. Problems in the graph surface as exceptions, and no partial plan is returned.
 */
#include "cluster/job_planner.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include "cluster/built_in_factories.h"
#include "cluster/operator_registry.h"
#include "cluster/pipeline_facts.h"
#include "cluster/runner_registry.h"

namespace rivul::cluster {

namespace {

[[noreturn]] void plan_error(const std::string& what) { throw std::runtime_error("plan_job: " + what); }

// Stands for "no operator" wherever a position is stored; real positions run from 0 to n_ - 1.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// A chain holds at most this many operators.
constexpr std::size_t kMaxChainLength = 64;

// The comparison is arranged so that it cannot itself overflow. With a = UINT64_MAX - 1 and b = 3,
// a exceeds UINT64_MAX - 3, so the result is pinned at UINT64_MAX instead of wrapping to a small
// number that would pass the edge limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The environment is read again on every planning run. Unset, empty, or any text other than the
// single character 1, such as "true", leaves fusion off.
bool fusion_enabled() {
  const char* v = std::getenv("RIVUL_PLAN_FUSE_PAR1");
  return v != nullptr && std::string_view(v) == "1";
}

// One planning run. Operators are addressed by their position in producer-
// first order (`ops`), never by the order the graph lists them in.
class Planner {
 public:
  // Stores pointers to the graph's operators and references to the registries and limits, and
  // copies none of them, so all four arguments must outlive the planner.
  Planner(const JobGraphSpec& graph, const OperatorRegistry& operators, const RunnerRegistry& runners,
          const JobGraphLimits& limits)
      : operators_(operators), runners_(runners), limits_(limits) {
    const auto order = detail::topological_order(graph);
    // A cycle shows up as an order shorter than the graph, because operators on it never become
    // ready.
    if (order.size() < graph.ops.size()) plan_error("cycle detected in graph");
    ops_.reserve(order.size());
    for (std::size_t i : order) ops_.push_back(&graph.ops[i]);
    n_ = ops_.size();
    // The map's keys are views of the id strings inside the graph, not copies.
    for (std::size_t p = 0; p < n_; ++p) position_.emplace(ops_[p]->id, p);
  }

  // The order of these steps matters. Consumer counts feed every later decision,
  // resolve_factories() marks the joins and co-operators that chain() must leave alone, and fuse()
  // works on finished chains. Consumers are collected after fusion because it moves operators to
  // other heads. All chains are numbered before any is built, since a task's output edges name
  // subtasks of chains that come later.
  JobPlan run() {
    build_consumer_tables();
    check_splits();
    for (const auto* op : ops_) {
      // Zero must be refused here: build_tasks() divides the key groups by the parallelism.
      if (op->parallelism == 0) plan_error("op '" + op->id + "' parallelism must be >= 1");
    }
    resolve_factories();
    chain();
    if (fusion_enabled()) fuse();
    collect_chain_consumers();
    check_plan_size();
    number();
    JobPlan plan;
    plan.tasks.reserve(static_cast<std::size_t>(subtasks_));
    // Walks the heads in the same order as number(), which is what makes task k carry subtask_idx
    // k.
    for (std::size_t h = 0; h < n_; ++h) {
      if (!members_[h].empty()) build_tasks(h, plan);
    }
    return plan;
  }

 private:
  struct Ref {
    InputRef ref;
    std::size_t target = kNone;  // position of the named operator
  };
  struct Consumer {
    std::size_t op;
    std::string tag;  // empty: the main output
  };

  const OperatorSpec& op(std::size_t p) const { return *ops_[p]; }

  // The channel an input reference carries, when the operator and tag exist.
  const std::string* channel_of(const Ref& r) const {
    // Null has two causes: the named operator is not in the graph, or it declares no side output
    // with that tag. Otherwise the pointer leads into the graph's own spec.
    if (r.target == kNone) return nullptr;
    const auto& u = op(r.target);
    if (r.ref.side_tag.empty()) return &u.out_channel;
    for (const auto& s : u.side_outputs) {
      if (s.tag == r.ref.side_tag) return &s.channel_type;
    }
    return nullptr;
  }

  // Resolves every input text once and counts references, not distinct operators. An operator that
  // lists the same input twice raises that producer's count to 2, which is enough to keep chain()
  // from joining the two.
  void build_consumer_tables() {
    refs_.resize(n_);
    consumers_.assign(n_, 0);
    main_consumers_.assign(n_, 0);
    first_main_consumer_.assign(n_, kNone);
    branches_.resize(n_);
    split_.assign(n_, false);
    for (std::size_t x = 0; x < n_; ++x) {
      for (const auto& text : op(x).inputs) {
        Ref r{parse_input_ref(text)};
        if (auto it = position_.find(r.ref.op_id); it != position_.end()) r.target = it->second;
        if (r.target != kNone) {
          const std::size_t t = r.target;
          ++consumers_[t];
          if (r.ref.side_tag.empty()) {
            ++main_consumers_[t];
            // x rises through producer-first positions, so this keeps the earliest reader. When
            // main_consumers_ is 1 it is the sole reader, which is how chain() and fuse() use it.
            if (first_main_consumer_[t] == kNone) first_main_consumer_[t] = x;
          }
          branches_[t][r.ref.branch].push_back(x);
          if (r.ref.has_branch) split_[t] = true;
        }
        refs_[x].push_back(std::move(r));
      }
    }
  }

  // Passing this check guarantees that the params.at("selector_fn") lookup in build_tasks() finds
  // a value.
  void check_splits() const {
    for (std::size_t p = 0; p < n_; ++p) {
      if (!split_[p]) continue;
      auto it = op(p).params.find("selector_fn");
      if (it == op(p).params.end() || it->second.empty()) {
        plan_error("split op '" + op(p).id + "' has consumers using branch syntax but no 'selector_fn' param");
      }
    }
  }

  bool passes_co_operator_test(std::size_t p) const {
    if (refs_[p].size() != 2) return false;
    const auto* left = channel_of(refs_[p][0]);
    const auto* right = channel_of(refs_[p][1]);
    return left != nullptr && right != nullptr &&
           runners_.find_co_operator(op(p).type, *left, *right, op(p).out_channel) != nullptr;
  }

  // Settles what each operator is, in a fixed order: join by type, then co-operator by type and
  // both input channels, then source, operator or sink by its place in the graph. The first match
  // wins, so a join or co-operator skips the factory lookups below. For the rest, a factory in
  // either registry is enough.
  void resolve_factories() {
    join_.assign(n_, false);
    co_op_.assign(n_, false);
    for (std::size_t p = 0; p < n_; ++p) {
      const auto& o = op(p);
      if (o.inputs.empty() && consumers_[p] == 0) {
        plan_error("op '" + o.id + "' has no inputs and no consumers; nothing to do");
      }
      if (runners_.has_join_for_type(o.type)) {
        if (o.inputs.size() != 2) plan_error("join op '" + o.id + "' must have exactly 2 inputs");
        join_[p] = true;
        continue;
      }
      if (passes_co_operator_test(p)) {
        co_op_[p] = true;
        continue;
      }
      if (o.inputs.empty()) {
        if (!operators_.find_source(o.type, o.out_channel) && !runners_.find_source(o.type, o.out_channel)) {
          plan_error("no source factory registered for type '" + o.type + "' with out=" + o.out_channel);
        }
        continue;
      }
      // The lookup uses the channel of the first input that resolves; the operator's own output
      // channel stands in when none does.
      std::string in = o.out_channel;
      for (const auto& r : refs_[p]) {
        if (const auto* c = channel_of(r)) {
          in = *c;
          break;
        }
      }
      // consumers_ includes side output readers, so an operator whose side output alone is read
      // still counts as an operator, not a sink. A sink is looked up by input channel alone.
      if (consumers_[p] > 0) {
        if (!operators_.find_operator(o.type, in, o.out_channel) && !runners_.find_operator(o.type, in, o.out_channel)) {
          plan_error("no operator factory registered for type '" + o.type + "' with in=" + in +
                     " out=" + o.out_channel);
        }
      } else if (!operators_.find_sink(o.type, in) && !runners_.find_sink(o.type, in)) {
        plan_error("no sink factory registered for type '" + o.type + "' with in=" + in);
      }
    }
  }

  // The main output channel of the operator its first resolvable input names.
  const std::string& chaining_in_channel(std::size_t p) const {
    for (const auto& r : refs_[p]) {
      if (r.target != kNone) return op(r.target).out_channel;
    }
    return op(p).out_channel;
  }

  // Asks the operator registry alone. An operator known just to the runner registry passes
  // resolve_factories() but stays in a chain of its own.
  bool has_chainable_factory(std::size_t p) const {
    return operators_.find_operator(op(p).type, chaining_in_channel(p), op(p).out_channel) != nullptr;
  }

  // Starts with every operator as its own chain, then lets each one pull in its single main
  // consumer. For source 0, maps 1 and 2 and sink 3 in a row with equal parallelism, the source is
  // skipped, 1 takes 2, and 2 cannot take 3 because a sink has no consumers. That leaves
  // members_[1] = {1, 2}, members_[2] empty and head_[2] = 1, so three chains.
  void chain() {
    head_.resize(n_);
    members_.resize(n_);
    for (std::size_t p = 0; p < n_; ++p) {
      head_[p] = p;
      members_[p] = {p};
    }
    for (std::size_t x = 0; x < n_; ++x) {
      const auto& xo = op(x);
      if (xo.inputs.empty() || consumers_[x] == 0 || split_[x] || join_[x] || co_op_[x]) continue;
      const std::size_t h = head_[x];
      // Only main output readers must number one; side outputs of an operator in mid-chain may
      // still be read from outside.
      if (members_[h].size() >= kMaxChainLength || main_consumers_[x] != 1) continue;
      const std::size_t c = first_main_consumer_[x];
      const auto& co = op(c);
      // The consumer must read x and nothing else, which also keeps two-input joins and
      // co-operators out. A keyed consumer with parallelism 2 or more is refused because its
      // records have to be redistributed by key between subtasks; with a single subtask every key
      // lands there anyway.
      const bool fits = consumers_[c] > 0 && refs_[c].size() == 1 && refs_[c][0].target == x &&
                        refs_[c][0].ref.side_tag.empty() && co.parallelism == xo.parallelism &&
                        (co.parallelism < 2 || co.key_by.empty()) && has_chainable_factory(x) &&
                        has_chainable_factory(c);
      if (!fits) continue;
      members_[h].push_back(c);
      head_[c] = h;
      // An empty member list means "not a chain head", and every later loop over the chains skips
      // it.
      members_[c].clear();
    }
  }

  // Folds a parallelism-1 source or sink into the neighbouring chain. The fused operator loses its
  // member list and so gets no subtasks or indexes of its own; it is recorded in fused_source_ or
  // fused_sink_ under the chain's head, and its head_ points there.
  void fuse() {
    fused_source_.assign(n_, kNone);
    fused_sink_.assign(n_, kNone);
    for (std::size_t h = 0; h < n_; ++h) {
      if (members_[h].empty()) continue;
      const std::size_t f = members_[h].front();
      const std::size_t l = members_[h].back();
      if (op(f).parallelism != 1 || op(f).inputs.empty() || consumers_[f] == 0 || op(l).inputs.empty() ||
          consumers_[l] == 0) {
        continue;
      }
      // A join or co-operator runs only through its subtask runner, which
      // reads its inputs from bridges and sends to output groups: a worker
      // assembles no chain around it.
      if (join_[f] || co_op_[f]) continue;
      // An operator with further inputs keeps its own subtasks' input edges:
      // a fused source would cut the others off.
      const Ref& first = refs_[f][0];
      if (refs_[f].size() == 1 && first.target != kNone && first.ref.side_tag.empty() && !first.ref.has_branch) {
        const std::size_t u = first.target;
        const auto& uo = op(u);
        // The source must feed this chain alone, since once fused it has no subtask another reader
        // could connect to.
        if (uo.inputs.empty() && uo.parallelism == 1 && consumers_[u] == 1 && main_consumers_[u] == 1 &&
            uo.side_outputs.empty()) {
          fused_source_[h] = u;
          members_[u].clear();
          head_[u] = h;
        }
      }
      // A split's selector decides what a consumer sees, and a sink with
      // further inputs would run once per chain feeding it: neither is fused.
      if (main_consumers_[l] == 1 && consumers_[l] == 1 && !split_[l]) {
        const std::size_t s = first_main_consumer_[l];
        if (consumers_[s] == 0 && op(s).parallelism == 1 && refs_[s].size() == 1) {
          fused_sink_[h] = s;
          members_[s].clear();
          head_[s] = h;
        }
      }
    }
  }

  // Hands each chain a consecutive block of job-global indexes: chains with parallelism 2 and 3
  // get 0-1 and 2-4. Every member receives the block, so an edge can be looked up from whichever
  // member it names. Fused operators are not members and keep an empty list.
  void number() {
    indexes_.resize(n_);
    std::uint64_t next = 0;
    for (std::size_t h = 0; h < n_; ++h) {
      if (members_[h].empty()) continue;
      const std::uint32_t p = op(h).parallelism;
      // Keeps the highest index below kNoParent, which is reserved to mean "no parent". The sum is
      // taken in 64 bits and cannot wrap.
      if (next + p > std::uint64_t(kNoParent)) plan_error("the job has more subtasks than fit 32-bit indexes");
      std::vector<std::uint32_t> idx(p);
      for (std::uint32_t i = 0; i < p; ++i) idx[i] = static_cast<std::uint32_t>(next + i);
      next += p;
      for (std::size_t m : members_[h]) indexes_[m] = idx;
    }
  }

  // Remembers the answer per type, so the query runs once for each type in a planning run. The
  // inserted false is a placeholder that is overwritten at once.
  bool needs_confirmation(const std::string& type) {
    auto [it, inserted] = confirmation_.try_emplace(type, false);
    if (inserted) it->second = op_type_needs_commit_confirmation(type);
    return it->second;
  }

  // Leaves kind and in_channel at their defaults; both depend on the place in the chain, so
  // build_tasks() sets them.
  ChainOp chain_op(std::size_t p) const {
    const auto& o = op(p);
    ChainOp c;
    c.id = o.id;
    c.type = o.type;
    c.uid = o.uid;
    c.display_name = o.display_name;
    c.out_channel = o.out_channel;
    c.parallelism = o.parallelism;
    c.params = o.params;
    for (const auto& s : o.side_outputs) c.side_outputs.push_back({s.tag, s.channel_type});
    return c;
  }

  // Whether p runs inside chain h: fused operators share the chain's head
  // without being members.
  bool is_member(std::size_t p, std::size_t h) const {
    // The fused vectors are filled only when fuse() ran, hence the emptiness test before indexing
    // them.
    return head_[p] == h && (fused_source_.empty() || (p != fused_source_[h] && p != fused_sink_[h]));
  }

  // Each chain's consumers, in one pass over the references: for every
  // operator in order, an entry per side output it reads from a member, then
  // one when it reads the chain's last member. A split's consumers are its
  // branches', in branch order.
  void collect_chain_consumers() {
    chain_consumers_.assign(n_, {});
    std::vector<std::size_t> reads_last(n_, kNone);  // chain -> the operator last seen reading its end
    for (std::size_t o = 0; o < n_; ++o) {
      std::vector<std::size_t> ended;
      for (const auto& r : refs_[o]) {
        if (r.target == kNone) continue;
        const std::size_t h = head_[r.target];
        // Split ends are left to the loop below, and reads within the same chain need no edge. A
        // fused sink is not a member, so it is recorded here as a consumer and skipped later by
        // comparing it with snk.
        if (members_[h].empty() || split_[members_[h].back()] || !is_member(r.target, h) || is_member(o, h)) continue;
        if (!r.ref.side_tag.empty()) {
          chain_consumers_[h].push_back({o, r.ref.side_tag});
        } else if (r.target == members_[h].back() && reads_last[h] != o) {
          // An operator that names the same chain end twice still gets one main output entry.
          reads_last[h] = o;
          ended.push_back(h);
        }
      }
      for (std::size_t h : ended) chain_consumers_[h].push_back({o, {}});
    }
    for (std::size_t h = 0; h < n_; ++h) {
      if (members_[h].empty() || !split_[members_[h].back()]) continue;
      for (const auto& [branch, list] : branches_[members_[h].back()]) {
        // An operator reading two branches gets one entry for each.
        for (std::size_t o : list) chain_consumers_[h].push_back({o, {}});
      }
    }
  }

  // Subtasks and the connections between them, counted before any of them
  // is made.
  void check_plan_size() {
    // Every connection is counted from both ends, as input edges of the reader and as output edges
    // of the producer. Two unkeyed chains of parallelism 4 give 4 + 4 = 8; with a keyed reader it
    // is 16 + 16 = 32. The one-to-one test has to match the one in build_tasks(), or the limit
    // would be checked against a different plan.
    std::uint64_t edges = 0;
    for (std::size_t h = 0; h < n_; ++h) {
      if (members_[h].empty()) continue;
      const std::uint64_t n = op(h).parallelism;
      // run() also uses this total to reserve the task list, so the count has to come first.
      subtasks_ += n;
      const std::size_t f = members_[h].front();
      const std::size_t l = members_[h].back();
      const std::size_t snk = fused_sink_.empty() ? kNone : fused_sink_[h];
      if (!op(f).inputs.empty() && (fused_source_.empty() || fused_source_[h] == kNone)) {
        for (const auto& r : refs_[f]) {
          if (r.target == kNone) continue;
          const std::uint64_t u = op(r.target).parallelism;
          edges = saturating_add(edges, op(f).key_by.empty() && u == n ? n : n * u);
        }
      }
      for (const auto& c : chain_consumers_[h]) {
        if (c.tag.empty() && c.op == snk) continue;
        const auto& co = op(c.op);
        edges = saturating_add(edges, co.key_by.empty() && co.parallelism == op(l).parallelism ? n : n * co.parallelism);
      }
    }
    if (subtasks_ > limits_.max_subtasks) {
      plan_error("the plan has " + std::to_string(subtasks_) + " subtasks; this host plans at most " +
                 std::to_string(limits_.max_subtasks) + " (max_subtasks)");
    }
    if (edges > limits_.max_edges) {
      plan_error("the plan has " + std::to_string(edges) + " subtask edges; this host plans at most " +
                 std::to_string(limits_.max_edges) + " (max_edges)");
    }
  }

  // Prepares all that the chain's subtasks share and checks the channels once, then loops over the
  // subtasks filling in indexes, edges and key groups.
  void build_tasks(std::size_t h, JobPlan& plan) {
    const auto& m = members_[h];
    const std::size_t f = m.front();
    const std::size_t l = m.back();
    const auto& fo = op(f);
    const auto& lo = op(l);
    const std::size_t src = fused_source_.empty() ? kNone : fused_source_[h];
    const std::size_t snk = fused_sink_.empty() ? kNone : fused_sink_[h];

    std::string chain_in = fo.out_channel;
    if (!fo.inputs.empty() && refs_[f][0].target != kNone) {
      const auto& r = refs_[f][0];
      const auto* c = channel_of(r);
      chain_in = r.ref.side_tag.empty() ? op(r.target).out_channel : (c != nullptr ? *c : fo.out_channel);
    }

    std::vector<ChainOp> chained;
    chained.reserve(m.size());
    for (std::size_t k = 0; k < m.size(); ++k) {
      const std::size_t p = m[k];
      ChainOp c = chain_op(p);
      const bool is_source = k == 0 && fo.inputs.empty();
      // chain() never appends an operator without consumers, so the sink kind is given only to a
      // chain of one. A join or co-operator keeps its kind even when nothing reads it.
      c.kind = join_[p]                                           ? OperatorKind::join
               : co_op_[p]                                        ? OperatorKind::co_operator
               : is_source                                        ? OperatorKind::source
               : (k + 1 == m.size() && consumers_[l] == 0)        ? OperatorKind::sink
                                                                  : OperatorKind::operator_;
      c.in_channel = is_source ? c.out_channel : k == 0 ? chain_in : op(m[k - 1]).out_channel;
      chained.push_back(std::move(c));
    }
    std::optional<ChainOp> fused_source;
    if (src != kNone) {
      fused_source = chain_op(src);
      fused_source->kind = OperatorKind::source;
      fused_source->in_channel = fused_source->out_channel;
    }
    std::optional<ChainOp> fused_sink;
    if (snk != kNone) {
      fused_sink = chain_op(snk);
      fused_sink->kind = OperatorKind::sink;
      // The sink's declared output channel is replaced by the channel the chain actually hands it.
      fused_sink->in_channel = fused_sink->out_channel = lo.out_channel;
    }

    // One operator that needs confirmation, the fused sink included, marks every subtask of the
    // chain.
    bool confirm = snk != kNone && needs_confirmation(op(snk).type);
    for (std::size_t p : m) confirm = needs_confirmation(op(p).type) || confirm;

    // Channels of the input references and of the output groups, checked once.
    std::vector<std::string> input_channels(refs_[f].size());
    if (!fo.inputs.empty() && src == kNone) {
      for (std::size_t j = 0; j < refs_[f].size(); ++j) {
        const auto& r = refs_[f][j];
        // The slot of an unresolved input stays empty; the edge loop below skips the same inputs
        // and never reads it.
        if (r.target == kNone) continue;
        const auto* c = channel_of(r);
        if (c == nullptr) {
          plan_error("op '" + fo.id + "' references side output '" + r.ref.side_tag + "' of '" + r.ref.op_id +
                     "' but that op did not declare it");
        }
        input_channels[j] = *c;
      }
    }
    // group_channels gets exactly one entry per consumer, so index g fits both lists in the
    // subtask loop.
    const auto& consumers = chain_consumers_[h];
    std::vector<std::string> group_channels;
    for (const auto& c : consumers) {
      if (c.tag.empty()) {
        group_channels.push_back(lo.out_channel);
        continue;
      }
      const std::string* channel = nullptr;
      for (std::size_t p : m) {
        for (const auto& s : op(p).side_outputs) {
          if (s.tag == c.tag) {
            channel = &s.channel_type;
            break;
          }
        }
        if (channel != nullptr) break;
      }
      if (channel == nullptr) {
        plan_error("consumer '" + op(c.op).id + "' references side output '" + c.tag +
                   "' but no op in the chain declared it");
      }
      group_channels.push_back(*channel);
    }

    // The subtasks of one chain differ only in their indexes and edges.
    OperatorChainSpec spec;
    spec.ops = std::move(chained);
    spec.fused_source = std::move(fused_source);
    spec.fused_sink = std::move(fused_sink);
    // Only the last member can be a split, because chain() never extends a chain past one.
    if (split_[l]) {
      spec.output_routing = OperatorChainSpec::OutputRouting::split;
      spec.output_selector_fn = lo.params.at("selector_fn");
    }
    const std::uint32_t n = fo.parallelism;
    for (std::uint32_t i = 0; i < n; ++i) {
      spec.subtask_idx = indexes_[h][i];
      spec.subtask_idx_in_op = i;
      // The spec object is reused for every subtask, so the previous one's edges must go first.
      spec.input_edges.clear();
      spec.output_groups.clear();
      if (!fo.inputs.empty() && src == kNone) {
        for (std::size_t j = 0; j < refs_[f].size(); ++j) {
          const auto& r = refs_[f][j];
          if (r.target == kNone) continue;
          const auto& u = op(r.target);
          const auto& peers = indexes_[r.target];
          // Equal parallelism without a key pairs subtask i with upstream subtask i. Otherwise
          // every subtask connects to every upstream one: 2 upstream and 3 here make 2 edges each,
          // 6 in all. The producer's side applies the same test to this operator, so both ends
          // agree on the wiring.
          if (fo.key_by.empty() && u.parallelism == fo.parallelism) {
            spec.input_edges.push_back({std::string(kPlannedTaskRole), peers[i], input_channels[j],
                                        static_cast<std::uint32_t>(j), {}, 0});
          } else {
            for (std::uint32_t peer : peers) {
              spec.input_edges.push_back({std::string(kPlannedTaskRole), peer, input_channels[j],
                                          static_cast<std::uint32_t>(j), r.ref.op_id, u.max_parallelism});
            }
          }
        }
      }
      for (std::size_t g = 0; g < consumers.size(); ++g) {
        const auto& c = consumers[g];
        // A fused sink has no subtask indexes, so forward mode would read peers[i] from an empty
        // list without this skip.
        if (c.tag.empty() && c.op == snk) continue;
        const auto& co = op(c.op);
        SubtaskOutputGroup group;
        group.side_output_tag = c.tag;
        group.downstream_op_id = co.id;
        group.downstream_max_parallelism = co.max_parallelism;
        const auto& peers = indexes_[c.op];
        const auto edge = [&](std::uint32_t peer) {
          return SubtaskEdge{std::string(kPlannedTaskRole), peer, group_channels[g], 0, {}, 0};
        };
        // The key is tested before the parallelism. Behind 4 producers, a keyed consumer of 4 gets
        // hash with 4 edges per subtask, an unkeyed one gets forward with a single edge, and an
        // unkeyed consumer of 2 gets rebalance with 2.
        if (!co.key_by.empty()) {
          group.mode = SubtaskOutputGroup::Mode::hash;
          group.key_extractor_fn = co.key_by;
          for (std::uint32_t peer : peers) group.edges.push_back(edge(peer));
        } else if (co.parallelism == lo.parallelism) {
          group.mode = SubtaskOutputGroup::Mode::forward;
          group.edges.push_back(edge(peers[i]));
        } else {
          group.mode = SubtaskOutputGroup::Mode::rebalance;
          for (std::uint32_t peer : peers) group.edges.push_back(edge(peer));
        }
        spec.output_groups.push_back(std::move(group));
      }

      PlannedTask task;
      task.subtask_idx = spec.subtask_idx;
      for (const auto& g : spec.output_groups) {
        for (const auto& e : g.edges) task.peers.emplace_back(e.peer_role, e.peer_subtask_idx);
      }
      task.extra_config = spec.to_json();
      // The text size is known only after serialising, so this total grows across all chains and
      // planning stops at the first subtask that passes the limit.
      plan_bytes_ += task.extra_config.size();
      if (plan_bytes_ > limits_.max_plan_bytes) {
        plan_error("the plan's chains take more than " + std::to_string(limits_.max_plan_bytes) +
                   " bytes of text; this host plans at most that (max_plan_bytes)");
      }
      task.needs_commit_confirmation = confirm;
      // Rounds both bounds up, so each range ends where the next begins and the last ends at 128.
      // For n = 3 the ranges are [0, 43), [43, 86) and [86, 128). With more than 128 subtasks some
      // ranges are empty: for n = 200, subtask 2 gets [2, 2). The 64-bit product keeps large i
      // from overflowing.
      task.key_group_start = static_cast<std::uint32_t>((std::uint64_t(kPlanKeyGroups) * i + n - 1) / n);
      task.key_group_end = static_cast<std::uint32_t>((std::uint64_t(kPlanKeyGroups) * (i + 1) + n - 1) / n);
      task.op_id = fo.id;
      task.op_subtask_idx = i;
      plan.tasks.push_back(std::move(task));
    }
  }

  const OperatorRegistry& operators_;
  const RunnerRegistry& runners_;
  const JobGraphLimits& limits_;
  // This and plan_bytes_ only ever grow, so a planner serves a single run().
  std::uint64_t subtasks_ = 0;
  std::uint64_t plan_bytes_ = 0;
  std::vector<std::vector<Consumer>> chain_consumers_;
  std::vector<const OperatorSpec*> ops_;
  std::size_t n_ = 0;
  std::unordered_map<std::string_view, std::size_t> position_;

  std::vector<std::vector<Ref>> refs_;
  std::vector<std::uint32_t> consumers_;
  std::vector<std::uint32_t> main_consumers_;
  std::vector<std::size_t> first_main_consumer_;
  std::vector<std::map<std::uint32_t, std::vector<std::size_t>>> branches_;
  std::vector<bool> split_;
  std::vector<bool> join_;
  std::vector<bool> co_op_;
  // head_ maps an operator to the first operator of its chain, or of the chain it was fused into.
  std::vector<std::size_t> head_;
  std::vector<std::vector<std::size_t>> members_;
  std::vector<std::size_t> fused_source_;
  std::vector<std::size_t> fused_sink_;
  std::vector<std::vector<std::uint32_t>> indexes_;
  std::unordered_map<std::string, bool> confirmation_;
};

}  // namespace

JobPlan plan_job(const JobGraphSpec& graph, const OperatorRegistry& operators, const RunnerRegistry& runners,
                 const JobGraphLimits& limits) {
  // The operator limit comes first, so an oversized graph is refused before any work is spent
  // validating or ordering it.
  if (graph.ops.size() > limits.max_operators) {
    plan_error("the graph has " + std::to_string(graph.ops.size()) + " operators; this host plans at most " +
               std::to_string(limits.max_operators) + " (max_operators)");
  }
  graph.validate();
  // Built-in factories must be registered before the planner looks any up, or graphs using them
  // would be refused.
  ensure_built_ins_registered();
  return Planner(graph, operators, runners, limits).run();
}

JobPlan plan_job(const JobGraphSpec& graph, const OperatorRegistry& operators) {
  return plan_job(graph, operators, RunnerRegistry::default_instance());
}

// Sums in 64 bits and validates nothing; an empty graph gives 0.
std::uint64_t total_subtask_count(const JobGraphSpec& graph) {
  std::uint64_t total = 0;
  for (const auto& op : graph.ops) total += op.parallelism;
  return total;
}

// Keeps first-seen order and drops repeats with a linear search. The result is never empty: when
// no id qualifies, the fallback is added as it is, without the emptiness check the ids go through.
std::vector<std::string> drain_registration_keys(const OperatorChainSpec& chain, const std::string& fallback) {
  std::vector<std::string> keys;
  const auto add = [&](const std::string& id) {
    if (!id.empty() && std::find(keys.begin(), keys.end(), id) == keys.end()) keys.push_back(id);
  };
  for (const auto& op : chain.ops) add(op.id);
  if (chain.fused_source) add(chain.fused_source->id);
  if (chain.fused_sink) add(chain.fused_sink->id);
  if (keys.empty()) keys.push_back(fallback);
  return keys;
}

}  // namespace rivul::cluster
