/*
 * Turns sync status, ledger counters and the telemetry record into one heartbeat and its JSON
 * text, and measures the process and clock values that go with them. The health label and most of
 * the stats block are derived from the same SyncStatus, while the failure totals, uptime and
 * queued errors come from the telemetry record. CPU usage is a difference between two readings, so
 * the caller keeps a ProcessStats: creating it stores the first reading, and each successful
 * sample measures against the stored one and then replaces it. The day counters depend on local
 * midnight, which is worked out here and handed to the ledger query.
 */
#include "telemetry/heartbeat.hpp"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "platform/json.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace gate {

namespace {

// A non-negative age in whole seconds; beyond the unsigned range it
// saturates.
std::uint64_t whole_non_negative(double seconds) {
  if (!(seconds > 0)) return 0;  // negative, zero or NaN
  // The bound is 2^64, which a double holds exactly. Converting a double at or above it to a
  // 64-bit integer is undefined, so the test has to come before the cast.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

// The order of these assignments is the key order of the output, because ordered_json keeps
// insertion order. An empty optional leaves its key out instead of writing null.
nlohmann::ordered_json to_json(const HeartbeatStats& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["scans_total"] = s.scans_total;
  j["scans_today"] = s.scans_today;
  j["check_ins_today"] = s.check_ins_today;
  j["check_outs_today"] = s.check_outs_today;
  j["denied_today"] = s.denied_today;
  j["inside_now"] = s.inside_now;
  j["attendance_pending"] = s.attendance_pending;
  j["total_fail"] = s.total_fail;
  j["consecutive_failures"] = s.consecutive_failures;
  j["uptime_sec"] = s.uptime_sec;
  j["cpu_pct"] = s.cpu_pct;
  j["ram_mb"] = s.ram_mb;
  if (s.last_synced_commit_hash) j["last_synced_commit_hash"] = *s.last_synced_commit_hash;
  j["scanner_state"] = s.scanner_state;
  j["stale"] = s.stale;
  j["suspicious"] = s.suspicious;
  j["sync_pinned"] = s.sync_pinned;
  j["active_from_disk"] = s.active_from_disk;
  if (s.active_revision) j["active_revision"] = *s.active_revision;
  if (s.snapshot_age_sec) j["snapshot_age_sec"] = *s.snapshot_age_sec;
  if (s.last_sync_success_age_sec) j["last_sync_success_age_sec"] = *s.last_sync_success_age_sec;
  if (s.last_error_category) j["last_error_category"] = *s.last_error_category;
  j["participant_count"] = s.participant_count;
  j["acl_entry_count"] = s.acl_entry_count;
  // Written only when true, so a missing key means false.
  if (s.simulated) j["simulated"] = true;
  return j;
}

nlohmann::ordered_json to_json(const Heartbeat& h) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["gate_id"] = h.gate_id;
  if (h.device_id) j["device_id"] = *h.device_id;
  j["app_version"] = h.app_version;
  j["status"] = h.status;
  j["stats"] = to_json(h.stats);
  if (!h.errors.empty()) {
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    for (const auto& e : h.errors) errors.push_back(to_json(e));
    j["errors"] = std::move(errors);
  }
  return j;
}

std::string serialize_heartbeat(const Heartbeat& heartbeat) {
  return dump_compact(to_json(heartbeat));
}

// The order of the tests decides. With an active scanner, a configured gate and 3 failures of
// category "git", the label is "offline" even if the data is also stale; the same failures under
// another category end as "degraded". A pinned commit also keeps a station without failures from
// being "online".
std::string heartbeat_status_label(const SyncStatus& status) {
  if (status.scanner_state != "active" || !status.configured_gate_id) return "error";
  if (status.consecutive_failures > 0 && status.last_error_category == std::optional<std::string>("git")) {
    return "offline";
  }
  if (status.stale || status.suspicious) return "degraded";
  if (status.consecutive_failures == 0 && !status.pinned_commit) return "online";
  return "degraded";
}

// All inputs are passed in, the clock included, so the result depends on the arguments alone.
// `telemetry` is taken by value so that its error list can be moved into the heartbeat.
Heartbeat build_heartbeat(const std::string& gate_id, const std::optional<std::string>& device_id,
                          const SyncStatus& status, const TelemetryCounts& counts, double cpu_pct,
                          std::uint64_t ram_mb, TelemetrySnapshot telemetry, double now_unix) {
  Heartbeat h;
  h.gate_id = gate_id;
  h.device_id = device_id;
  h.status = heartbeat_status_label(status);
  HeartbeatStats& s = h.stats;
  s.scans_total = counts.total;
  s.scans_today = counts.scans_since;
  s.check_ins_today = counts.check_ins_since;
  s.check_outs_today = counts.check_outs_since;
  s.denied_today = counts.denied_since;
  s.inside_now = counts.inside_now;
  s.attendance_pending = counts.pending_events;
  s.total_fail = telemetry.total_fail;
  s.consecutive_failures = telemetry.consecutive_failures;
  s.uptime_sec = telemetry.uptime_sec;
  s.cpu_pct = cpu_pct;
  s.ram_mb = ram_mb;
  if (status.active_commit) s.last_synced_commit_hash = utf8_prefix(*status.active_commit, 8);
  s.scanner_state = status.scanner_state;
  s.stale = status.stale;
  s.suspicious = status.suspicious;
  s.sync_pinned = status.pinned_commit.has_value();
  s.active_from_disk = status.active_from_disk;
  s.active_revision = status.active_revision;
  if (status.snapshot_age_seconds) s.snapshot_age_sec = whole_non_negative(*status.snapshot_age_seconds);
  if (status.last_success_at) {
    // The current time is cut to whole seconds before subtracting: at 1000.9 with a last success
    // at 990 the age is 10. A success time ahead of the clock gives 0.
    const double now_whole = std::floor(now_unix);
    s.last_sync_success_age_sec = whole_non_negative(now_whole - *status.last_success_at);
  }
  s.last_error_category = status.last_error_category;
  s.participant_count = status.participant_count;
  s.acl_entry_count = status.acl_entry_count;
  h.errors = std::move(telemetry.errors);
  return h;
}

Heartbeat build_heartbeat(const std::string& gate_id, const std::optional<std::string>& device_id,
                          const SyncStatus& status, const TelemetryCounts& counts, double cpu_pct,
                          std::uint64_t ram_mb) {
  return build_heartbeat(gate_id, device_id, status, counts, cpu_pct, ram_mb, read_telemetry_state(),
                         unix_now_seconds());
}

// --- process sample -------------------------------------------------------

double cpu_share(double usage_percent, double cores) {
  // The negated comparison also catches NaN, so the division below has a positive divisor.
  if (!(cores > 0)) cores = 1;
  double share = usage_percent / cores;
  if (!(share > 0)) share = 0;  // negative or NaN
  if (share > 100) share = 100;
  // Rounds to one decimal: 333 percent over 4 cores is 83.25, which becomes 83.3.
  return std::round(share * 10.0) / 10.0;
}

std::uint64_t resident_mib(std::uint64_t bytes) { return bytes >> 20; }

// Counts distinct pairs of package and core id. Hardware threads of one core share a pair and
// count once, while equal core ids in two packages stay apart.
double physical_core_count(const std::string& cpu_root) {
  std::error_code ec;
  std::set<std::pair<std::string, std::string>> cores;
  for (std::filesystem::directory_iterator it(cpu_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Accepts "cpu" followed by digits alone: "cpu0" passes, "cpufreq" and "cpu" do not.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    const auto topology = it->path() / "topology";
    std::ifstream package_file(topology / "physical_package_id");
    std::ifstream core_file(topology / "core_id");
    std::string package, core;
    // A CPU whose topology files are missing or empty is left out of the count.
    if (!(package_file >> package) || !(core_file >> core)) continue;
    cores.emplace(package, core);
  }
  return cores.empty() ? 1.0 : static_cast<double>(cores.size());
}

namespace {

// `found` speaks for the CPU times; `resident_bytes` can still be 0 when the memory file could not
// be read.
struct RawProcessSample {
  bool found = false;
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
};

RawProcessSample read_own_process() {
  RawProcessSample out;
  std::ifstream stat_file("/proc/self/stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return out;
  // The command name may hold blanks and parentheses: fields start after the
  // last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) is the first after ')'; utime and stime are 14 and 15.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  // The kernel reports these times in clock ticks, user and system time apart; their sum over the
  // tick rate gives seconds.
  out.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);

  std::ifstream statm_file("/proc/self/statm");
  unsigned long long size_pages = 0, resident_pages = 0;
  if (statm_file >> size_pages >> resident_pages) {
    const long page = sysconf(_SC_PAGESIZE);
    out.resident_bytes = resident_pages * static_cast<unsigned long long>(page > 0 ? page : 4096);
  }
  out.found = true;
  return out;
}

// A steady clock, so setting the system time does not distort the CPU interval. Its starting point
// is arbitrary; use differences only.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Takes the baseline reading, so the first sample covers the time since this call. If that reading
// fails, the first successful sample reports 0 percent and becomes the baseline.
ProcessStats create_process_stats() {
  ProcessStats stats;
  stats.cores = physical_core_count();
  if (!(stats.cores > 0)) stats.cores = 1;
  const RawProcessSample first = read_own_process();
  if (first.found) {
    stats.have_previous = true;
    stats.previous_cpu_seconds = first.cpu_seconds;
    stats.previous_wall_seconds = monotonic_seconds();
  }
  return stats;
}

ProcessSample sample_process_usage(ProcessStats& stats) {
  const RawProcessSample now = read_own_process();
  // A failed reading returns zeros and leaves the stored baseline alone, so the next sample spans
  // the longer interval.
  if (!now.found) return {};
  const double wall = monotonic_seconds();
  double usage = 0;
  if (stats.have_previous && wall > stats.previous_wall_seconds) {
    // 3 CPU seconds within 2 wall seconds is 150 percent; cpu_share then makes it 37.5 on 4 cores.
    usage = (now.cpu_seconds - stats.previous_cpu_seconds) / (wall - stats.previous_wall_seconds) * 100.0;
  }
  stats.have_previous = true;
  stats.previous_cpu_seconds = now.cpu_seconds;
  stats.previous_wall_seconds = wall;
  return ProcessSample{resident_mib(now.resident_bytes), cpu_share(usage, stats.cores)};
}

// --- time -----------------------------------------------------------------

double local_day_start_at(std::int64_t now_unix) {
  const std::time_t now = static_cast<std::time_t>(now_unix);
  std::tm local{};
  localtime_r(&now, &local);
  std::optional<std::time_t> best;
  // Midnight is tried as standard time and as daylight time. With a flag that does not fit the
  // date, mktime may shift the hour, which the read-back below rejects. When the clock is set back
  // across midnight both attempts can pass, and the earlier one is kept.
  for (int dst : {0, 1}) {
    std::tm midnight{};
    midnight.tm_year = local.tm_year;
    midnight.tm_mon = local.tm_mon;
    midnight.tm_mday = local.tm_mday;
    midnight.tm_isdst = dst;
    const std::time_t t = std::mktime(&midnight);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    // Only an instant that reads as this date's 00:00:00 counts.
    if (back.tm_year != local.tm_year || back.tm_mon != local.tm_mon || back.tm_mday != local.tm_mday ||
        back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0) {
      continue;
    }
    if (!best || t < *best) best = t;
  }
  if (!best) return static_cast<double>(now_unix - 86400);
  return static_cast<double>(*best);
}

double local_day_start() {
  return local_day_start_at(static_cast<std::int64_t>(std::floor(unix_now_seconds())));
}

std::string now_rfc3339() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

Expected<TelemetryCounts> read_telemetry_counts(const Expected<std::shared_ptr<AuditStore>>& handle) {
  // Two cases are told apart: the store failed to open, whose error is passed on, and a handle
  // that holds a null pointer, which must be caught before the dereference below.
  if (!handle) return fail(handle.error());
  if (!*handle) return fail("Database lokal belum siap.");
  return telemetry_counts(**handle, local_day_start());
}

}  // namespace gate
