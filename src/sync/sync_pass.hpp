#pragma once
// One sync pass: the busy flag, sync.lock, the fetch from the primary source
// or a mirror, the decision whether the fetched commit may and must be
// activated (mirror regression, rollback pin, already current), activation,
// the outcome recorded in the sync state and the telemetry error queue,
// compaction, and the status events (two, and one more before a
// compaction).
//
// A pass copies the configuration at its start. When the configured gate
// changes while it runs (the operator provisions another gate; the one-shot
// pass started for it is refused by the busy flag), the pass installs and
// records nothing, counts no failure, logs one warn line and, once it has
// released the flag and the lock, starts one follow-up pass for the new gate.
// The gate is read again right before activation and under the snapshot-slot
// lock right before installing: there the configuration lock nests inside
// the slot lock (nothing takes the two the other way round).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/sync_config.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/snapshot_error.hpp"
#include "state/sync_state.hpp"

namespace gate {

struct AppState;

enum class SyncTrigger : std::uint8_t { Scheduled, Manual };
std::string_view trigger_word(SyncTrigger trigger);  // "scheduled", "manual"

inline constexpr std::string_view kPassBusyText = "Sinkronisasi lain sedang berjalan.";
inline constexpr std::string_view kPassLockedText = "Proses sinkronisasi lain sedang berjalan.";
inline constexpr std::string_view kGateChangedText =
    "Konfigurasi gate berubah selama sinkronisasi; snapshot tidak dipasang.";

// The result of one pass (the result of sync_now).
struct SyncNowResult {
  bool success = false;
  bool activated = false;
  std::optional<std::string> revision;
  std::optional<std::string> error_category;
  std::optional<std::string> error_message;

  bool operator==(const SyncNowResult&) const = default;
};

// Keys success, activated, revision, error_category, error_message.
nlohmann::ordered_json to_json(const SyncNowResult& result);

// The successful end of one cycle.
struct CycleOutcome {
  enum class Kind : std::uint8_t { Activated, AlreadyCurrent, Pinned, GateChanged };
  Kind kind = Kind::AlreadyCurrent;
  std::optional<ValidatedSnapshot> snapshot;  // Activated
  std::string commit;                         // Pinned: the fetched commit held back
};

// One cycle on the pass's working copy of the state (changed in place).
// `gate_unchanged` answers whether the configured gate is still the one in
// `config`; it is asked right before activation.
SnapshotResult<CycleOutcome> run_sync_cycle(const std::filesystem::path& sync_dir, const SyncConfig& config,
                                            SyncState& state, bool snapshot_loaded, SyncTrigger trigger,
                                            const std::function<bool()>& gate_unchanged);

// Receives a pass's result before the pass ends.
using PassAnswer = std::function<void(const SyncNowResult&)>;

// One whole pass; never fails as a whole. Runs on the caller's thread.
// When the pass goes on to compact the clone, `answer_early` receives the
// result as soon as the outcome is recorded, and the status is emitted
// then (still showing the pass running); the compaction follows, holding
// the busy flag and sync.lock, and the pass returns the same result.
SyncNowResult perform_sync(const AppState& app, SyncTrigger trigger, const PassAnswer& answer_early = {});

}  // namespace gate
