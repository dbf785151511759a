/*
 * Answers two questions about a block device: whether it is removable, from the sysfs tree, and
 * what its volume label is, either by probing the device with libblkid or from the names of links
 * in a directory. The functions keep no state, and a failed lookup comes back as false or as no
 * label.
 */
#include "platform/block_devices.hpp"

#include <blkid/blkid.h>

#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/text.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// Compares whole components, so /sys/blocks is not within /sys/block, as a string prefix would
// suggest.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

bool sysfs_removable(const fs::path& sysfs_root, std::uint32_t major, std::uint32_t minor) {
  std::error_code ec;
  const fs::path root = fs::canonical(sysfs_root, ec);
  if (ec) return false;
  const fs::path device =
      fs::canonical(root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)), ec);
  if (ec) return false;
  bool attribute_seen = false;
  // Climbs from the device towards the root, because a partition has no "removable" file of its
  // own while its parent disk does.
  for (fs::path dir = device; is_within(dir, root) && dir != root; dir = dir.parent_path()) {
    if (!attribute_seen && fs::is_regular_file(dir / "removable", ec)) {
      // Only the nearest "removable" file counts; a 0 there does not end the climb, since a USB
      // ancestor still makes the answer true.
      attribute_seen = true;
      std::ifstream in(dir / "removable");
      char c = '0';
      if (in.get(c) && c == '1') return true;
    }
    const fs::path subsystem = fs::read_symlink(dir / "subsystem", ec);
    if (!ec && subsystem.filename() == "usb") return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

std::optional<std::string> blkid_volume_label(const fs::path& device) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (probe == nullptr) return std::nullopt;
  std::optional<std::string> label;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
  if (blkid_do_safeprobe(probe) == 0) {
    const char* data = nullptr;
    std::size_t size = 0;
    if (blkid_probe_lookup_value(probe, "LABEL", &data, &size) == 0 && data != nullptr) {
      // Copied here because the data belongs to the probe and ends with blkid_free_probe; strnlen
      // stops at a terminator within size.
      label = std::string(data, ::strnlen(data, size));
    }
  }
  blkid_free_probe(probe);
  return label;
}

std::optional<std::string> by_label_volume_label(const fs::path& by_label_dir, const fs::path& device) {
  std::error_code ec;
  const fs::path target = fs::canonical(device, ec);
  if (ec) return std::nullopt;
  fs::directory_iterator it(by_label_dir, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    std::error_code link_ec;
    const fs::path resolved = fs::canonical(entry.path(), link_ec);
    // Each link has its own error code, so a dangling one is passed over.
    if (!link_ec && resolved == target) return decode_udev_escapes(entry.path().filename().string());
  }
  return std::nullopt;
}

std::string decode_udev_escapes(std::string_view name) { return hex_escapes_decoded(name, "\\x"); }

}  // namespace gate
