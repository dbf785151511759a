// Rollback to the previous good snapshot, the pin it sets, what passes do
// with the pin, and every operation on a clone left between the two renames
// of a compaction.
#include "sync/rollback.hpp"

#include <gtest/gtest.h>

#include "sync/commands.hpp"
#include "sync/compaction.hpp"
#include "sync/sync_pass.hpp"
#include "pass_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

class Rollback : public test::SyncPassTest {
 protected:
  // Two activated revisions: a, then b.
  void activate_two() {
    a = publish(test::small_files("rev-a"));
    ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
    b = publish(test::small_files("rev-b"));
    ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  }

  std::string a, b;
};

TEST_F(Rollback, RestoresPinsAndASecondRollbackGoesBackAgain) {
  activate_two();
  SyncState from_disk = shared_state();
  from_disk.active_from_disk = true;  // a rollback leaves the disk mark as it is
  set_shared_state(from_disk);
  const std::size_t events = status_count();
  auto status = rollback_snapshot_command(app);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["last_result"], "rolled-back");
  EXPECT_EQ((*status)["active_commit"], a);
  EXPECT_EQ((*status)["pinned_commit"], b);
  EXPECT_EQ((*status)["has_previous_snapshot"], true);
  EXPECT_EQ((*status)["suspicious"], true);
  EXPECT_EQ((*status)["syncing"], false);
  EXPECT_EQ(status_count(), events + 1);
  EXPECT_EQ(active_revision_in_slot(), "rev-a");
  const SyncState s = shared_state();
  EXPECT_EQ(file_state(), s);
  EXPECT_EQ(s.previous_good_commit, b);
  EXPECT_EQ(s.active_revision, "rev-a");
  EXPECT_TRUE(s.active_from_disk);
  EXPECT_EQ(test::head_of(sync_dir / "repository"), a);
  ASSERT_EQ(journal().size(), 3u);
  EXPECT_NE(journal().back().find(R"("trigger":"rollback")"), std::string::npos);
  EXPECT_FALSE(logged("Rollback — revisi rev-a (commit " + a + ") dipulihkan; commit " + b +
                      " dipin, sinkronisasi otomatis ditahan sampai operator menyinkronkan ulang.")
                   .empty());

  // A scheduled pass stops at the pin, also for the commit that is active.
  auto pinned = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_EQ(pinned, (SyncNowResult{true, false, "rev-a", std::nullopt, std::nullopt}));
  EXPECT_EQ(shared_state().last_result, "pinned");
  EXPECT_FALSE(logged("Pin rollback aktif (commit ditolak: " + b + "); commit " + b +
                      " tersedia tetapi tidak diaktifkan.")
                   .empty());
  EXPECT_FALSE(logged(": commit " + b +
                      " tersedia tetapi ditahan pin rollback; operator perlu menyinkronkan ulang untuk melepasnya.")
                   .empty());

  // The second rollback returns to b and pins a.
  auto back = rollback_snapshot_command(app);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["active_commit"], b);
  EXPECT_EQ((*back)["pinned_commit"], a);
  EXPECT_EQ(shared_state().previous_good_commit, a);

  // The remote still serves b, now active again.
  EXPECT_EQ(perform_sync(app, SyncTrigger::Scheduled).revision, "rev-b");
  EXPECT_EQ(shared_state().pinned_commit, a) << "a scheduled pass keeps the pin";
  auto manual = perform_sync(app, SyncTrigger::Manual);
  EXPECT_EQ(manual, (SyncNowResult{true, false, "rev-b", std::nullopt, std::nullopt}));
  EXPECT_EQ(shared_state().last_result, "already-current");
  EXPECT_FALSE(shared_state().pinned_commit) << "a manual pass that finds it current releases the pin";
  EXPECT_FALSE(logged("Operator meminta sinkronisasi; pin rollback (" + a + ") dilepas bila siklus ini berhasil.")
                   .empty());
}

TEST_F(Rollback, RefusalsAndFailuresChangeNothingAndEmitNothing) {
  a = publish(test::small_files("rev-a"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  const SyncState before = shared_state();
  const std::size_t events = status_count();

  EXPECT_EQ(rollback_snapshot_command(app).error(), "Tidak ada snapshot sebelumnya yang bisa dipulihkan.");

  app.syncing->store(true);
  EXPECT_EQ(rollback_snapshot_command(app).error(), "Sinkronisasi sedang berjalan; coba lagi sebentar.");
  app.syncing->store(false);

  {
    auto held = acquire_sync_lock(sync_dir / "sync.lock");
    ASSERT_TRUE(held);
    EXPECT_EQ(rollback_snapshot_command(app).error(), "Proses sinkronisasi lain sedang berjalan; coba lagi sebentar.");
  }
  EXPECT_FALSE(app.syncing->load()) << "the flag is released on every path";

  // A previous commit that no longer validates for the gate.
  test::SnapshotFiles broken = test::small_files("rev-x");
  broken.remove("acl/G1.json");
  SyncState with_previous = before;
  with_previous.previous_good_commit = remote->commit(broken, "broken", "refs/heads/other");
  set_shared_state(with_previous);
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).success);  // fetches the other branch's objects
  with_previous = shared_state();
  auto invalid = rollback_snapshot_command(app);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Snapshot sebelumnya tidak lolos validasi: [")) << invalid.error();
  EXPECT_EQ(shared_state(), with_previous);

  with_previous.previous_good_commit = std::string(40, 'f');
  set_shared_state(with_previous);
  auto missing = rollback_snapshot_command(app);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Snapshot sebelumnya tidak tersedia: [")) << missing.error();
  EXPECT_EQ(shared_state(), with_previous);
  EXPECT_EQ(status_count(), events + 2) << "only the pass emitted";
}

// A rollback made while no commit is active pins "unknown"; compaction then
// has no commit to keep for the pin and goes on.
TEST_F(Rollback, UnknownPinDoesNotBlockCompaction) {
  activate_two();
  SyncState s = shared_state();
  s.active_commit.reset();  // what a change of gate leaves
  set_shared_state(s);
  ASSERT_TRUE(rollback_snapshot_command(app));
  EXPECT_EQ(shared_state().pinned_commit, "unknown");
  EXPECT_FALSE(shared_state().previous_good_commit);

  auto clone = test::SnapshotRepo::open(sync_dir / "repository", test::ObjectStorage::Packed);
  for (int i = 0; i < 8; ++i) clone.commit(test::small_files("pack-" + std::to_string(i)), "pack", "refs/heads/packs");
  ASSERT_GE(count_pack_files(sync_dir / "repository").files, 8u);
  compact_repository(sync_dir, shared_state());
  EXPECT_EQ(count_pack_files(sync_dir / "repository").files, 1u);
  EXPECT_TRUE(logged("Pemadatan gagal").empty()) << logged("Pemadatan gagal");
}

// Between the two renames of a compaction the clone has no object store; a
// pass, a rollback and a start-up each put the old store back first.
TEST_F(Rollback, CloneLeftBetweenCompactionRenamesServesEveryOperation) {
  activate_two();
  const fs::path git_dir = sync_dir / "repository" / ".git";
  const auto crash_between_renames = [&] {
    fs::rename(git_dir / "objects", git_dir / "objects-retired");
    ASSERT_FALSE(fs::exists(git_dir / "objects"));
  };

  crash_between_renames();
  SyncConfig config = current_config(app).value();
  auto loaded = load_active_snapshot(sync_dir, config);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->revision, "rev-b");

  crash_between_renames();
  auto rolled = rollback_snapshot_command(app);
  ASSERT_TRUE(rolled) << rolled.error();
  EXPECT_EQ((*rolled)["active_revision"], "rev-a");

  crash_between_renames();
  const std::string c = publish(test::small_files("rev-c"));
  auto pass = perform_sync(app, SyncTrigger::Manual);
  EXPECT_TRUE(pass.activated) << pass.error_message.value_or("");
  EXPECT_EQ(shared_state().active_commit, c);
  EXPECT_FALSE(fs::exists(git_dir / "objects-retired"));
  EXPECT_FALSE(logged("Pemadatan repository sebelumnya terputus; object store lama dari .git/objects-retired "
                      "dipasang kembali.")
                   .empty());
}

}  // namespace
}  // namespace gate
