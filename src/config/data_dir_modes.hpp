#pragma once
// Tightening the modes of what the station keeps in its data directory.
//
// Everything the station writes there is private to the user running it
// (directories 0700, files 0600), but a data directory copied in, restored
// from a backup or made by hand may carry loose modes (0777, a config.json at
// 0666). At start the station takes back the group and other permissions of
// the data directory itself and of every directory and regular file it owns
// in the data directory, in `access-sync` and in `access-sync/logs`; the
// clone under `access-sync/repository` keeps its own modes (its directory is
// tightened, and the private directories above it shield everything inside).
//
// Symbolic links are never followed (below the data directory itself),
// entries of another owner and special files are left alone, and nothing is
// widened. One warn line in the diagnostics log names what changed.
#include <filesystem>
#include <string>
#include <vector>

namespace gate {

struct DataDirModeReport {
  // Paths relative to the data directory ("." for itself), each with its old
  // mode, e.g. "access-sync/config.json (0666)".
  std::vector<std::string> tightened;
  // Entries whose mode could not be changed, with the system's reason.
  std::vector<std::string> failed;
};

DataDirModeReport tighten_data_dir_modes(const std::filesystem::path& data_dir);

}  // namespace gate
