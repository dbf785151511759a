// Compaction of the clone's object store from 8 pack files on, with the
// commits the station may still need guarded.
#include "sync/compaction.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <regex>
#include <thread>

#include "pass_fixture.hpp"
#include "stopped_compactor.hpp"
#include "support/gitserver/process.hpp"
#include "sync/pack_rewrite.hpp"
#include "sync/progress.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

class Compaction : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_libgit2();
    mark = test::log_mark();
    sync_dir = dir / "access-sync";
    fs::create_directories(sync_dir);
  }

  // A clone with one pack per commit on main; the state names the last
  // commit active and the first previous.
  void clone_with_packs(int packs) {
    auto clone = test::SnapshotRepo::init(sync_dir / "repository", false, test::ObjectStorage::Packed);
    commits.clear();
    for (int i = 0; i < packs; ++i) commits.push_back(clone.commit(test::small_files("rev-" + std::to_string(i))));
    state.active_commit = commits.back();
    state.previous_good_commit = commits.front();
  }
  std::uint64_t packs() { return count_pack_files(sync_dir / "repository").files; }
  std::string logged(std::string_view needle) const { return test::find_logged(needle, mark); }

  test::TempDir dir;
  fs::path sync_dir;
  std::vector<std::string> commits;
  SyncState state;
  std::size_t mark = 0;
};

TEST_F(Compaction, SevenPacksAreLeftAloneEightBecomeOne) {
  clone_with_packs(7);
  compact_repository(sync_dir, state);
  EXPECT_EQ(packs(), 7u);
  EXPECT_TRUE(logged("Pemadatan").empty());

  fs::remove_all(sync_dir / "repository");
  clone_with_packs(8);
  fs::create_directories(sync_dir / "compact-tmp" / "leftover");  // an interrupted compaction
  compact_repository(sync_dir, state);
  EXPECT_EQ(packs(), 1u);
  EXPECT_FALSE(logged("Pemadatan repository dimulai — 8 pack terkumpul.").empty());
  const std::string done = logged("Pemadatan selesai: ");
  EXPECT_TRUE(std::regex_match(done, std::regex(R"(Pemadatan selesai: \d+\.\d MB → \d+\.\d MB\.)"))) << done;
  EXPECT_FALSE(fs::exists(sync_dir / "compact-tmp"));
  EXPECT_FALSE(fs::exists(sync_dir / "repository" / ".git" / "objects-retired"));
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open(&raw, (sync_dir / "repository").c_str()), 0);
  GitRepository repo(raw);
  for (const auto& c : commits) {
    git_oid oid;
    git_oid_fromstr(&oid, c.c_str());
    git_commit* commit = nullptr;
    EXPECT_EQ(git_commit_lookup(&commit, repo.get(), &oid), 0) << c;
    git_commit_free(commit);
  }
}

// After a force-push of the source no branch reaches the active and the
// previous commit any more; they are carried into the new store all the
// same, and the private references follow the state.
TEST_F(Compaction, GuardedCommitsNoBranchReachesSurviveIt) {
  clone_with_packs(8);
  auto clone = test::SnapshotRepo::open(sync_dir / "repository", test::ObjectStorage::Packed);
  const std::string rewritten = clone.commit(test::small_files("rewritten"), "rewritten", "refs/heads/rewritten");
  git_oid oid;
  git_oid_fromstr(&oid, rewritten.c_str());
  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_create(&ref, clone.handle(), "refs/heads/main", &oid, 1, nullptr), 0);
  git_reference_free(ref);
  ASSERT_EQ(git_reference_lookup(&ref, clone.handle(), "refs/heads/rewritten"), 0);
  ASSERT_EQ(git_reference_delete(ref), 0);
  git_reference_free(ref);

  compact_repository(sync_dir, state);
  clone = test::SnapshotRepo::open(sync_dir / "repository", test::ObjectStorage::Packed);  // the new store
  EXPECT_EQ(logged("Pemadatan gagal"), "");
  EXPECT_FALSE(logged("Pemadatan selesai: ").empty());
  EXPECT_EQ(packs(), 1u);
  const auto target = [&](const char* name) -> std::string {
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, clone.handle(), name) != 0) return "";
    const std::string id = git_oid_tostr_s(git_object_id(obj));
    git_object_free(obj);
    return id;
  };
  EXPECT_EQ(target("refs/station/keep/active"), state.active_commit);
  EXPECT_EQ(target("refs/station/keep/previous"), state.previous_good_commit);
  EXPECT_EQ(target(rewritten.c_str()), rewritten);

  // The next state guards only the new commit: the stale references go.
  state.active_commit = rewritten;
  state.previous_good_commit.reset();
  state.pinned_commit = "unknown";
  for (int i = 0; i < 7; ++i) clone.commit(test::small_files("more-" + std::to_string(i)));
  compact_repository(sync_dir, state);
  EXPECT_EQ(packs(), 1u);
  EXPECT_EQ(target("refs/station/keep/active"), rewritten);
  EXPECT_EQ(target("refs/station/keep/previous"), "");
  EXPECT_EQ(target("refs/station/keep/pinned"), "");
}

// The store git's own fetches leave: thin packs completed with whole bases,
// so an object sits in several packs, as a delta on a base in another pack
// or whole, and a file's revisions form one long delta chain. After a
// force-push the newest revision is a delta on an object no reference
// reaches any more; one reachable object is loose. The new pack holds every
// object the references reach, keeps the deltas (it stays near the size of
// a few revisions, not of all of them) and no chain is deeper than allowed.
TEST_F(Compaction, TheNewPackHoldsEveryReachableObjectAndKeepsTheDeltas) {
  constexpr int kRevisions = kMaxDeltaDepth + 2;
  constexpr std::uint64_t kFileBytes = 128 * 1024;
  const fs::path clone = sync_dir / "repository";
  const std::map<std::string, std::string> env = {
      {"HOME", dir.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "t"},
      {"GIT_AUTHOR_EMAIL", "t@example.invalid"}, {"GIT_COMMITTER_NAME", "t"},
      {"GIT_COMMITTER_EMAIL", "t@example.invalid"}, {"CLONE", clone.string()},
      {"REVISIONS", std::to_string(kRevisions)}, {"BYTES", std::to_string(kFileBytes)}};
  test::run_checked({"sh", "-ec", R"sh(
    git init -q -b main --bare source.git && git init -q -b main work && cd work
    change() { printf '%s' "$1" | dd of=data.bin bs=1 seek="$2" conv=notrunc status=none; }
    fetch() { git -C "$CLONE" -c fetch.unpackLimit=1 fetch -q origin; }
    head -c "$BYTES" /dev/urandom > data.bin
    git add data.bin && git commit -qm r0 && git push -q ../source.git HEAD:refs/heads/main
    git clone -q "file://$PWD/../source.git" "$CLONE"
    i=1; while [ $i -le "$REVISIONS" ]; do
      change "rev$i" $((i * 4096)); git commit -qam "r$i"; git push -q ../source.git HEAD:refs/heads/main; fetch
      i=$((i + 1))
    done
    git reset -q --hard HEAD~2
    change "rev$((REVISIONS - 1))" $(((REVISIONS - 1) * 4096)); change "rev$REVISIONS" $((REVISIONS * 4096))
    change forced 0; git commit -qam forced; git push -qf ../source.git HEAD:refs/heads/main; fetch
    git -C "$CLONE" update-ref refs/heads/main refs/remotes/origin/main
    git -C "$CLONE" update-ref refs/tags/loose "$(echo loose | git -C "$CLONE" hash-object -w --stdin)"
  )sh"},
                    env, dir.path());
  ASSERT_GE(packs(), 8u);
  state.active_commit = test::head_of(clone);
  ASSERT_EQ(state.active_commit->size(), 40u);
  state.previous_good_commit.reset();

  compact_repository(sync_dir, state);
  EXPECT_EQ(logged("Pemadatan gagal"), "");
  ASSERT_EQ(packs(), 1u);
  EXPECT_LT(count_pack_files(clone).bytes, 4 * kFileBytes) << "the deltas are kept";
  const auto fsck =
      test::run_command({"git", "-C", clone.string(), "fsck", "--full", "--no-reflogs", "--no-dangling"}, env);
  EXPECT_EQ(fsck.exit_code, 0) << "every object the references reach is there, whole: " << fsck.output;
  EXPECT_EQ(test::run_checked({"git", "-C", clone.string(), "count-objects"}, env).substr(0, 9), "0 objects");
  fs::path index;
  for (const auto& entry : fs::directory_iterator(clone / ".git" / "objects" / "pack")) {
    if (entry.path().extension() == ".idx") index = entry.path();
  }
  const std::string listing = test::run_checked({"git", "verify-pack", "-v", index.string()}, env);
  unsigned deepest = 0;
  for (std::size_t at = 0; (at = listing.find("chain length = ", at)) != std::string::npos; ++at) {
    deepest = std::max(deepest, static_cast<unsigned>(std::stoul(listing.substr(at + 15))));
  }
  EXPECT_GT(deepest, 1u) << "delta chains are kept";
  EXPECT_LE(deepest, kMaxDeltaDepth);
}

TEST_F(Compaction, AGuardedCommitTheCloneLacksStopsIt) {
  clone_with_packs(8);
  const std::string absent(40, 'e');
  state.active_commit = absent;
  const std::uint64_t before = packs();
  compact_repository(sync_dir, state);
  EXPECT_EQ(logged("Pemadatan gagal: "),
            "Pemadatan gagal: Pemadatan dibatalkan: commit aktif " + absent + " tidak ikut tersalin.");
  EXPECT_EQ(packs(), before) << "the old store stays";
  EXPECT_FALSE(fs::exists(sync_dir / "compact-tmp"));
}

// The store is built in a child process; one that dies without an answer
// (killed, out of memory) half-way through leaves the old store as it was
// and nothing of its own behind.
TEST_F(Compaction, AChildThatDiesWithoutAnswerLeavesTheStoreAsItWas) {
  clone_with_packs(8);
  const fs::path dying = dir / "dying-compactor.sh";
  // Arguments: --gate-compactor <clone> <compact-tmp> <pid> …
  test::write_text(dying, "#!/bin/sh\nmkdir -p \"$3/objects/pack\"\n: > \"$3/objects/pack/pack-half.pack\"\n"
                          "kill -9 $$\n");
  fs::permissions(dying, fs::perms::owner_all);
  set_compactor_program(dying);
  compact_repository(sync_dir, state);
  set_compactor_program(std::nullopt);
  EXPECT_EQ(logged("Pemadatan gagal: "),
            "Pemadatan gagal: proses pemadatan berhenti tanpa jawaban (status " + std::to_string(128 + SIGKILL) + ").");
  EXPECT_EQ(packs(), 8u) << "the old store stays";
  EXPECT_FALSE(fs::exists(sync_dir / "compact-tmp"));

  // The next compaction, with the station's own child, goes through.
  compact_repository(sync_dir, state);
  EXPECT_EQ(packs(), 1u);
}

class StoppedCompactor : public Compaction {
 protected:
  void TearDown() override {
    set_compactor_idle_limit(kCompactorIdleLimit);
    sync_cancel_flag().store(false);
  }
  void fresh_clone() {
    fs::remove_all(sync_dir / "repository");
    clone_with_packs(8);
  }
};

// Stopped, the compactor holds sync for ever unless the station ends it:
// the operator's cancel does, and so does its idle limit (shortened once
// the child has stopped). The old store stays, and the next compaction,
// with a compactor that runs, goes through.
TEST_F(StoppedCompactor, IsEndedByCancelAndByItsIdleLimitAndTheStoreStays) {
  struct Case {
    const char* name;
    std::function<void()> end_it;
    std::string logged;
  };
  const Case cases[] = {
      {"cancel", [] { request_sync_cancel(); }, "Pemadatan gagal: Pemadatan dibatalkan oleh operator."},
      {"idle", [] { set_compactor_idle_limit(std::chrono::milliseconds(200)); },
       "Pemadatan gagal: proses pemadatan tidak menunjukkan kemajuan selama 200 ms; dihentikan."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_clone();
    mark = test::log_mark();
    const test::CompactorStop stop(dir.path());
    std::thread pass([this] { compact_repository(sync_dir, state); });
    const int pid = stop.stopped_pid();
    c.end_it();
    pass.join();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::process_ended(pid));
    EXPECT_EQ(logged("Pemadatan gagal: "), c.logged);
    EXPECT_EQ(packs(), 8u) << "the old store stays";
    EXPECT_FALSE(fs::exists(sync_dir / "compact-tmp"));
    set_compactor_idle_limit(kCompactorIdleLimit);
    sync_cancel_flag().store(false);
  }
  compact_repository(sync_dir, state);
  EXPECT_EQ(packs(), 1u);
}

// A station that ends while its compactor is stopped takes the compactor
// with it, whether it exits on SIGTERM or is killed; the old store stays.
TEST_F(StoppedCompactor, EndsWithTheStation) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    fresh_clone();
    const test::CompactorStop stop(dir.path());
    const pid_t station = ::fork();
    ASSERT_GE(station, 0);
    if (station == 0) {
      compact_repository(sync_dir, state);
      _exit(0);
    }
    const int compactor = stop.stopped_pid();
    ::kill(station, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(station, &status, 0), station);
    ASSERT_GT(compactor, 0);
    EXPECT_TRUE(test::process_ended(compactor));
    EXPECT_EQ(packs(), 8u) << "the old store stays";
  }
}

TEST_F(Compaction, CountsOnlyFilesEndingInPack) {
  const fs::path pack_dir = sync_dir / "repository" / ".git" / "objects" / "pack";
  fs::create_directories(pack_dir);
  test::write_text(pack_dir / "pack-a.pack", std::string(10, 'x'));
  test::write_text(pack_dir / "pack-b.pack", std::string(5, 'x'));
  test::write_text(pack_dir / "pack-a.idx", "idx");
  test::write_text(pack_dir / "pack-c.PACK", "caps");
  test::write_text(pack_dir / "pack-d.pack.tmp", "tmp");
  const PackFileCount count = count_pack_files(sync_dir / "repository");
  EXPECT_EQ(count.files, 2u);
  EXPECT_EQ(count.bytes, 15u);
  EXPECT_EQ(count_pack_files(dir / "nowhere").files, 0u);
}

}  // namespace
}  // namespace gate
