// Compaction of the clone's object store from 8 pack files on, with the
// commits the station may still need guarded.
#include "sync/compaction.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "pass_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

class Compaction : public ::testing::Test {
 protected:
  void SetUp() override {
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
