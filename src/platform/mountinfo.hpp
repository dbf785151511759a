#pragma once
// The mount table as the kernel lists it in /proc/self/mountinfo: one line
// per mount,
//
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//
// (mount id, parent id, major:minor, root inside the file system, mount
// point, per-mount options, optional fields ended by "-", file-system type,
// source, super-block options). Blank, tab, line feed and backslash inside
// the paths are written as the octal escapes \040, \011, \012 and \134; any
// other byte, UTF-8 included, stands as it is.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gate {

struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;         // the folder of the file system mounted here ("/" for the whole)
  std::string mount_point;  // unescaped
  std::vector<std::string> mount_options;
  std::string fs_type;
  std::string source;       // unescaped ("/dev/sdb1", "tmpfs", "host:/export", …)
  std::vector<std::string> super_options;

  bool operator==(const MountEntry&) const = default;
};

// Every well-formed line, in order; a line that breaks the layout is
// skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Replaces each backslash followed by three octal digits by that byte.
std::string unescape_mount_field(std::string_view field);

// "ro" among the per-mount or the super-block options.
bool is_read_only_mount(const MountEntry& entry);

}  // namespace gate
