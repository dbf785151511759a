/*
 * Recognises git repositories by their marker entries and builds candidate records, either from
 * the fixed folder names on each drive or from one named path. Both routes go through
 * is_git_repository and give nothing when it finds no layout.
 */
#include "sync/disk_candidates.hpp"

#include <algorithm>
#include <system_error>

#include "platform/text.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

bool holds_repository(const fs::path& dir) {
  // The error-code overloads return false instead of throwing, so the code itself is not examined.
  std::error_code ec;
  return fs::is_regular_file(dir / "HEAD", ec) && fs::is_directory(dir / "objects", ec) &&
         fs::is_directory(dir / "refs", ec);
}

}  // namespace

RepositoryLayout is_git_repository(const fs::path& folder) {
  // The .git folder is tried first, so a folder matching both tests counts as a working tree.
  if (holds_repository(folder / ".git")) return RepositoryLayout::WorkingTree;
  if (holds_repository(folder)) return RepositoryLayout::Bare;
  return RepositoryLayout::None;
}

std::optional<DiskCandidate> inspect_disk_candidate(const DriveInfo& drive, std::string_view folder) {
  // Joining with an absolute folder would discard the drive root, so the folder names must stay
  // relative.
  fs::path path = drive.root / fs::path(std::string(folder));
  const RepositoryLayout layout = is_git_repository(path);
  if (layout == RepositoryLayout::None) return std::nullopt;
  return DiskCandidate{std::move(path), drive.label, drive.removable, layout, drive.root};
}

std::vector<DiskCandidate> disk_source_candidates(const std::vector<DriveInfo>& drives) {
  std::vector<DiskCandidate> out;
  for (const auto& drive : drives) {
    for (const auto folder : kDiskCandidateFolders) {
      if (auto candidate = inspect_disk_candidate(drive, folder)) out.push_back(std::move(*candidate));
    }
  }
  // The sort replaces the order of trying: on one drive "access-sync" ends up before
  // "access-sync.git".
  std::stable_sort(out.begin(), out.end(),
                   [](const DiskCandidate& a, const DiskCandidate& b) { return a.path < b.path; });
  return out;
}

std::optional<DiskCandidate> disk_source_for_path(const fs::path& path) {
  const RepositoryLayout layout = is_git_repository(path);
  if (layout == RepositoryLayout::None) return std::nullopt;
  return DiskCandidate{path, named_folder_label(path), false, layout, {}};
}

// For "/mnt/stick/" the last name is empty, so the loop steps up to "/mnt/stick" and the label is
// "stick". For "/" no relative part is left, the loop stops and the whole path is used.
std::string named_folder_label(const fs::path& path) {
  fs::path named = path;
  while (!named.has_filename() && named.has_relative_path()) named = named.parent_path();  // trailing separators
  const std::string name = named.filename().string();
  return name.empty() ? path_text(path) : to_valid_utf8(name);
}

std::string path_text(const fs::path& path) { return to_valid_utf8(path.string()); }

}  // namespace gate
