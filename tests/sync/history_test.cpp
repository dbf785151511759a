// Revision history of the clone: the newest commits with the revisions they
// name, within the command's limit rules.
#include <gtest/gtest.h>

#include <chrono>

#include "disk_fixture.hpp"
#include "sync/commands.hpp"
#include "sync/history.hpp"
#include "sync/seeding.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::small_snapshot;

// Fixture for listing the clone's recent commits. The tests write commits straight into a
// repository at clone_dir() or seed one from a disk, then read them back through the command or
// list_recent_commits, so no network transfer is involved.
class History : public test::StationDiskTest {
 protected:
  // The clone with `count` snapshot commits on refs/remotes/origin/main,
  // oldest first; returns their ids.
  std::vector<std::string> clone_with_commits(int count) {
    auto repo = test::SnapshotRepo::init(clone_dir(), false);
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) {
      // Snapshot i lands at index i - 1, so after ten commits ids[9] is the newest.
      ids.push_back(repo.commit(test::render_snapshot(test::revision(small_snapshot(), "rev-" + std::to_string(i))),
                                "snapshot " + std::to_string(i), "refs/remotes/origin/main"));
    }
    return ids;
  }
};

TEST_F(History, NewestCommitsFirstWithinTheLimit) {
  const auto ids = clone_with_commits(10);
  auto listed = recent_snapshot_commits_command(app, 3);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& entry = (*listed)[i];
    // Ids count from 0 and revisions from 1: i = 0 expects ids[9] with rev-10, i = 2 expects
    // ids[7] with rev-8.
    EXPECT_EQ(entry["commit"], ids[9 - i]);
    EXPECT_EQ(entry["revision"], "rev-" + std::to_string(10 - i));
    EXPECT_EQ(entry["subject"], "snapshot " + std::to_string(10 - i));
    EXPECT_TRUE(entry["timestamp"].is_number_integer());
  }
  // Lookups by key pass in whatever order the keys stand; position 0 in the serialized text pins
  // commit as the first key.
  EXPECT_EQ((*listed)[0].dump().find("{\"commit\":"), 0u);

  const struct {
    std::optional<std::uint64_t> limit;
    std::size_t entries;
  } limits[] = {{std::nullopt, 5}, {0, 1}, {1, 1}, {20, 10}, {100, 10}};
  for (const auto& l : limits) {
    auto page = recent_snapshot_commits_command(app, l.limit);
    ASSERT_TRUE(page) << page.error();
    // 999 only labels the absent limit in a failure message.
    EXPECT_EQ(page->size(), l.entries) << l.limit.value_or(999);
  }
  // The clone holds ten commits, so limits 20 and 100 both list ten entries; only asking
  // history_limit directly shows the cap of 20.
  EXPECT_EQ(history_limit(100), 20u);
  EXPECT_EQ(history_limit(0), 1u);
  EXPECT_EQ(history_limit(std::nullopt), 5u);
}

TEST_F(History, CommitsWithoutManifestOrMessageAreStillListed) {
  auto repo = test::SnapshotRepo::init(clone_dir(), false);
  repo.commit(test::render_snapshot(small_snapshot()), "snapshot 1", "refs/remotes/origin/main");
  auto files = test::render_snapshot(small_snapshot());
  files.remove("meta.json");
  const std::string no_meta = repo.commit(files, "", "refs/remotes/origin/main");
  auto future = small_snapshot();
  future.schema_version = 9;
  const std::string unsupported = repo.commit(test::render_snapshot(future), "skema baru", "refs/remotes/origin/main");

  const auto listed = list_recent_commits(sync_dir, station_config(), 5);
  // Newest first: the schema 9 commit, the one without meta.json, then the readable one. An
  // unreadable manifest costs an entry its revision, not its place in the list.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].commit, unsupported);
  EXPECT_FALSE(listed[0].revision);
  EXPECT_EQ(listed[1].commit, no_meta);
  EXPECT_FALSE(listed[1].revision);
  EXPECT_EQ(listed[1].subject, "");
  EXPECT_EQ(listed[2].revision, "rev-0001");
  // A missing revision is written as null and an empty subject as an empty string, so each key
  // stays present. The timestamp is taken from the entry because it differs between runs.
  EXPECT_EQ(to_json(listed[1]).dump(),
            "{\"commit\":\"" + no_meta + "\",\"revision\":null,\"subject\":\"\",\"timestamp\":" +
                std::to_string(listed[1].timestamp) + "}");
}

TEST_F(History, SeededCloneWithoutRemoteBranchesStartsFromHead) {
  const fs::path disk = dir / "access-sync.git";
  test::commit_snapshot(disk, small_snapshot());
  test::set_head(disk, "refs/heads/main");
  auto seeded = seed_repository_from_disk(sync_dir, station_config(), disk, false);
  ASSERT_TRUE(seeded) << seeded.error().display();
  const auto listed = list_recent_commits(sync_dir, station_config(), 5);
  // The list has to start from HEAD here, as the seeded clone has no remote branch to start from.
  ASSERT_EQ(listed.size(), 1u) << "HEAD of the fresh clone names the disk's branch";
  EXPECT_EQ(listed[0].commit, seeded->commit);
}

TEST_F(History, NoCloneGivesAnEmptyListAfterOneRetry) {
  const auto start = std::chrono::steady_clock::now();
  auto listed = recent_snapshot_commits_command(app, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, nlohmann::ordered_json::array());
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(150)) << "the clone is tried a second time 150 ms later";

  **app.sync_dir->lock() = std::nullopt;
  // With the directory slot emptied the command returns an error, unlike a missing clone, which
  // gives an empty list.
  auto refused = recent_snapshot_commits_command(app, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Direktori access-sync belum siap.");
}

}  // namespace
}  // namespace gate
