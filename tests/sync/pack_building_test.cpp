// The bound on libgit2's pack building reaches the configuration of every
// repository the station opens, below the repository's own settings.
#include "sync/pack_building.hpp"

#include <gtest/gtest.h>

#include "support/common/temp_dir.hpp"
#include "sync/git_handles.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

// The repository's pack setting `name`, as libgit2's pack building reads it.
std::optional<std::int64_t> pack_setting(const fs::path& repo_dir, const char* name) {
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, repo_dir.c_str()) != 0) return std::nullopt;
  GitRepository repo(raw);
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repo.get()) != 0) return std::nullopt;
  std::int64_t value = 0;
  const int rc = git_config_get_int64(&value, config, name);
  git_config_free(config);
  if (rc != 0) return std::nullopt;
  return value;
}

TEST(PackBuilding, EveryRepositoryReadsTheBoundUnlessItSetsItsOwn) {
  ensure_libgit2();
  test::TempDir dir;
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_init(&raw, (dir / "plain.git").c_str(), 1), 0);
  git_repository_free(raw);
  ASSERT_EQ(git_repository_init(&raw, (dir / "own.git").c_str(), 1), 0);
  git_repository_free(raw);
  test::write_text(dir / "own.git" / "config",
                   test::read_text(dir / "own.git" / "config") + "[pack]\n\twindowMemory = 64m\n");
  ASSERT_FALSE(pack_setting(dir / "plain.git", "pack.windowMemory")) << "no bound before it is set";

  ASSERT_TRUE(bound_pack_building(dir / "settings"));
  EXPECT_EQ(test::read_text(dir / "settings" / "config"), kPackBuildingSettings);
  EXPECT_EQ(pack_setting(dir / "plain.git", "pack.windowMemory"), 1);
  EXPECT_EQ(pack_setting(dir / "plain.git", "pack.deltaCacheSize"), 1);
  EXPECT_EQ(pack_setting(dir / "own.git", "pack.windowMemory"), std::int64_t{64} << 20);
  EXPECT_EQ(pack_setting(dir / "own.git", "pack.deltaCacheSize"), 1);

  // A file changed by hand is written again at the next start.
  test::write_text(dir / "settings" / "config", "[pack]\n\twindowMemory = 0\n");
  ASSERT_TRUE(bound_pack_building(dir / "settings"));
  EXPECT_EQ(pack_setting(dir / "plain.git", "pack.windowMemory"), 1);
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, nullptr);
}

}  // namespace
}  // namespace gate
