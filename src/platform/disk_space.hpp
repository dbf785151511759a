#pragma once
// Free space of the file system that holds a path.
//
// The answer is the space an unprivileged process may still fill (the
// blocks left after the file system's reserve), and, where the file system
// keeps a fixed number of inodes, how many of those are left: a file or a
// folder takes one inode and whole blocks, so a million one-byte files fill
// a disk long before a million bytes are written. Tests replace the byte
// count to stand in for a nearly full disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace gate {

// Bytes still available at `path`; nothing when the file system cannot be
// asked (a missing path, say).
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// What a file system has left, as it stores files.
struct DiskRoom {
  std::uint64_t available_bytes = 0;
  std::uint64_t block_size = 0;                    // the unit a file's size is rounded up to
  std::optional<std::uint64_t> available_inodes;  // none: the file system has no fixed count

  bool operator==(const DiskRoom&) const = default;
};

// The room at `path` (the byte count as available_disk_bytes answers it);
// nothing when the file system cannot be asked.
std::optional<DiskRoom> disk_room(const std::filesystem::path& path);

// The file system that holds `path` as an operator finds it: its device and
// its mount point ("/dev/sdb1 di /media/data"), the mount point alone for a
// file system without a device, or the path itself when the mount table
// does not name it.
std::string disk_name(const std::filesystem::path& path);

// Replaces the answer of available_disk_bytes (and the byte count of
// disk_room) for the whole process; an empty function restores the real
// one.
using DiskSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_disk_space_probe(DiskSpaceProbe probe);

}  // namespace gate
