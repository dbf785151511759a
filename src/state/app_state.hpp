#pragma once
// The shared application state: seven reference-counted handles reachable
// from every command body, background thread and task. Each lock is held
// only for a short copy or update; the snapshot slot also through a credential lookup
// and a roster build. One nesting is allowed: the sync-state lock may be held
// while the access-sync directory lock is taken, never the other way round.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "config/sync_config.hpp"
#include "platform/expected.hpp"
#include "platform/poison_mutex.hpp"
#include "snapshot/decision_records.hpp"
#include "state/working_tree_status.hpp"

namespace gate {

struct SyncState;   // state/sync_state.hpp
class AuditStore;   // audit/audit_store.hpp

struct AppState {
  std::shared_ptr<PoisonMutex<ActiveSnapshotSlot>> snapshot;
  std::shared_ptr<PoisonMutex<SyncConfig>> config;
  std::shared_ptr<PoisonMutex<SyncState>> sync_state;
  std::shared_ptr<PoisonMutex<std::optional<std::filesystem::path>>> sync_dir;
  std::shared_ptr<PoisonMutex<std::shared_ptr<AuditStore>>> db;
  std::shared_ptr<std::atomic<bool>> syncing;
  std::shared_ptr<WorkingTreeStatus> working_tree;  // unchecked only until the start-up has checked it
};

// A new state with the initial values: no snapshot, the built-in default
// configuration, the default sync state, no directory, no ledger, the
// working tree taken as checked.
AppState make_app_state();
// The same with a given configuration (tests and start-up).
AppState make_app_state(SyncConfig config);

// A copy of the current configuration.
Expected<SyncConfig> current_config(const AppState& state);
// The access-sync directory: "Direktori access-sync belum siap." while unset.
Expected<std::filesystem::path> access_sync_dir(const AppState& state);
// The shared ledger handle: "Database lokal belum siap." while unset.
Expected<std::shared_ptr<AuditStore>> database_handle(const AppState& state);

// The text for a lock attempt that was refused: every refusal of a
// PoisonMutex is a poisoned lock (the lock is never held after a refusal).
inline std::string lock_error_text(const std::string& /*refusal*/) { return std::string(kPoisonedLockText); }

}  // namespace gate
