/*
 * Turns the kernel's mount table into the list of drives an operator can pick from. list_drives
 * reads /proc/self/mountinfo, parse_mountinfo makes entries of it, and drives_from_mounts drops
 * hidden mounts and those that are no drives before it asks BlockDeviceFacts about the rest.
 * Folders named in the environment are appended last. Both lists are keyed by root, and the first
 * entry for a root wins.
 */
#include "platform/drives.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/block_devices.hpp"
#include "platform/text.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// File systems that never hold an operator's disk even when their source
// names a device node.
constexpr std::array<std::string_view, 23> kNotDriveTypes = {
    "proc",   "sysfs",     "devtmpfs", "devpts",    "tmpfs",      "overlay",     "cgroup",     "cgroup2",
    "autofs", "mqueue",    "nfs",      "nfs4",      "cifs",       "smb3",        "smbfs",      "ncpfs",
    "9p",     "ceph",      "afs",      "glusterfs", "fuse.sshfs", "fuse.glusterfs", "davfs"};

// Because the first entry wins, a mounted drive keeps its volume label and removable flag when the
// extra roots name the same folder. Roots are compared as written: "/media/a" and "/media/a/"
// count as two.
void append_unique(std::vector<DriveInfo>& drives, DriveInfo drive) {
  for (const auto& d : drives) {
    if (d.root == drive.root) return;
  }
  drives.push_back(std::move(drive));
}

}  // namespace

bool is_drive_mount(const MountEntry& entry) {
  if (!entry.source.starts_with("/dev/")) return false;
  if (entry.root != "/") return false;  // a bind mount of a folder inside another file system
  if (std::find(kNotDriveTypes.begin(), kNotDriveTypes.end(), entry.fs_type) != kNotDriveTypes.end()) return false;
  // Only read-only loop mounts are dropped; a writable image on a loop device still counts as a
  // drive.
  if (entry.source.starts_with("/dev/loop") && is_read_only_mount(entry)) return false;
  return true;
}

std::string drive_label(const std::optional<std::string>& volume_label, const fs::path& root) {
  if (volume_label) {
    std::string trimmed = trim(*volume_label);
    if (!trimmed.empty()) return trimmed;
  }
  fs::path p = root;
  // "/media/usb/" has an empty last name, so its parent "/media/usb" supplies "usb". "/" has no
  // relative part and stays as it is; its empty name then makes the label "/".
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // a trailing separator
  const std::string name = p.filename().string();
  return name.empty() ? root.string() : name;
}

std::vector<DriveInfo> drives_from_mounts(const std::vector<MountEntry>& mounts, BlockDeviceFacts& facts) {
  // The last mount at each mount point, in the order of their first mention.
  std::vector<const MountEntry*> visible;
  std::map<std::string, std::size_t> index;
  for (const auto& m : mounts) {
    // A repeated mount point keeps its first slot but points to the newer entry: mounts at A, B, A
    // give the second A, then B. The pointers stay valid because `mounts` is not changed here.
    auto [it, inserted] = index.emplace(m.mount_point, visible.size());
    if (inserted) {
      visible.push_back(&m);
    } else {
      visible[it->second] = &m;
    }
  }
  std::vector<DriveInfo> out;
  for (const MountEntry* m : visible) {
    // Tested only after hidden mounts are gone: a tmpfs mounted over a disk leaves no drive at
    // that point, since the disk cannot be reached there.
    if (!is_drive_mount(*m)) continue;
    const fs::path root(m->mount_point);
    append_unique(out, DriveInfo{root, drive_label(facts.volume_label(*m), root), facts.removable(*m)});
  }
  return out;
}

std::vector<DriveInfo> extra_drive_roots(std::string_view value) {
  std::vector<DriveInfo> out;
  std::size_t start = 0;
  // "a::b" yields "a", skips the empty piece at 2 and takes "b" from 3. After a trailing colon
  // start equals the size, find returns npos and the loop ends.
  while (start <= value.size()) {
    const std::size_t colon = value.find(':', start);
    const std::size_t end = colon == std::string_view::npos ? value.size() : colon;
    if (end > start) {
      const fs::path root(std::string(value.substr(start, end - start)));
      append_unique(out, DriveInfo{root, drive_label(std::nullopt, root), true});
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

namespace {

struct DeviceNumber {
  std::uint32_t major;
  std::uint32_t minor;
};

// Asks the source node first and falls back to the table's numbers when the node is missing or is
// not a block device.
DeviceNumber device_number(const MountEntry& mount) {
  struct stat st {};
  if (::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    return {::major(st.st_rdev), ::minor(st.st_rdev)};
  }
  return {mount.major, mount.minor};
}

}  // namespace

bool SystemBlockDeviceFacts::removable(const MountEntry& mount) {
  const DeviceNumber n = device_number(mount);
  return sysfs_removable("/sys", n.major, n.minor);
}

std::optional<std::string> SystemBlockDeviceFacts::volume_label(const MountEntry& mount) {
  if (auto label = blkid_volume_label(mount.source)) return label;
  return by_label_volume_label("/dev/disk/by-label", mount.source);
}

std::vector<DriveInfo> SystemDriveSource::list_drives() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  // If the table cannot be opened the text stays empty, so the scan yields just the extra roots
  // instead of failing.
  text << in.rdbuf();
  SystemBlockDeviceFacts facts;
  std::vector<DriveInfo> out = drives_from_mounts(parse_mountinfo(text.str()), facts);
  if (const char* extra = std::getenv(kExtraDriveRootsVariable)) {
    for (auto& d : extra_drive_roots(extra)) append_unique(out, std::move(d));
  }
  return out;
}

std::shared_ptr<DriveSource> system_drive_source() {
  static const auto instance = std::make_shared<SystemDriveSource>();
  return instance;
}

}  // namespace gate
