#include "sync/working_tree_survey.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "sync/git_handles.hpp"

namespace gate {

namespace {

using GitDiff = std::unique_ptr<git_diff, GitDeleter<git_diff, git_diff_free>>;

constexpr unsigned kMaxStatThreads = 8;
// Below this many entries one thread reads them sooner than several start.
constexpr std::size_t kEntriesPerThread = 4096;

std::optional<GitTree> head_tree(git_repository* repository) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repository) != 0) return std::nullopt;
  GitReference head(raw);
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_TREE) != 0) return std::nullopt;
  return GitTree(reinterpret_cast<git_tree*>(peeled));
}

// The paths a diff touches, on either side.
bool add_diff_paths(git_diff* diff, std::vector<std::string>& paths) {
  const std::size_t n = git_diff_num_deltas(diff);
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff, i);
    if (delta == nullptr) return false;
    if (delta->old_file.path != nullptr) paths.emplace_back(delta->old_file.path);
    if (delta->new_file.path != nullptr) paths.emplace_back(delta->new_file.path);
  }
  return true;
}

struct IndexTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// Whether the file still is what the index recorded of it; a symbolic link
// standing where the index names a regular file is removed. Times are
// compared as the index stores them (32-bit seconds; nanoseconds only when
// the index holds them); an entry not older than the index itself is
// racily clean and never trusted.
bool matches_index(const std::string& file, const git_index_entry& entry, const IndexTime& index_time) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  switch (entry.mode) {
    case GIT_FILEMODE_BLOB:
    case GIT_FILEMODE_BLOB_EXECUTABLE:
      if (S_ISLNK(st.st_mode)) ::unlink(file.c_str());  // the link only; the checkout writes the file
      if (!S_ISREG(st.st_mode)) return false;
      if (((st.st_mode & S_IXUSR) != 0) != (entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE)) return false;
      break;
    case GIT_FILEMODE_LINK:
      if (!S_ISLNK(st.st_mode)) return false;
      break;
    default:
      return false;
  }
  if (entry.file_size != static_cast<std::uint32_t>(st.st_size)) return false;
  if (entry.ino != static_cast<std::uint32_t>(st.st_ino)) return false;
  if (entry.mtime.seconds != static_cast<std::int32_t>(st.st_mtim.tv_sec)) return false;
  if (entry.mtime.nanoseconds != 0 && entry.mtime.nanoseconds != static_cast<std::uint32_t>(st.st_mtim.tv_nsec)) {
    return false;
  }
  const bool racy = entry.mtime.seconds > index_time.seconds ||
                    (entry.mtime.seconds == index_time.seconds &&
                     (entry.mtime.nanoseconds == 0 || entry.mtime.nanoseconds >= index_time.nanoseconds));
  return !racy;
}

// Removes a symbolic link standing where the index names a folder; each
// folder is looked at once, from the top down.
void remove_linked_folders(const std::string& top, const std::vector<const git_index_entry*>& entries) {
  std::unordered_set<std::string_view> seen;
  std::string folder;
  for (const git_index_entry* entry : entries) {
    const std::string_view path = entry->path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (!seen.insert(path.substr(0, slash)).second) continue;
      folder.assign(top).append(path.substr(0, slash));
      struct stat st {};
      if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(folder.c_str());
    }
  }
}

}  // namespace

std::optional<std::vector<std::string>> survey_working_tree(git_repository* repository, const git_commit* target) {
  const char* workdir = git_repository_workdir(repository);
  if (workdir == nullptr) return std::nullopt;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repository) != 0) return std::nullopt;
  GitIndex index(raw_index);
  // Read again only when the file changed since the handle loaded it: a
  // parse of 100,000 entries and the hash of the file cost as much as half
  // the survey.
  if (git_index_read(index.get(), /*force=*/0) != 0) return std::nullopt;
  const char* index_path = git_index_path(index.get());
  struct stat index_stat {};
  if (index_path == nullptr || ::stat(index_path, &index_stat) != 0) return std::nullopt;
  const IndexTime index_time{static_cast<std::int32_t>(index_stat.st_mtim.tv_sec),
                             static_cast<std::uint32_t>(index_stat.st_mtim.tv_nsec)};
  const std::size_t count = git_index_entrycount(index.get());
  std::vector<const git_index_entry*> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i] = git_index_get_byindex(index.get(), i);
    if (entries[i] == nullptr || entries[i]->path == nullptr) return std::nullopt;
  }
  const std::string top = workdir;
  remove_linked_folders(top, entries);

  // Every tracked file against its stat data, on several threads; each
  // thread takes a contiguous run of the sorted index, so the files of one
  // folder stay together.
  const unsigned threads = static_cast<unsigned>(std::clamp<std::size_t>(
      count / kEntriesPerThread, 1, std::max(1u, std::min(kMaxStatThreads, std::thread::hardware_concurrency()))));
  std::vector<std::vector<std::string>> stale(threads);
  const auto look = [&](unsigned part) {
    std::string file;
    const std::size_t end = count * (part + 1) / threads;
    for (std::size_t i = count * part / threads; i < end; ++i) {
      const git_index_entry& entry = *entries[i];
      file.assign(top).append(entry.path);
      if (!matches_index(file, entry, index_time)) stale[part].emplace_back(entry.path);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned part = 1; part < threads; ++part) workers.emplace_back(look, part);
    look(0);
  }
  if (target == nullptr || git_index_has_conflicts(index.get())) return std::nullopt;

  // The index must hold HEAD's tree: otherwise its stat data speaks of
  // files that are not HEAD's.
  auto head = head_tree(repository);
  if (!head) return std::nullopt;
  git_diff* raw_diff = nullptr;
  if (git_diff_tree_to_index(&raw_diff, repository, head->get(), index.get(), nullptr) != 0) return std::nullopt;
  GitDiff index_diff(raw_diff);
  if (git_diff_num_deltas(index_diff.get()) != 0) return std::nullopt;

  git_tree* raw_target = nullptr;
  if (git_commit_tree(&raw_target, target) != 0) return std::nullopt;
  GitTree target_tree(raw_target);
  std::vector<std::string> paths;
  raw_diff = nullptr;
  if (git_diff_tree_to_tree(&raw_diff, repository, head->get(), target_tree.get(), nullptr) != 0) return std::nullopt;
  GitDiff change(raw_diff);
  if (!add_diff_paths(change.get(), paths)) return std::nullopt;
  for (auto& part : stale) paths.insert(paths.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));

  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace gate
