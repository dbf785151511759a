// A file:// source is cloned by copying its object files, only those git
// names and only within the free-space reserve; the copy is the clone's own
// (no links into the source, private like any clone), and a source that
// borrows objects or holds a special file goes through the transport
// instead.
#include "sync/local_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "object_junk.hpp"
#include "support/git/snapshot_builder.hpp"
#include "sync/git_handles.hpp"
#include "transport_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

TEST(LocalSourcePath, OnlyAbsoluteFileUrls) {
  const struct {
    std::string url;
    std::optional<fs::path> path;
  } cases[] = {
      {"file:///srv/access-sync.git", fs::path("/srv/access-sync.git")},
      {"file://localhost/srv/a.git", fs::path("/srv/a.git")},
      {"file:///srv/event%202024/a.git", fs::path("/srv/event 2024/a.git")},
      {"file://srv/a.git", std::nullopt},
      {"/srv/a.git", std::nullopt},
      {"https://git.example.invalid/a.git", std::nullopt},
      {"ssh://git@example.invalid/a.git", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_source_path(c.url), c.path) << c.url;
}

class LocalSource : public test::TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    source = data / "source.git";
    auto repo = test::SnapshotRepo::init(source, /*bare=*/true, test::ObjectStorage::Packed);
    first = repo.commit(test::render_snapshot(test::small_snapshot()));
    git_repository_set_head(repo.handle(), "refs/heads/main");
  }
  std::string url() const { return "file://" + source.string(); }
  fs::path clone() const { return sync_dir / "repository"; }

  fs::path source;
  std::string first;
};

TEST_F(LocalSource, ClonedAsCopiesOfItsOwnFilesThatTheSourceDoesNotShare) {
  EXPECT_TRUE(local_object_files(url()));
  const auto source_modes = [this] {
    std::vector<std::pair<std::string, fs::perms>> out;
    for (const auto& e : fs::recursive_directory_iterator(source)) out.emplace_back(e.path(), e.status().permissions());
    return out;
  };
  const auto before = source_modes();
  auto fetched = fetch_from_sources(sync_dir, config_for(url()));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, first);
  std::size_t objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(clone())) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_nlink, 1u) << e.path();
    }
    if (e.path().parent_path().filename() == "pack") ++objects;
  }
  EXPECT_GT(objects, 0u) << "the source's pack was copied";
  EXPECT_EQ(source_modes(), before) << "making the clone private leaves the source alone";

  // The next revision comes by the same source as a fetch.
  auto repo = test::SnapshotRepo::open(source);
  test::SnapshotSpec spec = test::small_snapshot();
  spec.revision = "rev-next";
  const std::string next = repo.commit(test::render_snapshot(spec));
  auto again = fetch_from_sources(sync_dir, config_for(url()));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->commit, next);
}

// Junk beside the objects stays in the source; a copy that would break the
// free-space reserve is refused before anything is written, naming the
// source and the sizes.
TEST_F(LocalSource, OnlyGitsObjectFilesAreCopiedWithinTheReserve) {
  const fs::path junked = data / "junked.git";
  const test::JunkedSource junk = test::junked_source(junked);
  const std::uint64_t bytes = junk.bytes;
  ASSERT_LT(bytes, 1000000u);
  const std::uint64_t reserve = 1000;
  set_transfer_limits(TransferLimits{default_transfer_limits().max_ref_advertisement_bytes, reserve,
                                     default_transfer_limits().max_ref_advertisement_time});
  std::uint64_t available = reserve + bytes - 1;
  set_disk_space_probe([&available](const fs::path&) { return std::optional<std::uint64_t>(available); });
  const std::string source_url = "file://" + junked.string();

  auto refused = fetch_from_sources(sync_dir, config_for(source_url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Clone awal gagal dari seluruh 1 sumber — sumber ke-1: Objek dari " + source_url + " berukuran " +
                std::to_string(bytes) + " byte, sedangkan ruang disk tersisa " + std::to_string(available) +
                " byte dan 1000 byte harus tetap kosong; penyalinan ditolak.");
  EXPECT_FALSE(fs::exists(clone())) << "nothing was written";

  available = reserve + bytes;
  auto fetched = fetch_from_sources(sync_dir, config_for(source_url));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, junk.head);
  EXPECT_EQ(test::files_below(clone() / ".git" / "objects"), junk.named) << "git's files, and nothing else";
}

// Sources the copy must not take: their objects partly elsewhere, a FIFO
// where git opens a file, a link among git's object files, no repository at
// all. The first still clones, through the transport, into a clone that
// holds every object itself.
TEST_F(LocalSource, SourcesThatCannotBeCopiedGoThroughTheTransport) {
  const fs::path lender = data / "lender.git";
  ASSERT_EQ(std::system(("git clone -q --bare --shared '" + source.string() + "' '" + lender.string() + "'").c_str()), 0);
  ASSERT_TRUE(fs::exists(lender / "objects" / "info" / "alternates"));
  EXPECT_FALSE(local_object_files("file://" + lender.string()));
  auto fetched = fetch_from_sources(sync_dir, config_for("file://" + lender.string()));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, first);
  EXPECT_FALSE(fs::exists(clone() / ".git" / "objects" / "info" / "alternates"));
  fs::remove_all(source);
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open(&raw, clone().c_str()), 0);
  GitRepository repository(raw);
  git_oid oid;
  ASSERT_EQ(git_oid_fromstr(&oid, first.c_str()), 0);
  git_commit* commit = nullptr;
  EXPECT_EQ(git_commit_lookup(&commit, repository.get(), &oid), 0) << "the clone holds the objects itself";
  git_commit_free(commit);

  const fs::path fifo_repo = data / "fifo.git";
  ASSERT_EQ(std::system(("git init -q --bare '" + fifo_repo.string() + "'").c_str()), 0);
  fs::remove(fifo_repo / "packed-refs");
  ASSERT_EQ(::mkfifo((fifo_repo / "packed-refs").c_str(), 0600), 0);
  EXPECT_FALSE(local_object_files("file://" + fifo_repo.string()));

  const fs::path linked = data / "linked.git";
  ASSERT_EQ(std::system(("git init -q --bare '" + linked.string() + "'").c_str()), 0);
  fs::create_symlink(data / "elsewhere", linked / "objects" / "pack" / "stray");
  EXPECT_TRUE(local_object_files("file://" + linked.string())) << "a link git never names is left behind";
  fs::create_directories(linked / "objects" / "ab");
  fs::create_symlink(data / "elsewhere", linked / "objects" / "ab" / std::string(38, '0'));
  EXPECT_FALSE(local_object_files("file://" + linked.string()));
  EXPECT_FALSE(local_object_files("file://" + (data / "nothing").string()));
}

}  // namespace
}  // namespace gate
