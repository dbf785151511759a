// A clone damaged the way a power cut, a full disk or a bad sector leaves
// it, on a running station or at a restart: the start stays fail-closed
// when the recorded active commit cannot be read, and the scheduled passes
// set the clone aside, clone afresh and activate the newest commit (the same
// one when nothing newer came) with the anti-replay bindings intact and
// never an older one in service; the set-aside copy goes with that
// activation (it stays while none succeeds), and a rollback works on the
// repaired clone.
#include <gtest/gtest.h>

#include <git2.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/gitserver/process.hpp"
#include "pass_fixture.hpp"
#include "platform/disk_space.hpp"
#include "sync/clone_health.hpp"
#include "sync/commands.hpp"
#include "sync/rollback.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;

class CloneRepair : public SyncPassTest {
 public:  // the damage table's steps take the fixture as an argument
  fs::path git_dir() const { return sync_dir / "repository" / ".git"; }

  // The loose file of an object named by a revision expression of the
  // clone ("<commit>:gates.json").
  fs::path loose_object(const std::string& spec) {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, (sync_dir / "repository").c_str()), 0);
    GitRepository repo(raw);
    git_object* object = nullptr;
    EXPECT_EQ(git_revparse_single(&object, repo.get(), spec.c_str()), 0) << spec;
    const std::string id = oid_hex(*git_object_id(object));
    git_object_free(object);
    return git_dir() / "objects" / id.substr(0, 2) / id.substr(2);
  }

  // The clone's packs unpacked into loose objects, so one can be damaged.
  void unpack_objects() {
    const fs::path packs = git_dir() / "objects" / "pack";
    const fs::path moved = data.path() / "packs";
    fs::create_directories(moved);
    for (const auto& entry : fs::directory_iterator(packs)) fs::rename(entry.path(), moved / entry.path().filename());
    for (const auto& entry : fs::directory_iterator(moved)) {
      if (entry.path().extension() != ".pack") continue;
      run_checked({"sh", "-c", "git unpack-objects -q < '" + entry.path().string() + "'"}, {}, sync_dir / "repository");
    }
  }

  fs::path pack_index() {
    for (const auto& entry : fs::directory_iterator(git_dir() / "objects" / "pack")) {
      if (entry.path().extension() == ".idx") return entry.path();
    }
    ADD_FAILURE() << "no pack index";
    return {};
  }
};

void overwrite(const fs::path& file, std::size_t offset, std::size_t count) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(offset));
  const std::string garbage(count, '\x5a');
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST_F(CloneRepair, DamagedCloneHealsWithinTwoPassesAndNeverServesAnOlderCommit) {
  struct Case {
    const char* damage;
    std::function<void(CloneRepair&, const std::string& active)> apply;
    bool restart;      // the station starts again on the damaged clone (else it runs on)
    bool start_loads;  // after a restart: the recorded commit still reads from the damaged clone
    bool newer;        // a newer revision is published after the damage
  };
  const auto zero = [](CloneRepair& t, const char* ref) { fs::resize_file(t.git_dir() / ref, 0); };
  // Removes an object of the active commit ("<commit><suffix>").
  const auto remove_object = [](std::string suffix) {
    return [suffix](CloneRepair& t, const std::string& active) {
      t.unpack_objects();
      fs::remove(t.loose_object(active + suffix));
    };
  };
  const std::vector<Case> cases = {
      {"truncated object",
       [](CloneRepair& t, const std::string& active) {
         t.unpack_objects();
         fs::resize_file(t.loose_object(active + ":gates.json"), 0);
       },
       true, false, false},
      {"zero-length reference", [&](CloneRepair& t, const std::string&) { zero(t, "refs/remotes/origin/main"); },
       true, true, false},
      {"corrupt pack index",
       [](CloneRepair& t, const std::string&) {
         // The clone copied the remote's loose objects: packed as a fetch would.
         run_checked({"git", "repack", "-a", "-d", "-q"}, {}, t.git_dir().parent_path());
         overwrite(t.pack_index(), 8, 1024);
       },
       true, false, false},
      {"missing tree", remove_object(":acl"), true, false, false},
      {"configuration including itself",
       [](CloneRepair& t, const std::string&) {
         std::ofstream(t.git_dir() / "config", std::ios::app) << "[include]\n\tpath = config\n";
       },
       true, false, true},
      // HEAD is detached at the active commit: nothing but a fetch reads the branch.
      {"zero-length local branch", [&](CloneRepair& t, const std::string&) { zero(t, "refs/heads/main"); }, false,
       false, true},
      {"zero-length origin/HEAD and origin/main",
       [&](CloneRepair& t, const std::string&) {
         zero(t, "refs/remotes/origin/HEAD");
         zero(t, "refs/remotes/origin/main");
       },
       true, true, true},
      {"active root tree missing", remove_object("^{tree}"), false, false, true},
      {"active root tree missing, nothing new", remove_object("^{tree}"), false, false, false},
      {"lock left by a cut write",
       [](CloneRepair& t, const std::string&) {
         fs::copy_file(t.git_dir() / "refs/remotes/origin/main", t.git_dir() / "refs/remotes/origin/main.lock");
       },
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    TearDown();
    fs::remove_all(data.path());
    fs::create_directories(data.path());
    SetUp();

    const std::string a = publish(small_files("rev-a"));
    const std::string b = publish(small_files("rev-b"));
    ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
    ASSERT_EQ(shared_state().active_commit, b);
    ASSERT_EQ(shared_state().previous_good_commit, std::nullopt);
    reset_remote_main(a);  // a previous good commit for the rollback below
    ASSERT_TRUE(perform_sync(app, SyncTrigger::Manual).activated);
    reset_remote_main(b);
    ASSERT_TRUE(perform_sync(app, SyncTrigger::Manual).activated);
    ASSERT_EQ(shared_state().previous_good_commit, a);
    const auto bindings = shared_state().revision_content_bindings;

    c.apply(*this, b);
    const SyncConfig config = **app.config->lock();
    if (c.restart) {
      // The slot is empty until the clone gives the snapshot.
      **app.snapshot->lock() = ActiveSnapshotSlot{};
      auto loaded = load_active_snapshot(sync_dir, config);
      EXPECT_EQ(loaded.has_value(), c.start_loads) << (loaded ? "" : loaded.error().display());
      if (loaded) install_active_snapshot(**app.snapshot->lock(), std::move(*loaded));
    }
    const std::string newest = c.newer ? publish(small_files("rev-c")) : b;
    const std::string newest_revision = c.newer ? "rev-c" : "rev-b";

    // Scheduled passes only, never an older revision in service.
    int passes = 0;
    bool newest_served = false;
    do {
      (void)perform_sync(app, SyncTrigger::Scheduled);
      ++passes;
      const std::string served = active_revision_in_slot();
      EXPECT_TRUE(served == newest_revision || (!newest_served && (served == "rev-b" || served.empty())))
          << "pass " << passes << " served '" << served << "'";
      EXPECT_NE(shared_state().active_commit, a);
      newest_served = newest_served || served == newest_revision;
    } while (passes < 2 && !(newest_served && shared_state().active_commit == newest &&
                             fs::exists(sync_dir / "repository" / "meta.json")));
    EXPECT_EQ(active_revision_in_slot(), newest_revision) << "after " << passes << " passes";
    EXPECT_EQ(shared_state().active_commit, newest);
    for (const auto& binding : bindings) EXPECT_EQ(shared_state().revision_content_bindings.count(binding.first), 1u);
    EXPECT_EQ(clone_damage(sync_dir / "repository"), std::nullopt);
    const std::string warned = logged("Clone lokal tidak dapat dibaca (");
    EXPECT_TRUE(warned.ends_with("); clone disisihkan ke " + (sync_dir / "repository.damaged").string() +
                                 " dan diunduh ulang dari sumber."))
        << warned;
    EXPECT_EQ(warned.find("maximum config include depth"), std::string::npos) << warned;
    EXPECT_FALSE(fs::exists(sync_dir / "repository.damaged")) << "removed once the fresh clone activated";
    auto reloaded = load_active_snapshot(sync_dir, config);
    ASSERT_TRUE(reloaded) << reloaded.error().display();
    EXPECT_EQ(reloaded->revision, newest_revision);

    auto rolled = rollback_snapshot_command(app);
    ASSERT_TRUE(rolled) << rolled.error();
    EXPECT_EQ(active_revision_in_slot(), c.newer ? "rev-b" : "rev-a");
  }
}

// A rollback that meets an unreadable object of the previous commit (which
// no pass reads, since nothing newer needs it) says so, and the next
// scheduled pass fetches the clone afresh, after which the rollback works.
TEST_F(CloneRepair, ARollbackOnADamagedCloneRepairsItOnTheNextPass) {
  const std::string a = publish(small_files("rev-a"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  const std::string b = publish(small_files("rev-b"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  ASSERT_EQ(shared_state().previous_good_commit, a);

  unpack_objects();
  fs::remove(loose_object(a + ":meta.json"));
  auto failed = rollback_snapshot_command(app);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().ends_with(kRollbackCloneDamagedText)) << failed.error();
  EXPECT_EQ(active_revision_in_slot(), "rev-b");

  (void)perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_EQ(active_revision_in_slot(), "rev-b");
  EXPECT_EQ(shared_state().active_commit, b);
  EXPECT_EQ(clone_damage(sync_dir / "repository"), std::nullopt);
  auto rolled = rollback_snapshot_command(app);
  ASSERT_TRUE(rolled) << rolled.error();
  EXPECT_EQ(active_revision_in_slot(), "rev-a");
}

// A source that cannot be reached, or that cannot hand over what it names,
// never costs the station its clone: a damaged clone set aside for a fresh
// one returns when no source answers, and a fetch that fails on the
// source's data leaves a sound clone where it is.
TEST_F(CloneRepair, AnUnreachableOrBrokenSourceNeverCostsTheClone) {
  publish(small_files("rev-a"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  const fs::path clone = sync_dir / "repository";

  fs::resize_file(git_dir() / "refs" / "heads" / "main", 0);
  (*app.config->lock())->repository_url = "file://" + (data.path() / "unreachable.git").string();
  EXPECT_FALSE(perform_sync(app, SyncTrigger::Scheduled).success);
  EXPECT_TRUE(fs::exists(clone / "meta.json")) << "the working tree came back with the clone";
  EXPECT_FALSE(fs::exists(sync_dir / "repository.damaged"));
  EXPECT_EQ(logged("Clone baru gagal; clone lama dikembalikan dari "),
            "Clone baru gagal; clone lama dikembalikan dari " + (sync_dir / "repository.damaged").string() + ".");
  EXPECT_EQ(active_revision_in_slot(), "rev-a");

  (*app.config->lock())->repository_url = remote_url();
  publish(small_files("rev-b"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  ASSERT_EQ(active_revision_in_slot(), "rev-b");

  // The source lost a tree of its newest commit.
  mark = log_mark();
  const std::string c = publish(small_files("rev-c"));
  git_object* tree = nullptr;
  ASSERT_EQ(git_revparse_single(&tree, remote->handle(), (c + ":acl").c_str()), 0);
  const std::string id = oid_hex(*git_object_id(tree));
  git_object_free(tree);
  fs::remove(remote_dir / "objects" / id.substr(0, 2) / id.substr(2));
  for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(perform_sync(app, SyncTrigger::Scheduled).activated);
  EXPECT_EQ(logged("Clone lokal tidak dapat dibaca ("), "");
  EXPECT_FALSE(fs::exists(sync_dir / "repository.damaged"));
  EXPECT_TRUE(fs::exists(clone / "meta.json"));
  EXPECT_EQ(active_revision_in_slot(), "rev-b");
}

// Whoever fetches gets the repair: a fetch on its own (as gate discovery
// makes one) past a first clone killed part-way and past a damaged clone.
TEST_F(CloneRepair, AFetchOnItsOwnGetsPastAnUnusableClone) {
  const std::string a = publish(small_files("rev-a"));
  const fs::path clone = sync_dir / "repository";
  const struct {
    const char* leftover;
    std::function<void()> make;
  } cases[] = {
      {"first clone killed part-way",
       [&] {
         fs::remove_all(clone);
         git_repository* raw = nullptr;
         ASSERT_EQ(git_repository_init(&raw, clone.c_str(), 0), 0);  // no reference, HEAD unborn
         git_repository_free(raw);
       }},
      {"zero-length reference",
       [&] {
         ASSERT_TRUE(fetch_from_sources(sync_dir, **app.config->lock()));
         fs::resize_file(git_dir() / "refs" / "remotes" / "origin" / "main", 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftover);
    c.make();
    auto fetched = fetch_from_sources(sync_dir, **app.config->lock());
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(fetched->commit, a);
    EXPECT_EQ(clone_damage(clone), std::nullopt);
  }
}

TEST_F(CloneRepair, SetAsideCopyMakesWayWhenTheFreeSpaceReserveNeedsItsRoom) {
  publish(small_files("rev-a"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  fs::resize_file(git_dir() / "refs" / "remotes" / "origin" / "main", 0);
  // The disk has room for the fresh clone only once the damaged copy is gone.
  const fs::path aside = sync_dir / "repository.damaged";
  set_disk_space_probe([&](const fs::path&) {
    return std::optional<std::uint64_t>(fs::exists(aside) ? std::uint64_t{1} << 20 : std::uint64_t{64} << 30);
  });
  auto fetched = fetch_from_sources(sync_dir, **app.config->lock());
  set_disk_space_probe(nullptr);
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(logged("Salinan clone rusak "),
            "Salinan clone rusak " + aside.string() + " dihapus untuk memberi ruang bagi unduhan.");
}

TEST_F(CloneRepair, FreshCloneFromALaggingMirrorDoesNotBringAnOlderRevisionBack) {
  publish(small_files("rev-a"));
  const std::string b = publish(small_files("rev-b"));
  ASSERT_TRUE(perform_sync(app, SyncTrigger::Scheduled).activated);
  ASSERT_EQ(shared_state().active_commit, b);

  // The primary goes away and a mirror that never saw rev-b serves rev-a;
  // the clone is gone for good, and the start found nothing to load.
  const fs::path mirror = data.path() / "mirror.git";
  {
    SnapshotRepo lagging = SnapshotRepo::init(mirror, true);
    lagging.commit(small_files("rev-a"));
    git_repository_set_head(lagging.handle(), "refs/heads/main");
  }
  (*app.config->lock())->repository_url = "file://" + (data.path() / "primary-down.git").string();
  (*app.config->lock())->repository_mirrors = {"file://" + mirror.string()};
  fs::resize_file(git_dir() / "refs" / "remotes" / "origin" / "main", 0);
  **app.snapshot->lock() = ActiveSnapshotSlot{};

  auto held = perform_sync(app, SyncTrigger::Scheduled);
  EXPECT_FALSE(held.activated);
  EXPECT_EQ(shared_state().active_commit, b);
  EXPECT_EQ(active_revision_in_slot(), "") << "fail-closed rather than an older snapshot";
  EXPECT_FALSE(logged("yang lebih lama dari snapshot aktif " + b).empty());
  EXPECT_TRUE(fs::exists(sync_dir / "repository.damaged")) << "kept until an activation";
}

}  // namespace
}  // namespace gate::test
