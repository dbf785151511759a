#pragma once
// Small shared operations of the sync code: the access-sync directory, the
// cross-process lock sync.lock, the clone's HEAD commit, the provisioning
// check, removal of a directory tree and saving the sync state.
#include <filesystem>
#include <optional>
#include <string>

#include "config/sync_config.hpp"
#include "platform/expected.hpp"
#include "platform/fs.hpp"
#include "snapshot/snapshot_error.hpp"
#include "state/sync_state.hpp"

namespace gate {

inline constexpr std::string_view kSyncLockFileName = "sync.lock";
inline constexpr std::string_view kGateNotProvisionedText = "Gate belum diprovisioning oleh administrator.";

// Creates the access-sync directory (hidden where the platform has such a
// mark) and its "repository" directory. Failures:
// "Direktori access-sync gagal disiapkan: <e>" and
// "Direktori <path of repository> gagal dibuat: <e>".
Status prepare_sync_dirs(const std::filesystem::path& sync_dir);

// Removes a directory and everything under it; a missing path is success.
Status remove_dir_tree(const std::filesystem::path& path);

// The commit of the clone's HEAD as 40 lowercase hex digits when HEAD is
// detached, as an activation or a rollback leaves it; none when the clone
// cannot be opened, HEAD is not detached or does not lead to a commit. A
// fresh clone's HEAD names the source's branch tip, a commit that no
// activation has validated or bound; start-up takes HEAD for the recorded
// active commit only when it is detached.
std::optional<std::string> detached_head_commit(const std::filesystem::path& sync_dir);

// The configured gate id, or kGateNotProvisionedText.
Expected<std::string> gate_not_provisioned_error(const SyncConfig& config);

// sync-state.json in the access-sync directory.
std::filesystem::path sync_state_path(const std::filesystem::path& sync_dir);

// Writes sync-state.json in the access-sync directory; a failure is the
// writer's text under the category "io".
SnapshotStatus save_sync_state(const std::filesystem::path& sync_dir, const SyncState& state);

// A SnapshotError of the category "config".
SnapshotError config_error(std::string message);

// The held sync.lock. Dropping it (or release) ends the lock; the lock also
// ends with the process.
class SyncLock {
 public:
  explicit SyncLock(FileLock lock) : lock_(std::move(lock)) {}
  void release() { lock_.release(); }
  bool held() const { return lock_.held(); }

 private:
  FileLock lock_;
};

// Takes sync.lock at `lock_path` without waiting and writes the holder's
// process id into it. None when another holder (this process or another)
// has it or the file cannot be opened or locked.
std::optional<SyncLock> acquire_sync_lock(const std::filesystem::path& lock_path);

}  // namespace gate
