#pragma once
// The attendance exchange: one pass posts the station's pending events with
// the stored cursor to the hub, marks the sent events pushed, merges the
// events of the reply into the ledger and stores the reply's cursor. It runs
// as a background loop with back-off and as the command
// `sync_attendance_now`.
//
// A pass never fails as a whole: a missing precondition gives a skipped
// outcome, a failed step a failed outcome with zero counts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "attendance_sync/exchange_records.hpp"
#include "audit/exchange.hpp"
#include "platform/runtime.hpp"

namespace gate {

inline constexpr std::string_view kAttendanceDisabled = "Sinkronisasi kehadiran dinonaktifkan pada konfigurasi.";
inline constexpr std::string_view kAttendanceNotProvisioned = "Gate belum diprovisioning.";
inline constexpr std::string_view kAttendanceNoDevice = "Perangkat ini belum memiliki identitas.";
inline constexpr std::string_view kAttendanceNoToken = "Build ini tidak memuat token API.";
inline constexpr std::string_view kAttendanceNoSnapshot = "Belum ada snapshot aktif; sinkronisasi kehadiran ditahan.";

inline constexpr std::int64_t kAttendancePushLimit = 200;
// Received events are merged in transactions of at most this many each.
inline constexpr std::size_t kAttendanceMergeBatch = 2000;
inline constexpr std::chrono::milliseconds kAttendanceRequestTimeout{20000};
inline constexpr double kClockSkewTolerance = 30.0;
inline constexpr std::chrono::seconds kAttendanceFirstWait{25};
inline constexpr std::uint64_t kAttendanceFallbackInterval = 15;

// GATE_ATTENDANCE_API_TOKEN, then ATTENDANCE_API_TOKEN, then the telemetry
// token chain.
std::optional<std::string> resolve_attendance_token();

// attendanceSyncIntervalSeconds, or 15 when the configuration is unreadable.
std::uint64_t attendance_sync_interval(const AppState& app);

AttendanceSyncOutcome attendance_error_outcome(std::string_view text);
AttendanceSyncOutcome attendance_skipped_outcome(std::string_view text);

// Parses an RFC 2822 date and time (an HTTP Date header is one form) into
// whole Unix seconds.
std::optional<std::int64_t> parse_rfc2822(std::string_view text);

// The clock warning for a reply's Date header against the local time, or
// none when the header is missing, unreadable or within 30 s.
std::optional<std::string> clock_skew_message(const std::optional<std::string>& date_header, double local_now);
// Writes that warning to the diagnostics log, when there is one.
void check_clock_skew(const std::optional<std::string>& date_header);

// One exchange pass.
AttendanceSyncOutcome sync_attendance_once(const AppState& app);

// --- the loop -------------------------------------------------------------

struct AttendanceLoopState {
  std::uint64_t failure_count = 0;
};

// Chooses the wait after a pass (10, 30, 60, 120 s back-off for failed
// passes in a row, else the interval), updates the failure count and writes
// the loop's diagnostics line.
std::chrono::seconds attendance_next_wait(AttendanceLoopState& state, const AttendanceSyncOutcome& outcome,
                                          std::uint64_t interval_seconds);

struct AttendanceLoopEnv {
  LoopClock* clock = nullptr;  // the real clock when null
  std::function<void(const AttendanceSyncOutcome&)> on_pass;
};

asio::awaitable<void> attendance_sync_loop(AppState app, asio::thread_pool::executor_type pool,
                                           AttendanceLoopEnv env);

void start_attendance_sync_task(const AppState& app);
void start_attendance_sync_task(const AppState& app, Runtime& rt, AttendanceLoopEnv env = {});

// The command: one pass as a task of its own, awaited (blocks the caller;
// never call it from a runtime thread).
AttendanceSyncOutcome sync_attendance_now(const AppState& app);
AttendanceSyncOutcome sync_attendance_now(const AppState& app, Runtime& rt);

}  // namespace gate
