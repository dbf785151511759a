#include "sync/untracked_check.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sync/git_handles.hpp"

namespace gate {

namespace {

// The names one folder holds: how many, and the sum of their hashes.
struct Tally {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  bool operator==(const Tally&) const = default;

  void add(std::string_view name, bool folder) {
    // FNV-1a over the name and the kind, spread by a final mix.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
    h = (h ^ (folder ? 0x2fU : 0x00U)) * 0x100000001b3ULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    ++count;
    sum += h;
  }
};

// The index's side: each folder's tally, and the last subfolder counted in
// it (the entries below one subfolder are contiguous in the sorted index).
struct IndexFolder {
  Tally tally;
  std::string_view last_subfolder;
};

// The listing's side; nullopt when the folder cannot be read. A folder that
// is gone holds nothing.
std::optional<Tally> listed_tally(const std::string& workdir, std::string_view folder) {
  std::string path = workdir;
  path.append(folder);
  if (!folder.empty()) path.push_back('/');
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> dir(::opendir(path.c_str()));
  if (!dir) {
    if (errno == ENOENT) return Tally{};
    return std::nullopt;
  }
  Tally tally;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (folder.empty() && name == ".git") continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((path + entry->d_name).c_str(), &st) != 0) return std::nullopt;
      is_folder = S_ISDIR(st.st_mode);
    }
    tally.add(name, is_folder);
  }
  return tally;
}

}  // namespace

bool working_tree_has_untracked(git_repository* repository) {
  const char* workdir = git_repository_workdir(repository);
  if (workdir == nullptr) return false;
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repository) != 0) return true;
  GitIndex index(raw);
  if (git_index_read(index.get(), /*force=*/0) != 0) return true;

  std::unordered_map<std::string_view, IndexFolder> folders;
  folders[std::string_view()];  // the top is always looked at
  std::string_view last_parent;
  IndexFolder* last = &folders[last_parent];
  const auto folder_of = [&](std::string_view parent) -> IndexFolder& {
    if (parent != last_parent) {
      last_parent = parent;
      last = &folders[parent];
    }
    return *last;
  };
  const std::size_t count = git_index_entrycount(index.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (entry == nullptr || entry->path == nullptr || git_index_entry_stage(entry) != 0) return true;
    const std::string_view path = entry->path;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
      IndexFolder& parent = folder_of(path.substr(0, start == 0 ? 0 : start - 1));
      const std::string_view name = path.substr(start, slash - start);
      if (parent.last_subfolder != name) {
        parent.last_subfolder = name;
        parent.tally.add(name, /*folder=*/true);
      }
      start = slash + 1;
    }
    folder_of(path.substr(0, start == 0 ? 0 : start - 1)).tally.add(path.substr(start), /*folder=*/false);
  }
  for (const auto& [folder, expected] : folders) {
    const auto listed = listed_tally(workdir, folder);
    if (!listed || *listed != expected.tally) return true;
  }
  return false;
}

}  // namespace gate
