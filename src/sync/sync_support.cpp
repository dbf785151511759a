/*
 * Small steps around the access-sync directory: creating it, locking it across processes, reading
 * the clone's HEAD and writing the state file. Failures come back as values, either with a text or
 * as an empty optional, so the caller decides whether to go on. None of the other steps checks
 * that the lock is held.
 */
#include "sync/sync_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "sync/clone_open.hpp"
#include "sync/git_handles.hpp"

namespace gate {

namespace fs = std::filesystem;

Status prepare_sync_dirs(const fs::path& sync_dir) {
  if (auto st = create_hidden_dir(sync_dir); !st) {
    return fail("Direktori access-sync gagal disiapkan: " + st.error());
  }
  const fs::path repo = sync_dir / "repository";
  if (auto st = create_private_dir(repo); !st) {
    return fail("Direktori " + repo.string() + " gagal dibuat: " + st.error());
  }
  return {};
}

Status remove_dir_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // An entry may vanish while the tree is being walked; "not found" still means that it is gone,
  // which is the goal.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return {};
}

std::optional<std::string> detached_head_commit(const fs::path& sync_dir) {
  ensure_libgit2();
  auto repo = open_clone(sync_dir);
  // libgit2 answers 1 for detached, 0 for attached and a negative code for an error, so testing
  // for exactly 1 sends errors to "none" too.
  if (!repo || git_repository_head_detached(repo->get()) != 1) return std::nullopt;
  git_object* obj = nullptr;
  // The suffix ^{commit} makes libgit2 follow HEAD to a commit and fail if it leads to none.
  if (git_revparse_single(&obj, repo->get(), "HEAD^{commit}") != 0) return std::nullopt;
  GitObject commit(obj);
  return oid_hex(*git_object_id(commit.get()));
}

Expected<std::string> gate_not_provisioned_error(const SyncConfig& config) {
  if (!config.gate_id) return fail(std::string(kGateNotProvisionedText));
  return *config.gate_id;
}

fs::path sync_state_path(const fs::path& sync_dir) { return sync_dir / std::string(kSyncStateFileName); }

SnapshotStatus save_sync_state(const fs::path& sync_dir, const SyncState& state) {
  if (auto st = write_sync_state(state, sync_state_path(sync_dir)); !st) return snapshot_fail("io", st.error());
  return {};
}

SnapshotError config_error(std::string message) { return SnapshotError("config", std::move(message)); }

std::optional<SyncLock> acquire_sync_lock(const fs::path& lock_path) {
  auto lock = FileLock::try_acquire(lock_path);
  // Leaving here keeps the file untouched, so a process that lost the race does not erase the
  // holder's process id.
  if (!lock) return std::nullopt;
  // The holder's process id, for people looking at the file; never read.
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    const std::string pid = std::to_string(::getpid());
    [[maybe_unused]] const ssize_t n = ::write(fd, pid.data(), pid.size());
    ::close(fd);
  }
  return SyncLock(std::move(*lock));
}

}  // namespace gate
