#pragma once
// How much of the pack files it reads libgit2 keeps mapped in the station.
//
// libgit2 reads pack files through memory maps (windows of up to 1 GiB on
// 64-bit) and, by default, unmaps a window only when more than 8 GiB are
// mapped or the pack is closed: every page a pass reads stays in the
// station's resident size while a repository handle holds the pack. A fetch
// from a file:// source also reads the source's packs inside the station,
// one per revision the source never repacked, so without a bound the peak
// of a pass would grow with the source's history. With the bound libgit2
// unmaps its least recently used windows beyond it (a window in use stays).
//
// Only the station sets it: the helper processes (disk reader, compaction)
// read whole repositories and would only be slowed down.
#include <cstddef>

namespace gate {

inline constexpr std::size_t kMappedPackBytes = std::size_t{32} << 20;

// Sets libgit2's mapped-window limit to kMappedPackBytes (process-wide;
// call once at start, before the first repository is opened).
void bound_mapped_packs();

}  // namespace gate
