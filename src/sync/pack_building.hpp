#pragma once
// How much memory libgit2's pack building takes in the station.
//
// A fetch from a local path (file://) runs libgit2's local transport in the
// station: it builds a pack of every object the clone lacks, tries each
// against the ten objects before it for a delta, holding them whole with
// their delta indexes, and caches the deltas it found (up to 256 MiB). When
// a restarted station finds several revisions pending, the versions of a
// participants' file of tens of MiB sit in that window together: the fetch
// alone took about 300 MiB beside the snapshot in service. With the window
// bounded to the one object before (pack.windowMemory) and no delta cache
// (pack.deltaCacheSize) it holds two objects at a time; consecutive versions
// of a file still become deltas, computed again as they are written.
//
// libgit2 reads these settings from the configuration of the repository it
// packs, which is the source's own. The station adds them as the lowest level
// of every configuration it opens (libgit2's "programdata" level, which git
// on Linux never reads), from a file `config` in a folder of its own: a
// source's, the system's or the user's own pack settings still win. Only
// the station sets it: the compaction's child builds its store with the
// whole window, and the disk reader reads no configuration beyond the
// repository's.
#include <filesystem>
#include <string_view>

#include "platform/expected.hpp"

namespace gate {

inline constexpr std::string_view kPackBuildingSettings = "[pack]\n\twindowMemory = 1\n\tdeltaCacheSize = 1\n";

// Writes kPackBuildingSettings to `dir`/config (a private folder, created
// when missing; the file is written only when it differs) and makes `dir`
// libgit2's programdata configuration folder (process-wide; before the
// first fetch).
Status bound_pack_building(const std::filesystem::path& dir);

}  // namespace gate
