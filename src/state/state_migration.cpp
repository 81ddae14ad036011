/*
 * Moves one stored value from the schema version it was written in to another, either by running
 * registered functions in sequence or by rewriting an Arrow stream column by column. Registration
 * fills two maps, one of edges and one of schemas, both guarded by a single mutex. A migration
 * first plans a chain over the edges and falls back on the two registered schemas when no chain
 * exists. The helpers ending in _unlocked expect the caller to hold that mutex, while the stream
 * rewriting in detail works on its arguments alone and never touches the registry.
 */
#include "state/state_migration.h"

#include <deque>
#include <stdexcept>
#include <unordered_set>

#include "columnar/array.h"
#include "columnar/compute.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "state/snapshot_format.h"
#include "state/snapshot_stream.h"

namespace rivul {

namespace {

// Both key types hash through here. The shifts of h make the result depend on more than a plain
// xor of the two hashes would; a collision costs only time, since the maps still compare whole
// keys.
std::size_t combine(std::string_view s, std::uint32_t v) {
  std::size_t h = std::hash<std::string_view>{}(s);
  return h ^ (std::hash<std::uint32_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Throws on every call, so it can serve both as the error callback of the stream reader and writer
// and as the exit of the check below.
[[noreturn]] void migration_failure(std::string_view step, const columnar::Status& st) {
  throw std::runtime_error("rivul::StateMigrationRegistry " + std::string(step) + ": " + st.ToString());
}

// The status is tested first because ValueOrDie on a failed result would end the process instead
// of throwing.
template <typename T>
T migration_value_or_fail(columnar::Result<T> result, std::string_view step) {
  if (!result.ok()) migration_failure(step, result.status());
  return std::move(result).ValueOrDie();
}

}  // namespace

std::size_t StateMigrationRegistry::KeyHash::operator()(const Key& k) const noexcept {
  return combine(k.state_type, k.from_version);
}

std::size_t StateMigrationRegistry::ArrowKeyHash::operator()(const ArrowKey& k) const noexcept {
  return combine(k.state_type, k.version);
}

// Built on the first call; the language makes that initialization happen once even when threads
// race to it.
StateMigrationRegistry& StateMigrationRegistry::global() {
  static StateMigrationRegistry registry;
  return registry;
}

void StateMigrationRegistry::register_migration(std::string state_type, std::uint32_t from_version,
                                                std::uint32_t to_version, MigrationFn fn) {
  // An edge from a version to itself could never run, because equal versions are answered before
  // any edge is looked at.
  if (from_version == to_version)
    throw std::invalid_argument("StateMigrationRegistry: from_version == to_version is not a migration");
  if (!fn) throw std::invalid_argument("StateMigrationRegistry: null migration function");
  std::lock_guard lock(mutex_);
  auto& edges = edges_[Key{std::move(state_type), from_version}];
  // At most one edge exists per pair of versions. Replacing the function in place also keeps the
  // edge's position, which decides between equally short chains.
  for (auto& edge : edges) {
    if (edge.to_version == to_version) {
      edge.fn = std::move(fn);
      return;
    }
  }
  edges.push_back(Edge_{to_version, std::move(fn)});
}

void StateMigrationRegistry::register_arrow_schema(std::string state_type, std::uint32_t version,
                                                   std::shared_ptr<columnar::Schema> schema) {
  if (!schema) throw std::invalid_argument("StateMigrationRegistry::register_arrow_schema: null schema");
  std::lock_guard lock(mutex_);
  // A later registration replaces the schema for that version. Callers that fetched the earlier
  // one keep it alive through their own shared_ptr.
  schemas_.insert_or_assign(ArrowKey{std::move(state_type), version}, std::move(schema));
}

std::shared_ptr<columnar::Schema> StateMigrationRegistry::arrow_schema_for(std::string_view state_type,
                                                                           std::uint32_t version) const {
  std::lock_guard lock(mutex_);
  return arrow_schema_unlocked(state_type, version);
}

// The caller must hold mutex_. It is not recursive, so members that already hold it must use this
// and not arrow_schema_for, which would lock again.
std::shared_ptr<columnar::Schema> StateMigrationRegistry::arrow_schema_unlocked(std::string_view state_type,
                                                                               std::uint32_t version) const {
  auto it = schemas_.find(ArrowKey{std::string(state_type), version});
  return it == schemas_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> StateMigrationRegistry::edges_for(
    std::string_view state_type) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // The map is keyed by type and version together, so finding all the versions of one type takes a
  // scan of the whole map.
  for (const auto& [key, edges] : edges_) {
    if (key.state_type != state_type) continue;
    for (const auto& edge : edges) out.emplace_back(key.from_version, edge.to_version);
  }
  return out;
}

bool StateMigrationRegistry::auto_arrow_unlocked(std::string_view state_type, std::uint32_t from_version,
                                                 std::uint32_t to_version) const {
  const auto from = arrow_schema_unlocked(state_type, from_version);
  const auto to = arrow_schema_unlocked(state_type, to_version);
  return from && to && detail::schemas_additively_compatible(*from, *to);
}

bool StateMigrationRegistry::has_path(std::string_view state_type, std::uint32_t from_version,
                                      std::uint32_t to_version) const {
  std::lock_guard lock(mutex_);
  // Must come before the planning: plan_path_unlocked returns an empty path both for equal
  // versions and for no chain. Equal versions count as reachable even for a state type that was
  // never registered.
  if (from_version == to_version) return true;
  if (!plan_path_unlocked(state_type, from_version, to_version).empty()) return true;
  return auto_arrow_unlocked(state_type, from_version, to_version);
}

bool StateMigrationRegistry::can_auto_arrow_migrate(std::string_view state_type, std::uint32_t from_version,
                                                    std::uint32_t to_version) const {
  if (from_version == to_version) return true;
  std::lock_guard lock(mutex_);
  return auto_arrow_unlocked(state_type, from_version, to_version);
}

// Breadth first, so the chain with the fewest edges wins; among equally short
// ones the first found, expanding versions in discovery order and each
// version's edges in registration order.
std::vector<std::uint32_t> StateMigrationRegistry::plan_path_unlocked(std::string_view state_type,
                                                                      std::uint32_t from_version,
                                                                      std::uint32_t to_version) const {
  if (from_version == to_version) return {};
  // Seeding the start version keeps a cycle such as 1 -> 2 -> 1 from giving it a parent, so the
  // walk back below ends there.
  std::unordered_set<std::uint32_t> visited{from_version};
  std::unordered_map<std::uint32_t, std::uint32_t> parent;
  std::deque<std::uint32_t> queue{from_version};
  Key key{std::string(state_type), 0};
  bool reached = false;
  while (!queue.empty() && !reached) {
    key.from_version = queue.front();
    queue.pop_front();
    auto it = edges_.find(key);
    if (it == edges_.end()) continue;
    for (const auto& edge : it->second) {
      // Only the first discovery of a version sets its parent. With edges 1 -> 2, 1 -> 3 and 2 ->
      // 3, version 3 keeps parent 1 and the path from 1 to 3 is {3}.
      if (!visited.insert(edge.to_version).second) continue;
      parent[edge.to_version] = key.from_version;
      if (edge.to_version == to_version) {
        // The break leaves only the edge loop; the flag is what ends the outer one.
        reached = true;
        break;
      }
      queue.push_back(edge.to_version);
    }
  }
  if (!reached) return {};
  std::vector<std::uint32_t> path;
  // Parents lead backwards, so the versions are collected from the target and reversed. For edges
  // 1 -> 2 and 2 -> 3 this gathers 3, 2 and returns {2, 3}, without the start version.
  for (std::uint32_t v = to_version; v != from_version; v = parent.at(v)) path.push_back(v);
  return {path.rbegin(), path.rend()};
}

StateMigrationRegistry::Bytes StateMigrationRegistry::migrate(std::string_view state_type,
                                                              std::uint32_t from_version, std::uint32_t to_version,
                                                              std::span<const std::byte> bytes) const {
  // Held until the return, so the edges planned below cannot change before they run, and the
  // pointer to an edge's function stays valid during its call.
  std::lock_guard lock(mutex_);
  // Equal versions give a plain copy; the bytes are not parsed and the state type need not be
  // known.
  if (from_version == to_version) return Bytes(bytes.begin(), bytes.end());
  const auto path = plan_path_unlocked(state_type, from_version, to_version);
  if (!path.empty()) {
    Bytes current(bytes.begin(), bytes.end());
    std::uint32_t version = from_version;
    for (const std::uint32_t next : path) {
      const MigrationFn* fn = nullptr;
      // The path holds versions, not edges, so each step finds its edge again from the version
      // reached so far. Path {2, 3} from version 1 runs 1 -> 2, then 2 -> 3 on the first one's
      // output.
      if (auto it = edges_.find(Key{std::string(state_type), version}); it != edges_.end()) {
        for (const auto& edge : it->second)
          if (edge.to_version == next) fn = &edge.fn;
      }
      if (fn == nullptr)
        throw std::runtime_error("StateMigrationRegistry: planned edge v" + std::to_string(version) + " -> v" +
                                 std::to_string(next) + " disappeared for state_type=\"" + std::string(state_type) +
                                 "\"");
      // The function reads the old buffer through the span and returns a new one; the old is
      // released only by the assignment, after the call is done.
      current = (*fn)(std::span<const std::byte>(current));
      version = next;
    }
    return current;
  }
  // Reached only when no chain exists. An exception from a registered function leaves migrate
  // directly and does not lead here.
  const auto from = arrow_schema_unlocked(state_type, from_version);
  const auto to = arrow_schema_unlocked(state_type, to_version);
  if (!from || !to || !detail::schemas_additively_compatible(*from, *to))
    throw std::runtime_error("StateMigrationRegistry: no migration path for state_type=\"" + std::string(state_type) +
                             "\" from v" + std::to_string(from_version) + " to v" + std::to_string(to_version));
  return detail::arrow_migrate_bytes(bytes, from, to);
}

namespace detail {

// The test has a direction: int32 to int64 passes, the reverse does not. Columns are matched by
// name, so their order may differ, but a dropped or renamed column fails.
bool schemas_additively_compatible(const columnar::Schema& from, const columnar::Schema& to) {
  for (const auto& field : from.fields()) {
    const auto target = to.GetFieldByName(field->name());  // null for a name twice in `to`
    // What the cast of a migration performs: equal types, or integer widening
    // within one signedness.
    if (!target || !columnar::compute::CanCast(*field->type(), *target->type())) return false;
  }
  for (const auto& field : to.fields()) {
    // Old rows have no value for an added column and get null there, so it must allow null.
    if (from.GetFieldIndex(field->name()) < 0 && !field->nullable()) return false;
  }
  return true;
}

// Expects schemas that already passed schemas_additively_compatible, which migrate checks before
// calling.
std::vector<std::byte> arrow_migrate_bytes(std::span<const std::byte> bytes,
                                           const std::shared_ptr<columnar::Schema>& from,
                                           const std::shared_ptr<columnar::Schema>& to) {
  std::vector<std::byte> out;
  if (bytes.empty()) {
    // "empty (make writer)" reads "empty_make_writer".
    detail::write_snapshot_stream("empty", to, {}, out, {}, [](std::string_view step, const columnar::Status& st) {
      std::string name;
      for (char c : step) {
        if (c == ' ') name += '_';
        else if (c != '(' && c != ')') name += c;
      }
      migration_failure(name, st);
    });
    return out;
  }

  detail::SnapshotStreamReader reader(bytes, "auto_migrate (open reader)", "auto_migrate (read batch)",
                                      migration_failure);
  verify_snapshot_format_version(reader.schema()->metadata(), "state migration");
  // The column positions computed below come from the registered schema but index the stream's
  // batches, so the two must agree before any batch is read.
  if (!reader.schema()->Equals(*from))
    throw std::runtime_error(
        "rivul::StateMigrationRegistry::migrate: input Arrow schema does not match the registered from-schema for "
        "this version");

  // Where each column of `to` comes from in the input; -1: added, all null.
  std::vector<int> sources;
  sources.reserve(static_cast<std::size_t>(to->num_fields()));
  // For example, from {id, name} to {name, id, note} gives {1, 0, -1}.
  for (const auto& field : to->fields()) sources.push_back(from->GetFieldIndex(field->name()));

  columnar::RecordBatchVector batches;
  // Each input batch becomes one output batch with the same row count, its columns in the order of
  // the new schema.
  while (auto batch = reader.next()) {
    columnar::ArrayVector columns;
    columns.reserve(sources.size());
    for (int i = 0; i < to->num_fields(); ++i) {
      const auto& type = to->field(i)->type();
      const int source = sources[static_cast<std::size_t>(i)];
      if (source < 0) {
        columns.push_back(migration_value_or_fail(columnar::MakeArrayOfNull(type, batch->num_rows()), "auto_migrate (null array)"));
      } else if (batch->column(source)->type()->Equals(*type)) {
        columns.push_back(batch->column(source));
      } else {
        // Types differ here only by a widening the compatibility check accepted, such as int32 to
        // int64.
        columns.push_back(migration_value_or_fail(columnar::compute::Cast(*batch->column(source), type), "auto_migrate (cast)"));
      }
    }
    batches.push_back(columnar::RecordBatch::Make(to, batch->num_rows(), std::move(columns)));
  }
  // Written straight into the result; the reused columns still point into
  // `bytes`, which outlives this call.
  detail::write_snapshot_stream("auto_migrate", to, batches, out, {}, migration_failure);
  return out;
}

}  // namespace detail

}  // namespace rivul
