// The disk watcher: one event for each change of the set of repositories
// found on the drives, none while nothing changes.
#include <gtest/gtest.h>

#include <thread>

#include "disk_fixture.hpp"
#include "sync/disk_watcher.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::commit_snapshot;
using test::small_snapshot;

class DiskWatch : public test::StationDiskTest {
 protected:
  test::EventRecorder events;
};

TEST_F(DiskWatch, StickPluggedInAndPulledOutGivesOneEventEach) {
  const fs::path fixed = dir / "fixed";
  const fs::path stick = dir / "stick";
  fs::create_directories(fixed);
  const std::string commit = commit_snapshot(stick / "access-sync.git", small_snapshot());
  auto drives = std::make_shared<test::FixedDrives>();
  drives->set({DriveInfo{fixed, "Sistem", false}});

  {
    DiskWatcher watcher(app, drives, 20ms);
    // Nothing on the drives at the start: no event, no log entry.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(events.of(kDiskEvent).empty());

    drives->set({DriveInfo{fixed, "Sistem", false}, DriveInfo{stick, "KARTU GATE", true}});
    ASSERT_TRUE(events.wait_for(kDiskEvent, 1, 60s));
    std::this_thread::sleep_for(150ms);  // several more looks at an unchanged list
    auto seen = events.of(kDiskEvent);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(seen[0][0]["path"], (stick / "access-sync.git").string());
    EXPECT_EQ(seen[0][0]["removable"], true);
    EXPECT_EQ(seen[0][0]["bare"], true);
    EXPECT_EQ(seen[0][0]["commit"], commit);
    EXPECT_EQ(logged("Disk sinkronisasi terdeteksi: "),
              "Disk sinkronisasi terdeteksi: KARTU GATE (" + (stick / "access-sync.git").string() + ")");

    // A new commit on the plugged-in disk is no change of the set.
    commit_snapshot(stick / "access-sync.git", test::revision(small_snapshot(), "rev-0002"));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(events.of(kDiskEvent).size(), 1u);

    const std::size_t mark_before_removal = test::log_mark();
    drives->set({DriveInfo{fixed, "Sistem", false}});
    ASSERT_TRUE(events.wait_for(kDiskEvent, 2, 60s));
    std::this_thread::sleep_for(150ms);
    seen = events.of(kDiskEvent);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], nlohmann::ordered_json::array()) << "the emptied list is pushed too";
    EXPECT_EQ(test::find_logged("Disk sinkronisasi terdeteksi: ", mark_before_removal), "")
        << "no log entry for an empty list";
  }
  // The watcher has stopped: later changes go unreported.
  drives->set({DriveInfo{stick, "KARTU GATE", true}});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.of(kDiskEvent).size(), 2u);
}

TEST_F(DiskWatch, ChangeSeenWhileTheConfigurationIsUnreadableIsNotReportedLater) {
  const fs::path stick = dir / "stick";
  commit_snapshot(stick / "access-sync", small_snapshot(), false);
  test::FixedDrives drives;
  drives.set({DriveInfo{stick, "KARTU", true}});
  (*app.config->lock()).poison();
  std::vector<std::string> previous;
  EXPECT_FALSE(watch_disks_once(app, drives, previous));
  EXPECT_EQ(previous, std::vector<std::string>{(stick / "access-sync").string()});
  EXPECT_FALSE(watch_disks_once(app, drives, previous));
  EXPECT_TRUE(events.of(kDiskEvent).empty());
}

}  // namespace
}  // namespace gate
