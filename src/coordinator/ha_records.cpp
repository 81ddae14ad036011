/*
 * Builds the bodies of job manifests, history records and the epoch record, writes them through a
 * coordination store and reads them back by searching their text. Nearly all written bodies carry
 * the writer's coordinator epoch, which the store's fenced writes extract with
 * metadata_epoch_in_body to tell old coordinators from new ones. A coordinator claims its epoch
 * first and passes it to each later write. Ending a job leaves its TERMINAL marker behind, and
 * both the manifest writer and the takeover check look for that marker. The field readers give
 * zero or empty text for a missing field, so callers treat those values as absent.
 */
#include "coordinator/ha_records.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "cluster/content_hash.h"
#include "ha/coordination_store.h"
#include "coordinator/coordinator.h"
#include "plugin/plugin_cache.h"
#include "state/checkpoint_integrity.h"

namespace rivul::cluster {
namespace {

constexpr std::size_t kReloadedHistory = 128;

// strtoull base 10 from `pos`; 0 without digits or on overflow.
std::uint64_t decimal_at(const std::string& body, std::size_t pos) {
  if (pos >= body.size()) return 0;
  const char* start = body.c_str() + pos;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would turn
  // a good number into 0.
  errno = 0;
  const unsigned long long v = std::strtoull(start, &end, 10);
  if (end == start || errno == ERANGE) return 0;
  return v;
}

// Unescapes a quoted text from `pos` up to its unescaped closing quote or the
// end; `pos` is left on the closing quote (or the end).
std::string unescape_at(const std::string& body, std::size_t& pos) {
  std::string out;
  while (pos < body.size() && body[pos] != '"') {
    const char c = body[pos];
    if (c != '\\') {
      out.push_back(c);
      ++pos;
      continue;
    }
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (pos + 1 >= body.size()) {
      out.push_back(c);
      ++pos;
      break;
    }
    const char e = body[pos + 1];
    if (e == 'u') {
      // An escape cut off by the end of the body yields a plain 'u', and whatever digits follow
      // are then read as ordinary text.
      if (pos + 6 > body.size()) {
        out.push_back('u');
        pos += 2;
        continue;
      }
      const std::string hex = body.substr(pos + 2, 4);
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end != hex.c_str()) out.push_back(static_cast<char>(v & 0xFF));
      pos += 6;
      continue;
    }
    out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
    pos += 2;
  }
  return out;
}

// Both the manifest's content_hash and the stored library's file name come from here, so a
// manifest entry leads to its file.
std::string plugin_hash(const PluginBinary& plugin) {
  return fnv1a_64_hex(std::span<const std::byte>(plugin.bytes.data(), plugin.bytes.size()));
}

}  // namespace

std::string ha_job_prefix(std::uint64_t job_id) { return "jobs/" + std::to_string(job_id); }

std::optional<std::uint64_t> job_id_of_name(const std::string& name) {
  try {
    // stoull throws both when there are no digits and when the number is too large; either way the
    // name has no id.
    return std::stoull(name, nullptr, 10);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Looks at both places because a finished job may be known from either. With
// "jobs/17/manifest.json" and "history/23.json" the result is 23; names without a number are
// passed over.
std::uint64_t highest_recorded_job_id(CoordinationStore& store) {
  std::uint64_t highest = 0;
  const auto note = [&](const std::string& name) {
    if (const auto id = job_id_of_name(name)) highest = std::max(highest, *id);
  };
  for (const std::string& key : store.list("jobs")) {
    // jobs/<id>/<file>
    const std::filesystem::path path(key);
    auto part = path.begin();
    // The id is the second path component. The first test must come before the increment, since an
    // end iterator cannot be advanced.
    if (part != path.end() && ++part != path.end()) note(part->string());
  }
  for (const std::string& key : store.list("history")) note(std::filesystem::path(key).stem().string());
  return highest;
}

std::string job_manifest_body(const JobManifestInput& in) {
  const CheckpointConfig& c = in.checkpoint;
  std::string body = "{\"graph_json\":" + js_quote(in.graph_json) + ",\"checkpoint_dir\":" + js_quote(c.checkpoint_dir) +
                     ",\"state_backend_uri\":" + js_quote(c.state_backend_uri) +
                     ",\"interval_ms\":" + std::to_string(c.interval_ms) +
                     ",\"restore_from_dir\":" + js_quote(c.restore_from_dir) +
                     ",\"requires_commit_confirmation\":" + (in.requires_commit_confirmation ? "true" : "false") +
                     ",\"restore_from_checkpoint_id\":" + std::to_string(c.restore_from_checkpoint_id);
  // Left out when unset, which keeps "no floor" distinct from a floor of 0 in the body.
  if (c.run_checkpoint_floor) body += ",\"run_checkpoint_floor\":" + std::to_string(*c.run_checkpoint_floor);
  body += ",\"max_restarts_on_worker_loss\":" +
          std::to_string(static_cast<std::uint32_t>(c.max_restarts_on_worker_loss)) + ",\"plugins\":[";
  if (in.plugins != nullptr) {
    bool first = true;
    for (const PluginBinary& p : *in.plugins) {
      if (!first) body += ",";
      first = false;
      body += "{\"name\":" + js_quote(p.name) + ",\"content_hash\":" + js_quote(plugin_hash(p)) + "}";
    }
  }
  body += "]";
  if (!in.layout.empty()) {
    body += ",\"subtask_layout\":" + js_quote(subtask_layout_text(in.layout));
    // The earlier layout is written only along with a current one, together with the checkpoint up
    // to which it applies.
    if (!in.pre_rescale_layout.empty()) {
      body += ",\"pre_rescale_layout\":" + js_quote(subtask_layout_text(in.pre_rescale_layout)) +
              ",\"pre_rescale_checkpoint\":" + std::to_string(in.pre_rescale_checkpoint);
    }
  }
  body += ",\"coordinator_epoch\":" + std::to_string(in.epoch) + "}";
  return body;
}

std::optional<SubtaskLayout> manifest_layout_at(const std::string& manifest, std::uint64_t checkpoint) {
  // With pre_rescale_checkpoint 7, checkpoint 7 takes the earlier layout and checkpoint 8 the
  // current one. Checkpoint 0 takes the current one too. A manifest without the field reads as 0,
  // so no checkpoint falls below it.
  const bool pre = checkpoint != 0 && checkpoint <= read_uint_field(manifest, "pre_rescale_checkpoint") &&
                   manifest.find("\"pre_rescale_layout\":") != std::string::npos;
  const char* field = pre ? "pre_rescale_layout" : "subtask_layout";
  if (manifest.find("\"" + std::string(field) + "\":") == std::string::npos) return std::nullopt;
  auto layout = parse_subtask_layout(read_string_field(manifest, field));
  // An empty result already means the job was never rescaled, so a damaged layout has to be
  // reported differently, or the state would be looked for in the wrong subtasks.
  if (!layout || layout->empty())
    throw std::runtime_error(std::string("its manifest's ") + field + " does not parse");
  return layout;
}

bool persist_job_manifest_(const std::string& ha_dir, std::uint64_t job_id, const JobManifestInput& in) {
  if (ha_dir.empty()) return true;
  const auto store = make_coordination_store(ha_dir);
  const std::string prefix = ha_job_prefix(job_id);
  // Libraries are stored before the manifest that lists them, so an exception while storing one
  // leaves no new manifest naming it.
  if (in.plugins != nullptr) {
    for (const PluginBinary& p : *in.plugins) {
      // Named by the hash of the bytes: equal names carry equal bytes, so an
      // existing file is never rewritten.
      const std::string key = prefix + "/plugin-" + plugin_hash(p) + ".so";
      store->put_if_absent(key, std::string_view(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size()));
    }
  }
  const bool written =
      store->fenced_put(prefix + "/manifest.json", job_manifest_body(in), in.epoch, metadata_epoch_in_body, "");
  // A job that ended meanwhile was retired before these files landed: the
  // retirement writes TERMINAL before it lists, so one of the two removes them.
  if (store->exists(prefix + "/TERMINAL")) remove_retired_job_files(*store, job_id);
  // Tells whether the fenced write succeeded, not whether the manifest is still there: it may just
  // have been removed for a retired job.
  return written;
}

std::string history_record_body(const CompletedJobRecord& r, std::uint64_t epoch) {
  std::string body = "{\"job_id\":" + std::to_string(r.job_id) + ",\"status\":" + js_quote(r.status) + ",\"errors\":[";
  for (std::size_t i = 0; i < r.errors.size(); ++i) {
    if (i != 0) body += ",";
    body += js_quote(r.errors[i]);
  }
  body += "],\"restart_attempts\":" + std::to_string(static_cast<std::uint32_t>(r.restart_attempts)) +
          ",\"latest_completed_checkpoint_id\":" + std::to_string(r.latest_completed_checkpoint_id) +
          ",\"duration_ms\":" + std::to_string(static_cast<std::int64_t>(r.duration_ms)) +
          ",\"completed_at_unix_seconds\":" + std::to_string(static_cast<std::int64_t>(r.completed_at_unix_seconds)) +
          ",\"coordinator_epoch\":" + std::to_string(epoch) + "}";
  return body;
}

void persist_history_record_(const std::string& ha_dir, const CompletedJobRecord& record, std::uint64_t epoch) {
  if (ha_dir.empty()) return;
  make_coordination_store(ha_dir)->fenced_put("history/" + std::to_string(record.job_id) + ".json",
                                              history_record_body(record, epoch), epoch, metadata_epoch_in_body, "");
}

std::string job_taken_from(const std::string& ha_dir, std::uint64_t job_id, std::uint64_t epoch) {
  if (ha_dir.empty()) return {};
  const auto store = make_coordination_store(ha_dir);
  const std::string prefix = ha_job_prefix(job_id);
  // This test cannot be left to the manifest: retirement removes that file, and a missing manifest
  // reads as epoch 0, which looks like a job nobody has taken over.
  if (store->exists(prefix + "/TERMINAL")) return "it was retired already";
  const std::uint64_t holder = metadata_epoch_in_body(store->get(prefix + "/manifest.json").value_or(""));
  // An equal epoch is the caller's own. With 5 in the manifest, a coordinator of epoch 4 has lost
  // the job and one of epoch 5 keeps it.
  if (holder > epoch)
    return "a coordinator of epoch " + std::to_string(holder) + " has taken it over (this one is epoch " +
           std::to_string(epoch) + ")";
  return {};
}

void remove_retired_job_files(CoordinationStore& store, std::uint64_t job_id) {
  // TERMINAL has to outlive the other files, because job_taken_from and a late
  // persist_job_manifest_ recognise a retired job by it.
  for (const std::string& key : store.list(ha_job_prefix(job_id)))
    if (std::filesystem::path(key).filename() != "TERMINAL") store.remove(key);
}

// The status is inserted unescaped, so it must be a plain word without quotes or backslashes.
std::string terminal_marker_body(const std::string& status) { return "{\"status\":\"" + status + "\"}"; }

CompletedJobRecord parse_history_record(const std::string& body) {
  CompletedJobRecord r;
  r.job_id = read_uint_field(body, "job_id");
  r.status = read_string_field(body, "status");
  static const std::string kErrors = "\"errors\":[";
  if (std::size_t pos = body.find(kErrors); pos != std::string::npos) {
    // Each quoted text is consumed whole by unescape_at, so a ']' inside an error message does not
    // end the list. Commas between the texts are skipped one character at a time.
    for (pos += kErrors.size(); pos < body.size() && body[pos] != ']';) {
      if (body[pos] != '"') {
        ++pos;
        continue;
      }
      ++pos;
      r.errors.push_back(unescape_at(body, pos));
      if (pos < body.size()) ++pos;  // the closing quote
    }
  }
  r.restart_attempts = static_cast<std::uint32_t>(read_uint_field(body, "restart_attempts"));
  r.latest_completed_checkpoint_id = read_uint_field(body, "latest_completed_checkpoint_id");
  r.duration_ms = read_uint_field(body, "duration_ms");
  r.completed_at_unix_seconds = read_uint_field(body, "completed_at_unix_seconds");
  return r;
}

std::vector<CompletedJobRecord> read_history_records(CoordinationStore& store) {
  std::vector<CompletedJobRecord> records;
  for (const std::string& key : store.list("history")) {
    if (std::filesystem::path(key).extension() != ".json") continue;
    const std::optional<std::string> body = store.get(key);
    // A record can disappear between the listing and this read.
    if (!body) continue;
    CompletedJobRecord r = parse_history_record(*body);
    if (r.job_id == 0) continue;
    records.push_back(std::move(r));
  }
  std::sort(records.begin(), records.end(), [](const CompletedJobRecord& a, const CompletedJobRecord& b) {
    // Compared as signed numbers: strtoull reads a written -5 as 2^64 - 5, which would otherwise
    // sort as the newest.
    const auto at = static_cast<std::int64_t>(a.completed_at_unix_seconds);
    const auto bt = static_cast<std::int64_t>(b.completed_at_unix_seconds);
    return at != bt ? at < bt : a.job_id < b.job_id;
  });
  // The oldest stand in front after the sort, so 130 records lose their first two.
  if (records.size() > kReloadedHistory)
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kReloadedHistory));
  return records;
}

// If two coordinators both read 4, the first to write stores 5; the other's write, fenced at 4, is
// refused, and it reads again and claims 6. Fencing at the new number instead would let both take
// 5. A missing record counts as 0, making the first claim 1.
std::uint64_t claim_coordinator_epoch(CoordinationStore& store) {
  for (;;) {
    const std::uint64_t stored = metadata_epoch_in_body(store.get("epoch").value_or(""));
    const std::uint64_t next = stored + 1;
    // Written only while the record still holds at most what was read.
    if (store.fenced_put_quietly("epoch", "{\"coordinator_epoch\":" + std::to_string(next) + "}", stored,
                                 metadata_epoch_in_body))
      return next;
  }
}

std::uint64_t metadata_epoch_in_body(const std::string& body) {
  static const std::string kPattern = "\"coordinator_epoch\":";
  const std::size_t pos = body.find(kPattern);
  return pos == std::string::npos ? 0 : decimal_at(body, pos + kPattern.size());
}

std::uint64_t metadata_stored_epoch(const std::string& path) {
  std::vector<std::byte> bytes;
  if (!state::detail::read_file_bytes(path, bytes)) return 0;
  return metadata_epoch_in_body(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The search covers the whole body, including quoted values. It relies on quotes inside those
// being escaped: in \"epoch\": a backslash stands before the closing quote, so the pattern does
// not match there.
std::uint64_t read_uint_field(const std::string& body, const std::string& field) {
  const std::string pattern = "\"" + field + "\":";
  const std::size_t pos = body.find(pattern);
  if (pos == std::string::npos) return 0;
  const std::size_t p = pos + pattern.size();
  if (p >= body.size() || body[p] == '"') return 0;
  return decimal_at(body, p);
}

std::string read_string_field(const std::string& body, const std::string& field) {
  // The opening quote is part of the pattern, so a field holding a number counts as absent.
  const std::string pattern = "\"" + field + "\":\"";
  const std::size_t pos = body.find(pattern);
  if (pos == std::string::npos) return {};
  std::size_t p = pos + pattern.size();
  return unescape_at(body, p);
}

void apply_default_state_backend(CheckpointConfig& checkpoint, const std::string& uri) {
  if (checkpoint.state_backend_uri.empty() && !uri.empty()) checkpoint.state_backend_uri = uri;
}

void pin_recovered_state_backend(CheckpointConfig& checkpoint) {
  // Afterwards the URI is not empty, so a later apply_default_state_backend changes nothing. In
  // the opposite order the current default would replace the one the job ran with.
  if (!checkpoint.state_backend_uri.empty()) return;
  checkpoint.state_backend_uri = checkpoint.checkpoint_dir.empty() ? "memory://" : checkpoint.checkpoint_dir;
}

}  // namespace rivul::cluster
