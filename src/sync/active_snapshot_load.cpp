// Start-up: the snapshot the station served before it stopped.
//
// When sync-state.json records an active commit, that commit's tree is
// validated (the commit-tree source, whose blobs are checked against their
// ids); the working tree, which the photos are read from, is checked out
// again when it is not exactly that commit (a checkout killed part-way, or
// files edited by hand). The working tree is read directly only when no
// active commit is recorded.
#include <git2.h>

#include "diagnostics/log.hpp"
#include "sync/activation.hpp"
#include "sync/checkout_undo.hpp"
#include "sync/clone_open.hpp"
#include "sync/commands.hpp"
#include "sync/durable_writes.hpp"
#include "sync/git_handles.hpp"
#include "sync/sync_support.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

using GitStatusList = std::unique_ptr<git_status_list, GitDeleter<git_status_list, git_status_list_free>>;

// HEAD is the commit and nothing in the index or the working tree differs
// from it (untracked files included).
bool working_tree_at(git_repository* repo, const std::string& commit) {
  git_oid head;
  if (git_reference_name_to_id(&head, repo, "HEAD") != 0 || oid_hex(head) != commit) return false;
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, repo, &options) != 0) return false;
  GitStatusList list(raw);
  return git_status_list_entrycount(list.get()) == 0;
}

}  // namespace

SnapshotResult<ActiveSnapshotLoad> validate_active_snapshot(const fs::path& sync_dir, const SyncConfig& config) {
  auto gate = gate_not_provisioned_error(config);
  if (!gate) return std::unexpected(config_error(gate.error()));
  const SyncState state = load_sync_state(sync_state_path(sync_dir));
  if (!state.active_commit) {
    auto snapshot =
        validate_snapshot(WorkingTreeSource(clone_dir_of(sync_dir)), *gate, config.supported_schema_versions);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return ActiveSnapshotLoad{std::move(*snapshot), std::nullopt};
  }
  const std::string& commit = *state.active_commit;
  auto repo = open_clone(sync_dir);
  if (!repo) return snapshot_fail("git", std::string(kCloneOpenFailedPrefix) + repo.error());
  auto snapshot = validate_commit(repo->get(), commit, *gate, config.supported_schema_versions);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return ActiveSnapshotLoad{std::move(*snapshot), commit};
}

SnapshotResult<bool> restore_working_tree(const fs::path& sync_dir, const std::string& commit) {
  auto repo = open_clone(sync_dir);
  if (!repo) return snapshot_fail("git", std::string(kCloneOpenFailedPrefix) + repo.error());
  // A checkout cut short by the end of the process is finished first (its
  // moved files go back, or away when it had completed).
  if (auto st = finish_interrupted_checkout(repo->get()); !st) {
    log_diagnostic(Level::Warn, stage::kStartup, st.error());
  }
  if (working_tree_at(repo->get(), commit)) return false;
  log_diagnostic(Level::Warn, stage::kStartup,
                 "Working tree clone tidak sesuai commit aktif " + commit + "; working tree di-checkout ulang.");
  if (auto st = checkout_snapshot(repo->get(), commit); !st) return std::unexpected(std::move(st.error()));
  if (auto st = flush_clone_writes(sync_dir); !st) return std::unexpected(std::move(st.error()));
  return true;
}

SnapshotResult<ValidatedSnapshot> load_active_snapshot(const fs::path& sync_dir, const SyncConfig& config) {
  auto loaded = validate_active_snapshot(sync_dir, config);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->commit) {
    if (auto st = restore_working_tree(sync_dir, *loaded->commit); !st) return std::unexpected(std::move(st.error()));
  }
  return std::move(loaded->snapshot);
}

}  // namespace gate
