// The start-up's check of the working tree, made after the snapshot
// validated from the active commit is already in the slot: what it finds,
// what it repairs, and what it holds meanwhile.
#include "sync/startup_tree_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "platform/disk_space.hpp"
#include "sync/commands.hpp"
#include "sync/room_wait.hpp"
#include "pass_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

class StartupTreeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_libgit2();
    sync_dir = dir / "access-sync";
    ASSERT_TRUE(prepare_sync_dirs(sync_dir));
    clone = std::make_unique<test::SnapshotRepo>(test::SnapshotRepo::init(sync_dir / "repository"));
    SyncConfig config;
    config.gate_id = "G1";
    app = make_app_state(config);
    **app.sync_dir->lock() = sync_dir;
  }

  fs::path tree(const std::string& name) const { return sync_dir / "repository" / name; }

  // What the start-up does before the check: `commit` recorded as active,
  // the snapshot validated from its tree and installed.
  void serve(const std::string& commit) {
    SyncState state;
    state.active_commit = commit;
    ASSERT_TRUE(write_sync_state(state, sync_state_path(sync_dir)));
    **app.sync_state->lock() = state;
    auto loaded = validate_active_snapshot(sync_dir, **app.config->lock());
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->commit, commit);
    install_active_snapshot(**app.snapshot->lock(), std::move(loaded->snapshot));
  }

  test::TempDir dir;
  fs::path sync_dir;
  std::unique_ptr<test::SnapshotRepo> clone;
  AppState app;
};

// Each case records `active` in sync-state.json, leaves the working tree as a
// restart may find it, loads the snapshot as the start-up does and runs the
// check. A repair that cannot run keeps the validated snapshot in service,
// with the photos from its commit, and says why in the log and the status.
TEST_F(StartupTreeCheckTest, RepairsWhatDiffersFromTheServedCommitAndHoldsTheCloneMeanwhile) {
  const test::SnapshotFiles files = test::small_files("rev-a");
  const std::string a = clone->commit(files);
  test::SnapshotFiles other = test::small_files("rev-b");
  other.set("photos/P1.jpg", "another face");
  const std::string b = clone->commit(other);
  test::SnapshotFiles unwritable = test::small_files("rev-c");
  unwritable.set("zz" + std::string(300, 'z'), "x");  // a name no file system takes
  const std::string c = clone->commit(unwritable);
  // Less free than the transfers' reserve, more than the repair's floor.
  const std::uint64_t nearly_full = 2 * 1024 * 1024;

  struct Case {
    std::string name;
    std::string active;
    std::function<void()> leave;
    std::optional<std::uint64_t> free_bytes;  // what the disk has left; none: the real answer
    std::string line;                         // the check's last line begins so
    bool repaired;
  };
  const std::string repaired = "Working tree clone dipulihkan ke commit aktif " + a + " (";
  const std::vector<Case> cases = {
      {"clean", a, [&] { clone->checkout(a); }, std::nullopt, "Working tree clone sesuai commit aktif " + a + " (",
       true},
      {"edited by hand, with a stray file", a,
       [&] {
         clone->checkout(a);
         test::write_text(tree("photos/P1.jpg"), "someone else");
         test::write_text(tree("acl/G1.json"), "{}");
         test::write_text(tree("photos/stray.jpg"), "x");
       },
       std::nullopt, repaired, true},
      {"a checkout killed part-way left another commit", a, [&] { clone->checkout(b); }, std::nullopt, repaired,
       true},
      {"a stray file on a disk below the reserve: nothing to write", a,
       [&] {
         clone->checkout(a);
         test::write_text(tree("photos/stray.jpg"), "x");
       },
       nearly_full, repaired, true},
      {"the repair cannot be written", c, [&] { clone->checkout(a); }, std::nullopt,
       "Working tree clone belum dapat dipulihkan ke commit aktif " + c + " ([git] Checkout snapshot gagal: ", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.leave();
    set_disk_space_probe(k.free_bytes ? DiskSpaceProbe([&k](const fs::path&) { return k.free_bytes; })
                                      : DiskSpaceProbe());
    const std::size_t mark = test::log_mark();
    ASSERT_NO_FATAL_FAILURE(serve(k.active));

    StartupTreeCheck check = StartupTreeCheck::begin(app, sync_dir, k.active);
    const std::weak_ptr<const ActiveSnapshot> served = (*app.snapshot->lock())->snapshot;
    EXPECT_EQ(app.working_tree->unchecked_commit(), k.active) << "photos come from the commit meanwhile";
    EXPECT_TRUE(app.syncing->load()) << "no pass starts before the check";
    EXPECT_FALSE(acquire_sync_lock(sync_dir / std::string(kSyncLockFileName))) << "nor a seeding or a rollback";

    check.run();
    set_disk_space_probe(nullptr);
    EXPECT_FALSE(app.syncing->load());
    EXPECT_TRUE(acquire_sync_lock(sync_dir / std::string(kSyncLockFileName)));
    const auto lines = test::logged_messages();
    ASSERT_GT(lines.size(), mark);
    EXPECT_TRUE(lines.back().starts_with(k.line)) << lines.back();
    EXPECT_NE((*app.snapshot->lock())->snapshot, nullptr) << "the validated snapshot stays in service";
    // The check lives on in the poll loop; a snapshot replaced later is freed.
    clear_active_snapshot(**app.snapshot->lock());
    EXPECT_TRUE(served.expired()) << "the check still holds the snapshot it served";
    if (!k.repaired) {
      EXPECT_EQ(app.working_tree->unchecked_commit(), k.active) << "the photos keep coming from the commit";
      EXPECT_EQ((**app.sync_state->lock()).last_error_message, lines.back()) << "the status says why";
      EXPECT_EQ((**app.sync_state->lock()).last_error_category, "git");
      continue;
    }
    EXPECT_EQ(app.working_tree->unchecked_commit(), std::nullopt);
    EXPECT_EQ(test::head_of(sync_dir / "repository"), a);
    EXPECT_EQ(test::read_text(tree("photos/P1.jpg")), files.bytes("photos/P1.jpg"));
    EXPECT_EQ(test::read_text(tree("acl/G1.json")), files.bytes("acl/G1.json"));
    EXPECT_FALSE(fs::exists(tree("photos/stray.jpg")));
  }
}

// A repair that does not fit on the disk is refused before it writes
// anything, names what it needs, keeps the snapshot in service and runs at
// the next attempt once the disk has room (the poll loop makes that attempt
// as soon as the room is there).
TEST_F(StartupTreeCheckTest, ARepairThatDoesNotFitRunsOnceTheDiskHasRoom) {
  const test::SnapshotFiles files = test::small_files("rev-a");
  const std::string a = clone->commit(files);
  clone->checkout(a);
  fs::remove(tree("photos/P1.jpg"));
  std::atomic<std::uint64_t> free_bytes{512 * 1024};
  set_disk_space_probe([&](const fs::path&) { return std::optional<std::uint64_t>(free_bytes.load()); });
  ASSERT_NO_FATAL_FAILURE(serve(a));
  clear_room_shortage();

  StartupTreeCheck::begin(app, sync_dir, a).run();
  const std::string why = (**app.sync_state->lock()).last_error_message.value_or("");
  EXPECT_TRUE(why.starts_with("Working tree clone belum dapat dipulihkan ke commit aktif " + a + " ([git] Commit " + a +
                              " tidak dapat di-checkout ulang: checkout akan menulis 1 berkas ("))
      << why;
  EXPECT_NE(why.find("sedangkan disk " + disk_name(tree("")) + " tersisa 524288 byte"), std::string::npos) << why;
  EXPECT_NE((*app.snapshot->lock())->snapshot, nullptr);
  EXPECT_EQ(app.working_tree->unchecked_commit(), a);
  EXPECT_EQ(read_photo_from_commit(sync_dir, a, "photos/P1.jpg"), files.bytes("photos/P1.jpg"));
  EXPECT_FALSE(fs::exists(tree("photos/P1.jpg"))) << "nothing written";
  EXPECT_FALSE(room_returned());
  EXPECT_FALSE(retry_working_tree_repair(app, sync_dir)) << "still no room";

  free_bytes = std::uint64_t{64} << 30;
  EXPECT_TRUE(room_returned());
  ASSERT_TRUE(retry_working_tree_repair(app, sync_dir));
  EXPECT_EQ(app.working_tree->unchecked_commit(), std::nullopt);
  EXPECT_EQ(test::read_text(tree("photos/P1.jpg")), files.bytes("photos/P1.jpg"));
  EXPECT_TRUE(retry_working_tree_repair(app, sync_dir)) << "nothing owed any more";
  set_disk_space_probe(nullptr);
  clear_room_shortage();
}

// Another process holds sync.lock at the start: the check waits for it
// holding nothing (the status shows no pass), then repairs. When a pass has
// activated another commit by then, its checkout stands.
TEST_F(StartupTreeCheckTest, WaitsForTheCloneWithoutTheBusyFlagAndLeavesALaterActivationAlone) {
  const test::SnapshotFiles files = test::small_files("rev-a");
  const std::string a = clone->commit(files);
  for (const bool moved_on : {false, true}) {
    SCOPED_TRACE(moved_on ? "a pass activated another commit meanwhile" : "the same commit");
    clone->checkout(a);
    test::write_text(tree("photos/P1.jpg"), "someone else");
    ASSERT_NO_FATAL_FAILURE(serve(a));

    auto held = acquire_sync_lock(sync_dir / std::string(kSyncLockFileName));
    ASSERT_TRUE(held);
    const std::size_t mark = test::log_mark();
    StartupTreeCheck check = StartupTreeCheck::begin(app, sync_dir, a);
    EXPECT_FALSE(app.syncing->load());
    std::thread runner([&] { check.run(); });
    const std::string waiting = "sync.lock dipegang proses lain; pemeriksaan working tree clone menunggu.";
    for (;;) {
      const auto lines = test::logged_messages();
      if (std::find(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(), waiting) != lines.end()) break;
      std::this_thread::yield();
    }
    EXPECT_FALSE(app.syncing->load()) << "no pass shows as running while the check waits";
    EXPECT_EQ(app.working_tree->unchecked_commit(), a);
    if (moved_on) (**app.sync_state->lock()).active_commit = std::string(40, 'b');
    held.reset();
    runner.join();

    EXPECT_EQ(app.working_tree->unchecked_commit(), std::nullopt);
    EXPECT_FALSE(app.syncing->load());
    EXPECT_EQ(test::read_text(tree("photos/P1.jpg")), moved_on ? "someone else" : files.bytes("photos/P1.jpg"));
  }
}

// What the photo view shows until the check has run: the commit's blob,
// whatever the working tree holds, and nothing that is not a photo file of
// that tree.
TEST_F(StartupTreeCheckTest, PhotosComeFromTheCommitWhileTheWorkingTreeIsUnchecked) {
  const test::SnapshotFiles files = test::small_files("rev-a");
  const std::string a = clone->commit(files);
  clone->checkout(a);
  test::write_text(tree("photos/P1.jpg"), "someone else");
  fs::remove(tree("photos/P2.png"));

  struct Case {
    std::string path;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"photos/P1.jpg", files.bytes("photos/P1.jpg")},  // edited in the working tree
      {"photos/P2.png", files.bytes("photos/P2.png")},  // removed from it
      {"photos/P9.jpg", std::nullopt},                  // in neither
      {"acl/G1.json", std::nullopt},                    // not under photos/
      {"photos/../acl/G1.json", std::nullopt},
      {"photos", std::nullopt},                          // a directory
  };
  for (const auto& k : cases) {
    EXPECT_EQ(read_photo_from_commit(sync_dir, a, k.path), k.bytes) << k.path;
  }
  EXPECT_EQ(read_photo_from_commit(sync_dir, std::string(40, '0'), "photos/P1.jpg"), std::nullopt);
}

}  // namespace
}  // namespace gate
