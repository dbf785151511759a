#include "sync/activation.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "platform/disk_space.hpp"
#include "platform/fs.hpp"
#include "platform/heap.hpp"
#include "platform/json.hpp"
#include "sync/checkout_child.hpp"
#include "sync/checkout_guard.hpp"
#include "sync/checkout_undo.hpp"
#include "sync/clone_open.hpp"
#include "sync/content_hash.hpp"
#include "sync/durable_writes.hpp"
#include "sync/git_handles.hpp"
#include "sync/progress.hpp"
#include "sync/room_wait.hpp"
#include "sync/transfer_watch.hpp"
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

std::string ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()) + " ms";
}

// Logged once, under the activation's stage.
std::unexpected<SnapshotError> checkout_failure(std::string text) {
  log_diagnostic(Level::Error, stage::kActivate, text);
  return std::unexpected(SnapshotError("git", std::move(text), SnapshotError::Unlogged{}));
}

// The paths a forced checkout of `commit` with `options` writes or removes,
// as libgit2 plans them (a dry run: nothing is written).
Expected<std::vector<std::string>> planned_paths(git_repository* repository, const git_commit* commit,
                                                 const git_checkout_options& base) {
  git_checkout_options options = base;
  options.checkout_strategy |= GIT_CHECKOUT_DRY_RUN;
  options.notify_flags = GIT_CHECKOUT_NOTIFY_UPDATED;
  if ((options.checkout_strategy & GIT_CHECKOUT_REMOVE_UNTRACKED) != 0) {
    options.notify_flags |= GIT_CHECKOUT_NOTIFY_UNTRACKED;
  }
  std::vector<std::string> paths;
  options.notify_payload = &paths;
  options.notify_cb = [](git_checkout_notify_t, const char* path, const git_diff_file*, const git_diff_file*,
                         const git_diff_file*, void* payload) {
    if (path != nullptr) static_cast<std::vector<std::string>*>(payload)->emplace_back(path);
    return 0;
  };
  options.progress_cb = nullptr;
  if (git_checkout_tree(repository, reinterpret_cast<const git_object*>(commit), &options) != 0) {
    return fail(git_last_error_text());
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Whether the working tree holds nothing but the git folder and the index
// names nothing (a first checkout after a clone): the checkout then writes
// every file of the commit, and no plan is needed to know it.
bool empty_working_tree(git_repository* repository) {
  const char* workdir = git_repository_workdir(repository);
  if (workdir == nullptr) return false;
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repository) != 0) return false;
  GitIndex index(raw);
  if (git_index_read(index.get(), /*force=*/0) != 0 || git_index_entrycount(index.get()) != 0) return false;
  std::error_code ec;
  for (fs::directory_iterator it(workdir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".git") return false;
  }
  return !ec;
}

// A checkout that failed: names the disk and the system's reason when the
// file system ran out of blocks or inodes (libgit2 may report no reason at
// all then), else libgit2's text.
struct CheckoutFailureText {
  std::string text;
  bool out_of_room = false;
};

CheckoutFailureText checkout_failure_text(const std::string& libgit2_text, int system_error,
                                          const fs::path& workdir) {
  const auto room = disk_room(workdir);
  const auto names = [&libgit2_text](int error) { return libgit2_text.find(std::strerror(error)) != std::string::npos; };
  const bool full = (room && (room->available_bytes < std::max<std::uint64_t>(room->block_size, 1) ||
                              room->available_inodes == std::uint64_t{0})) ||
                    system_error == ENOSPC || system_error == EDQUOT || names(ENOSPC) || names(EDQUOT);
  if (!full) return {"Checkout snapshot gagal: " + libgit2_text};
  const bool unknown = libgit2_text == "unknown error";
  std::string text = "Checkout snapshot gagal: disk " + disk_name(workdir) + " penuh";
  if (room) {
    text += " (tersisa " + size_text(room->available_bytes);
    if (room->available_inodes) text += " dan " + std::to_string(*room->available_inodes) + " inode";
    text += ")";
  }
  const int reason = system_error == EDQUOT || names(EDQUOT) ? EDQUOT : ENOSPC;
  return {text + ": " + (unknown ? std::string(std::strerror(reason)) : libgit2_text), true};
}

// Undoes a failed checkout; a roll-back that is itself cut short is named.
std::string rolled_back(CheckoutUndo& undo, std::string text) {
  if (auto st = undo.roll_back(); !st) text += " (" + st.error() + ")";
  return text;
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
  // The steps' times go to the log (debug), as the activation's do.
  const auto started = std::chrono::steady_clock::now();
  const char* workdir_text = git_repository_workdir(repository);
  const fs::path workdir = workdir_text != nullptr ? workdir_text : git_repository_path(repository);
  // The files of a checkout cut short go back (or away) first; what could
  // not go back, the forced checkout writes anew.
  if (auto st = finish_interrupted_checkout(repository); !st) {
    log_diagnostic(Level::Warn, stage::kActivate, st.error());
  }

  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  // Forced; untracked files are removed when there are any (looking for
  // them costs a fraction of what libgit2's removal walk does).
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  const auto resumed = std::chrono::steady_clock::now();
  const bool untracked = working_tree_has_untracked(repository);
  const auto looked = std::chrono::steady_clock::now();
  if (untracked) options.checkout_strategy |= GIT_CHECKOUT_REMOVE_UNTRACKED;
  // The files are written as the commit holds them: no attribute lookups
  // (each costs a realpath of the file), no conversions.
  options.disable_filters = 1;
  // The survey takes out links standing in place of tracked files (libgit2
  // would write through them) and, without untracked files, names the
  // paths that change or whose files no longer match the index: the
  // checkout's paths. Otherwise libgit2's plan names them, or, in an empty
  // working tree, they are every file of the commit.
  std::optional<std::vector<std::string>> scope = survey_working_tree(repository, untracked ? nullptr : commit.get());
  const auto surveyed = std::chrono::steady_clock::now();
  CheckoutPaths paths;
  if (scope) {
    paths.listed = *scope;
  } else if (empty_working_tree(repository)) {
    paths.whole_commit = true;
  } else if (auto planned = planned_paths(repository, commit.get(), options)) {
    paths.listed = std::move(*planned);
  } else {
    return checkout_failure("Checkout snapshot gagal: " + planned.error());
  }
  if (auto room = ensure_checkout_room(repository, commit.get(), commit_id, paths); !room) {
    return checkout_failure(room.error());
  }

  // Only the paths that change or no longer match are looked at (the
  // working tree ends the same); an empty list means the tree is already
  // the commit's (no path list would mean every path).
  const bool scoped = scope && reach == CheckoutReach::ChangedPaths;
  std::vector<char*> scope_paths;
  if (scoped) {
    for (auto& path : *scope) scope_paths.push_back(path.data());
    options.paths = {scope_paths.data(), scope_paths.size()};
    options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  }
  const bool nothing_to_do = scoped && scope->empty();
  // What stands at the checkout's paths is moved aside, so that a failure
  // leaves the working tree as it was.
  std::optional<CheckoutUndo> undo;
  if (!nothing_to_do) {
    auto prepared = CheckoutUndo::prepare(repository, paths);
    if (!prepared) return checkout_failure("Checkout snapshot gagal: " + prepared.error());
    undo.emplace(std::move(*prepared));
  }
  const auto roomed = std::chrono::steady_clock::now();

  publish_sync_progress(boundary_progress("checkout", false));
  ProgressThrottle throttle("checkout");
  options.progress_cb = checkout_progress_callback;
  options.progress_payload = &throttle;
  errno = 0;
  const int rc =
      nothing_to_do ? 0 : git_checkout_tree(repository, reinterpret_cast<const git_object*>(commit.get()), &options);
  const int system_error = errno;
  const std::string error = rc != 0 ? git_last_error_text() : std::string();
  log_diagnostic(Level::Debug, stage::kActivate,
                 "Langkah checkout — pemulihan " + ms_between(started, resumed) + ", berkas tak terlacak " +
                     ms_between(resumed, looked) + ", survei " + ms_between(looked, surveyed) + " (" +
                     (scope ? std::to_string(scope->size()) + " jalur" : std::string("seluruh tree")) + "), ruang " +
                     ms_between(surveyed, roomed) + ", tulis " + ms_between(roomed, std::chrono::steady_clock::now()));
  publish_sync_progress(boundary_progress("checkout", true));
  if (rc != 0) {
    const auto failure = checkout_failure_text(error, system_error, workdir);
    if (failure.out_of_room) note_room_shortage(workdir, std::nullopt);
    return checkout_failure(rolled_back(*undo, failure.text));
  }

  // HEAD moves only once the whole tree is in place.
  if (git_repository_set_head_detached(repository, &oid) != 0) {
    std::string text = "HEAD gagal diarahkan ke snapshot: " + git_last_error_text();
    return checkout_failure(undo ? rolled_back(*undo, std::move(text)) : std::move(text));
  }
  if (undo) undo->discard();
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

  // The steps' times go to the log (debug), so a slow activation shows
  // where it spent them.
  const auto started = std::chrono::steady_clock::now();
  auto hash = snapshot_content_hash(repo->get(), commit);
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (!revision_names_commit(snapshot.revision, commit)) {
    if (auto st = bind_revision_content(state, snapshot.revision, *hash); !st) {
      return std::unexpected(std::move(st.error()));
    }
  }

  const auto hashed = std::chrono::steady_clock::now();
  // Apart from the two snapshots the station now holds, at event scale.
  if (auto st = checkout_snapshot_apart(repo->get(), commit, CheckoutReach::ChangedPaths); !st) {
    return std::unexpected(std::move(st.error()));
  }
  const auto checked_out = std::chrono::steady_clock::now();
  // The tree, the index and HEAD are on the disk before the journal and the
  // caller's sync-state.json name the commit.
  if (auto st = flush_clone_writes(sync_dir); !st) return std::unexpected(std::move(st.error()));
  log_diagnostic(Level::Debug, stage::kActivate,
                 "Langkah aktivasi — hash isi " + ms_between(started, hashed) + ", checkout " +
                     ms_between(hashed, checked_out) + ", flush " +
                     ms_between(checked_out, std::chrono::steady_clock::now()));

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
