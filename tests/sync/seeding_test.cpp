// Disk seeding: the core that copies a disk repository into the clone under
// refs/seed/*, and the command around it (sync.lock, shared state, status
// event).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "disk_fixture.hpp"
#include "object_junk.hpp"
#include "platform/clock.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_source.hpp"
#include "sync/commands.hpp"
#include "sync/disk_commands.hpp"
#include "sync/git_handles.hpp"
#include "sync/seed_command.hpp"
#include "sync/seeding.hpp"
#include "sync/sync_support.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::commit_snapshot;
using test::small_snapshot;

// The tests drive seeding at two levels. seed_repository_from_disk takes a sync folder and a
// configuration, and is checked through the clone, sync-state.json and the progress reports.
// seed_from_disk and seed_from_disk_command take the app as well, and are also checked through the
// shared state, the snapshot slot and the status events. The helpers read the clone and the state
// file afresh from disk at each call, so they show what a seeding left behind and not what it
// answered. They take the sync folder as an argument because some tests set up several stations.
class Seeding : public test::StationDiskTest {
 protected:
  // A function that returns a value cannot use ASSERT_*, so a failed open marks the test as failed
  // and still returns a handle, around a null pointer. The clone must exist before this is called.
  GitRepository open_clone(const fs::path& sync) const {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, (sync / "repository").c_str()), 0);
    return GitRepository(raw);
  }
  // Gives full reference names in the iterator's order. An iterator that cannot be created yields
  // the same empty list as a glob that matches nothing.
  std::vector<std::string> refs_matching(const fs::path& sync, const char* glob) const {
    auto repo = open_clone(sync);
    std::vector<std::string> out;
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_glob_new(&raw, repo.get(), glob) != 0) return out;
    GitReferenceIterator it(raw);
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, it.get()) == 0) {
      // The name belongs to the reference, so it is copied into the list before the reference is
      // freed.
      out.emplace_back(git_reference_name(ref));
      git_reference_free(ref);
    }
    return out;
  }
  // A clone without an origin gives an empty string, which differs from any configured URL. The
  // URL is copied into the returned string before the remote that owns it goes out of scope.
  std::string origin_url(const fs::path& sync) const {
    auto repo = open_clone(sync);
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo.get(), "origin") != 0) return "";
    GitRemote remote(raw);
    return git_remote_url(remote.get());
  }
  SyncState state_file(const fs::path& sync) const { return load_sync_state(sync / "sync-state.json"); }

  // Besides keeping the reports, it can raise the cancellation from inside a running copy
  // (cancel_at_start, cancel_at_first_transfer), so those tests need no second thread and no
  // timing.
  test::ProgressRecorder progress;
  test::EventRecorder events;
};

// Three seedings of one station in a row: the first has no clone and makes one, the second finds
// new commits to fetch, the third finds nothing new. The order matters, since each step is checked
// against the sizes or the commit of the one before.
TEST_F(Seeding, FirstSeedingMakesTheCloneAndLaterOnesFetchIntoIt) {
  const fs::path disk = dir / "stick" / "access-sync.git";
  const std::string first = test::SnapshotRepo::init(disk, true, test::ObjectStorage::Packed)
                                .commit(test::render_snapshot(small_snapshot()));

  auto seeded = seed_repository_from_disk(sync_dir, station_config(), disk, false);
  ASSERT_TRUE(seeded) << seeded.error().display();
  EXPECT_EQ(seeded->commit, first);
  EXPECT_EQ(seeded->revision, "rev-0001");
  EXPECT_EQ(seeded->generated_at, "2024-05-01T08:00:00Z");
  EXPECT_TRUE(seeded->cloned);
  EXPECT_FALSE(seeded->activated);
  EXPECT_EQ(seeded->bytes_before, 0u);
  EXPECT_GT(seeded->bytes_after, 0u);
  EXPECT_EQ(origin_url(sync_dir), station_config().repository_url);
  // Origin is set to the configured URL although the objects came from the disk, and no origin
  // branch may appear: nothing has been fetched from that remote yet. The disk's branches live
  // under refs/seed/ instead.
  EXPECT_TRUE(refs_matching(sync_dir, "refs/remotes/origin/*").empty());
  EXPECT_EQ(refs_matching(sync_dir, "refs/seed/*"), std::vector<std::string>{"refs/seed/main"});
  EXPECT_FALSE(fs::exists(clone_dir() / "meta.json")) << "the working tree changes only through an activation";
  EXPECT_FALSE(logged("Menyalin objek dari disk " + disk.string() + " ke clone baru").empty());
  EXPECT_FALSE(logged("Seeding dari disk selesai — commit=" + first + " revisi=rev-0001 objek 0→" +
                      std::to_string(seeded->bytes_after) +
                      " byte; origin tetap https://git.example.invalid/velastor/access-sync.git")
                   .empty());
  const SyncState saved = state_file(sync_dir);
  EXPECT_EQ(saved.last_seeded_from, disk.string());
  ASSERT_TRUE(saved.last_seeded_at);
  EXPECT_NEAR(*saved.last_seeded_at, unix_now_seconds(), 60);
  // A copy without activation does not count as a sync attempt.
  // ActivationFromDiskInstallsTheSnapshot, which does activate, expects this field to be set.
  EXPECT_FALSE(saved.last_attempt_at);

  const auto reports = progress.reports();
  // The first report opens the phase and the last one closes it. At least two more must lie
  // between them, so the copy also reports while it is under way.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), boundary_progress("seed", false));
  EXPECT_TRUE(reports.back().done);
  for (const auto& r : reports) EXPECT_EQ(r.phase, "seed");

  // The disk moves ahead: the next seeding fetches into the existing clone.
  const std::string second = commit_snapshot(disk, test::revision(small_snapshot(), "rev-0002"));
  auto again = seed_repository_from_disk(sync_dir, station_config(), disk, false);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->cloned);
  EXPECT_EQ(again->commit, second);
  EXPECT_EQ(again->revision, "rev-0002");
  // The sizes chain from one seeding to the next: the first goes from 0 to some size N, the second
  // must start at exactly N and end above it.
  EXPECT_EQ(again->bytes_before, seeded->bytes_after);
  EXPECT_GT(again->bytes_after, again->bytes_before) << "the new objects arrive as a pack";
  // The same disk once more: the same commit.
  auto same = seed_repository_from_disk(sync_dir, station_config(), disk, false);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->commit, second);
}

TEST_F(Seeding, RefusalsOfTheCore) {
  fs::create_directories(dir / "plain");
  test::SnapshotRepo::init(dir / "empty.git", true);
  const std::string develop = commit_snapshot(dir / "develop.git", small_snapshot(), true, "refs/heads/develop");
  const std::string missing = (dir / "tidak-ada").string();

  // A row with a commit expects success, and its category and message are left empty and not
  // looked at. The other rows expect a refusal. The develop row shows that a disk without main is
  // accepted when it has another branch.
  const struct {
    const char* name;
    std::string disk;
    std::string category;
    std::string message;  // a prefix when it ends with ": "
    std::optional<std::string> commit;
  } cases[] = {
      {"missing path", missing, "io", "Disk sumber tidak ditemukan di " + missing + ".", std::nullopt},
      {"plain folder", (dir / "plain").string(), "git", "Penyalinan dari disk gagal: ", std::nullopt},
      {"empty repository", (dir / "empty.git").string(), "git",
       "Disk tidak memuat branch apa pun — kemungkinan besar repository di disk masih kosong.", std::nullopt},
      {"only a develop branch", (dir / "develop.git").string(), "", "", develop},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a station folder of its own (station-0 to station-3), so no row finds a clone
    // that an earlier one made.
    const fs::path sync = dir / ("station-" + std::to_string(row++)) / "access-sync";
    fs::create_directories(sync);
    const std::size_t reports_before = progress.reports().size();
    auto seeded = seed_repository_from_disk(sync, station_config(), c.disk, false);
    if (c.commit) {
      ASSERT_TRUE(seeded) << seeded.error().display();
      EXPECT_EQ(seeded->commit, *c.commit);
      continue;
    }
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error().category, c.category);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(seeded.error().message.starts_with(c.message)) << seeded.error().message;
    } else {
      EXPECT_EQ(seeded.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(sync / "sync-state.json")) << "nothing recorded before the copy succeeded";
    if (c.category == "io") {
      // The missing path is found out before the seed phase is opened, so the count of reports
      // stays what it was before the call. The git refusals come later and may have reported
      // already, which is why they are not checked here.
      EXPECT_EQ(progress.reports().size(), reports_before) << "no progress for a missing disk";
    }
  }

  // A plain folder given to a station that has a clone fails at the fetch.
  const fs::path sync = dir / "station-0" / "access-sync";
  // station-0 belonged to the missing-path row and has no clone yet, so this seeding gives it one.
  // The same plain folder that failed above with "Penyalinan dari disk gagal: " on a first copy
  // now fails with the message of the fetch.
  ASSERT_TRUE(seed_repository_from_disk(sync, station_config(), dir / "develop.git", false));
  auto plain = seed_repository_from_disk(sync, station_config(), dir / "plain", false);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message.starts_with("Objek dari disk gagal disalin: ")) << plain.error().message;
}

TEST_F(Seeding, ShownCommitIsTheSeededOneInEveryLayout) {
  // HEAD names "release", which is not main: inspection and seeding agree.
  const struct {
    const char* folder;
    bool bare;
  } cases[] = {{"access-sync.git", true},           {"access-sync.git", false}, {"access-sync", true},
               {"access-sync", false},              {"velastor/access-sync.git", true},
               {"velastor/access-sync.git", false}};
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.bare ? " bare" : " working tree"));
    const fs::path drive = dir / ("drive-" + std::to_string(row));
    const fs::path repo = drive / c.folder;
    commit_snapshot(repo, small_snapshot(), c.bare);
    // The repository holds main at rev-0001 and release at rev-0009, so the revision tells which
    // branch was taken. HEAD is moved only after release exists.
    const std::string release =
        commit_snapshot(repo, test::revision(small_snapshot(), "rev-0009"), c.bare, "refs/heads/release");
    test::set_head(repo, "refs/heads/release");

    test::FixedDrives drives;
    // The drive list is supplied by the test, so detection looks at the folder just built and not
    // at the drives of the machine running the test.
    drives.set({DriveInfo{drive, "STICK", true}});
    auto shown = detect_disk_sources(app, drives);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ((*shown)[0].bare, c.bare);
    EXPECT_EQ((*shown)[0].commit, release);

    // The row number goes up here, after the drive folder has used it too: drive-0 belongs with
    // station-0, drive-1 with station-1. Each layout is thus seeded into a station without a
    // clone.
    const fs::path sync = dir / ("station-" + std::to_string(row++)) / "access-sync";
    fs::create_directories(sync);
    // The path handed over is the one detection returned, not the one the test built, just as a
    // choice from the list of disks would pass it on.
    auto seeded = seed_repository_from_disk(sync, station_config(), (*shown)[0].path, false);
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ(seeded->commit, release);
    EXPECT_EQ(seeded->revision, "rev-0009");
  }
}

// A mount point whose name holds ':' would read as an SSH address
// ("u@127.0.0.1:x") if it reached libgit2 as a plain path.
class ColonFacts final : public BlockDeviceFacts {
 public:
  // Both answers are fixed, because the mount table in the test names block devices that need not
  // exist on the machine.
  bool removable(const MountEntry&) override { return true; }
  std::optional<std::string> volume_label(const MountEntry&) override { return std::string("KARTU"); }
};

TEST_F(Seeding, FolderWithAColonIsReadFromTheDiskNeverOverTheNetwork) {
  const fs::path mount = dir / "media" / "u@127.0.0.1:x kartu";
  const std::string commit = commit_snapshot(mount / "access-sync.git", small_snapshot());
  std::string escaped;
  // The kernel writes a blank in a mount point as the octal escape \040, since blanks separate the
  // fields of mountinfo. "x kartu" thus becomes "x\040kartu", and parse_mountinfo has to turn it
  // back for the candidate path below to match.
  for (const char ch : mount.string()) escaped += ch == ' ' ? std::string("\\040") : std::string(1, ch);
  const std::string mountinfo = "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                "120 27 8:17 / " + escaped + " rw,nosuid,nodev shared:60 - vfat /dev/sdb1 rw\n";
  ColonFacts facts;
  auto drives = drives_from_mounts(parse_mountinfo(mountinfo), facts);
  // The first line of the table is mounted at "/", a real folder here. Left in, it would let the
  // search for candidates look at the machine's own disk and could upset the count of one.
  drives.erase(drives.begin());  // this machine's own root
  const auto candidates = disk_source_candidates(drives);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].path, mount / "access-sync.git");
  const DiskSource shown = inspect_disk_repository(candidates[0], station_config(), std::nullopt);
  EXPECT_EQ(shown.commit, commit) << shown.error.value_or("");

  const std::string url = disk_file_url(fs::canonical(candidates[0].path));
  EXPECT_TRUE(url.starts_with("file:///")) << url;
  EXPECT_NE(url.find("u%40127.0.0.1%3Ax%20kartu/access-sync.git"), std::string::npos) << url;

  // The plain path goes in here, not the URL checked above, so the seeding must do the conversion
  // itself, both for this first copy and for the fetch that follows.
  auto seeded = seed_from_disk(app, candidates[0].path, false);
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_EQ(seeded->commit, commit);
  EXPECT_TRUE(seeded->cloned);
  // An existing clone fetches through the same form.
  auto again = seed_from_disk(app, candidates[0].path, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->cloned);
}

TEST_F(Seeding, CloneNeverDependsOnObjectsBorrowedByTheDisk) {
  // The disk repository keeps its objects in another folder (alternates).
  const fs::path lender = dir / "lender.git";
  const std::string commit = commit_snapshot(lender, small_snapshot());
  const fs::path disk = dir / "stick" / "access-sync.git";
  {
    auto repo = test::SnapshotRepo::init(disk, true);
    git_oid oid;
    ASSERT_EQ(git_oid_fromstr(&oid, commit.c_str()), 0);
    // The disk's own store holds none of the commit's objects; this line lends it the other
    // folder's. It has to be written before the reference is created, because libgit2 by default
    // refuses a reference to an object it cannot find.
    test::write_text(disk / "objects" / "info" / "alternates", (lender / "objects").string() + "\n");
    git_reference* ref = nullptr;
    ASSERT_EQ(git_reference_create(&ref, repo.handle(), "refs/heads/main", &oid, 1, nullptr), 0);
    git_reference_free(ref);
  }
  auto seeded = seed_repository_from_disk(sync_dir, station_config(), disk, false);
  ASSERT_TRUE(seeded) << seeded.error().display();
  EXPECT_EQ(seeded->commit, commit);
  EXPECT_FALSE(fs::exists(clone_dir() / ".git" / "objects" / "info" / "alternates"));

  // With the lender gone, the commit, its tree and the manifest can be read only if the seeding
  // brought the objects themselves into the clone. Checking for the alternates file alone would
  // not show that.
  fs::remove_all(lender);
  auto clone = open_clone(sync_dir);
  auto source = open_commit_tree(clone.get(), commit);
  ASSERT_TRUE(source) << source.error().display();
  auto manifest = parse_meta_envelope(*source, {1});
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->revision, "rev-0001") << "the commit and its manifest are in the clone itself";
}

// The disk hands over git's objects and its branches, nothing else: junk
// beside the objects and the disk's tags stay on the disk. A copy that would
// break the free-space reserve is refused before anything is written,
// naming the disk and the sizes.
TEST_F(Seeding, OnlyGitsObjectsAndTheBranchesComeFromTheDiskWithinTheReserve) {
  const fs::path disk = dir / "stick" / "access-sync.git";
  const test::JunkedSource junk = test::junked_source(disk);
  {
    std::string tags;
    // 2000 tags name the same commit as the disk's head, so they add references but no objects.
    // They go straight into packed-refs, replacing whatever it held; main must therefore be a
    // loose file, as asserted next, or the disk would lose its branch.
    for (int i = 0; i < 2000; ++i) tags += junk.head + " refs/tags/t" + std::to_string(i) + "\n";
    ASSERT_TRUE(fs::exists(disk / "refs" / "heads" / "main")) << "main stays a loose reference";
    test::write_text(disk / "packed-refs", "# pack-refs with: peeled fully-peeled \n" + tags);
  }
  ASSERT_LT(junk.bytes, 1000000u);
  const std::uint64_t reserve = 1000;
  // Only the reserve is changed; the two limits on the reference advertisement keep their
  // defaults.
  set_transfer_limits(TransferLimits{default_transfer_limits().max_ref_advertisement_bytes, reserve,
                                     default_transfer_limits().max_ref_advertisement_time});
  // One byte too few. If the objects took 50000 bytes, the copy would need 50000 + 1000 = 51000
  // free bytes, and the probe answers 50999. The probe holds a reference to this variable, so a
  // later assignment changes its answer.
  std::uint64_t available = reserve + junk.bytes - 1;
  set_disk_space_probe([&available](const fs::path&) { return std::optional<std::uint64_t>(available); });

  auto refused = seed_repository_from_disk(sync_dir, station_config(), disk, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Objek dari disk " + disk.string() + " berukuran " + std::to_string(junk.bytes) +
                                         " byte, sedangkan ruang disk tersisa " + std::to_string(available) +
                                         " byte dan 1000 byte harus tetap kosong; penyalinan ditolak.");
  EXPECT_FALSE(fs::exists(clone_dir())) << "nothing was written";
  EXPECT_FALSE(fs::exists(sync_dir / "sync-state.json"));

  // Exactly enough: after the copy the reserve of 1000 bytes would be left untouched, and that is
  // accepted. Together with the refusal above this fixes the limit to the byte.
  available = reserve + junk.bytes;
  auto seeded = seed_repository_from_disk(sync_dir, station_config(), disk, false);
  ASSERT_TRUE(seeded) << seeded.error().display();
  EXPECT_EQ(seeded->commit, junk.head);
  EXPECT_EQ(test::files_below(clone_dir() / ".git" / "objects"), junk.named) << "git's files, and nothing else";
  EXPECT_EQ(refs_matching(sync_dir, "refs/tags/*"), std::vector<std::string>{});
  EXPECT_EQ(refs_matching(sync_dir, "refs/seed/*"), std::vector<std::string>{"refs/seed/main"});
}

TEST_F(Seeding, CancellationDuringTheCopyStopsIt) {
  // A first copy into a new clone: the flag raised while the object files
  // are copied stops the seeding once they are.
  const fs::path disk = dir / "access-sync.git";
  commit_snapshot(disk, small_snapshot());
  progress.cancel_at_start();
  auto first = seed_repository_from_disk(sync_dir, station_config(), disk, false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().category, "git");
  EXPECT_EQ(first.error().message, "Penyalinan dari disk dibatalkan oleh operator.");
  EXPECT_FALSE(sync_cancel_flag().load()) << "the cancellation is consumed";
  EXPECT_FALSE(fs::exists(sync_dir / "sync-state.json"));
  EXPECT_FALSE(fs::exists(clone_dir() / ".git")) << "the next seeding starts afresh";

  // A fetch into an existing clone stops at its first transfer report.
  ASSERT_TRUE(seed_repository_from_disk(sync_dir, station_config(), disk, false));
  test::GeneratedSpec many;
  many.participants = 300;
  many.photos = 300;
  // The new commit must bring objects the clone lacks. With nothing to transfer there would be no
  // transfer report at which to cancel.
  commit_snapshot(disk, test::generated_snapshot(many));
  progress.cancel_at_first_transfer();
  auto fetch = seed_repository_from_disk(sync_dir, station_config(), disk, false);
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().message, "Penyalinan dari disk dibatalkan oleh operator.");
  EXPECT_FALSE(sync_cancel_flag().load());
  // A cancelled seeding still closes its phase, so whoever follows the progress is not left with
  // an open one.
  EXPECT_TRUE(progress.reports().back().done);
}

TEST_F(Seeding, CommandRecordsTheSeedingInTheSharedStateAndPushesTheStatus) {
  const fs::path disk = dir / "access-sync.git";
  const std::string commit = commit_snapshot(disk, small_snapshot());
  auto answer = seed_from_disk_command(app, disk.string(), false);
  ASSERT_TRUE(answer) << answer.error();
  // The whole text is compared, so key names, their order and the absence of further keys are
  // checked as well. The size after the copy is taken from the answer itself, as it depends on how
  // the objects are stored.
  EXPECT_EQ(answer->dump(), "{\"commit\":\"" + commit +
                                "\",\"revision\":\"rev-0001\",\"generatedAt\":\"2024-05-01T08:00:00Z\","
                                "\"bytesBefore\":0,\"bytesAfter\":" +
                                std::to_string((*answer)["bytesAfter"].get<std::uint64_t>()) +
                                ",\"cloned\":true,\"activated\":false}");
  // The guard that lock() returns lives until the end of this statement, so the state is copied
  // under the lock and later lines can lock again.
  const SyncState shared = **app.sync_state->lock();
  EXPECT_EQ(shared, state_file(sync_dir));
  EXPECT_EQ(shared.last_seeded_from, disk.string());
  const auto statuses = events.of(kStatusEvent);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["last_seeded_from"], disk.string());
  EXPECT_EQ(statuses[0]["syncing"], false);
  EXPECT_EQ(statuses[0]["scanner_state"], "empty") << "nothing was activated";
  EXPECT_FALSE(sync_cancel_flag().load());
}

TEST_F(Seeding, FailedSeedingStillBringsTheSharedStateInLineWithTheFile) {
  const fs::path disk = dir / "access-sync.git";
  commit_snapshot(disk, small_snapshot());
  // Without a gate the copy can succeed but the activation cannot. The command thus fails after
  // the state file was already written, which is the case where shared state and file could drift
  // apart.
  SyncConfig unprovisioned = station_config();
  unprovisioned.gate_id.reset();
  **app.config->lock() = unprovisioned;
  (*app.sync_state->lock())->consecutive_failures = 4;  // an older copy than the file will hold

  auto answer = seed_from_disk_command(app, disk.string(), true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Gate belum diprovisioning oleh administrator.");
  const SyncState file = state_file(sync_dir);
  EXPECT_TRUE(file.last_seeded_at) << "the copy stays recorded";
  EXPECT_EQ(**app.sync_state->lock(), file);
  EXPECT_TRUE(events.of(kStatusEvent).empty()) << "no status after a failure";

  // This refusal comes before any copying, so neither the file nor the shared state may move from
  // what the failed activation left.
  auto missing = seed_from_disk_command(app, (dir / "tidak-ada").string(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Disk sumber tidak ditemukan di " + (dir / "tidak-ada").string() + ".");
  EXPECT_EQ(**app.sync_state->lock(), file);
}

TEST_F(Seeding, CommandWaitsForTheLockAndStopsItsHolder) {
  const fs::path disk = dir / "access-sync.git";
  commit_snapshot(disk, small_snapshot());
  const fs::path lock_path = sync_dir / "sync.lock";

  auto held = acquire_sync_lock(lock_path);
  ASSERT_TRUE(held);
  // The lock stays held throughout and the retry budget is small, so this call has to give up.
  auto busy = seed_from_disk(app, disk, false, SeedLockRetry{3, std::chrono::milliseconds(10)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Sinkronisasi sedang berjalan dan belum bisa dihentikan; coba lagi sebentar lagi.");
  EXPECT_TRUE(sync_cancel_flag().load()) << "a seeding that gives up leaves the flag raised";
  EXPECT_TRUE(events.of(kStatusEvent).empty());

  // The holder lets go while the command waits: the command goes on and
  // lowers the flag.
  sync_cancel_flag().store(false);
  std::thread holder([&] {
    while (!sync_cancel_flag().load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The lock is kept a little longer after the flag goes up, so the command has to go on waiting
    // instead of getting the lock at its first try.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held->release();
  });
  auto seeded = seed_from_disk(app, disk, false, SeedLockRetry{12000, std::chrono::milliseconds(10)});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  holder.join();
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_FALSE(sync_cancel_flag().load());
  EXPECT_TRUE(acquire_sync_lock(lock_path)) << "released at the end";
}

TEST_F(Seeding, DiskBehindTheActiveSnapshotIsCopiedButNotActivated) {
  const fs::path disk = dir / "access-sync.git";
  const std::string old_commit = commit_snapshot(disk, small_snapshot());
  const fs::path newer = dir / "newer.git";
  const std::string new_commit = commit_snapshot(newer, test::revision(small_snapshot(), "rev-0002"));
  set_active_commit(new_commit);

  test::FixedDrives drives;
  // The temporary folder itself plays the drive. access-sync.git in its root is detected,
  // newer.git beside it is not, hence a single source below.
  drives.set({DriveInfo{dir.path(), "D", true}});
  auto shown = detect_disk_sources(app, drives);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_FALSE((*shown)[0].matches_active);

  auto seeded = seed_from_disk(app, disk, false);
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_EQ(seeded->commit, old_commit);
  EXPECT_FALSE(seeded->activated);
  // set_active_commit only names a commit and leaves the slot empty, so a snapshot found here
  // could have come only from the seeding.
  EXPECT_FALSE((*app.snapshot->lock())->snapshot);
}

TEST_F(Seeding, ActivationFromDiskInstallsTheSnapshot) {
  const fs::path disk = dir / "access-sync.git";
  const std::string first = commit_snapshot(disk, small_snapshot());
  auto seeded = seed_from_disk(app, disk, true);
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_TRUE(seeded->activated);
  EXPECT_EQ(seeded->commit, first);
  {
    // The guard is confined to this block, so the slot is unlocked again before the code below
    // goes on to use the app.
    auto slot = app.snapshot->lock();
    ASSERT_TRUE((*slot)->snapshot);
    EXPECT_EQ((*slot)->snapshot->revision, "rev-0001");
    EXPECT_EQ((*slot)->snapshot->gate.id, "G1");
  }
  const SyncState shared = **app.sync_state->lock();
  EXPECT_EQ(shared, state_file(sync_dir));
  EXPECT_TRUE(shared.active_from_disk);
  EXPECT_EQ(shared.active_commit, first);
  EXPECT_TRUE(shared.last_attempt_at);
  EXPECT_TRUE(shared.last_seeded_at);
  const auto statuses = events.of(kStatusEvent);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["scanner_state"], "active");
  EXPECT_EQ(statuses[0]["active_from_disk"], true);
  EXPECT_FALSE(logged("Snapshot diaktifkan langsung dari disk " + disk.string() +
                      " tanpa konfirmasi remote (commit " + first +
                      ", revisi rev-0001). Siklus berikutnya yang berhasil ke "
                      "https://git.example.invalid/velastor/access-sync.git akan mengambil alih.")
                   .empty());
  // What is served is what the activation validated: the commit is read once.
  const auto messages = test::logged_messages();
  // The log is counted from the mark onwards, and before the second activation below can add a
  // validation line of its own.
  EXPECT_EQ(std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(mark), messages.end(),
                          [](const std::string& m) { return m.starts_with("Mulai validasi snapshot"); }),
            1);

  // The disk moves ahead of the active snapshot: the next seeding activates it.
  const std::string ahead = commit_snapshot(disk, test::revision(small_snapshot(), "rev-0002"));
  auto next = seed_from_disk(app, disk, true);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->commit, ahead);
  EXPECT_EQ((*app.sync_state->lock())->active_commit, ahead);
  EXPECT_EQ((*app.snapshot->lock())->snapshot->revision, "rev-0002");
}

// Each seeding chooses among the branches of the disk at hand only: after
// one disk was seeded and activated, an empty disk is refused and a disk
// whose only branch is "develop" (its HEAD naming a missing main) gives that
// branch, never the earlier disk's commit. The commit that was active stays
// reachable through the station's private reference.
TEST_F(Seeding, EachSeedingSeesOnlyTheDiskAtHand) {
  const fs::path first_disk = dir / "first" / "access-sync.git";
  const std::string first = commit_snapshot(first_disk, small_snapshot());
  auto activated = seed_from_disk(app, first_disk, true);
  ASSERT_TRUE(activated) << activated.error();
  ASSERT_EQ(activated->commit, first);

  const fs::path empty_disk = dir / "empty" / "access-sync.git";
  test::SnapshotRepo::init(empty_disk, true);
  const fs::path develop_disk = dir / "develop" / "access-sync.git";
  const std::string develop =
      commit_snapshot(develop_disk, test::revision(small_snapshot(), "rev-0005"), true, "refs/heads/develop");
  // HEAD names a branch that does not exist on this disk, so the choice cannot come from HEAD and
  // has to fall on the one branch there is.
  test::set_head(develop_disk, "refs/heads/main");

  // Both modes are tried, since an activation could otherwise pick up refs/seed/main left by the
  // first disk and activate that disk's commit as if the empty one had supplied it.
  for (const bool activate : {false, true}) {
    SCOPED_TRACE(activate ? "activating" : "copying only");
    auto empty = seed_from_disk(app, empty_disk, activate);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Disk tidak memuat branch apa pun — kemungkinan besar repository di disk masih kosong.");
    // The refusal also clears the branches of the earlier disk; the references under refs/seed/
    // mirror the disk at hand, even when it has none.
    EXPECT_TRUE(refs_matching(sync_dir, "refs/seed/*").empty());
    EXPECT_EQ((*app.sync_state->lock())->active_commit, first) << "nothing of the empty disk is activated";
  }

  auto seeded = seed_from_disk(app, develop_disk, true);
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_EQ(seeded->commit, develop);
  EXPECT_EQ(refs_matching(sync_dir, "refs/seed/*"), std::vector<std::string>{"refs/seed/develop"});
  const SyncState shared = **app.sync_state->lock();
  EXPECT_EQ(shared.active_commit, develop);
  EXPECT_EQ(shared.last_seeded_from, develop_disk.string());
  EXPECT_EQ((*app.snapshot->lock())->snapshot->revision, "rev-0005");

  // The first disk's commit is the previous one now, and no seeded branch
  // reaches it any more: a private reference does.
  EXPECT_EQ(shared.previous_good_commit, first);
  auto clone = open_clone(sync_dir);
  std::vector<std::string> kept;
  // The names of the private references are not fixed by this test: each is resolved to its commit
  // id, and one of them must be the first disk's commit. Objects that no reference reaches may be
  // dropped when a repository is repacked, and a rollback needs the previous commit to be there.
  for (const auto& name : refs_matching(sync_dir, "refs/station/keep/*")) {
    git_object* target = nullptr;
    ASSERT_EQ(git_revparse_single(&target, clone.get(), name.c_str()), 0) << name;
    kept.push_back(oid_hex(*git_object_id(target)));
    git_object_free(target);
  }
  EXPECT_NE(std::find(kept.begin(), kept.end(), first), kept.end());
}

}  // namespace
}  // namespace gate
