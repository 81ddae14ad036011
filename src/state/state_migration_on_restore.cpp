/*
 * Compares the versions and fingerprints of restored state with the declared ones, and brings old
 * values up to date. The two checks only read their maps and report differences, while
 * migrate_restored_state changes the backend and throws when a path is lacking. A migrated slot
 * loses its stored fingerprint, so a fingerprint check passes over it until one is stored again.
 * The pack and unpack functions turn both kinds of report into text lines and back; unpacking
 * throws on a bad field and returns no partial list.
 */
#include "state/state_migration_on_restore.h"

#include <array>
#include <span>
#include <stdexcept>
#include <utility>

#include "state/state_backend.h"

namespace rivul {

namespace {

// Keyed entries only: the slot's keys are the key-group byte, the slot and
// '|'; an empty slot takes every keyed key of the operator.
bool selects(std::string_view key, std::string_view slot) {
  // A first byte with the high bit set, such as 0xFF, marks operator state, so keyed entries start
  // with 0x00 to 0x7F. The emptiness test must come first because key[0] is read next.
  if (key.empty() || (static_cast<unsigned char>(key[0]) & 0x80) != 0) return false;
  if (slot.empty()) return true;
  // The '|' after the slot keeps it from matching a longer name: slot 'sum' takes byte 5 followed
  // by 'sum|k' but not 'sum2|k'. The size test also keeps the index of the '|' in range.
  return key.size() >= slot.size() + 2 && key.substr(1, slot.size()) == slot && key[slot.size() + 1] == '|';
}

// The four '|'-separated fields of a line; a fourth '|' stays in the last.
std::array<std::string_view, 4> split_four(std::string_view line, const char* who) {
  // The views point into line, so a caller copies what must outlive it. '7|a|1|2|3' splits into
  // '7', 'a', '1' and '2|3'.
  std::array<std::string_view, 4> fields;
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t bar = line.find('|', start);
    if (bar == std::string_view::npos)
      throw std::runtime_error(std::string(who) + ": expected 3 '|' separators in line");
    fields[static_cast<std::size_t>(i)] = line.substr(start, bar - start);
    start = bar + 1;
  }
  fields[3] = line.substr(start);
  return fields;
}

}  // namespace

std::vector<StateIncompatibility> check_restore_compatibility(const StateVersionMap& restored,
                                                              const StateVersionMap& declared,
                                                              const StateMigrationRegistry& registry) {
  std::vector<StateIncompatibility> out;
  // Walks the declared side only, so a restored type that is no longer declared is not reported. A
  // type missing from the restored map passes when declared at 1 and needs a path from 1 to 3 when
  // declared at 3.
  for (const auto& entry : declared.entries()) {
    const std::uint32_t from = restored.get(entry.op_id, entry.state_type).value_or(1);
    if (from == entry.version || registry.has_path(entry.state_type, from, entry.version)) continue;
    out.push_back({entry.op_id, entry.state_type, from, entry.version});
  }
  return out;
}

std::vector<StateFingerprintMismatch> check_fingerprint_compatibility(const StateFingerprintMap& stored,
                                                                      const StateFingerprintMap& declared,
                                                                      const StateVersionMap& stored_versions,
                                                                      const StateVersionMap& declared_versions) {
  const auto versions = declared_versions.entries();
  std::vector<StateFingerprintMismatch> out;
  for (const auto& entry : declared.entries()) {
    const auto found = stored.get(entry.op_id, entry.slot);
    // A slot with no stored fingerprint has nothing to be compared with and passes.
    if (!found || *found == entry.fingerprint) continue;
    bool excused = false;
    for (const auto& v : versions) {
      // A version entry without a slot speaks for every slot of its operator, so a change from 1
      // to 2 there excuses all of them.
      if (v.op_id != entry.op_id || (!v.slot.empty() && v.slot != entry.slot)) continue;
      excused = excused || stored_versions.get(v.op_id, v.state_type).value_or(1) != v.version;
    }
    if (!excused) out.push_back({entry.op_id, entry.slot, *found, entry.fingerprint});
  }
  return out;
}

void migrate_restored_state(StateBackend& backend, const StateVersionMap& declared,
                            const StateMigrationRegistry& registry) {
  const StateVersionMap restored = backend.restored_state_versions();
  const auto entries = declared.entries();
  for (const auto& entry : entries) {
    const std::uint32_t from = restored.get(entry.op_id, entry.state_type).value_or(1);
    if (from == entry.version) continue;
    if (!registry.has_path(entry.state_type, from, entry.version)) {
      throw std::runtime_error("migrate_restored_state: no migration path for op=" + std::to_string(entry.op_id) +
                               " state_type='" + entry.state_type + "' from v" + std::to_string(from) + " to v" +
                               std::to_string(entry.version));
    }
    const OperatorId op(entry.op_id);
    // Written back only after the scan: a backend's scan may hold its lock,
    // and a failing value leaves this entry's state untouched.
    std::vector<std::pair<std::string, StateMigrationRegistry::Bytes>> rewritten;
    backend.scan(op, [&](std::string_view key, std::string_view value) {
      if (!selects(key, entry.slot)) return;
      const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(value.data()), value.size());
      rewritten.emplace_back(std::string(key), registry.migrate(entry.state_type, from, entry.version, bytes));
    });
    for (const auto& [key, value] : rewritten)
      backend.put(op, key, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    // The stored fingerprint describes the shape before the migration; left in place, it could be
    // reported as a mismatch once the versions agree.
    backend.clear_state_fingerprint(op, entry.slot);
  }
  // Starting from the restored map keeps the versions of types that are not declared now. The loop
  // also covers entries that needed no migration, so a type absent from the restored map gets
  // recorded.
  StateVersionMap merged = restored;
  for (const auto& entry : entries) merged.set(entry.op_id, entry.state_type, entry.version, entry.slot);
  backend.set_state_versions(std::move(merged));
}

std::string pack_incompatibilities(const std::vector<StateIncompatibility>& items) {
  std::string out;
  for (const auto& item : items) {
    // The separator goes before each item but the first, so an empty list packs to an empty
    // string. Operator 7 with type 'count' from 1 to 3 becomes '7|count|1|3'.
    if (!out.empty()) out += '\n';
    out += std::to_string(item.op_id) + '|' + item.state_type + '|' + std::to_string(item.from_version) + '|' +
           std::to_string(item.to_version);
  }
  return out;
}

std::vector<StateIncompatibility> unpack_incompatibilities(std::string_view text) {
  std::vector<StateIncompatibility> out;
  detail::for_each_line(text, [&out](std::string_view line) {
    const auto f = split_four(line, "unpack_incompatibilities");
    const auto op = detail::parse_decimal_u64(f[0]);
    if (!op) throw std::runtime_error("unpack_incompatibilities: invalid op_id");
    const auto from = detail::parse_decimal_u32(f[2]);
    if (!from) throw std::runtime_error("unpack_incompatibilities: invalid from_version");
    const auto to = detail::parse_decimal_u32(f[3]);
    if (!to) throw std::runtime_error("unpack_incompatibilities: invalid to_version");
    out.push_back({*op, std::string(f[1]), *from, *to});
  });
  return out;
}

std::string pack_fingerprint_mismatches(const std::vector<StateFingerprintMismatch>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    out += std::to_string(item.op_id) + '|' + item.slot + '|';
    // Operator 7, slot 'sum', stored 1 and declared 2 give
    // '7|sum|0000000000000001|0000000000000002'.
    detail::append_fingerprint_hex(out, item.stored);
    out += '|';
    detail::append_fingerprint_hex(out, item.declared);
  }
  return out;
}

std::vector<StateFingerprintMismatch> unpack_fingerprint_mismatches(std::string_view text) {
  std::vector<StateFingerprintMismatch> out;
  detail::for_each_line(text, [&out](std::string_view line) {
    const auto f = split_four(line, "unpack_fingerprint_mismatches");
    const auto op = detail::parse_decimal_u64(f[0]);
    if (!op) throw std::runtime_error("unpack_fingerprint_mismatches: invalid op_id");
    const auto stored = detail::parse_fingerprint_hex(f[2]);
    if (!stored) throw std::runtime_error("unpack_fingerprint_mismatches: invalid stored fingerprint");
    const auto declared = detail::parse_fingerprint_hex(f[3]);
    if (!declared) throw std::runtime_error("unpack_fingerprint_mismatches: invalid declared fingerprint");
    out.push_back({*op, std::string(f[1]), *stored, *declared});
  });
  return out;
}

}  // namespace rivul
