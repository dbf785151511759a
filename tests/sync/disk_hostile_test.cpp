// Disk repositories built to hang or starve the station: special files where
// libgit2 would open a file, configuration includes that leave the
// repository, and a disk that never answers. Every disk read ends within its
// bound, the repository is refused with a text naming the disk, and
// sync.lock is free again afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "disk_fixture.hpp"
#include "support/common/special_files.hpp"
#include "sync/commands.hpp"
#include "sync/disk_commands.hpp"
#include "sync/disk_reader.hpp"
#include "sync/seed_command.hpp"
#include "sync/sync_support.hpp"
#include "support/common/env_guard.hpp"
#include "support/common/file_wait.hpp"
#include "support/common/hang_bound.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::commit_snapshot;
using test::small_snapshot;
using test::write_text;

class HostileDisks : public test::StationDiskTest {
 protected:
  void TearDown() override {
    set_disk_reader_program(std::nullopt);
    set_disk_reader_bounds(DiskReaderBounds{});
    test::StationDiskTest::TearDown();
  }

  // A bare disk repository with a valid snapshot.
  fs::path disk(const std::string& name) {
    const fs::path path = dir / name / "access-sync.git";
    commit_snapshot(path, small_snapshot());
    return path;
  }

  // The operation on its own thread; fails the test (instead of hanging it)
  // when it is still running after `bound`.
  template <class Op>
  auto within(std::chrono::milliseconds bound, Op op) {
    auto future = std::async(std::launch::async, op);
    EXPECT_EQ(future.wait_for(bound), std::future_status::ready) << "still running after " << bound.count() << " ms";
    return future.get();
  }

  bool lock_is_free() { return acquire_sync_lock(sync_dir / "sync.lock").has_value(); }

  test::ProgressRecorder progress;
};

TEST_F(HostileDisks, SpecialFilesAndIncludesFromOutsideAreRefusedNamingTheDisk) {
  const fs::path outside = dir / "outside";
  test::make_fifo(outside / "fifo");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string refusal;  // after "Repository di disk <path> " or "Konfigurasi repository di disk <path> "
    bool seed = false;    // also seeded from (the refusal is the same check)
  };
  const std::vector<Case> cases = {
      {"fifo-include",
       [](const fs::path& d) {
         test::make_fifo(d / "hang");
         write_text(d / "config", "[core]\n\tbare = true\n[include]\n\tpath = hang\n");
       },
       "memuat hang yang bukan berkas biasa atau folder (FIFO); repository ditolak.", true},
      {"include-outside",
       [&](const fs::path& d) { write_text(d / "config", "[core]\nbare = true\n[Include]\n  PATH = \"" + (outside / "fifo").string() + "\" ; x\n"); },
       "menyertakan " + (outside / "fifo").string() + " di luar repository; repository ditolak.", true},
      {"include-if-home",
       [](const fs::path& d) { write_text(d / "config", "[includeIf \"gitdir:/\"]\n\tpath = ~/.gitconfig\n"); },
       "menyertakan ~/.gitconfig di luar repository; repository ditolak."},
      {"include-relative-outside",
       [](const fs::path& d) { write_text(d / "config", "[include] path = ../../outside/fifo\n"); },
       "menyertakan ../../outside/fifo di luar repository; repository ditolak."},
      {"fifo-packed-refs", [](const fs::path& d) { test::make_fifo(d / "packed-refs"); },
       "memuat packed-refs yang bukan berkas biasa atau folder (FIFO); repository ditolak."},
      {"fifo-ref",
       [](const fs::path& d) {
         fs::remove(d / "refs" / "heads" / "main");
         test::make_fifo(d / "refs" / "heads" / "main");
       },
       "memuat refs/heads/main yang bukan berkas biasa atau folder (FIFO); repository ditolak."},
      {"device-pack", [](const fs::path& d) { test::link_to_dev_zero(d / "objects" / "pack" / "pack-0.idx"); },
       "memuat objects/pack/pack-0.idx yang bukan berkas biasa atau folder (perangkat); repository ditolak."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = disk(c.name);
    c.spoil(repo);
    const std::string prefix = c.refusal.starts_with("menyertakan") ? "Konfigurasi repository di disk " : "Repository di disk ";
    const std::string text = prefix + repo.string() + " " + c.refusal;

    const auto shown = within(90s, [&] { return inspect_disk_path(app, repo.string()); });
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->error, text);
    EXPECT_FALSE(shown->commit);
    if (!c.seed) continue;

    const auto seeded = within(90s, [&] { return seed_from_disk(app, repo, true); });
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error(), text);
    EXPECT_TRUE(lock_is_free());
    EXPECT_FALSE((*app.sync_state->lock())->active_commit);
  }

  // An include inside the repository is read as usual.
  const fs::path fine = disk("include-inside");
  write_text(fine / "extra.cfg", "[gc]\n\tauto = 0\n");
  write_text(fine / "config", "[core]\n\tbare = true\n[include]\n\tpath = extra.cfg\n");
  const auto shown = inspect_disk_path(app, fine.string());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->error, std::nullopt);
  EXPECT_TRUE(shown->commit);
  const auto seeded = seed_from_disk(app, fine, true);
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_EQ(seeded->commit, shown->commit);
}

// A disk that answers, with a repository that takes too long to read (a
// reference list of a hundred MiB): the bound still ends the reader, and the
// text names the work that took too long instead of blaming the disk. The
// seeding's reader stands in for the long work by working for ever at the
// step named; the inspection's is a program that reports its step and then
// only works (its bound counts from its start, which a loaded machine may
// spend on starting the station's reader).
TEST_F(HostileDisks, WorkThatTakesTooLongIsNamedNotTheDisk) {
  const fs::path repo = dir / "long-list" / "access-sync.git";
  const std::string commit = commit_snapshot(repo, small_snapshot());
  std::string refs = "# pack-refs with: peeled fully-peeled \n";
  for (int i = 0; refs.size() < (1u << 20); ++i) refs += commit + " refs/tags/t" + std::to_string(i) + "\n";
  write_text(repo / "packed-refs", refs);
  const std::string shown = "Disk " + repo.string() + " menanggapi, tetapi ";

  const fs::path busy = dir / "busy.sh";
  write_text(busy, "#!/bin/sh\necho '{\"step\":\"pembacaan referensi dan snapshot-nya (packed-refs 1 MiB)\"}'\n"
                   "while :; do :; done\n");
  fs::permissions(busy, fs::perms::owner_all);
  set_disk_reader_program(busy);
  set_disk_reader_bounds(DiskReaderBounds{1s, 3s});
  const auto inspected = within(90s, [&] { return inspect_disk_path(app, repo.string()); });
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ(inspected->error, shown + "pembacaan referensi dan snapshot-nya (packed-refs 1 MiB) tidak selesai dalam "
                                      "1 detik; pembacaan dihentikan.");
  set_disk_reader_program(std::nullopt);

  test::EnvGuard env;
  env.set("GATE_TEST_DISK_READER_BUSY_AT", "pengambilan branch");
  const auto seeded = within(90s, [&] { return seed_from_disk(app, repo, true); });
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error(),
            shown + "pengambilan branch-nya (packed-refs 1 MiB) berjalan 3 detik tanpa kemajuan; penyalinan dihentikan.");
  EXPECT_TRUE(lock_is_free());
  EXPECT_FALSE(fs::exists(clone_dir())) << "the copy that was cut short is gone";

  env.set("GATE_TEST_DISK_READER_BUSY_AT", nullptr);
  set_disk_reader_bounds(DiskReaderBounds{});
  const auto again = seed_from_disk(app, repo, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->commit, commit);
}

// A disk that never answers (a reader that hangs, whatever the cause): an
// inspection ends at its bound, a copy at its idle bound or at once on the
// operator's cancel, and sync.lock is free again each time.
TEST_F(HostileDisks, AReaderThatNeverAnswersIsEndedAtItsBoundOrOnCancel) {
  const fs::path repo = disk("stuck");
  const fs::path hang = dir / "hang.sh";
  const fs::path started = dir / "reader-started";
  write_text(hang, "#!/bin/sh\n: > " + started.string() + "\nexec sleep 600\n");
  fs::permissions(hang, fs::perms::owner_all);
  set_disk_reader_program(hang);
  set_disk_reader_bounds(DiskReaderBounds{700ms, 700ms});

  const auto start = std::chrono::steady_clock::now();
  const auto shown = within(90s, [&] { return inspect_disk_path(app, repo.string()); });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->error, "Disk " + repo.string() + " tidak menanggapi dalam 700 ms; pembacaan dihentikan.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 650ms);

  const auto stalled = within(90s, [&] { return seed_from_disk(app, repo, true); });
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "Disk " + repo.string() + " tidak menanggapi selama 700 ms; penyalinan dihentikan.");
  EXPECT_TRUE(lock_is_free());

  // With a bound far beyond the test, only the operator's cancel ends it.
  set_disk_reader_bounds(DiskReaderBounds{600s, 600s});
  fs::remove(started);
  auto seeding = std::async(std::launch::async, [&] { return seed_from_disk(app, repo, true); });
  ASSERT_TRUE(test::wait_for_file(started, test::kHangBound)) << "the reader never started";
  request_sync_cancel();
  ASSERT_EQ(seeding.wait_for(test::kHangBound), std::future_status::ready);
  const auto cancelled = seeding.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Penyalinan dari disk dibatalkan oleh operator.");
  EXPECT_FALSE(sync_cancel_flag().load()) << "the cancellation is consumed";
  EXPECT_TRUE(lock_is_free());

  // The disk is fine after all: with the real reader it is seeded.
  set_disk_reader_program(std::nullopt);
  set_disk_reader_bounds(DiskReaderBounds{});
  const auto seeded = seed_from_disk(app, repo, true);
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_TRUE(seeded->activated);
}

}  // namespace
}  // namespace gate
