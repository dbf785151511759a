#pragma once
// The telemetry record of the process: the errors met since the last
// accepted heartbeat (at most 50, oldest first), the total and consecutive
// failure counts, and the instant from which the heartbeat's uptime counts.
//
// Every operation takes the record's one lock itself, holds it only for its
// short update or copy and does no input or output under it: callers must
// not hold it. A failure while holding the lock poisons the record for good;
// from then on recording, resetting and acknowledging do nothing and reading
// gives no entries, zero counters and uptime 0.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/poison_mutex.hpp"
#include "snapshot/decision_records.hpp"

namespace gate {

inline constexpr std::size_t kClipLimit = 300;
inline constexpr std::size_t kTelemetryQueueCapacity = 50;
inline constexpr std::size_t kHeartbeatErrorLimit = 20;
inline constexpr std::string_view kScanFailCode = "SCAN_FAIL";
inline constexpr std::string_view kSyncFailCode = "SYNC_FAIL";
inline constexpr std::string_view kScanFailWithoutReason = "Pemindaian ditolak tanpa alasan tercatat.";

// The form of every text kept in an error entry or a reporting outcome:
// trimmed; longer than 300 characters (code points) becomes the first 300
// followed by "…".
std::string clip_message(std::string_view text);

struct TelemetryErrorEntry {
  std::string ts;  // RFC 3339 UTC, whole seconds, "Z"
  std::string level = "error";
  std::string code;
  std::string message;  // clipped
  std::uint64_t id = 0;  // acknowledgement only; not part of the JSON form

  bool operator==(const TelemetryErrorEntry&) const = default;
};

// The heartbeat's form of an entry: ts, level, code, message.
nlohmann::ordered_json to_json(const TelemetryErrorEntry& entry);

// What a heartbeat reads.
struct TelemetrySnapshot {
  std::vector<TelemetryErrorEntry> errors;  // up to 20, oldest first
  std::uint64_t total_fail = 0;
  std::uint64_t consecutive_failures = 0;
  std::uint64_t uptime_sec = 0;
};

class TelemetryState {
 public:
  TelemetryState();
  TelemetryState(const TelemetryState&) = delete;
  TelemetryState& operator=(const TelemetryState&) = delete;

  // Queues one entry with the code and the clipped message; both counters
  // grow by one (saturating); the 51st entry pushes out the oldest.
  void record_telemetry_error(std::string_view code, std::string_view message);
  // "[<category>] <message>" as SYNC_FAIL.
  void record_sync_failure(std::string_view category, std::string_view message);
  // "[<code>] <message>" as SCAN_FAIL, or the fixed text without a denial.
  void record_scan_failure(const std::optional<Denial>& denial);
  void reset_consecutive_failures();
  // Removes the queued entries with these ids; an empty list does nothing.
  void acknowledge_telemetry_errors(const std::vector<std::uint64_t>& ids);
  TelemetrySnapshot read_telemetry_state();

  // Tests only: what a holder that failed inside the lock leaves behind.
  void poison_for_test();

 private:
  struct Data {
    std::deque<TelemetryErrorEntry> errors;
    std::chrono::steady_clock::time_point started;
    std::uint64_t total_fail = 0;
    std::uint64_t consecutive_failures = 0;
    std::uint64_t next_error_id = 1;
  };
  PoisonMutex<Data> data_;
};

// The process-wide record, created by the first call that reaches it.
TelemetryState& telemetry_state();

// The operations on the process-wide record.
void record_telemetry_error(std::string_view code, std::string_view message);
void record_sync_failure(std::string_view category, std::string_view message);
void record_scan_failure(const std::optional<Denial>& denial);
void reset_consecutive_failures();
// An empty list returns without creating the record (uptime is not started).
void acknowledge_telemetry_errors(const std::vector<std::uint64_t>& ids);
TelemetrySnapshot read_telemetry_state();

}  // namespace gate
