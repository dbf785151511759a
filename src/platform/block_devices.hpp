#pragma once
// What the kernel's sysfs, libblkid and udev's /dev/disk/by-label tell about
// one block device: whether it is removable and which volume label its file
// system carries. Each function takes the folder it reads, so tests point it
// at a stand-in tree.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gate {

// True when the device major:minor is removable: the first "removable"
// attribute found from the device up through its parents (for a partition,
// that of its disk) holds 1, or a device above it belongs to the USB bus (a
// USB hard disk reports removable 0). False when `sysfs_root`/dev/block has
// no such device. `sysfs_root` is /sys outside tests.
bool sysfs_removable(const std::filesystem::path& sysfs_root, std::uint32_t major, std::uint32_t minor);

// The label libblkid reads from the file system on `device` (for example
// /dev/sdb1); none when the device cannot be opened (no permission) or its
// file system has no label.
std::optional<std::string> blkid_volume_label(const std::filesystem::path& device);

// The name of the link in `by_label_dir` (/dev/disk/by-label) that leads to
// `device`, with udev's \xHH escapes decoded; none when no link does.
std::optional<std::string> by_label_volume_label(const std::filesystem::path& by_label_dir,
                                                 const std::filesystem::path& device);

// Decodes udev's escapes in a by-label name: each \xHH becomes that byte.
std::string decode_udev_escapes(std::string_view name);

}  // namespace gate
