// Start-up: the snapshot the station served before it stopped.
//
// When sync-state.json records an active commit, that commit's tree is
// validated (the commit-tree source, whose blobs are checked against their
// ids) and the working tree is checked out again first when it is not
// exactly that commit (a checkout killed part-way, or files edited by hand),
// so the photos the decisions show come from the same tree. The working tree
// is read directly only when no active commit is recorded.
#include <git2.h>

#include "diagnostics/log.hpp"
#include "sync/activation.hpp"
#include "sync/clone_open.hpp"
#include "sync/commands.hpp"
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

SnapshotResult<ValidatedSnapshot> load_active_snapshot(const fs::path& sync_dir, const SyncConfig& config) {
  auto gate = gate_not_provisioned_error(config);
  if (!gate) return std::unexpected(config_error(gate.error()));
  const SyncState state = load_sync_state(sync_state_path(sync_dir));
  if (!state.active_commit) {
    return validate_snapshot(WorkingTreeSource(clone_dir_of(sync_dir)), *gate, config.supported_schema_versions);
  }
  const std::string& commit = *state.active_commit;
  auto repo = open_clone(sync_dir);
  if (!repo) return snapshot_fail("git", std::string(kCloneOpenFailedPrefix) + repo.error());
  auto snapshot = validate_commit(repo->get(), commit, *gate, config.supported_schema_versions);
  if (!snapshot) return snapshot;
  if (!working_tree_at(repo->get(), commit)) {
    log_diagnostic(Level::Warn, stage::kStartup,
                   "Working tree clone tidak sesuai commit aktif " + commit +
                       "; checkout ulang sebelum snapshot dimuat.");
    if (auto st = checkout_snapshot(repo->get(), commit); !st) return std::unexpected(std::move(st.error()));
  }
  return snapshot;
}

}  // namespace gate
