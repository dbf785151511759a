#pragma once
// Sending heartbeats: one delivery (`post_telemetry`), one complete pass
// (`send_telemetry_once`), the background loop with its interval, back-off,
// jitter and early send on a changed health label, and the two operator
// commands (`send_telemetry_now`, `simulate_telemetry`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "platform/expected.hpp"
#include "platform/runtime.hpp"
#include "telemetry/heartbeat.hpp"

namespace gate {

inline constexpr std::string_view kTelemetryDisabled = "Telemetry dinonaktifkan pada konfigurasi.";
inline constexpr std::string_view kTelemetryNotProvisioned = "Gate belum diprovisioning; telemetry ditahan.";
inline constexpr std::string_view kTelemetryNoToken = "Build ini tidak memuat TELEMETRY_API_TOKEN.";

struct TelemetryOutcome {
  bool sent = false;
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> skipped;
  std::optional<std::string> error;
  std::optional<std::string> status;
  bool operator==(const TelemetryOutcome&) const = default;
};

// sent, status_code, skipped, error, status; absent keys left out.
nlohmann::ordered_json to_json(const TelemetryOutcome& outcome);
TelemetryOutcome skipped_telemetry_outcome(std::string_view reason);

// POSTs the heartbeat; the status of the answer (its body is not read), or
// the client's build failure, or "Telemetry gagal dikirim: " + the error text.
Expected<std::uint16_t> post_telemetry(const std::string& endpoint, const std::string& token,
                                       const Heartbeat& heartbeat);

// One pass: preconditions, heartbeat, delivery, acknowledgement, one line.
TelemetryOutcome send_telemetry_once(const AppState& app, ProcessStats& stats);

// --- the loop -------------------------------------------------------------

inline constexpr std::chrono::seconds kTelemetryFirstWait{20};
inline constexpr std::chrono::seconds kTelemetryFallbackInterval{30};
inline constexpr std::chrono::seconds kTelemetrySlice{2};
inline constexpr std::uint64_t kTelemetryJitterBoundMs = 5000;

struct TelemetryLoopState {
  std::uint64_t failure_count = 0;
  std::optional<std::string> last_sent_label;
};

struct TelemetryWait {
  std::chrono::milliseconds wait{0};  // without jitter
  bool early_send = false;
};

// Classifies a pass (sent, skipped, rejected by 400/401/413, failed),
// updates the loop state and gives the wait before jitter.
TelemetryWait telemetry_next_wait(TelemetryLoopState& state, const TelemetryOutcome& outcome,
                                  std::uint64_t interval_seconds);

// 0..4999 ms from the first 8 bytes (little-endian) of a new UUID v4.
std::uint64_t telemetry_jitter_ms();
std::uint64_t jitter_from_uuid(std::string_view uuid_text);

// What the loop uses besides the application state; tests supply a clock of
// their own, a fixed jitter and a hook that sees every outcome.
struct TelemetryLoopEnv {
  LoopClock* clock = nullptr;  // the real clock when null
  std::function<std::uint64_t()> jitter_ms;  // telemetry_jitter_ms when empty
  std::function<void(const TelemetryOutcome&)> on_pass;
};

// Never returns while the clock keeps sleeping; blocking work runs on `pool`.
asio::awaitable<void> telemetry_loop(AppState app, asio::thread_pool::executor_type pool, TelemetryLoopEnv env);

// Starts the loop on the process-wide runtime (or the given one) and keeps no
// handle to it.
void start_telemetry_task(const AppState& app);
void start_telemetry_task(const AppState& app, Runtime& rt, TelemetryLoopEnv env = {});

// --- the commands ---------------------------------------------------------
// Each runs as a task of its own on the runtime and blocks its caller (the
// command bridge) until the outcome is there; never call them from a runtime
// thread.

// A real heartbeat at once, with a process-statistics handle of its own.
TelemetryOutcome send_telemetry_now(const AppState& app);
TelemetryOutcome send_telemetry_now(const AppState& app, Runtime& rt);

// A heartbeat claiming `status` ("online", "degraded", "offline", "error"),
// marked simulated and carrying one SIMULATION entry. Rejects any other word.
// The check alone: the failure text for a word outside the four.
Status check_simulated_status(std::string_view status);
Expected<TelemetryOutcome> simulate_telemetry(const AppState& app, std::string_view status);
Expected<TelemetryOutcome> simulate_telemetry(const AppState& app, std::string_view status, Runtime& rt);
// The pass of the simulation itself (blocking).
TelemetryOutcome simulate_telemetry_once(const AppState& app, std::string_view status);

}  // namespace gate
