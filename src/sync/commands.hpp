#pragma once
// Access sync as the rest of the station calls it: the command bodies the
// command bridge dispatches, each answering its result record in JSON form
// or the failure text shown to the operator unchanged, the starters of the
// background work, and the two start-up steps that belong to access sync.
//
// The bridge runs the bodies of sync_now, discover_gates, seed_from_disk,
// inspect_disk_path, detect_disk_sources, recent_snapshot_commits and
// probe_repository_sources on a blocking worker; the others on its command
// thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "config/sync_config.hpp"
#include "platform/expected.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/snapshot_error.hpp"
#include "state/sync_state.hpp"

namespace gate {

// Arguments of discover_gates; absent values keep the saved ones.
struct DiscoverGatesArgs {
  std::optional<std::string> repository_url;
  std::optional<std::vector<std::string>> repository_mirrors;
  std::optional<std::string> ssh_private_key;
  std::optional<std::string> ssh_key_passphrase;
  bool local_only = false;
};

Expected<nlohmann::ordered_json> sync_now_command(const AppState& app);             // SyncNowResult
Expected<nlohmann::ordered_json> rollback_snapshot_command(const AppState& app);     // SyncStatus
Expected<nlohmann::ordered_json> reset_sync_bindings_command(const AppState& app);  // SyncStatus
Expected<nlohmann::ordered_json> reset_device_command(const AppState& app);         // GateConfigView
Expected<nlohmann::ordered_json> discover_gates_command(const AppState& app, const DiscoverGatesArgs& args);
Expected<nlohmann::ordered_json> seed_from_disk_command(const AppState& app, const std::string& path,
                                                        bool activate);                      // SeedResult
Expected<nlohmann::ordered_json> inspect_disk_path_command(const AppState& app, const std::string& path);  // DiskSource
Expected<nlohmann::ordered_json> detect_disk_sources_command(const AppState& app);  // list of DiskSource
// `limit`: 5 when none, 0 taken as 1, at most 20.
Expected<nlohmann::ordered_json> recent_snapshot_commits_command(const AppState& app,
                                                                 std::optional<std::uint64_t> limit);
Expected<nlohmann::ordered_json> probe_repository_sources_command(const AppState& app);  // list of SourceProbe

// Background work, each on a thread of its own holding a copy of the handle;
// none is joined.
void spawn_sync_once(const AppState& app);     // one sync pass, trigger "scheduled"
void spawn_sync_loop(const AppState& app);     // the poll loop
// The poll loop, running `before_first_pass` on its thread first.
void spawn_sync_loop(const AppState& app, std::move_only_function<void()> before_first_pass);
void spawn_disk_watcher(const AppState& app);  // the disk watcher

// Start-up: the snapshot the clone holds for the configured gate, validated
// from the tree of the active commit that sync-state.json records (the
// working tree itself is read only when none is recorded); `commit` names
// that commit. Failure: the configuration's, the clone's or the
// validation's error.
struct ActiveSnapshotLoad {
  ValidatedSnapshot snapshot;
  std::optional<std::string> commit;
};
SnapshotResult<ActiveSnapshotLoad> validate_active_snapshot(const std::filesystem::path& sync_dir,
                                                            const SyncConfig& config);
// Whether the working tree is exactly `commit` (HEAD at it, no file
// changed, missing or untracked), once a checkout cut short by the end of
// the process is settled (checkout_undo.hpp); when it is not, the commit is
// checked out again (one warn line) and the file system flushed; true when
// it was.
// Failure: the clone's, the checkout's or the flush's error. The caller
// holds sync.lock.
SnapshotResult<bool> restore_working_tree(const std::filesystem::path& sync_dir, const std::string& commit);
// Both in one: the snapshot, with the working tree restored to its commit.
SnapshotResult<ValidatedSnapshot> load_active_snapshot(const std::filesystem::path& sync_dir,
                                                       const SyncConfig& config);
// Start-up: removes the folders of the older storage layout, carrying the
// previous commit into `state`; true when it changed the state.
bool migrate_legacy_layout(const std::filesystem::path& sync_dir, SyncState& state);

}  // namespace gate
