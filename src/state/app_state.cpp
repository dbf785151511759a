/*
 * Builds the shared state and hands out copies of what it holds. Copying an AppState copies only
 * the handles, so every copy reaches the same mutexes and flag. The directory and the ledger start
 * empty, and their accessors report a refused lock and an unset value as separate failures.
 */
#include "state/app_state.hpp"

#include "state/sync_state.hpp"

namespace gate {

AppState make_app_state(SyncConfig config) {
  AppState state;
  state.snapshot = std::make_shared<PoisonMutex<ActiveSnapshotSlot>>();
  state.config = std::make_shared<PoisonMutex<SyncConfig>>(std::move(config));
  state.sync_state = std::make_shared<PoisonMutex<SyncState>>();
  state.sync_dir = std::make_shared<PoisonMutex<std::optional<std::filesystem::path>>>();
  state.db = std::make_shared<PoisonMutex<std::shared_ptr<AuditStore>>>();
  state.syncing = std::make_shared<std::atomic<bool>>(false);
  state.working_tree = std::make_shared<WorkingTreeStatus>();
  return state;
}

AppState make_app_state() { return make_app_state(default_sync_config()); }

Expected<SyncConfig> current_config(const AppState& state) {
  return state.config->with([](SyncConfig& config) { return config; });
}

Expected<std::filesystem::path> access_sync_dir(const AppState& state) {
  auto guard = state.sync_dir->lock();
  if (!guard) return fail(guard.error());
  if (!guard->get()) return fail("Direktori access-sync belum siap.");
  return *guard->get();
}

// The returned pointer shares ownership, so the store stays alive after the lock is released, even
// if the slot is replaced.
Expected<std::shared_ptr<AuditStore>> database_handle(const AppState& state) {
  auto guard = state.db->lock();
  if (!guard) return fail(guard.error());
  if (!guard->get()) return fail("Database lokal belum siap.");
  return guard->get();
}

}  // namespace gate
