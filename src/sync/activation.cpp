#include "sync/activation.hpp"

#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/heap.hpp"
#include "platform/json.hpp"
#include "sync/checkout_child.hpp"
#include "sync/checkout_guard.hpp"
#include "sync/clone_open.hpp"
#include "sync/content_hash.hpp"
#include "sync/durable_writes.hpp"
#include "sync/git_handles.hpp"
#include "sync/progress.hpp"
#include "sync/untracked_check.hpp"
#include "sync/working_tree_survey.hpp"

namespace gate {

namespace fs = std::filesystem;

std::string journal_line(const ActivationRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["commit"] = r.commit;
  j["revision"] = r.revision;
  j["gateId"] = r.gate_id;
  j["schemaVersion"] = r.schema_version;
  j["activatedAt"] = r.activated_at;
  j["trigger"] = r.trigger;
  return dump_compact(j) + "\n";
}

void append_activation_journal(const fs::path& sync_dir, const ActivationRecord& record) {
  if (auto st = append_file(sync_dir / std::string(kJournalFileName), journal_line(record)); !st) {
    log_diagnostic(Level::Error, stage::kActivate, "Jurnal aktivasi gagal ditulis: " + st.error());
  }
}

bool revision_names_commit(std::string_view revision, std::string_view commit) {
  return revision == commit || (revision.size() >= 7 && commit.starts_with(revision));
}

SnapshotStatus bind_revision_content(SyncState& state, const std::string& revision, const std::string& hash) {
  auto& table = state.revision_content_bindings;
  if (auto it = table.find(revision); it != table.end()) {
    if (it->second == hash) return {};
    return snapshot_fail("manifest",
                         "Revisi " + revision + " sebelumnya menyertai isi snapshot yang berbeda; snapshot ditolak.");
  }
  for (const auto& [other, bound] : table) {
    if (bound == hash) {
      return snapshot_fail("manifest",
                           "Isi snapshot ini sudah terikat revisi " + other + "; meta.json tidak konsisten.");
    }
  }
  table.emplace(revision, hash);
  if (table.size() > kMaxRevisionBindings) {
    const std::size_t dropped = table.size() - 1;
    table.clear();
    table.emplace(revision, hash);
    log_diagnostic(Level::Warn, stage::kValidate, "meta.json",
                   "Tabel ikatan revisi penuh; " + std::to_string(dropped) +
                       " ikatan lama dibuang dan deteksi replay dimulai ulang dari revisi " + revision + ".");
  }
  return {};
}

namespace {

std::unexpected<SnapshotError> checkout_failure(std::string text) {
  log_diagnostic(Level::Error, stage::kActivate, text);
  return snapshot_fail("git", std::move(text));
}

}  // namespace

SnapshotStatus checkout_snapshot(git_repository* repository, const std::string& commit_id, CheckoutReach reach) {
  git_oid oid;
  if (git_oid_fromstrn(&oid, commit_id.data(), commit_id.size()) != 0 || commit_id.size() != GIT_OID_HEXSZ) {
    return checkout_failure("Commit tidak valid: " + git_last_error_text());
  }
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repository, &oid) != 0) {
    return checkout_failure("Commit tidak ditemukan: " + git_last_error_text());
  }
  GitCommit commit(raw);
  const char* workdir = git_repository_workdir(repository);
  if (auto room = ensure_checkout_room(repository, commit.get(), commit_id,
                                       workdir != nullptr ? workdir : git_repository_path(repository));
      !room) {
    return checkout_failure(room.error());
  }

  publish_sync_progress(boundary_progress("checkout", false));
  ProgressThrottle throttle("checkout");
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  // Forced; untracked files are removed when there are any (looking for
  // them costs a fraction of what libgit2's removal walk does).
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  const bool untracked = working_tree_has_untracked(repository);
  if (untracked) options.checkout_strategy |= GIT_CHECKOUT_REMOVE_UNTRACKED;
  // The survey takes out links standing in place of tracked files (libgit2
  // would write through them). Without untracked files, only the paths
  // that change or whose files no longer match the index are looked at
  // (the working tree ends the same).
  std::optional<std::vector<std::string>> scope = survey_working_tree(
      repository, !untracked && reach == CheckoutReach::ChangedPaths ? commit.get() : nullptr);
  std::vector<char*> scope_paths;
  if (scope) {
    for (auto& path : *scope) scope_paths.push_back(path.data());
    options.paths = {scope_paths.data(), scope_paths.size()};
    options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  }
  // The files are written as the commit holds them: no attribute lookups
  // (each costs a realpath of the file), no conversions.
  options.disable_filters = 1;
  options.progress_cb = checkout_progress_callback;
  options.progress_payload = &throttle;
  // An empty scope: the tree is already the commit's (no path list would
  // mean every path).
  const int rc = scope && scope->empty()
                     ? 0
                     : git_checkout_tree(repository, reinterpret_cast<const git_object*>(commit.get()), &options);
  const std::string error = rc != 0 ? git_last_error_text() : std::string();
  publish_sync_progress(boundary_progress("checkout", true));
  if (rc != 0) return checkout_failure("Checkout snapshot gagal: " + error);

  // HEAD moves only once the whole tree is in place.
  if (git_repository_set_head_detached(repository, &oid) != 0) {
    return checkout_failure("HEAD gagal diarahkan ke snapshot: " + git_last_error_text());
  }
  return {};
}

SnapshotResult<ValidatedSnapshot> validate_commit(git_repository* repository, const std::string& commit,
                                                  const std::string& gate_id,
                                                  const std::vector<std::uint32_t>& supported_schema_versions) {
  auto tree = open_commit_tree(repository, commit);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return validate_snapshot(*tree, gate_id, supported_schema_versions);
}

void record_active_snapshot(SyncState& state, const ValidatedSnapshot& snapshot, const std::string& commit,
                            const std::string& gate_id, double now) {
  state.active_revision = snapshot.revision;
  state.active_commit = commit;
  state.active_generated_at = snapshot.generated_at;
  state.active_gate_id = gate_id;
  state.activated_at = now;
  state.participant_count = snapshot.participants.size();
  state.acl_entry_count = snapshot.acl.size();
  state.photos_available = snapshot.photos_available;
}

SnapshotResult<ValidatedSnapshot> validate_and_activate(const fs::path& sync_dir,
                                                        const std::vector<std::uint32_t>& supported_schema_versions,
                                                        SyncState& state, const std::string& commit,
                                                        const std::string& gate_id, std::string_view trigger) {
  // What the fetch freed goes back before a second snapshot is built
  // beside the one in service.
  release_free_heap();
  auto repo = open_clone(sync_dir);
  if (!repo) return snapshot_fail("git", std::string(kCloneOpenFailedPrefix) + repo.error());

  auto validated = validate_commit(repo->get(), commit, gate_id, supported_schema_versions);
  if (!validated) return std::unexpected(std::move(validated.error()));
  ValidatedSnapshot snapshot = std::move(*validated);

  auto hash = snapshot_content_hash(repo->get(), commit);
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (!revision_names_commit(snapshot.revision, commit)) {
    if (auto st = bind_revision_content(state, snapshot.revision, *hash); !st) {
      return std::unexpected(std::move(st.error()));
    }
  }

  // Apart from the two snapshots the station now holds, at event scale.
  if (auto st = checkout_snapshot_apart(repo->get(), commit, CheckoutReach::ChangedPaths); !st) {
    return std::unexpected(std::move(st.error()));
  }
  // The tree, the index and HEAD are on the disk before the journal and the
  // caller's sync-state.json name the commit.
  if (auto st = flush_clone_writes(sync_dir); !st) return std::unexpected(std::move(st.error()));

  const double now = unix_now_seconds();
  append_activation_journal(sync_dir, ActivationRecord{commit, snapshot.revision, gate_id, snapshot.schema_version,
                                                       now, std::string(trigger)});
  log_diagnostic(Level::Info, stage::kActivate,
                 "Snapshot diaktifkan — revisi=" + snapshot.revision + " commit=" + commit + " gate=" + gate_id +
                     " peserta=" + std::to_string(snapshot.participants.size()) +
                     " entriAcl=" + std::to_string(snapshot.acl.size()) + " pemicu=" + std::string(trigger));

  if (!state.active_commit) {
    state.previous_good_commit.reset();
  } else if (*state.active_commit != commit) {
    state.previous_good_commit = state.active_commit;
  }
  record_active_snapshot(state, snapshot, commit, gate_id, now);
  state.suspicious = false;
  state.active_from_disk = trigger == "seed";
  state.pinned_commit.reset();
  // The clone serves again: a damaged one set aside earlier is not needed.
  discard_damaged_clone_copy(sync_dir);
  return snapshot;
}

}  // namespace gate
