/*
 * Estimates the blocks and inodes a checkout will take and refuses it when too little would stay
 * free. ensure_checkout_room asks the disk for its room, has measure_checkout walk the commit's
 * tree, and compares the two. The walk is either over the whole tree or steered by the sorted path
 * list, descending only into folders that list names. Files and folders are summed in one
 * CheckoutNeed carried through the recursion, and the folders kept aside and the index are added
 * after it. Nothing here writes to the working tree.
 */
#include "sync/checkout_guard.hpp"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "platform/disk_space.hpp"
#include "sync/git_handles.hpp"
#include "sync/room_wait.hpp"
#include "sync/transfer_watch.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

using Paths = std::vector<std::string>;
using Range = std::pair<Paths::const_iterator, Paths::const_iterator>;

// Folders moved files are kept in beside the working tree:
// checkout-undo/<commit>/tree.
constexpr std::uint64_t kUndoFolders = 3;

// With 4096-byte blocks, 5000 bytes become 9095 / 4096 = 2 blocks, 8192 bytes; an empty file takes
// none. A block size of 0 means it is unknown, and the size then counts as it is.
std::uint64_t rounded_up(std::uint64_t bytes, std::uint64_t block) {
  return block == 0 ? bytes : (bytes + block - 1) / block * block;
}

// The paths of a sorted list that lie below `folder` ("a/b/").
Range below(Range range, const std::string& folder) {
  // The prefix sorts before every longer path that starts with it, and those paths stand together,
  // so the search finds the first and the loop ends at the first that differs. An unsorted list
  // would lose paths here.
  const auto first = std::lower_bound(range.first, range.second, folder);
  auto last = first;
  while (last != range.second && std::string_view(*last).starts_with(folder)) ++last;
  return {first, last};
}

// Running totals of one measurement; repository and odb are borrowed and must outlive it.
// need.inodes stays 0 during the walk, since measure_checkout derives it from the other counts.
struct Walk {
  git_repository* repository;
  git_odb* odb;
  std::string top;  // the working tree, with its trailing '/'
  std::uint64_t block;
  CheckoutNeed need;

  Status add_file(const git_tree_entry* entry, const std::string& path) {
    std::size_t length = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&length, &type, odb, git_tree_entry_id(entry)) != 0) return fail(git_last_error_text());
    ++need.files;
    need.content_bytes += length;
    need.stored_bytes += rounded_up(length, block);
    // The test for an empty path lets the first file be named even when it holds 0 bytes. Among
    // files of equal size the first one met stays.
    if (length > need.largest_bytes || need.largest_path.empty()) {
      need.largest_bytes = length;
      need.largest_path = path;
    }
    return {};
  }

  // On success the caller's handle owns the tree, which must stay alive while its entries are
  // read.
  Status add_folder(const git_tree_entry* entry, GitTree& subtree) {
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repository, git_tree_entry_id(entry)) != 0) return fail(git_last_error_text());
    subtree.reset(raw);
    return {};
  }

  // Every entry of `tree`, into a working tree that holds none of them.
  Status add_all(const git_tree* tree, const std::string& prefix) {
    const std::size_t count = git_tree_entrycount(tree);
    for (std::size_t i = 0; i < count; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
      const std::string path = prefix + git_tree_entry_name(entry);
      // An entry that is neither blob nor tree, such as a submodule's commit, adds nothing.
      if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
        if (auto st = add_file(entry, path); !st) return st;
      } else if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
        GitTree subtree;
        if (auto st = add_folder(entry, subtree); !st) return st;
        ++need.folders;
        need.stored_bytes += block;
        if (auto st = add_all(subtree.get(), path + "/"); !st) return st;
      }
    }
    return {};
  }

  // The entries of `tree` named by the paths in `range`, all below `prefix`.
  Status add(const git_tree* tree, const std::string& prefix, Range range) {
    // The loop head does not advance: a file moves on by one path, a folder by its whole range.
    // For "a/b/x", "a/b/y", "a/c" the top level takes all three as "a/"; the next call takes the
    // first two as "a/b/" and then "c" as a file.
    for (auto it = range.first; it != range.second;) {
      const std::string_view rest = std::string_view(*it).substr(prefix.size());
      const std::size_t slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      if (slash == std::string_view::npos) {
        // A file the checkout writes or removes.
        const git_tree_entry* entry = git_tree_entry_byname(tree, name.c_str());
        // A path with no blob in the commit, such as one being removed, needs no room.
        if (entry != nullptr && (git_tree_entry_type(entry) == GIT_OBJECT_BLOB)) {
          if (auto st = add_file(entry, *it); !st) return st;
        }
        ++it;
        continue;
      }
      const std::string folder = prefix + name + "/";
      const Range inside = below({it, range.second}, folder);
      // Advanced before the checks below, so that skipping a folder cannot visit the same paths
      // again.
      it = inside.second;
      const git_tree_entry* entry = git_tree_entry_byname(tree, name.c_str());
      // The commit has no such folder, so nothing is written below it.
      if (entry == nullptr || git_tree_entry_type(entry) != GIT_OBJECT_TREE) continue;
      GitTree subtree;
      if (auto st = add_folder(entry, subtree); !st) return st;
      struct stat st {};
      // lstat does not follow links: a link to a folder counts as no folder, because a real one
      // has to be made in its place.
      if (::lstat((top + prefix + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ++need.folders;
        need.stored_bytes += block;
      }
      if (auto added = add(subtree.get(), folder, inside); !added) return added;
    }
    return {};
  }
};

// The distinct folders that hold the paths: those the moved files are kept
// in beside the working tree.
std::uint64_t holding_folders(const Paths& paths) {
  // The views point into `paths`, so no folder name is copied.
  std::set<std::string_view> folders;
  for (const std::string& path : paths) {
    std::string_view p(path);
    while (p.ends_with('/')) p.remove_suffix(1);
    for (std::size_t slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/', slash - 1)) {
      // Goes from the deepest folder up and stops at one already known, whose parents are then
      // known too: "a/b/x" adds "a/b" and "a", and "a/c" adds none, giving 2. Stopping at slash 0
      // keeps `slash - 1` from wrapping round.
      if (!folders.insert(p.substr(0, slash)).second || slash == 0) break;
    }
  }
  return folders.size();
}

// A repair: HEAD names the commit and the index holds what a checkout of it
// wrote (a fresh clone's HEAD names a commit never checked out).
bool is_repair(git_repository* repository, const std::string& commit_id) {
  git_oid head;
  // Any failure to read HEAD or the index answers false, which leaves the larger reserve in force.
  if (git_reference_name_to_id(&head, repository, "HEAD") != 0 || oid_hex(head) != commit_id) return false;
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repository) != 0) return false;
  GitIndex index(raw);
  return git_index_read(index.get(), /*force=*/0) == 0 && git_index_entrycount(index.get()) > 0;
}

std::string count_text(std::uint64_t n, std::string_view unit) { return std::to_string(n) + " " + std::string(unit); }

}  // namespace

Expected<CheckoutNeed> measure_checkout(git_repository* repository, const git_commit* commit,
                                        const CheckoutPaths& paths, std::uint64_t block_size) {
  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, repository) != 0) return fail(git_last_error_text());
  GitOdb odb(raw_odb);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit) != 0) return fail(git_last_error_text());
  GitTree tree(raw_tree);
  const char* workdir = git_repository_workdir(repository);
  Walk walk{repository, odb.get(), workdir != nullptr ? workdir : "", block_size, {}};
  // The listed paths must be sorted, as the folder ranges are found by binary search.
  const auto walked = paths.whole_commit ? walk.add_all(tree.get(), "")
                                         : walk.add(tree.get(), "", {paths.listed.begin(), paths.listed.end()});
  if (!walked) return fail(walked.error());
  CheckoutNeed need = std::move(walk.need);
  need.inodes += need.files + need.folders;
  if (!paths.empty()) {
    // For a whole commit the list is empty and only the fixed folders count. For "a/b/x" alone it
    // is 3 + 2 = 5, or 20480 bytes in 4096-byte blocks.
    const std::uint64_t aside = kUndoFolders + holding_folders(paths.listed);
    need.inodes += aside;
    need.stored_bytes += aside * block_size;
    // The index is written anew beside the old one.
    struct stat st {};
    const std::string index = std::string(git_repository_path(repository)) + "index";
    // The present index's size serves as the estimate for the new one; with no index to read it
    // adds no bytes, though its inode still counts.
    need.stored_bytes += rounded_up(::stat(index.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                                    block_size);
    ++need.inodes;
  }
  return need;
}

Status ensure_checkout_room(git_repository* repository, const git_commit* commit, const std::string& commit_id,
                            const CheckoutPaths& paths) {
  if (paths.empty()) return {};
  const char* workdir = git_repository_workdir(repository);
  const fs::path where = workdir != nullptr ? workdir : git_repository_path(repository);
  const auto room = disk_room(where);
  // Measured even when the room is unknown, because the limit on a single file applies regardless.
  auto need = measure_checkout(repository, commit, paths, room ? room->block_size : 0);
  if (!need) return fail("Ukuran isi commit " + commit_id + " tidak terbaca: " + need.error());
  if (need->largest_bytes > kMaxCheckoutFileBytes) {
    return fail("Commit " + commit_id + " ditolak: berkas " + need->largest_path + " berukuran " +
                size_text(need->largest_bytes) + ", melebihi batas " + size_text(kMaxCheckoutFileBytes) +
                " untuk satu berkas snapshot.");
  }
  if (!room || (need->files == 0 && need->folders == 0)) return {};

  const std::uint64_t reserve = transfer_limits().min_free_disk_bytes;
  const bool repair = is_repair(repository, commit_id);
  // With a reserve of 64 MiB a repair keeps 1 MiB free; with one of 512 KiB it keeps 512 KiB.
  const std::uint64_t keep_bytes = repair ? std::min(reserve, kRepairFloorBytes) : reserve;
  const std::uint64_t keep_inodes = repair ? kRepairFloorInodes : kCheckoutInodeReserve;
  // The first comparison guards the unsigned subtraction, which would otherwise wrap to a huge
  // value and pass. With 10 MiB free and 4 MiB to write, 6 MiB remain: enough for a reserve of 5
  // MiB, not for 7.
  const bool bytes_fit = room->available_bytes >= need->stored_bytes &&
                         room->available_bytes - need->stored_bytes >= keep_bytes;
  const bool inodes_fit = !room->available_inodes || (*room->available_inodes >= need->inodes &&
                                                      *room->available_inodes - need->inodes >= keep_inodes);
  if (bytes_fit && inodes_fit) return {};

  // The noted amounts include what must stay free, so they are the free room at which this same
  // check would pass.
  note_room_shortage(where, RoomNeed{need->stored_bytes + keep_bytes,
                                     room->available_inodes ? std::optional(need->inodes + keep_inodes)
                                                            : std::nullopt});
  const bool counted = room->available_inodes.has_value();
  std::string text = "Commit " + commit_id + (repair ? " tidak dapat di-checkout ulang" : " ditolak") +
                     ": checkout akan menulis " + count_text(need->files, "berkas") + " (" +
                     size_text(need->content_bytes) + " isi, " + size_text(need->stored_bytes) + " di disk";
  if (counted) text += ", " + count_text(need->inodes, "inode");
  text += "), sedangkan disk " + disk_name(where) + " tersisa " + size_text(room->available_bytes);
  if (counted) text += " dan " + count_text(*room->available_inodes, "inode");
  text += "; " + size_text(keep_bytes);
  if (counted) text += " dan " + count_text(keep_inodes, "inode");
  text += " harus tetap kosong.";
  return fail(std::move(text));
}

}  // namespace gate
