#pragma once
// The drives the station looks at for access-sync repositories that an
// operator brings on a USB stick or another disk.
//
// On this platform a drive is a mounted file system of a block device: each
// mount point is a drive root. Pseudo file systems, network file systems,
// bind mounts of a sub-folder and read-only loop-backed system images
// (squashfs snaps and the like) are no drives. Removable comes from sysfs,
// the label from libblkid or /dev/disk/by-label (trimmed), else the mount
// point's last name. The variable GATE_EXTRA_DRIVE_ROOTS adds folders
// (colon-separated) that count as removable drive roots labelled with their
// own name, for stations whose disks mount in unusual places and for tests.
//
// Every scan goes through a DriveSource, which tests replace.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mountinfo.hpp"

namespace gate {

struct DriveInfo {
  std::filesystem::path root;
  std::string label;
  bool removable = false;

  bool operator==(const DriveInfo&) const = default;
};

class DriveSource {
 public:
  virtual ~DriveSource() = default;
  // The drives present now; a root appears once.
  virtual std::vector<DriveInfo> list_drives() = 0;
};

// What the mount-table scan asks the system about one mounted device.
class BlockDeviceFacts {
 public:
  virtual ~BlockDeviceFacts() = default;
  virtual bool removable(const MountEntry& mount) = 0;
  // The raw volume label, none when unknown.
  virtual std::optional<std::string> volume_label(const MountEntry& mount) = 0;
};

inline constexpr const char* kExtraDriveRootsVariable = "GATE_EXTRA_DRIVE_ROOTS";

// Whether a mount is a drive by the rules above.
bool is_drive_mount(const MountEntry& entry);

// The label shown for a drive: the trimmed volume label, else the root's
// last name, else the root as written (for "/").
std::string drive_label(const std::optional<std::string>& volume_label, const std::filesystem::path& root);

// The drives of a mount table, in table order. A mount point mounted over
// again counts only with its last mount (which hides the earlier ones).
std::vector<DriveInfo> drives_from_mounts(const std::vector<MountEntry>& mounts, BlockDeviceFacts& facts);

// The folders of a GATE_EXTRA_DRIVE_ROOTS value as removable drives labelled
// with their last name; empty entries are skipped.
std::vector<DriveInfo> extra_drive_roots(std::string_view value);

// The facts of this machine: the device number of the mount's source node
// (the table shows an anonymous one for btrfs), sysfs under /sys, labels from
// libblkid and then /dev/disk/by-label.
class SystemBlockDeviceFacts final : public BlockDeviceFacts {
 public:
  bool removable(const MountEntry& mount) override;
  std::optional<std::string> volume_label(const MountEntry& mount) override;
};

// /proc/self/mountinfo with SystemBlockDeviceFacts, then the extra roots
// (the variable is read at every scan).
class SystemDriveSource final : public DriveSource {
 public:
  std::vector<DriveInfo> list_drives() override;
};

// The process-wide source the disk commands and the watcher use.
std::shared_ptr<DriveSource> system_drive_source();

}  // namespace gate
