/*
 * Keeps a bounded queue of clipped failure texts beside saturating counters, and copies the front
 * of it for a heartbeat. The scan and sync recorders only build a text and go through
 * record_telemetry_error, so queueing and counting happen in one place. A reader gets each entry
 * with its id; passing those ids back removes just these, while entries recorded in between stay
 * queued. The free functions forward to one process-wide instance.
 */
#include "state/telemetry_state.hpp"

#include <algorithm>
#include <limits>

#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace gate {

// The limit applies after trimming: 300 characters stay as they are, 301 become the first 300 plus
// the ellipsis.
std::string clip_message(std::string_view text) {
  const std::string_view trimmed = trim_view(text);
  if (utf8_length(trimmed) <= kClipLimit) return std::string(trimmed);
  std::string out = utf8_prefix(trimmed, kClipLimit);
  out += "\u2026";
  return out;
}

namespace {
// Stays at the maximum instead of wrapping to 0, which would read as no failures.
std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}
}  // namespace

nlohmann::ordered_json to_json(const TelemetryErrorEntry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ts"] = entry.ts;
  j["level"] = entry.level;
  j["code"] = entry.code;
  j["message"] = entry.message;
  return j;
}

TelemetryState::TelemetryState() {
  auto guard = data_.lock();
  (*guard)->started = std::chrono::steady_clock::now();
}

void TelemetryState::record_telemetry_error(std::string_view code, std::string_view message) {
  // Clipping needs no lock; the time is formatted under it so that queue
  // order and timestamps agree.
  std::string clipped = clip_message(message);
  auto guard = data_.lock();
  if (!guard) return;
  Data& d = **guard;
  d.total_fail = saturating_increment(d.total_fail);
  d.consecutive_failures = saturating_increment(d.consecutive_failures);
  // Taken under the same lock as the push, so ids rise with queue order, starting at 1.
  const std::uint64_t id = d.next_error_id;
  d.next_error_id = saturating_increment(d.next_error_id);
  // Dropping the oldest before the push keeps the queue within 50; total_fail still counts the
  // dropped entry.
  if (d.errors.size() >= kTelemetryQueueCapacity) d.errors.pop_front();
  TelemetryErrorEntry entry;
  entry.ts = format_rfc3339_utc(std::chrono::system_clock::now());
  entry.code = std::string(code);
  entry.message = std::move(clipped);
  entry.id = id;
  d.errors.push_back(std::move(entry));
}

void TelemetryState::record_sync_failure(std::string_view category, std::string_view message) {
  std::string text = "[";
  text += category;
  text += "] ";
  text += message;
  record_telemetry_error(kSyncFailCode, text);
}

void TelemetryState::record_scan_failure(const std::optional<Denial>& denial) {
  if (!denial) {
    record_telemetry_error(kScanFailCode, kScanFailWithoutReason);
    return;
  }
  record_telemetry_error(kScanFailCode, "[" + denial->code + "] " + denial->message);
}

// Ends only the current run of failures; the total and the queued entries stay.
void TelemetryState::reset_consecutive_failures() {
  auto guard = data_.lock();
  if (!guard) return;
  (*guard)->consecutive_failures = 0;
}

// Ids that are no longer queued, such as those of entries already pushed out, match nothing.
void TelemetryState::acknowledge_telemetry_errors(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  auto guard = data_.lock();
  if (!guard) return;
  auto& errors = (*guard)->errors;
  std::erase_if(errors, [&](const TelemetryErrorEntry& e) {
    return std::find(ids.begin(), ids.end(), e.id) != ids.end();
  });
}

TelemetrySnapshot TelemetryState::read_telemetry_state() {
  TelemetrySnapshot out;
  auto guard = data_.lock();
  if (!guard) return out;
  const Data& d = **guard;
  // With 35 entries queued, the oldest 20 are copied and the other 15 wait until those are
  // acknowledged.
  const std::size_t n = std::min(d.errors.size(), kHeartbeatErrorLimit);
  out.errors.assign(d.errors.begin(), d.errors.begin() + static_cast<std::ptrdiff_t>(n));
  out.total_fail = d.total_fail;
  out.consecutive_failures = d.consecutive_failures;
  // The steady clock keeps uptime independent of wall-clock changes; part seconds are cut, so 59.9
  // s gives 59.
  const auto elapsed = std::chrono::steady_clock::now() - d.started;
  out.uptime_sec = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  return out;
}

void TelemetryState::poison_for_test() {
  auto guard = data_.lock();
  if (guard) guard->poison();
}

// Never deleted, so threads still recording while the process exits find it intact.
TelemetryState& telemetry_state() {
  static TelemetryState* instance = new TelemetryState();
  return *instance;
}

void record_telemetry_error(std::string_view code, std::string_view message) {
  telemetry_state().record_telemetry_error(code, message);
}
void record_sync_failure(std::string_view category, std::string_view message) {
  telemetry_state().record_sync_failure(category, message);
}
void record_scan_failure(const std::optional<Denial>& denial) { telemetry_state().record_scan_failure(denial); }
void reset_consecutive_failures() { telemetry_state().reset_consecutive_failures(); }
void acknowledge_telemetry_errors(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  telemetry_state().acknowledge_telemetry_errors(ids);
}
TelemetrySnapshot read_telemetry_state() { return telemetry_state().read_telemetry_state(); }

}  // namespace gate
