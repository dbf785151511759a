/*
 * Builds one flat status record out of the configuration, the sync state and the loaded snapshot,
 * and turns that record into JSON. One builder copies what it needs from the shared state, a lock
 * at a time; the other works only on those copies and a given time, so the same inputs give the
 * same record. Emitting an event builds the record first and then serializes it. Source passwords
 * are masked while the record is filled, so the serializers pass on the URLs as they find them. A
 * new field needs a member, a line in the builder and a key in to_json.
 */
#include "sync/sync_status.hpp"

#include <algorithm>
#include <limits>

#include "state/app_state.hpp"
#include "state/events.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "snapshot/snapshot.hpp"
#include "diagnostics/redact.hpp"

namespace gate {

namespace {

using ojson = nlohmann::ordered_json;


// Takes copies, so the facts can outlive the snapshot they came from and the caller may let go of
// it right after.
SnapshotStatusFacts facts_of(const ActiveSnapshot& snapshot) {
  const GateRecord& g = snapshot.gate;
  SnapshotStatusFacts f;
  f.gate_code = g.code;
  f.gate_name = g.name;
  f.gate_type = g.type;
  f.gate_mode = g.mode;
  f.gate_qr_supported = g.qr_supported;
  f.gate_show_roster = g.show_roster;
  f.gate_location = g.location;
  f.gate_date = g.date;
  f.gate_checkin_start = g.checkin_start;
  f.gate_checkout_start = g.checkout_start;
  f.participant_count = snapshot.participant_count();
  f.acl_entry_count = snapshot.acl_entry_count();
  f.photos_available = snapshot.photos_available;
  return f;
}

}  // namespace

std::uint64_t stale_threshold_seconds(std::uint64_t poll_interval_seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The division test comes before the multiplication, because an unsigned product that overflows
  // would wrap round to a small limit. An interval of 60 gives 600, which the floor below lifts to
  // 900; 120 gives 1200, which stands; anything above kMax / 10 becomes kMax.
  const std::uint64_t tenfold = poll_interval_seconds > kMax / 10 ? kMax : poll_interval_seconds * 10;
  return std::max<std::uint64_t>(tenfold, 900);
}

SyncStatus build_sync_status(const SyncStatusInputs& in, double now) {
  const SyncConfig& c = in.config;
  const SyncState& s = in.state;
  SyncStatus out;
  out.scanner_state = in.snapshot ? "active" : "empty";
  out.configured_gate_id = c.gate_id;
  out.device_id = c.device_id;
  // The cast selects the base part of the record, so this one assignment fills the gate fields and
  // the three counts and leaves the members of SyncStatus itself alone. It has to run before the
  // gate_code fallback below, which it would otherwise overwrite with the gate's missing code.
  if (in.snapshot) static_cast<SnapshotStatusFacts&>(out) = *in.snapshot;
  // A gate without a code of its own shows the configured one.
  if (!out.gate_code) out.gate_code = c.gate_code;
  out.telemetry_enabled = c.telemetry_enabled;
  out.telemetry_endpoint = c.telemetry_endpoint;
  out.telemetry_interval_seconds = c.telemetry_interval_seconds;
  // A source's password shows as "***", the same way in all three, so the
  // UI's comparison of the last source with the primary still holds.
  out.repository_url = mask_url_password(c.repository_url);
  for (const auto& mirror : c.repository_mirrors) out.repository_mirrors.push_back(mask_url_password(mirror));
  if (s.last_repository_url) out.last_repository_url = mask_url_password(*s.last_repository_url);
  out.poll_interval_seconds = c.poll_interval_seconds;
  out.active_revision = s.active_revision;
  out.active_commit = s.active_commit;
  out.snapshot_generated_at = s.active_generated_at;
  out.activated_at = s.activated_at;
  // Wall-clock time can be set back after an activation, so a negative difference counts as 0.
  // Without an activation time the age stays unset instead of reading as 0.
  if (s.activated_at) out.snapshot_age_seconds = std::max(now - *s.activated_at, 0.0);
  // With no success on record there is nothing to measure from, so the status is stale even if a
  // snapshot is loaded and active.
  if (!s.last_success_at) {
    out.stale = true;
  } else {
    const double elapsed = std::max(now - *s.last_success_at, 0.0);
    // The comparison is strict: with a 60 s interval, 900 s since the last success is still fresh
    // and 901 s is stale. The measure starts at last_success_at, not at activated_at, so an old
    // snapshot is not stale merely for its age.
    out.stale = elapsed > static_cast<double>(stale_threshold_seconds(c.poll_interval_seconds));
  }
  out.last_attempt_at = s.last_attempt_at;
  out.last_success_at = s.last_success_at;
  out.last_duration_seconds = s.last_duration_seconds;
  out.last_result = s.last_result;
  out.last_error_category = s.last_error_category;
  out.last_error_message = s.last_error_message;
  out.consecutive_failures = s.consecutive_failures;
  out.active_from_disk = s.active_from_disk;
  out.last_seeded_at = s.last_seeded_at;
  out.last_seeded_from = s.last_seeded_from;
  out.syncing = in.syncing;
  // Either flag is enough: the one kept in the slot beside the loaded snapshot or the one in the
  // sync state.
  out.suspicious = in.slot_suspicious || s.suspicious;
  // Tells only that an earlier good commit is recorded; the commit itself does not go into the
  // record.
  out.has_previous_snapshot = s.previous_good_commit.has_value();
  out.pinned_commit = s.pinned_commit;
  return out;
}

// Gathers the copies in separate short steps and computes only after the last lock is gone. The
// parts can therefore come from slightly different moments, for instance a sync state read just
// before a new snapshot is put in the slot.
Expected<SyncStatus> build_sync_status(const AppState& app) {
  SyncStatusInputs in;
  auto config = current_config(app);
  if (!config) return fail(config.error());
  in.config = std::move(*config);
  {
    // The whole state is copied, and the guard ends with this block, before the snapshot's lock is
    // taken.
    auto guard = app.sync_state->lock();
    if (!guard) return fail(guard.error());
    in.state = **guard;
  }
  {
    // Declared outside the locked block on purpose: the shared pointer keeps the snapshot alive
    // after the unlock, so facts_of can read it without holding up others, even if the slot gets
    // another snapshot meanwhile.
    std::shared_ptr<const ActiveSnapshot> snapshot;
    {
      auto guard = app.snapshot->lock();
      if (!guard) return fail(guard.error());
      snapshot = (*guard)->snapshot;
      in.slot_suspicious = (*guard)->suspicious;
    }
    if (snapshot) in.snapshot = facts_of(*snapshot);
  }
  in.syncing = app.syncing->load();
  return build_sync_status(in, unix_now_seconds());
}

void emit_sync_status(const AppState& state, const EventEmitter& emit) {
  auto status = build_sync_status(state);
  // Calling an empty std::function throws, so an unset emitter is turned away here along with a
  // status that could not be built.
  if (!status || !emit) return;
  try {
    // The conversion to JSON sits inside the try as well, so an exception from it is dropped like
    // one from the emitter and does not reach the code that reports a change.
    emit(kStatusEvent, to_json(*status));
  } catch (...) {
    // The UI may be gone; the status is rebuilt for the next event anyway.
  }
}

void emit_sync_status(const AppState& state) { emit_sync_status(state, emit_event); }

ojson serialize_repository_mirrors(const std::vector<std::string>& mirrors) {
  // Made an array explicitly: a default JSON value is null, so without this an empty mirror list
  // would come out as null and not as [].
  ojson out = ojson::array();
  for (const auto& m : mirrors) out.push_back(m);
  return out;
}

// The order of these assignments is the order of the keys in the output, so moving a line changes
// the JSON. Each key is written without a condition; a field that has no value keeps its key and
// goes through json_or_null.
ojson to_json(const SyncStatus& s) {
  ojson out = ojson::object();
  out["scanner_state"] = s.scanner_state;
  out["configured_gate_id"] = json_or_null(s.configured_gate_id);
  out["device_id"] = json_or_null(s.device_id);
  out["gate_code"] = json_or_null(s.gate_code);
  out["gate_name"] = json_or_null(s.gate_name);
  out["gate_type"] = json_or_null(s.gate_type);
  out["gate_mode"] = json_or_null(s.gate_mode);
  out["gate_qr_supported"] = s.gate_qr_supported;
  out["gate_show_roster"] = s.gate_show_roster;
  out["gate_location"] = json_or_null(s.gate_location);
  out["gate_date"] = json_or_null(s.gate_date);
  out["gate_checkin_start"] = json_or_null(s.gate_checkin_start);
  out["gate_checkout_start"] = json_or_null(s.gate_checkout_start);
  out["telemetry_enabled"] = s.telemetry_enabled;
  out["telemetry_endpoint"] = s.telemetry_endpoint;
  out["telemetry_interval_seconds"] = s.telemetry_interval_seconds;
  out["repository_url"] = s.repository_url;
  out["repository_mirrors"] = serialize_repository_mirrors(s.repository_mirrors);
  out["last_repository_url"] = json_or_null(s.last_repository_url);
  out["poll_interval_seconds"] = s.poll_interval_seconds;
  out["active_revision"] = json_or_null(s.active_revision);
  out["active_commit"] = json_or_null(s.active_commit);
  out["snapshot_generated_at"] = json_or_null(s.snapshot_generated_at);
  out["activated_at"] = json_or_null(s.activated_at);
  out["snapshot_age_seconds"] = json_or_null(s.snapshot_age_seconds);
  out["stale"] = s.stale;
  out["participant_count"] = s.participant_count;
  out["acl_entry_count"] = s.acl_entry_count;
  out["photos_available"] = s.photos_available;
  out["last_attempt_at"] = json_or_null(s.last_attempt_at);
  out["last_success_at"] = json_or_null(s.last_success_at);
  out["last_duration_seconds"] = json_or_null(s.last_duration_seconds);
  out["last_result"] = json_or_null(s.last_result);
  out["last_error_category"] = json_or_null(s.last_error_category);
  out["last_error_message"] = json_or_null(s.last_error_message);
  out["consecutive_failures"] = s.consecutive_failures;
  out["active_from_disk"] = s.active_from_disk;
  out["last_seeded_at"] = json_or_null(s.last_seeded_at);
  out["last_seeded_from"] = json_or_null(s.last_seeded_from);
  out["syncing"] = s.syncing;
  out["suspicious"] = s.suspicious;
  out["has_previous_snapshot"] = s.has_previous_snapshot;
  out["pinned_commit"] = json_or_null(s.pinned_commit);
  return out;
}

std::string serialize_sync_status(const SyncStatus& status) {
  return dump_compact(to_json(status));
}

}  // namespace gate
