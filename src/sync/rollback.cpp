/*
 * Puts the previous good commit back into service. The command takes the busy flag and then the
 * file lock, and restores on a private copy of the sync state, so the shared state's lock is not
 * held during git work. On success the copy is written to the state file before the snapshot and
 * then the state are installed in memory. On failure the clone is examined, and damage found there
 * is noted for the next pass while shared state stays untouched.
 */
#include "sync/rollback.hpp"

#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "sync/activation.hpp"
#include "sync/busy_flag.hpp"
#include "sync/clone_health.hpp"
#include "sync/guard_refs.hpp"
#include "sync/clone_open.hpp"
#include "sync/commands.hpp"
#include "sync/durable_writes.hpp"
#include "sync/sync_status.hpp"
#include "sync/sync_support.hpp"

namespace gate {

namespace fs = std::filesystem;

Expected<ValidatedSnapshot> restore_previous_snapshot(const fs::path& sync_dir, const SyncConfig& config,
                                                      SyncState& state) {
  auto gate = gate_not_provisioned_error(config);
  if (!gate) return fail(gate.error());
  if (!state.previous_good_commit) return fail(std::string(kNoPreviousSnapshotText));
  // Held by value, since previous_good_commit is overwritten below while this commit is still
  // needed.
  const std::string previous = *state.previous_good_commit;

  auto repo = open_clone(sync_dir);
  if (!repo) return fail(std::string(kCloneOpenFailedPrefix) + repo.error());
  ValidatedSnapshot snapshot;
  {
    auto tree = open_commit_tree(repo->get(), previous);
    if (!tree) return fail("Snapshot sebelumnya tidak tersedia: " + tree.error().display());
    auto validated = validate_snapshot(*tree, *gate, config.supported_schema_versions);
    if (!validated) return fail("Snapshot sebelumnya tidak lolos validasi: " + validated.error().display());
    snapshot = std::move(*validated);
  }
  // Checkout waits for validation, so a refused snapshot never reaches the working tree. The flush
  // precedes the journal entry, and state changes only after the last step that can return a
  // failure.
  if (auto st = checkout_snapshot(repo->get(), previous); !st) return fail("Rollback gagal: " + st.error().display());
  if (auto st = flush_clone_writes(sync_dir); !st) return fail("Rollback gagal: " + st.error().display());

  const double now = unix_now_seconds();
  append_activation_journal(
      sync_dir, ActivationRecord{previous, snapshot.revision, *gate, snapshot.schema_version, now, "rollback"});

  // Must be read before the new active commit is recorded. With A previous and B active, the
  // result is A active, with B both pinned and previous; a second rollback then makes B active and
  // pins A.
  const std::string rejected = state.active_commit.value_or(std::string(kUnknownPinnedCommit));
  state.pinned_commit = rejected;
  state.previous_good_commit = state.active_commit;
  record_active_snapshot(state, snapshot, previous, *gate, now);
  state.last_result = "rolled-back";
  state.suspicious = true;

  log_diagnostic(Level::Warn, stage::kActivate,
                 "Rollback — revisi " + snapshot.revision + " (commit " + previous + ") dipulihkan; commit " +
                     rejected + " dipin, sinkronisasi otomatis ditahan sampai operator menyinkronkan ulang.");
  return snapshot;
}

// Returns the first cause found, or nullopt when the clone is not to blame. With no previous
// commit the rollback failed for that reason alone, so nothing is examined.
std::optional<std::string> rollback_clone_damage(const fs::path& sync_dir, const SyncState& state) {
  if (!state.previous_good_commit) return std::nullopt;
  const std::vector<GuardedCommit> kept = guarded_commits(state);
  if (auto damage = clone_damage(clone_dir_of(sync_dir), kept, CloneCheck::Thorough)) return damage;
  auto repo = open_clone(sync_dir);
  if (!repo) return std::string(kCloneOpenFailedPrefix) + repo.error();
  return commits_damage(repo->get(), kept, std::string());
}

Expected<nlohmann::ordered_json> rollback_snapshot_command(const AppState& app) {
  auto sync_dir = access_sync_dir(app);
  if (!sync_dir) return fail(sync_dir.error());
  auto config = current_config(app);
  if (!config) return fail(config.error());

  auto busy = BusyFlag::take(app.syncing);
  if (!busy) return fail(std::string(kRollbackBusyText));
  auto lock = acquire_sync_lock(*sync_dir / std::string(kSyncLockFileName));
  if (!lock) return fail(std::string(kRollbackLockedText));

  SyncState working;
  {
    // Locked only for the copy; the slow restore runs on `working`.
    auto guard = app.sync_state->lock();
    if (!guard) return fail(guard.error());
    working = **guard;
  }
  auto restored = restore_previous_snapshot(*sync_dir, *config, working);
  if (!restored) {
    // The failed restore left `working` unchanged, so the guarded commits are still those from
    // before the attempt.
    auto damage = rollback_clone_damage(*sync_dir, working);
    if (!damage) return fail(restored.error());
    note_clone_damage(clone_dir_of(*sync_dir), *damage);
    log_diagnostic(Level::Warn, stage::kActivate,
                   "Rollback gagal pada clone yang rusak (" + *damage +
                       "); clone disisihkan dan diunduh ulang pada sinkronisasi berikutnya.");
    return fail(restored.error() + std::string(kRollbackCloneDamagedText));
  }

  (void)write_sync_state(working, sync_state_path(*sync_dir));
  {
    // The two locks are taken in separate scopes, never nested, so no lock order arises between
    // them.
    auto guard = app.snapshot->lock();
    if (!guard) return fail(guard.error());
    install_active_snapshot(**guard, std::move(*restored));
  }
  {
    auto guard = app.sync_state->lock();
    if (!guard) return fail(guard.error());
    **guard = working;
  }
  // Released explicitly, so the status is emitted and built with neither held.
  lock->release();
  busy->release();

  emit_sync_status(app);
  auto status = build_sync_status(app);
  if (!status) return fail(status.error());
  return to_json(*status);
}

}  // namespace gate
