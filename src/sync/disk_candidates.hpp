#pragma once
// Finding access-sync repositories on the station's drives: the repository
// test of a folder, the candidate folders at each drive root
// ("access-sync.git", "access-sync", "velastor/access-sync.git", tried in
// that order) and the folder an operator names.
//
// A folder is a repository with a working tree when its ".git" holds a
// regular file HEAD and the folders objects and refs, a bare repository when
// it holds them itself; links are followed and an entry that cannot be
// examined counts as missing.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drives.hpp"

namespace gate {

enum class RepositoryLayout { None, WorkingTree, Bare };

inline constexpr std::array<std::string_view, 3> kDiskCandidateFolders = {"access-sync.git", "access-sync",
                                                                          "velastor/access-sync.git"};

// A repository folder before it is read.
struct DiskCandidate {
  std::filesystem::path path;
  std::string label;        // the drive's label, or the named folder's own name
  bool removable = false;   // always false for a named folder
  RepositoryLayout layout = RepositoryLayout::None;  // never None in a candidate
  std::filesystem::path drive_root;  // empty for a named folder

  bool operator==(const DiskCandidate&) const = default;
};

RepositoryLayout is_git_repository(const std::filesystem::path& folder);

// The drive root joined with `folder`, when that is a repository.
std::optional<DiskCandidate> inspect_disk_candidate(const DriveInfo& drive, std::string_view folder);

// Every candidate of every drive, sorted by path component by component
// (byte order within a name, a name before the longer names it begins);
// the sort is stable.
std::vector<DiskCandidate> disk_source_candidates(const std::vector<DriveInfo>& drives);

// The folder an operator named, when it is a repository: labelled with its
// last name (the whole path text when it has none), not removable.
std::optional<DiskCandidate> disk_source_for_path(const std::filesystem::path& path);

// The label of a named folder: its last name, or the whole path text when
// it has none (a root such as "/").
std::string named_folder_label(const std::filesystem::path& path);

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace gate
