#pragma once
// How much of the pack files it reads libgit2 keeps mapped in the station.
//
// libgit2 reads pack files through memory maps: windows of up to 1 GiB on
// 64-bit, unmapped only when more than 8 GiB are mapped or the pack is
// closed. Every page a pass reads therefore stays in the station's resident
// size until the pass closes its repository handles: the validation alone
// reads the header of every photo, which at one photo per participant is a
// page of nearly every page of the pack (200 MiB at 100,000 photos of
// 2 KiB), on top of the two snapshots the pass holds. With small windows and
// a bound on their total, libgit2 unmaps its least recently used windows
// beyond the bound (a window in use stays); the pages stay in the page
// cache, so a read that comes back costs a map and minor faults, not I/O.
//
// Only the station sets it: the helper processes (disk reader, compaction)
// read whole repositories and own no snapshot.
#include <cstddef>

namespace gate {

inline constexpr std::size_t kPackWindowBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMappedPackBytes = std::size_t{16} << 20;

// Sets libgit2's window size to kPackWindowBytes and its mapped-window
// limit to kMappedPackBytes (process-wide; call once at start, before the
// first repository is opened).
void bound_mapped_packs();

}  // namespace gate
