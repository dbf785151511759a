#pragma once
// The room a checkout needs, checked before it writes anything: a commit
// that passes validation may still carry files the station never reads, and
// its checkout must not fill the data directory's file system (the ledger
// lives there and must keep storing decisions).
//
// The checkout's paths are known before it runs (checkout_paths.hpp): the
// files of the commit at those paths are what it writes. Each counts as the file system stores it: its size
// rounded up to the block size and one inode; each folder it makes (in the
// working tree, and beside it for the files moved aside, checkout_undo.hpp)
// one inode and one block; the index it writes anew its size and one inode.
// Sizes come from the object headers, so nothing is inflated to measure
// them. Nothing is credited for what the checkout removes: the files it
// replaces stay aside until it has completed.
//
// The commit is refused when one of its files is larger than the largest
// snapshot file the station reads (128 MiB), or when the checkout would not
// fit in what the file system has left (statvfs: free blocks and, where the
// file system keeps a fixed number, free inodes) with room to spare:
// - a checkout that brings another commit keeps the transfer's free-space
//   reserve (GATE_MIN_FREE_DISK_BYTES) and kCheckoutInodeReserve inodes free;
// - a checkout of the commit HEAD already names and the index holds (a
//   repair of the working tree) keeps only a floor for the ledger (kRepairFloorBytes, or the
//   reserve when that is smaller, and kRepairFloorInodes), since it puts
//   back files the commit had on the disk before;
// - a checkout that writes no file and makes no folder (it only removes)
//   is never refused.
// A file system that cannot be asked for its room passes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/expected.hpp"
#include "sync/checkout_paths.hpp"

struct git_repository;
struct git_commit;

namespace gate {

inline constexpr std::uint64_t kMaxCheckoutFileBytes = 128ull * 1024 * 1024;
inline constexpr std::uint64_t kCheckoutInodeReserve = 1024;
inline constexpr std::uint64_t kRepairFloorBytes = 1024 * 1024;
inline constexpr std::uint64_t kRepairFloorInodes = 64;

// What a checkout would write.
struct CheckoutNeed {
  std::uint64_t files = 0;          // files and symbolic links it writes
  std::uint64_t folders = 0;        // folders it makes in the working tree
  std::uint64_t content_bytes = 0;  // the files' own sizes
  // Blocks (in bytes) and inodes of all of them, of the folders the moved
  // files are kept in and of the new index.
  std::uint64_t stored_bytes = 0;
  std::uint64_t inodes = 0;
  std::uint64_t largest_bytes = 0;
  std::string largest_path;
};

// Measures the checkout of `commit` that writes or removes `paths` on a
// file system of `block_size`.
// Fails with libgit2's text when a tree or an object header cannot be read.
Expected<CheckoutNeed> measure_checkout(git_repository* repository, const git_commit* commit,
                                        const CheckoutPaths& paths, std::uint64_t block_size);

// Measures the checkout of `commit` (40 hex digits) over `paths` and fails,
// naming the commit, the file count and the sizes, when it is refused; a
// refusal for room is noted for the poll loop (room_wait.hpp).
Status ensure_checkout_room(git_repository* repository, const git_commit* commit, const std::string& commit_id,
                            const CheckoutPaths& paths);

}  // namespace gate
