#pragma once
// Disk seeding: fills the station's clone from an access-sync repository on
// a local or removable disk, so that a station without network gets the
// snapshot objects. The disk's branches land under "refs/seed/*", emptied
// first so that only this disk's branches are there to choose from (the
// remote origin keeps pointing at the primary source, and the next
// successful network pass drops "refs/seed/*" again); the seeded commit's manifest is
// read, the seeding recorded in sync-state.json and, when asked, the commit
// validated and activated at once with the trigger "seed".
//
// The disk is read only by disk readers (disk_reader.hpp): a disk that
// hangs, or holds special files, never holds the caller or sync.lock past
// the reader's bounds, and the operator's cancel ends a copy at once.
//
// The disk path reaches libgit2 only as a file:// URL of its canonical
// absolute path, percent-encoded: libgit2 reads a bare "host:path" text as
// an SSH address, and a mount point or folder name may hold a colon.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/sync_config.hpp"
#include "snapshot/snapshot_error.hpp"

struct git_repository;

namespace gate {

struct ValidatedSnapshot;  // snapshot/validation.hpp

struct SeedResult {
  std::string commit;  // 40 lowercase hex digits
  std::string revision;
  std::string generated_at;
  std::uint64_t bytes_before = 0;  // the clone's pack files before the seeding
  std::uint64_t bytes_after = 0;
  bool cloned = false;     // no clone existed and this seeding made it
  bool activated = false;

  bool operator==(const SeedResult&) const = default;
};

// Keys commit, revision, generatedAt, bytesBefore, bytesAfter, cloned,
// activated.
nlohmann::ordered_json to_json(const SeedResult& result);

inline constexpr std::string_view kSeedCancelledText = "Penyalinan dari disk dibatalkan oleh operator.";
inline constexpr std::string_view kSeedNoBranchText =
    "Disk tidak memuat branch apa pun — kemungkinan besar repository di disk masih kosong.";

// "file://" followed by the absolute path with every byte other than
// letters, digits, "-", ".", "_", "~" and "/" percent-encoded.
std::string disk_file_url(const std::filesystem::path& absolute);

// The total size of the files directly in the clone's .git/objects/pack
// whose extension is exactly "pack"; 0 without that folder.
std::uint64_t pack_bytes_total(const std::filesystem::path& clone_dir);

// The seeded commit: the copy of the branch the disk's HEAD names
// ("refs/heads/<name>" → "refs/seed/<name>"), else refs/seed/main, else
// refs/seed/master, else the first reference the listing of refs/seed/*
// yields. Category "git", kSeedNoBranchText, when none leads to a commit.
SnapshotResult<std::string> resolve_seed_branch(git_repository* clone,
                                                const std::optional<std::string>& disk_head_branch);
// The same without the failure (nothing is logged).
std::optional<std::string> seed_branch_commit(git_repository* clone,
                                              const std::optional<std::string>& disk_head_branch);

// The seeding core. The caller holds sync.lock; nothing here touches the
// shared state or emits an event. Failures: "io" for a missing disk path
// ("Disk sumber tidak ditemukan di <path>."), "config" for an activation
// without a configured gate, the readers' and activation's own categories,
// "git" for the rest. A failure before the state is saved leaves
// sync-state.json untouched; one during the activation leaves the seeding
// recorded. An activated snapshot is moved into `activated` (may be null):
// the caller serves it without validating the commit again.
SnapshotResult<SeedResult> seed_repository_from_disk(const std::filesystem::path& sync_dir, const SyncConfig& config,
                                                     const std::filesystem::path& disk_path, bool activate,
                                                     std::optional<ValidatedSnapshot>* activated = nullptr);

}  // namespace gate
