// Checkouts on a small file system of the test's own (a loop-mounted ext4
// holding the access-sync directory; root only, skipped elsewhere with the
// reason): files count as the file system stores them, a checkout that
// meets a full disk leaves the working tree as it was and the room free
// again, and the next clean revision goes in at the next pass.
#include "sync/checkout_guard.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/disk_space.hpp"
#include "support/common/loop_mount.hpp"
#include "sync/commands.hpp"
#include "sync/room_wait.hpp"
#include "sync/transfer_watch.hpp"
#include "pass_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Room {
  std::uint64_t bytes = 0;
  std::uint64_t inodes = 0;
};

class CheckoutRoom : public test::SyncPassTest {
 protected:
  void SetUp() override {
    if (auto why = test::loop_mount_unavailable()) GTEST_SKIP() << "needs a loop mount: " << *why;
    SyncPassTest::SetUp();
    limits_ = transfer_limits();
    // A reserve a small file system can keep.
    TransferLimits small = *limits_;
    small.min_free_disk_bytes = kMiB;
    set_transfer_limits(small);
  }
  void TearDown() override {
    set_disk_space_probe(nullptr);
    clear_room_shortage();
    if (limits_) set_transfer_limits(*limits_);
    disk_.reset();
    SyncPassTest::TearDown();
  }

  // The access-sync directory on a file system of its own.
  void mount_disk(test::LoopMountOptions options) {
    disk_ = std::make_unique<test::LoopMount>(data / "disk.img", sync_dir, std::move(options));
    ASSERT_TRUE(prepare_sync_dirs(sync_dir));
  }

  Room room() {
    ::sync();
    struct statvfs st {};
    if (::statvfs(sync_dir.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, st.f_favail};
  }

  fs::path clone() const { return sync_dir / "repository"; }

  std::optional<TransferLimits> limits_;
  std::unique_ptr<test::LoopMount> disk_;
};

struct Flood {
  const char* name;
  test::LoopMountOptions disk;
  std::size_t files;  // one-byte files the flooded revision adds
  bool first;         // the flooded revision is the first the station fetches
};

class ManyTinyFiles : public CheckoutRoom, public ::testing::WithParamInterface<Flood> {};

// A valid revision that also carries thousands of one-byte files: their
// bytes would fit many times over, their blocks or their inodes do not. The
// checkout is refused before it writes anything (also as the first checkout
// into an empty working tree), the ledger's room stays, and the next clean
// revision goes in at the next pass.
TEST_P(ManyTinyFiles, AreRefusedBeforeAnythingIsWrittenAndTheNextCleanRevisionGoesIn) {
  const Flood& flood = GetParam();
  ASSERT_NO_FATAL_FAILURE(mount_disk(flood.disk));
  if (!flood.first) {
    publish(test::small_files("rev-a"));
    ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  }
  const auto before = flood.first ? std::map<std::string, std::string>() : test::working_files(clone());

  test::SnapshotFiles flooded = test::small_files("rev-b");
  for (std::size_t i = 0; i < flood.files; ++i) flooded.set("flood/f" + std::to_string(i), "x");
  const std::string b = publish(flooded);
  const auto refused = perform_sync(app, SyncTrigger::Scheduled);
  ASSERT_FALSE(refused.success);
  EXPECT_EQ(refused.error_category, "git");
  const std::string text = refused.error_message.value_or("");
  // The flood, the JSON files (each names the revision) and files just
  // checked out (racily clean, so written again).
  const std::string begins = "Commit " + b + " ditolak: checkout akan menulis ";
  ASSERT_TRUE(text.starts_with(begins)) << text;
  const std::size_t counted = std::stoul(text.substr(begins.size()));
  EXPECT_GE(counted, flood.files + 1) << text;
  EXPECT_LE(counted, flood.files + 10) << text;
  EXPECT_NE(text.find(" isi, "), std::string::npos) << text;
  EXPECT_NE(text.find("sedangkan disk " + disk_name(clone())), std::string::npos) << text;
  std::printf("[ %s ] %s\n", flood.name, text.c_str());
  EXPECT_FALSE(fs::exists(clone() / "flood")) << "nothing of it is written";
  EXPECT_EQ(test::working_files(clone()), before);
  if (!flood.first) EXPECT_EQ(test::head_of(clone()), shared_state().active_commit);
  const Room left = room();
  EXPECT_GE(left.bytes, kMiB) << "the ledger keeps its room";
  EXPECT_GE(left.inodes, kCheckoutInodeReserve);

  publish(test::small_files("rev-c"));
  const auto next = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_TRUE(next.activated) << next.error_message.value_or("");
  EXPECT_EQ(next.revision, "rev-c");
}

INSTANTIATE_TEST_SUITE_P(
    SmallFileSystems, ManyTinyFiles,
    ::testing::Values(
        // 10,240 blocks of 4 KiB for 12,000 one-byte files; inodes to spare.
        Flood{"blocks", {.size = "40M", .mkfs_args = {"-b", "4096", "-m", "0", "-N", "32768"}}, 12000, false},
        // Blocks to spare for 3,000 files, 2,048 inodes.
        Flood{"inodes", {.size = "64M", .mkfs_args = {"-b", "4096", "-m", "0", "-N", "2048"}}, 3000, false},
        // The same as the first checkout into an empty working tree.
        Flood{"first_checkout", {.size = "64M", .mkfs_args = {"-b", "4096", "-m", "0", "-N", "2048"}}, 3000, true}),
    [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

// The guard is told there is room (a disk filled by something else while
// the checkout runs looks the same to it): the checkout meets the full disk
// part-way. It names the disk and the system's reason, removes what it
// wrote, and leaves the working tree and the free space as they were.
TEST_F(CheckoutRoom, ACheckoutThatMeetsAFullDiskLeavesTheWorkingTreeAndTheRoomAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(mount_disk({.size = "24M", .mkfs_args = {"-b", "4096", "-m", "0"}}));
  publish(test::small_files("rev-a"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  const auto before = test::working_files(clone());

  // Thirty mebibytes of zeros: a small pack, a large file.
  test::SnapshotFiles large = test::small_files("rev-b");
  large.set("extra.bin", std::string(30 * kMiB, '\0'));
  publish(large);
  const Room room_before = room();
  set_disk_space_probe([](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{64} << 30); });
  const std::size_t mark = test::log_mark();
  const auto failed = perform_sync(app, SyncTrigger::Scheduled);
  set_disk_space_probe(nullptr);
  ASSERT_FALSE(failed.success);
  const std::string text = failed.error_message.value_or("");
  EXPECT_TRUE(text.starts_with("Checkout snapshot gagal: disk " + disk_name(clone()) + " penuh (tersisa ")) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  std::printf("[ full disk ] %s\n", text.c_str());
  const auto lines = test::logged_messages();
  EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(), text), 1) << "logged once";

  EXPECT_EQ(test::working_files(clone()), before);
  EXPECT_FALSE(fs::exists(clone() / ".git" / "checkout-undo"));
  EXPECT_EQ(test::head_of(clone()), shared_state().active_commit);
  const Room room_after = room();
  // The fetched pack is all that stays.
  EXPECT_GE(room_after.bytes + kMiB, room_before.bytes)
      << room_before.bytes << " bytes free before, " << room_after.bytes << " after";
  std::printf("[ full disk ] free before the pass %llu KiB, after %llu KiB\n",
              static_cast<unsigned long long>(room_before.bytes / 1024),
              static_cast<unsigned long long>(room_after.bytes / 1024));
  EXPECT_TRUE(room_shortage_noted()) << "the poll loop watches for room";

  publish(test::small_files("rev-c"));
  const auto next = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_TRUE(next.activated) << next.error_message.value_or("");
  EXPECT_EQ(next.revision, "rev-c");
}

}  // namespace
}  // namespace gate
