/*
 * Tells how much room a path's file system has and names the disk for messages. Sizes come from
 * statvfs unless a probe is installed, which then supplies the byte count; the name comes from
 * matching the path's device against the mount table.
 */
#include "platform/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/mountinfo.hpp"

namespace gate {

namespace {

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}

DiskSpaceProbe& probe_slot() {
  static DiskSpaceProbe probe;
  return probe;
}

// Returns a copy, so the probe runs after the lock is released and may itself install another one.
std::optional<DiskSpaceProbe> installed_probe() {
  std::lock_guard<std::mutex> lock(probe_mutex());
  if (probe_slot()) return probe_slot();
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path) {
  if (auto probe = installed_probe()) return (*probe)(path);
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<DiskRoom> disk_room(const std::filesystem::path& path) {
  const auto probe = installed_probe();
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    if (!probe) return std::nullopt;
    const auto bytes = (*probe)(path);
    if (!bytes) return std::nullopt;
    // The probe can answer for a path statvfs cannot examine; the block size is then taken as 4096
    // and the inode count stays unknown.
    return DiskRoom{*bytes, 4096, std::nullopt};
  }
  DiskRoom room;
  room.block_size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // f_bavail leaves out blocks reserved for root and is counted in f_frsize units: 1000 blocks of
  // 4096 give 4,096,000 bytes.
  room.available_bytes = static_cast<std::uint64_t>(st.f_bavail) * room.block_size;
  // A file system that makes inodes as it needs them reports none.
  if (st.f_files != 0) room.available_inodes = st.f_favail;
  if (probe) {
    const auto bytes = (*probe)(path);
    if (!bytes) return std::nullopt;
    room.available_bytes = *bytes;
  }
  return room;
}

std::string disk_name(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path.string();
  std::error_code ec;
  // stat followed symbolic links, so the path is resolved as well before it is compared with mount
  // points.
  const std::string where = std::filesystem::weakly_canonical(path, ec).string();
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  // The device's mount whose point holds the path most closely (a device
  // may be mounted at several places).
  std::optional<MountEntry> found;
  for (auto& entry : parse_mountinfo(text.str())) {
    if (entry.major != major(st.st_dev) || entry.minor != minor(st.st_dev)) continue;
    const std::string& point = entry.mount_point;
    // The added slash keeps /mnt/usb from claiming /mnt/usb2.
    const bool holds = point == "/" || where == point || where.starts_with(point + "/");
    // The longest mount point wins, and among equals the later entry.
    if (holds && (!found || point.size() >= found->mount_point.size())) found = std::move(entry);
  }
  if (!found) return path.string();
  // A source that is a path gives "/dev/sdb1 di /media/usb"; one such as tmpfs names no device, so
  // the mount point stands alone.
  if (found->source.starts_with("/")) return found->source + " di " + found->mount_point;
  return found->mount_point;
}

void set_disk_space_probe(DiskSpaceProbe probe) {
  std::lock_guard<std::mutex> lock(probe_mutex());
  probe_slot() = std::move(probe);
}

}  // namespace gate
