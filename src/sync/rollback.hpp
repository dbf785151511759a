#pragma once
// Rollback: the operator re-activates the previous good snapshot and pins
// the commit rolled away from, so that scheduled passes hold still until a
// manual pass releases the pin. A second rollback goes back again (the old
// active commit becomes the previous good one).
#include <filesystem>
#include <string>

#include "config/sync_config.hpp"
#include "platform/expected.hpp"
#include "snapshot/snapshot.hpp"
#include "state/sync_state.hpp"

namespace gate {

inline constexpr std::string_view kRollbackBusyText = "Sinkronisasi sedang berjalan; coba lagi sebentar.";
inline constexpr std::string_view kRollbackLockedText = "Proses sinkronisasi lain sedang berjalan; coba lagi sebentar.";
inline constexpr std::string_view kNoPreviousSnapshotText = "Tidak ada snapshot sebelumnya yang bisa dipulihkan.";
// The pin of a rollback made while no commit was active.
inline constexpr std::string_view kUnknownPinnedCommit = "unknown";

// Validates and checks out `previous_good_commit` of the working copy,
// journals it (trigger "rollback") and records it in the copy as active,
// pinned and suspicious. Failures are plain texts; on failure the copy is
// unchanged.
Expected<ValidatedSnapshot> restore_previous_snapshot(const std::filesystem::path& sync_dir, const SyncConfig& config,
                                                      SyncState& state);

// After a rollback failed: the cause when the clone's own data is at fault
// (an object of the active, previous or pinned commit unreadable) rather
// than the previous snapshot refused or the disk full. The command then
// notes it in the clone (note_clone_damage), so the next pass fetches the
// clone afresh and a later rollback finds the commit whole.
std::optional<std::string> rollback_clone_damage(const std::filesystem::path& sync_dir, const SyncState& state);

// The command body is rollback_snapshot_command (sync/commands.hpp): it
// takes the busy flag and sync.lock, restores on a copy of the state, saves
// and installs it, emits the status and answers it. Only a successful
// rollback emits. A rollback that fails on a damaged clone says so after
// its own text: kRollbackCloneDamagedText.
inline constexpr std::string_view kRollbackCloneDamagedText =
    " Clone lokal rusak; clone akan diunduh ulang dari sumber pada sinkronisasi berikutnya.";

}  // namespace gate
