#pragma once
// The status record the UI reads with get_sync_status and receives with the
// event "access-sync://status"; the telemetry heartbeat reads it too.
#include <cstdint>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/sync_config.hpp"
#include "platform/expected.hpp"
#include "state/sync_state.hpp"

namespace gate {

struct AppState;

// What the status shows of the loaded snapshot and its gate; without a
// snapshot these keep their defaults (gate_code: the configured one).
struct SnapshotStatusFacts {
  std::optional<std::string> gate_code;
  std::optional<std::string> gate_name;
  std::optional<std::string> gate_type;
  std::optional<std::string> gate_mode;
  bool gate_qr_supported = false;
  bool gate_show_roster = true;
  std::optional<std::string> gate_location;
  std::optional<std::string> gate_date;
  std::optional<std::string> gate_checkin_start;
  std::optional<std::string> gate_checkout_start;
  std::uint64_t participant_count = 0;
  std::uint64_t acl_entry_count = 0;
  std::uint64_t photos_available = 0;

  bool operator==(const SnapshotStatusFacts&) const = default;
};

// The gate_* members and the three counts come from SnapshotStatusFacts; the
// JSON keeps every key in its own place.
struct SyncStatus : SnapshotStatusFacts {
  std::string scanner_state = "empty";  // "active" or "empty"
  std::optional<std::string> configured_gate_id;
  std::optional<std::string> device_id;
  bool telemetry_enabled = false;
  std::string telemetry_endpoint;
  std::uint64_t telemetry_interval_seconds = 0;
  // The three source URLs show a password as "***" (mask_url_password), the
  // same way in each, so the last source still compares with the primary.
  std::string repository_url;
  std::vector<std::string> repository_mirrors;
  std::optional<std::string> last_repository_url;
  std::uint64_t poll_interval_seconds = 0;
  std::optional<std::string> active_revision;
  std::optional<std::string> active_commit;
  std::optional<std::string> snapshot_generated_at;
  std::optional<double> activated_at;
  std::optional<double> snapshot_age_seconds;
  bool stale = true;
  std::optional<double> last_attempt_at;
  std::optional<double> last_success_at;
  std::optional<double> last_duration_seconds;
  std::optional<std::string> last_result;
  std::optional<std::string> last_error_category;
  std::optional<std::string> last_error_message;
  std::uint32_t consecutive_failures = 0;
  bool active_from_disk = false;
  std::optional<double> last_seeded_at;
  std::optional<std::string> last_seeded_from;
  bool syncing = false;
  bool suspicious = false;
  bool has_previous_snapshot = false;
  std::optional<std::string> pinned_commit;

  bool operator==(const SyncStatus&) const = default;
};

// Everything build_sync_status reads, as copies.
struct SyncStatusInputs {
  SyncConfig config;
  SyncState state;
  std::optional<SnapshotStatusFacts> snapshot;  // none: no active snapshot
  bool slot_suspicious = false;
  bool syncing = false;
};

// The staleness limit in seconds: max(10 x poll interval (saturating), 900).
std::uint64_t stale_threshold_seconds(std::uint64_t poll_interval_seconds);

// Fills the record from copies; `now` is Unix seconds.
SyncStatus build_sync_status(const SyncStatusInputs& inputs, double now);

// From the shared state, one lock at a time; fails with the configuration
// accessor's text or the poisoned-lock text.
Expected<SyncStatus> build_sync_status(const AppState& state);

inline constexpr std::string_view kStatusEvent = "access-sync://status";

// Hands one event with its JSON payload to the UI (the shell's emitter).
using EventEmitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Builds the status and emits it as "access-sync://status"; nothing is
// emitted when the status cannot be built, and a failing emitter is ignored.
void emit_sync_status(const AppState& state, const EventEmitter& emit);
// The same through the process-wide event sink (state/events.hpp).
void emit_sync_status(const AppState& state);

// The 43 keys in order (ordered_json keeps it); dump() gives the compact form.
nlohmann::ordered_json to_json(const SyncStatus& status);
std::string serialize_sync_status(const SyncStatus& status);
// The member "repository_mirrors" shared with the configuration view.
nlohmann::ordered_json serialize_repository_mirrors(const std::vector<std::string>& mirrors);

}  // namespace gate
