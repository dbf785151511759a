#pragma once
// Turning a fetched commit of the clone into the active snapshot:
// validation of the commit's tree for the configured gate, the content hash
// and the anti-replay bindings (a revision never comes back with other
// content, content never comes back under another revision), the checkout
// of the working tree, the activation journal activations.jsonl and the
// activation fields of the sync state.
//
// The caller holds sync.lock; nothing here takes an in-process lock. The
// state passed in is the caller's working copy: on failure only its binding
// table may have changed (a binding made before a later step failed stays).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "snapshot/snapshot.hpp"
#include "snapshot/snapshot_error.hpp"
#include "state/sync_state.hpp"

namespace gate {

inline constexpr std::string_view kJournalFileName = "activations.jsonl";

// One line of activations.jsonl.
struct ActivationRecord {
  std::string commit;
  std::string revision;
  std::string gate_id;
  std::uint32_t schema_version = 0;
  double activated_at = 0;
  std::string trigger;  // "scheduled", "manual", "seed" or "rollback"
};

// The compact JSON line (keys commit, revision, gateId, schemaVersion,
// activatedAt, trigger) with its line feed.
std::string journal_line(const ActivationRecord& record);

// Appends one line to activations.jsonl in the access-sync directory
// (created when missing). A failure is logged ("Jurnal aktivasi gagal
// ditulis: …") and otherwise ignored.
void append_activation_journal(const std::filesystem::path& sync_dir, const ActivationRecord& record);

// True when the revision names its commit: equal to the commit id, or at
// least 7 characters that begin it. Such revisions are never bound.
bool revision_names_commit(std::string_view revision, std::string_view commit);

// The anti-replay check on the binding table (category "manifest"):
// "Revisi <r> sebelumnya menyertai isi snapshot yang berbeda; snapshot
// ditolak." or "Isi snapshot ini sudah terikat revisi <other>; meta.json
// tidak konsisten.". A new revision is bound; the 513th binding empties the
// table first (warn line) and leaves only the new one.
SnapshotStatus bind_revision_content(SyncState& state, const std::string& revision, const std::string& content_hash);

// Validates the snapshot of one commit of the clone for the gate, through the
// commit-tree source (blobs checked against their ids); the failures are the
// source's and the validation's.
SnapshotResult<ValidatedSnapshot> validate_commit(git_repository* repository, const std::string& commit,
                                                  const std::string& gate_id,
                                                  const std::vector<std::uint32_t>& supported_schema_versions);

// Switches the clone's working tree to the commit: the tree is checked out
// first (forced, untracked files removed, checkout progress published),
// and only then is HEAD detached at the commit, so a checkout that fails
// part-way never leaves HEAD on a commit whose tree is not in place. A
// commit whose checkout would not fit (checkout_guard.hpp) is refused
// before anything is written. A checkout that fails part-way (a full disk,
// an object that cannot be read) or whose HEAD cannot be moved leaves the
// working tree and the index as it found them (checkout_undo.hpp); one cut
// short by the end of the process is finished first.
// Failures (category "git", logged once, with stage "activate"):
// "Commit tidak valid: …", "Commit tidak ditemukan: …", the refusal of the
// checkout guard, "Checkout snapshot gagal: …" (on a full file system:
// "Checkout snapshot gagal: disk <device> di <mount point> penuh (tersisa
// <bytes> dan <n> inode): <the system's reason>"),
// "HEAD gagal diarahkan ke snapshot: …". A failure for lack of room is
// noted for the poll loop (room_wait.hpp).
// What the checkout looks at. WholeTree: every file of the working tree
// (a repair, a rollback). ChangedPaths: when no untracked file is found,
// only the paths that change between HEAD and the commit and the files that
// no longer match the index's stat data (working_tree_survey.hpp); the
// working tree ends the same, without a stat of every photo on one thread.
// Either way a symbolic link standing where a tracked file or folder
// belongs is removed first, never written through.
enum class CheckoutReach { WholeTree, ChangedPaths };

SnapshotStatus checkout_snapshot(git_repository* repository, const std::string& commit_id,
                                 CheckoutReach reach = CheckoutReach::WholeTree);

// Validates, hashes, binds, checks out, journals and records the commit as
// active in `state`. `trigger`: "scheduled", "manual" or "seed".
SnapshotResult<ValidatedSnapshot> validate_and_activate(const std::filesystem::path& sync_dir,
                                                        const std::vector<std::uint32_t>& supported_schema_versions,
                                                        SyncState& state, const std::string& commit,
                                                        const std::string& gate_id, std::string_view trigger);

// The activation fields of the state for a snapshot made active now
// (shared by activation and rollback): revision, commit, generation time,
// gate, time, the three counts.
void record_active_snapshot(SyncState& state, const ValidatedSnapshot& snapshot, const std::string& commit,
                            const std::string& gate_id, double now);

}  // namespace gate
