#pragma once
// Compaction of the clone: every fetch adds a pack file; from 8 packs on,
// the object store is rebuilt from what the clone's references reach (a
// single pack in the bare repository `compact-tmp`) and swapped in place of
// the old store, provided the commits the station may still need survive:
// the active one ("aktif"), the previous good one ("sebelumnya") and the
// rollback pin ("pin"). They are pointed at by private references first
// (guard_refs.hpp), so a commit that no branch reaches any more (after a
// force-push) survives as well.
//
// The new store is built in a short-lived child process, so that whatever
// memory building it takes is never the station's, which serves scans
// meanwhile. The child is the running executable started as
//   <exe> --gate-compactor <clone dir> <compact-tmp> <station pid> [<label> <commit>]…
// with the guarded commits as label/commit pairs; it writes every object
// the clone's references reach into one new pack in compact-tmp, copying
// each in the form the clone's packs store it (pack_rewrite.hpp), checks
// that every guarded commit is in it, and answers with JSON lines: progress
// now and then ({"progress": {"phase": …, "objects": …}}), then one answer
// ({"result": true} or {"error": {"message": …}}, with its peak resident
// size as "peak_bytes"). It dies with the station (also a killed one).
// The station ends it when it shows no progress (no line, no byte read or
// written) for the idle limit, a stopped or hung child, and when the
// operator cancels the sync; either way the store stays as it was.
// Everything else runs in the station.
//
// The swap renames `.git/objects` to `.git/objects-retired` and the new
// store into its place; a process killed between the two renames leaves
// the clone without a store, which the clone-open helper repairs.
// Apart from those private references, references, the index, the working
// tree and HEAD are never touched.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "state/sync_state.hpp"

namespace gate {

inline constexpr std::string_view kCompactTmpDirName = "compact-tmp";
inline constexpr std::uint64_t kCompactionPackThreshold = 8;
inline constexpr std::string_view kCompactorFlag = "--gate-compactor";
inline constexpr std::chrono::milliseconds kCompactorIdleLimit{60000};
inline constexpr std::string_view kCompactionCancelledText = "Pemadatan dibatalkan oleh operator.";

struct PackFileCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The entries of `.git/objects/pack` whose extension is exactly "pack", and
// their total size; an unreadable entry is skipped, an unreadable directory
// counts as none. Never fails.
PackFileCount count_pack_files(const std::filesystem::path& clone_dir);

// Whether the clone in the access-sync directory holds 8 or more pack files
// (compact_repository would act).
bool compaction_due(const std::filesystem::path& sync_dir);

// Compacts the clone in the access-sync directory when it holds 8 or more
// pack files. Never fails: a failure is logged as "Pemadatan gagal: …" and
// leaves the clone's store as it was. The caller holds sync.lock.
// The child's peak resident size, as it tells it, is logged (debug).
void compact_repository(const std::filesystem::path& sync_dir, const SyncState& state);

// The program started as the child: the running executable unless one is
// set here (tests name one that fails).
void set_compactor_program(std::optional<std::filesystem::path> program);
// Tests shorten the idle limit.
void set_compactor_idle_limit(std::chrono::milliseconds limit);

// The child's side: builds the store its arguments (those after the flag)
// name, writes its answer line and returns the exit status.
int compactor_main(std::span<const std::string> args);

}  // namespace gate
