#pragma once
// Compaction of the clone: every fetch adds a pack file; from 8 packs on,
// the object store is rebuilt from what the clone's references reach (one
// local fetch into the bare repository `compact-tmp`, which writes a single
// pack) and swapped in place of the old store, provided the commits the
// station may still need survive: the active one ("aktif"), the previous
// good one ("sebelumnya") and the rollback pin ("pin"). They are pointed at
// by private references first (guard_refs.hpp), so a commit that no branch
// reaches any more (after a force-push) survives as well.
//
// The swap renames `.git/objects` to `.git/objects-retired` and the new
// store into its place; a process killed between the two renames leaves
// the clone without a store, which the clone-open helper repairs.
// Apart from those private references, references, the index, the working
// tree and HEAD are never touched.
#include <cstdint>
#include <filesystem>

#include "state/sync_state.hpp"

namespace gate {

inline constexpr std::string_view kCompactTmpDirName = "compact-tmp";
inline constexpr std::uint64_t kCompactionPackThreshold = 8;

struct PackFileCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The entries of `.git/objects/pack` whose extension is exactly "pack", and
// their total size; an unreadable entry is skipped, an unreadable directory
// counts as none. Never fails.
PackFileCount count_pack_files(const std::filesystem::path& clone_dir);

// Compacts the clone in the access-sync directory when it holds 8 or more
// pack files. Never fails: a failure is logged as "Pemadatan gagal: …" and
// leaves the clone's store as it was. The caller holds sync.lock.
void compact_repository(const std::filesystem::path& sync_dir, const SyncState& state);

}  // namespace gate
