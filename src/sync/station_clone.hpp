#pragma once
// Opening the station's clone ("repository" in the access-sync directory)
// for the disk seeding, gate discovery and revision history.
#include <filesystem>

#include "platform/expected.hpp"
#include "sync/git_handles.hpp"

namespace gate {

// The failure is libgit2's text, redacted.
Expected<GitRepository> open_station_clone(const std::filesystem::path& sync_dir);

}  // namespace gate
