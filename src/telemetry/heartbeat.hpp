#pragma once
// The heartbeat: who the station is, its health label, a block of counters
// and facts, and the errors queued since the last accepted heartbeat; with
// the functions that gather its inputs (ledger counts, process sample, time).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/exchange.hpp"
#include "platform/expected.hpp"
#include "sync/sync_status.hpp"
#include "state/telemetry_state.hpp"

namespace gate {

inline constexpr std::string_view kAppVersion = "0.2.0";

struct HeartbeatStats {
  std::int64_t scans_total = 0;
  std::int64_t scans_today = 0;
  std::int64_t check_ins_today = 0;
  std::int64_t check_outs_today = 0;
  std::int64_t denied_today = 0;
  std::int64_t inside_now = 0;
  std::int64_t attendance_pending = 0;
  std::uint64_t total_fail = 0;
  std::uint64_t consecutive_failures = 0;
  std::uint64_t uptime_sec = 0;
  double cpu_pct = 0;
  std::uint64_t ram_mb = 0;
  std::optional<std::string> last_synced_commit_hash;
  std::string scanner_state;
  bool stale = false;
  bool suspicious = false;
  bool sync_pinned = false;
  bool active_from_disk = false;
  std::optional<std::string> active_revision;
  std::optional<std::uint64_t> snapshot_age_sec;
  std::optional<std::uint64_t> last_sync_success_age_sec;
  std::optional<std::string> last_error_category;
  std::uint64_t participant_count = 0;
  std::uint64_t acl_entry_count = 0;
  bool simulated = false;
};

struct Heartbeat {
  std::string gate_id;
  std::optional<std::string> device_id;
  std::string app_version{kAppVersion};
  std::string status;
  HeartbeatStats stats;
  std::vector<TelemetryErrorEntry> errors;
};

// Compact JSON in the heartbeat's key order; optional keys left out.
nlohmann::ordered_json to_json(const HeartbeatStats& stats);
nlohmann::ordered_json to_json(const Heartbeat& heartbeat);
std::string serialize_heartbeat(const Heartbeat& heartbeat);

// "error", "offline", "degraded" or "online" by the first rule that applies.
std::string heartbeat_status_label(const SyncStatus& status);

// Reads the telemetry record and fills the heartbeat; `now_unix` is the
// current UTC time in Unix seconds.
Heartbeat build_heartbeat(const std::string& gate_id, const std::optional<std::string>& device_id,
                          const SyncStatus& status, const TelemetryCounts& counts, double cpu_pct,
                          std::uint64_t ram_mb);
Heartbeat build_heartbeat(const std::string& gate_id, const std::optional<std::string>& device_id,
                          const SyncStatus& status, const TelemetryCounts& counts, double cpu_pct,
                          std::uint64_t ram_mb, TelemetrySnapshot telemetry, double now_unix);

// The process-statistics handle: the previous CPU measurement of this
// process and the number of physical cores.
struct ProcessStats {
  double cores = 1;
  bool have_previous = false;
  double previous_cpu_seconds = 0;
  double previous_wall_seconds = 0;
};

struct ProcessSample {
  std::uint64_t ram_mb = 0;
  double cpu_pct = 0;
};

ProcessStats create_process_stats();
ProcessSample sample_process_usage(ProcessStats& stats);

// The clamp and rounding of a CPU usage percentage over the core count.
double cpu_share(double usage_percent, double cores);
// Resident bytes to whole MiB.
std::uint64_t resident_mib(std::uint64_t bytes);
// Physical cores from the sysfs topology under `cpu_root`
// (/sys/devices/system/cpu); 1 when nothing can be read.
double physical_core_count(const std::string& cpu_root = "/sys/devices/system/cpu");

// The start of the current local day as Unix seconds (the earlier instant
// when local midnight occurs twice, now - 86400 when it does not occur).
double local_day_start();
double local_day_start_at(std::int64_t now_unix);
std::string now_rfc3339();

// The ledger counters since the start of the local day, or the failure text
// (of the handle or of the ledger).
Expected<TelemetryCounts> read_telemetry_counts(const Expected<std::shared_ptr<AuditStore>>& handle);

}  // namespace gate
