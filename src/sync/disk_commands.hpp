#pragma once
// The disk commands of the operator UI: the scan of every drive for
// access-sync repositories (detect_disk_sources) and the description of one
// folder the operator names (inspect_disk_path). Neither takes sync.lock:
// they only read the disks, and they hold the shared state's locks only to
// copy the configuration and the active commit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"
#include "platform/drives.hpp"
#include "platform/expected.hpp"
#include "sync/disk_repository.hpp"

namespace gate {

inline constexpr std::string_view kPathEmptyText = "Path belum diisi.";
inline constexpr std::string_view kPathMissingText = "Path tidak ditemukan.";
inline constexpr std::string_view kNotRepositoryText = "Folder ini bukan repository git access-sync.";

// The active commit of the shared sync state; none when its lock is
// poisoned.
std::optional<std::string> shared_active_commit(const AppState& app);

// Every candidate of the drives, described, in candidate order. Fails only
// when the configuration cannot be read.
Expected<std::vector<DiskSource>> detect_disk_sources(const AppState& app, DriveSource& drives);

// The folder at `path` (trimmed); a missing folder or one that is no
// repository comes back as a DiskSource carrying the reason. Fails with
// "Path belum diisi." for a blank path or the configuration's text.
Expected<DiskSource> inspect_disk_path(const AppState& app, std::string_view path);

}  // namespace gate
