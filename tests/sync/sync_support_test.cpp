#include "sync/sync_support.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <git2.h>

#include "support/common/temp_dir.hpp"
#include "sync/git_handles.hpp"
#include "sync/transport.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

// Whether another process could take the lock right now.
bool other_process_acquires(const fs::path& lock_path) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(acquire_sync_lock(lock_path) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SyncLockFile, SecondTakerIsRefusedUntilTheHolderCloses) {
  test::TempDir dir;
  const auto path = dir / "sync.lock";
  auto first = acquire_sync_lock(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(test::read_text(path), std::to_string(::getpid()));
  EXPECT_FALSE(acquire_sync_lock(path)) << "same process, second handle";
  EXPECT_FALSE(other_process_acquires(path));
  first->release();
  EXPECT_TRUE(other_process_acquires(path));
  auto again = acquire_sync_lock(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(test::read_text(path), std::to_string(::getpid()));
  EXPECT_FALSE(acquire_sync_lock(dir / "missing-dir" / "sync.lock")) << "cannot be opened";
}

TEST(SyncDirs, PrepareRemoveAndProvisioningCheck) {
  test::TempDir dir;
  const auto sync_dir = dir / "data" / "access-sync";
  ASSERT_TRUE(prepare_sync_dirs(sync_dir));
  EXPECT_TRUE(fs::is_directory(sync_dir / "repository"));
  test::write_text(sync_dir / "repository" / "a" / "b.txt", "x");
  ASSERT_TRUE(remove_dir_tree(sync_dir / "repository"));
  EXPECT_FALSE(fs::exists(sync_dir / "repository"));
  EXPECT_TRUE(remove_dir_tree(sync_dir / "never-there")) << "a missing path is success";

  test::write_text(dir / "file", "x");
  auto st = prepare_sync_dirs(dir / "file" / "access-sync");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Direktori access-sync gagal disiapkan: ")) << st.error();

  SyncConfig config;
  EXPECT_EQ(gate_not_provisioned_error(config).error(), "Gate belum diprovisioning oleh administrator.");
  config.gate_id = "G1";
  EXPECT_EQ(gate_not_provisioned_error(config).value(), "G1");
}

TEST(SyncDirs, SaveStateFailsAsIoError) {
  test::TempDir dir;
  fs::create_directories(dir / "sync-state.json" / "occupied");
  auto st = save_sync_state(dir.path(), SyncState{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().category, "io");
  EXPECT_TRUE(st.error().message.starts_with("sync-state.json gagal disimpan: "));
}

// A repository with one commit on main and a few extra references.
struct LocalRepo {
  test::TempDir dir;
  GitRepository repo;
  git_oid commit{};

  LocalRepo() {
    ensure_libgit2();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_init(&raw, (dir / "access-sync" / "repository").c_str(), 0), 0);
    repo.reset(raw);
    git_index* index = nullptr;
    git_repository_index(&index, repo.get());
    git_oid tree_id{};
    git_index_write_tree(&tree_id, index);
    git_index_free(index);
    git_tree* tree = nullptr;
    git_tree_lookup(&tree, repo.get(), &tree_id);
    git_signature* sig = nullptr;
    git_signature_new(&sig, "t", "t@example.invalid", 1700000000, 0);
    EXPECT_EQ(git_commit_create_v(&commit, repo.get(), "HEAD", sig, sig, nullptr, "first", tree, 0), 0);
    git_signature_free(sig);
    git_tree_free(tree);
  }

  void add_ref(const std::string& name) {
    git_reference* ref = nullptr;
    ASSERT_EQ(git_reference_create(&ref, repo.get(), name.c_str(), &commit, 1, nullptr), 0);
    git_reference_free(ref);
  }
};

TEST(SyncDirs, HeadCommitOfTheClone) {
  test::TempDir empty;
  EXPECT_FALSE(detached_head_commit(empty.path())) << "no clone";
  LocalRepo local;
  // A branch HEAD, as a fresh clone has it, is not taken for an activation's.
  EXPECT_FALSE(detached_head_commit(local.dir / "access-sync"));
  ASSERT_EQ(git_repository_set_head_detached(local.repo.get(), &local.commit), 0);
  EXPECT_EQ(detached_head_commit(local.dir / "access-sync"), oid_hex(local.commit));
}

TEST(References, DeleteMatchingGlobOnly) {
  LocalRepo local;
  local.add_ref("refs/seed/main");
  local.add_ref("refs/seed/feature/x");
  local.add_ref("refs/remotes/origin/main");
  EXPECT_EQ(delete_refs_matching(local.repo.get(), "refs/seed/*"), 2u);
  EXPECT_EQ(delete_refs_matching(local.repo.get(), "refs/seed/*"), 0u);
  git_reference* ref = nullptr;
  EXPECT_EQ(git_reference_lookup(&ref, local.repo.get(), "refs/remotes/origin/main"), 0);
  git_reference_free(ref);
}

TEST(References, DefaultBranchChoice) {
  LocalRepo local;
  auto none = resolve_default_branch(local.repo.get(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().category, "git");
  EXPECT_EQ(none.error().message, std::string(kRemoteEmptyText));

  local.add_ref("refs/remotes/origin/release");
  none = resolve_default_branch(local.repo.get(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Branch default remote tidak dapat ditentukan setelah fetch.");

  auto advertised = resolve_default_branch(local.repo.get(), std::string("refs/heads/release"));
  ASSERT_TRUE(advertised);
  EXPECT_TRUE(git_oid_equal(&*advertised, &local.commit));

  local.add_ref("refs/remotes/origin/master");
  auto fallback = resolve_default_branch(local.repo.get(), std::nullopt);
  ASSERT_TRUE(fallback) << "origin/master is the last candidate";
}

}  // namespace
}  // namespace gate
