// The remotes the sync code fetches through: the clone's origin as its
// configuration describes it, opened again and again without the heap
// growing.
#include "sync/remote_open.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count (its header ships with clang, not with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace gate {
namespace {

namespace fs = std::filesystem;

// Bytes the program holds allocated right now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

class RemoteOpen : public ::testing::Test {
 protected:
  void SetUp() override { test::ensure_libgit2(); }

  // A clone whose configuration holds `lines` (git config syntax) after
  // the usual [core] section.
  GitRepository clone_with_config(const std::string& lines) {
    test::SnapshotRepo::init(dir / "clone");
    std::string config = test::read_text(dir / "clone" / ".git" / "config");
    test::write_text(dir / "clone" / ".git" / "config", config + lines);
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, (dir / "clone").c_str()), 0);
    return GitRepository(raw);
  }

  test::TempDir dir;
};

TEST_F(RemoteOpen, OriginCarriesTheConfiguredUrlAndFetchRefspecsWithoutRewritingTheUrl) {
  // A rewrite rule of the kind a user's git configuration may hold: the
  // station fetches exactly the URL it configured.
  auto repo = clone_with_config(
      "[url \"https://rewritten.example/\"]\n\tinsteadOf = https://git.example/\n"
      "[remote \"origin\"]\n\turl = https://git.example/event.git\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\n\tfetch = +refs/tags/*:refs/tags/*\n");
  auto origin = open_origin_remote(repo.get());
  ASSERT_TRUE(origin) << origin.error();
  EXPECT_STREQ(git_remote_url(origin->remote.get()), "https://git.example/event.git");
  ASSERT_EQ(origin->refspecs->size(), 2u);
  EXPECT_STREQ(origin->refspecs->get()->strings[0], "+refs/heads/*:refs/remotes/origin/*");
  EXPECT_STREQ(origin->refspecs->get()->strings[1], "+refs/tags/*:refs/tags/*");

  auto remote = url_remote(repo.get(), "https://git.example/other.git");
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_STREQ(git_remote_url(remote->get()), "https://git.example/other.git");
}

TEST_F(RemoteOpen, CloneWithoutOriginUrlIsRefusedWithLibgit2sText) {
  auto repo = clone_with_config("[remote \"origin\"]\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n");
  auto origin = open_origin_remote(repo.get());
  ASSERT_FALSE(origin);
  EXPECT_NE(origin.error().find("remote.origin.url"), std::string::npos) << origin.error();
}

// Every pass opens the origin: a clone with a configuration of some size,
// opened 200 times, must leave the heap where it was (libgit2's own lookup
// keeps about 20 KiB per configuration entry per call, megabytes here).
TEST_F(RemoteOpen, OpeningTheRemotesAgainAndAgainKeepsTheHeapFlat) {
  std::string lines = "[remote \"origin\"]\n\turl = https://git.example/event.git\n"
                      "\tfetch = +refs/heads/*:refs/remotes/origin/*\n[gate]\n";
  for (int i = 0; i < 20; ++i) lines += "\tkey" + std::to_string(i) + " = value\n";
  auto repo = clone_with_config(lines);
  // The first calls fill libgit2's lasting caches.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(open_origin_remote(repo.get()));
    ASSERT_TRUE(url_remote(repo.get(), "file:///srv/event.git"));
  }
  const std::size_t before = heap_in_use();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(open_origin_remote(repo.get()));
    ASSERT_TRUE(url_remote(repo.get(), "file:///srv/event.git"));
  }
  const std::size_t after = heap_in_use();
  EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes";
}

}  // namespace
}  // namespace gate
