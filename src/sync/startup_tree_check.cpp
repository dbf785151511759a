#include "sync/startup_tree_check.hpp"

#include <chrono>
#include <thread>

#include "diagnostics/log.hpp"
#include "snapshot/snapshot_source.hpp"
#include "sync/clone_open.hpp"
#include "state/sync_state.hpp"
#include "sync/commands.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(100);

std::string milliseconds_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::to_string(ms.count());
}

}  // namespace

bool active_commit_is(const AppState& app, const std::string& commit) {
  auto state = app.sync_state->lock();
  return !state || (*state)->active_commit == commit;  // a poisoned state changes nothing
}

std::string snapshot_unavailable_text(const SnapshotError& error) {
  return "Belum ada snapshot aktif yang dapat dimuat (" + error.display() +
         "); gate fail-closed sampai sinkronisasi berhasil.";
}

std::optional<std::string> read_photo_from_commit(const fs::path& sync_dir, const std::string& commit,
                                                  std::string_view photo_path) {
  auto checked = check_repository_path(photo_path, "photos", "Path foto");
  if (!checked) return std::nullopt;
  auto repo = open_clone(sync_dir);
  if (!repo) return std::nullopt;
  auto tree = open_commit_tree(repo->get(), commit);
  if (!tree) return std::nullopt;
  const auto size = tree->tree_blob_entry(*checked);  // none for a link, a directory, nothing
  if (!size || *size > kPhotoLimit) return std::nullopt;
  auto bytes = tree->read_bytes(*checked, kPhotoLimit);
  if (!bytes) return std::nullopt;
  return std::string(bytes->view());
}

StartupTreeCheck::StartupTreeCheck(AppState app, fs::path sync_dir, std::string commit)
    : app_(std::move(app)), sync_dir_(std::move(sync_dir)), commit_(std::move(commit)) {}

StartupTreeCheck StartupTreeCheck::begin(const AppState& app, fs::path sync_dir, std::string commit) {
  StartupTreeCheck check(app, std::move(sync_dir), std::move(commit));
  app.working_tree->mark_unchecked(check.commit_);
  if (auto slot = app.snapshot->lock()) check.served_ = (*slot)->snapshot;
  if (auto busy = BusyFlag::take(app.syncing)) check.busy_.emplace(std::move(*busy));
  check.lock_ = acquire_sync_lock(check.sync_dir_ / std::string(kSyncLockFileName));
  // Another process holds the clone: the flag is not held while the check
  // waits for it, so the status does not read as a pass that never ends.
  if (!check.lock_) check.busy_.reset();
  return check;
}

void StartupTreeCheck::run() {
  const auto start = std::chrono::steady_clock::now();
  // Held for the comparison below only: the check itself lives as long as
  // the poll loop, and the snapshot it saw must go once a pass replaces it.
  const std::shared_ptr<const ActiveSnapshot> served = std::move(served_);
  if (!lock_) {
    log_diagnostic(Level::Warn, stage::kStartup,
                   "sync.lock dipegang proses lain; pemeriksaan working tree clone menunggu.");
  }
  // Both the lock and the flag, neither held while waiting for the other.
  while (!lock_ || !busy_) {
    if (!lock_) lock_ = acquire_sync_lock(sync_dir_ / std::string(kSyncLockFileName));
    if (lock_ && !busy_) {
      if (auto busy = BusyFlag::take(app_.syncing)) busy_.emplace(std::move(*busy));
    }
    if (lock_ && busy_) break;
    lock_.reset();
    std::this_thread::sleep_for(kRetryPause);
  }
  if (!active_commit_is(app_, commit_)) {
    // A pass or a rollback ran while the check waited: its forced checkout
    // made the working tree the commit it activated.
    log_diagnostic(Level::Debug, stage::kStartup,
                   "Working tree clone sudah di-checkout ulang oleh sinkronisasi sejak commit " + commit_ + ".");
    app_.working_tree->mark_checked();
    lock_.reset();
    busy_.reset();
    return;
  }

  auto restored = restore_working_tree(sync_dir_, commit_);
  if (!restored) {
    log_diagnostic(Level::Warn, stage::kStartup, snapshot_unavailable_text(restored.error()));
    if (auto slot = app_.snapshot->lock(); slot && (*slot)->snapshot == served) clear_active_snapshot(**slot);
  } else if (*restored) {
    log_diagnostic(Level::Info, stage::kStartup,
                   "Working tree clone dipulihkan ke commit aktif " + commit_ + " (" + milliseconds_since(start) +
                       " ms).");
  } else {
    log_diagnostic(Level::Debug, stage::kStartup,
                   "Working tree clone sesuai commit aktif " + commit_ + " (" + milliseconds_since(start) + " ms).");
  }
  app_.working_tree->mark_checked();
  lock_.reset();
  busy_.reset();
}

}  // namespace gate
