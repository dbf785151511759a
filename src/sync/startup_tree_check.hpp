#pragma once
// The start-up's check of the clone's working tree, made after the station
// already serves the snapshot validated from the active commit's tree.
// Stat'ing every tracked file and walking the clone for untracked ones costs
// as much as a good part of the validation on a large event, so it does not
// stand between the validation and the first decision. What the station
// serves meanwhile stays the recorded, validated commit:
// - decisions come from the snapshot in the slot, read from the commit's
//   tree, never from the working tree;
// - the photos, otherwise read from the working tree, come from the
//   commit's tree (read_photo_from_commit) from `begin` until `run` has
//   checked the working tree (AppState's working-tree status);
// - `begin` takes the busy flag and sync.lock on the start-up's thread, so
//   no pass, rollback or seeding touches the clone before the check has run
//   (the poll loop runs it before its first pass); a sync.lock held by
//   another process is waited for in `run`, holding neither meanwhile (the
//   status shows no pass running; a pass started by hand then finds the
//   lock taken as it would without the check). When a pass or a rollback
//   has activated another commit by the time the check holds both, its
//   forced checkout stands and the check ends there;
// - a working tree that is not exactly the commit is checked out again
//   (restore_working_tree). When that fails, the snapshot leaves the slot
//   with the start-up's warning, as when it could not be loaded at all:
//   the gate is fail-closed until a pass activates a snapshot.
// `run` ends with one line: debug "Working tree clone sesuai commit aktif
// <commit> (<ms> ms)." or info "Working tree clone dipulihkan ke commit
// aktif <commit> (<ms> ms).", or the warning.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "snapshot/snapshot_error.hpp"
#include "sync/busy_flag.hpp"
#include "sync/sync_support.hpp"

namespace gate {

// The start-up's warning for a snapshot it cannot serve: "Belum ada
// snapshot aktif yang dapat dimuat ([<category>] <message>); gate
// fail-closed sampai sinkronisasi berhasil."
std::string snapshot_unavailable_text(const SnapshotError& error);

// Whether the shared sync state's active commit is `commit` (also when its
// lock is poisoned: nothing has replaced it then).
bool active_commit_is(const AppState& app, const std::string& commit);

// The bytes of a participant photo from the commit's tree in the clone, as
// read_photo_file gives them from the working tree: a regular file blob of
// at most kPhotoLimit bytes whose content matches its id; nothing otherwise.
std::optional<std::string> read_photo_from_commit(const std::filesystem::path& sync_dir, const std::string& commit,
                                                  std::string_view photo_path);

class StartupTreeCheck {
 public:
  // Called right after the start-up installed the snapshot validated from
  // `commit` in the slot.
  static StartupTreeCheck begin(const AppState& app, std::filesystem::path sync_dir, std::string commit);

  // The check, the repair when needed, then the working tree counts as
  // checked and the flag and the lock are let go. Once.
  void run();

 private:
  StartupTreeCheck(AppState app, std::filesystem::path sync_dir, std::string commit);

  AppState app_;
  std::filesystem::path sync_dir_;
  std::string commit_;
  std::shared_ptr<const ActiveSnapshot> served_;  // what the slot held at `begin`, until `run`
  std::optional<BusyFlag> busy_;
  std::optional<SyncLock> lock_;
};

}  // namespace gate
