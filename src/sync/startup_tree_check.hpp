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
//   (restore_working_tree). When that cannot run (a full disk, say), the
//   validated snapshot stays in service: decisions never came from the
//   working tree, and the photos keep coming from the commit's tree (the
//   working tree stays unchecked). The reason is logged and shown in the
//   status (last_error_category and last_error_message), and the repair is
//   tried again at the start of every pass (retry_working_tree_repair)
//   until it runs or a pass activates another commit; the poll loop runs
//   the next pass as soon as the disk has room again (room_wait.hpp).
// `run` ends with one line: debug "Working tree clone sesuai commit aktif
// <commit> (<ms> ms)." or info "Working tree clone dipulihkan ke commit
// aktif <commit> (<ms> ms).", or the warning of repair_pending_text.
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

// The warning of a repair of the working tree that could not run:
// "Working tree clone belum dapat dipulihkan ke commit aktif <commit>
// ([<category>] <message>); snapshot commit itu tetap dilayani dan
// pemulihan dicoba lagi saat ruang disk kembali atau pada sinkronisasi
// berikutnya."
std::string repair_pending_text(const std::string& commit, const SnapshotError& error);

// Shows a start-up's problem in the status until a pass records its own
// outcome: the shared sync state's last_error_category and
// last_error_message (the file is left as it is), and a status event.
void show_startup_problem(const AppState& app, const std::string& category, const std::string& message);

// At the start of a pass, holding sync.lock: when a repair of the working
// tree is still owed to the active commit (the start-up's could not run),
// tries it again; once it runs, or once the active commit is another, the
// working tree counts as checked. Fails with repair_pending_text's warning
// (also logged) when it still cannot run.
SnapshotStatus retry_working_tree_repair(const AppState& app, const std::filesystem::path& sync_dir);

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
  std::optional<BusyFlag> busy_;
  std::optional<SyncLock> lock_;
};

}  // namespace gate
