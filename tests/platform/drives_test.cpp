// The drive stand-ins: the mount table, which mounts count as drives, their
// labels and removable flags from sysfs, libblkid and /dev/disk/by-label,
// and the extra drive roots of the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/block_devices.hpp"
#include "platform/drives.hpp"
#include "platform/mountinfo.hpp"
#include "support/common/env_guard.hpp"
#include "support/common/temp_dir.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Recorded from machines with a USB stick, a snap, an NFS share and a
// container's bind mounts.
constexpr std::string_view kMountinfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
    "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=12332120k,mode=755\n"
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "30 27 0:45 / /home rw,relatime shared:1 - btrfs /dev/sda2 rw,subvol=/home\n"
    "31 27 254:0 /var/lib/docker/hosts /etc/hosts rw,relatime - ext4 /dev/vda rw\n"
    "40 27 7:3 / /snap/core/1 ro,nodev,relatime shared:5 - squashfs /dev/loop3 ro\n"
    "41 27 7:4 / /mnt/citra rw,relatime - ext4 /dev/loop4 rw\n"
    "50 27 0:55 / /mnt/share rw,relatime - nfs4 server:/export rw,vers=4.2\n"
    "120 27 8:17 / /media/ana/KARTU\\040GAT\xc3\x89 rw,nosuid,nodev shared:60 master:2 - vfat /dev/sdb1 rw,uid=1000\n"
    "121 27 8:33 / /media/ana/NTFS rw,nosuid shared:61 - fuseblk /dev/sdc1 rw,user_id=0\n"
    "130 27 8:49 / /media/ana/LAMA rw - ext4 /dev/sdd1 rw\n"
    "131 27 0:60 / /media/ana/LAMA rw - tmpfs tmpfs rw\n"
    "this line is not a mount\n"
    "140 27 8:65 / /mnt/tanpa\\134label rw - ext4 /dev/sde1 rw";

TEST(MountTable, FieldsAreUnescapedAndBrokenLinesSkipped) {
  const auto mounts = parse_mountinfo(kMountinfo);
  ASSERT_EQ(mounts.size(), 14u);
  const MountEntry& stick = mounts[9];
  EXPECT_EQ(stick.major, 8u);
  EXPECT_EQ(stick.minor, 17u);
  EXPECT_EQ(stick.root, "/");
  EXPECT_EQ(stick.mount_point, "/media/ana/KARTU GAT\xc3\x89");
  EXPECT_EQ(stick.mount_options, (std::vector<std::string>{"rw", "nosuid", "nodev"}));
  EXPECT_EQ(stick.fs_type, "vfat");
  EXPECT_EQ(stick.source, "/dev/sdb1");
  EXPECT_EQ(stick.super_options, (std::vector<std::string>{"rw", "uid=1000"}));
  EXPECT_EQ(mounts[13].mount_point, "/mnt/tanpa\\label") << "the last line needs no line feed";
  EXPECT_TRUE(is_read_only_mount(mounts[6]));
  EXPECT_FALSE(is_read_only_mount(mounts[7]));
  EXPECT_EQ(unescape_mount_field("a\\011b\\012c\\9d\\04"), "a\tb\nc\\9d\\04");
}

class RecordedFacts final : public BlockDeviceFacts {
 public:
  std::map<std::string, std::string> labels;  // by source
  std::map<std::string, bool> removables;
  bool removable(const MountEntry& m) override { return removables[m.source]; }
  std::optional<std::string> volume_label(const MountEntry& m) override {
    const auto it = labels.find(m.source);
    if (it == labels.end()) return std::nullopt;
    return it->second;
  }
};

TEST(MountTable, DrivesAreTheVisibleMountsOfBlockDevices) {
  RecordedFacts facts;
  facts.labels = {{"/dev/vda", "cloudimg-rootfs"}, {"/dev/sdb1", " KARTU GAT\xc3\x89 "}, {"/dev/sdc1", "   "}};
  facts.removables = {{"/dev/sdb1", true}, {"/dev/sdc1", true}};
  const std::vector<DriveInfo> expected = {
      {"/", "cloudimg-rootfs", false},
      {"/home", "home", false},
      {"/mnt/citra", "citra", false},
      {"/media/ana/KARTU GAT\xc3\x89", "KARTU GAT\xc3\x89", true},
      {"/media/ana/NTFS", "NTFS", true},
      {"/mnt/tanpa\\label", "tanpa\\label", false},
  };
  EXPECT_EQ(drives_from_mounts(parse_mountinfo(kMountinfo), facts), expected);
}

TEST(DriveLabels, TrimmedLabelElseTheRootsName) {
  const struct {
    std::optional<std::string> label;
    const char* root;
    const char* shown;
  } cases[] = {{"  STICK\t", "/media/x", "STICK"},   {"\xe3\x80\x80", "/media/KARTU", "KARTU"},
               {std::nullopt, "/media/u/KARTU/", "KARTU"}, {std::nullopt, "/", "/"},
               {"", "/mnt/data", "data"}};
  for (const auto& c : cases) EXPECT_EQ(drive_label(c.label, c.root), c.shown) << c.root;

  EXPECT_EQ(extra_drive_roots("/srv/usb-a::/srv/usb-b/:/srv/usb-a"),
            (std::vector<DriveInfo>{{"/srv/usb-a", "usb-a", true}, {"/srv/usb-b/", "usb-b", true}}));
  EXPECT_TRUE(extra_drive_roots("").empty());
}

TEST(DriveLabels, SystemSourceAddsTheExtraRoots) {
  TempDir dir;
  fs::create_directories(dir / "stick");
  test::EnvGuard env;
  env.set(kExtraDriveRootsVariable, (dir / "stick").c_str());
  const auto drives = SystemDriveSource().list_drives();
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives.back(), (DriveInfo{dir / "stick", "stick", true}));
}

// A sysfs tree as the kernel lays it out for a SATA disk, a USB stick that
// calls itself fixed, and an SD card.
TEST(BlockDevices, RemovableFromTheAttributeOrTheUsbBus) {
  TempDir dir;
  const fs::path sys = dir / "sys";
  fs::create_directories(sys / "bus" / "usb");
  fs::create_directories(sys / "bus" / "pci");
  const fs::path pci = sys / "devices" / "pci0000:00";
  const fs::path sata = pci / "0000:00:17.0" / "ata1" / "host0" / "block" / "sda";
  const fs::path usb = pci / "0000:00:14.0" / "usb2";
  const fs::path stick = usb / "2-1" / "2-1:1.0" / "host6" / "block" / "sdb";
  const fs::path sd = pci / "0000:00:1c.0" / "mmc0" / "block" / "mmcblk0";
  for (const auto& d : {sata / "sda1", stick / "sdb1", sd / "mmcblk0p1"}) fs::create_directories(d);
  write_text(sata / "removable", "0\n");
  write_text(stick / "removable", "0\n");
  write_text(usb / "2-1" / "removable", "removable\n");
  write_text(sd / "removable", "1\n");
  fs::create_directory_symlink("../../../bus/usb", usb / "subsystem");
  fs::create_directory_symlink("../../bus/pci", pci / "subsystem");
  fs::create_directories(sys / "dev" / "block");
  const auto link = [&](const char* number, const fs::path& target) {
    fs::create_directory_symlink(fs::relative(target, sys / "dev" / "block"), sys / "dev" / "block" / number);
  };
  link("8:1", sata / "sda1");
  link("8:17", stick / "sdb1");
  link("179:1", sd / "mmcblk0p1");

  const struct {
    std::uint32_t major, minor;
    bool removable;
  } cases[] = {{8, 1, false}, {8, 17, true}, {179, 1, true}, {8, 33, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(sysfs_removable(sys, c.major, c.minor), c.removable) << c.major << ":" << c.minor;
  }
}

TEST(BlockDevices, LabelsFromUdevLinksAndFromTheFileSystem) {
  EXPECT_EQ(decode_udev_escapes("KARTU\\x20GAT\\xc3\\x89"), "KARTU GAT\xc3\x89");
  EXPECT_EQ(decode_udev_escapes("a\\xZZ\\x4"), "a\\xZZ\\x4");

  TempDir dir;
  write_text(dir / "dev" / "sdb1", "");
  write_text(dir / "dev" / "sdc1", "");
  fs::create_directories(dir / "by-label");
  fs::create_symlink("../dev/sdb1", dir / "by-label" / "KARTU\\x20GATE");
  EXPECT_EQ(by_label_volume_label(dir / "by-label", dir / "dev" / "sdb1"), "KARTU GATE");
  EXPECT_EQ(by_label_volume_label(dir / "by-label", dir / "dev" / "sdc1"), std::nullopt);
  EXPECT_EQ(by_label_volume_label(dir / "tidak-ada", dir / "dev" / "sdb1"), std::nullopt);

  // libblkid reads the label from the superblock of a real file system.
  const fs::path image = dir / "stick.img";
  const std::string mkfs = "mke2fs -q -F -t ext4 -L 'KARTU GAT\xc3\x89' '" + image.string() + "' 1024 >/dev/null 2>&1";
  if (std::system(mkfs.c_str()) != 0) GTEST_SKIP() << "mke2fs is not installed";
  EXPECT_EQ(blkid_volume_label(image), "KARTU GAT\xc3\x89");
  write_text(dir / "kosong.img", std::string(1 << 20, '\0'));
  EXPECT_EQ(blkid_volume_label(dir / "kosong.img"), std::nullopt);
  EXPECT_EQ(blkid_volume_label(dir / "tidak-ada.img"), std::nullopt);
}

}  // namespace
}  // namespace gate
