#include "sync/seed_command.hpp"

#include <thread>

#include "sync/commands.hpp"
#include "sync/progress.hpp"
#include "sync/status_event.hpp"
#include "sync/sync_support.hpp"

namespace gate {

namespace {

std::optional<SyncLock> take_lock_stopping_others(const std::filesystem::path& lock_path, SeedLockRetry retry) {
  if (auto lock = acquire_sync_lock(lock_path)) return lock;
  // A transfer of whoever holds the clone stops at its next progress report.
  sync_cancel_flag().store(true);
  for (int i = 0; i < retry.retries; ++i) {
    std::this_thread::sleep_for(retry.pause);
    if (auto lock = acquire_sync_lock(lock_path)) {
      sync_cancel_flag().store(false);
      return lock;
    }
  }
  return std::nullopt;  // the flag stays raised; the next pass lowers it
}

// Replaces the shared sync state with the file's.
Status reload_shared_state(const AppState& app, const std::filesystem::path& sync_dir) {
  SyncState fresh = load_sync_state(sync_state_path(sync_dir));
  auto guard = app.sync_state->lock();
  if (!guard) return fail(guard.error());
  **guard = std::move(fresh);
  return {};
}

}  // namespace

Expected<SeedResult> seed_from_disk(const AppState& app, const std::filesystem::path& path, bool activate,
                                    SeedLockRetry retry) {
  auto config = current_config(app);
  if (!config) return fail(config.error());
  auto sync_dir = access_sync_dir(app);
  if (!sync_dir) return fail(sync_dir.error());
  if (auto st = prepare_sync_dirs(*sync_dir); !st) return fail(st.error());
  auto lock = take_lock_stopping_others(*sync_dir / std::string(kSyncLockFileName), retry);
  if (!lock) return fail(std::string(kSeedBusyText));

  // The snapshot the seeding validated and checked out under this lock is
  // the one served: no second validation, no second look at the tree.
  std::optional<ValidatedSnapshot> activated;
  auto seeded = seed_repository_from_disk(*sync_dir, *config, path, activate, &activated);
  if (!seeded) {
    (void)reload_shared_state(app, *sync_dir);
    return fail(seeded.error().message);
  }
  if (activated) {
    auto slot = app.snapshot->lock();
    if (!slot) {
      (void)reload_shared_state(app, *sync_dir);
      return fail(slot.error());
    }
    install_active_snapshot(**slot, std::move(*activated));
  }
  if (auto st = reload_shared_state(app, *sync_dir); !st) return fail(st.error());
  emit_status_event(app);
  lock->release();
  return std::move(*seeded);
}

Expected<nlohmann::ordered_json> seed_from_disk_command(const AppState& app, const std::string& path,
                                                        bool activate) {
  auto seeded = seed_from_disk(app, path, activate);
  if (!seeded) return fail(seeded.error());
  return to_json(*seeded);
}

}  // namespace gate
