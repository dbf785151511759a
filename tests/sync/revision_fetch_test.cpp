// A next revision fetched into an existing clone lands as one pack of whole
// objects: over HTTPS the thin pack's deltas are applied to the clone's
// bases, from a local path the objects are copied from the source's store.
// A source object that does not match its id never reaches the clone, and
// a received pack that cannot be resolved goes to libgit2's indexer.
#include <gtest/gtest.h>

#include <git2/sys/odb_backend.h>

#include <fstream>
#include <set>

#include "support/git/snapshot_builder.hpp"
#include "support/gitserver/git_servers.hpp"
#include "support/gitserver/process.hpp"
#include "sync/activation.hpp"
#include "sync/git_handles.hpp"
#include "sync/received_pack.hpp"
#include "transport_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

// An event large enough that a source sends the next revision's JSON files
// as deltas.
test::SnapshotSpec event(const std::string& revision) {
  test::GeneratedSpec g;
  g.participants = 3000;
  g.configured_acl = 3000;
  g.photos = 200;
  test::SnapshotSpec spec = test::generated_snapshot(g);
  spec.revision = revision;
  return spec;
}

// The next revision: two participants renamed, every JSON file rewritten.
test::SnapshotSpec next_revision(const std::string& revision) {
  test::SnapshotSpec spec = event(revision);
  spec.participants[7].name += " (baru)";
  spec.participants[1500].name += " (baru)";
  return spec;
}

std::set<std::string> pack_files(const fs::path& clone) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(clone / ".git" / "objects" / "pack")) {
    if (e.path().extension() == ".pack") out.insert(e.path().string());
  }
  return out;
}

std::size_t loose_objects(const fs::path& clone) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(clone / ".git" / "objects")) {
    const std::string name = e.path().filename().string();
    if (name.size() == 2 && e.is_directory()) n += std::distance(fs::directory_iterator(e.path()), fs::directory_iterator{});
  }
  return n;
}

// What `git verify-pack -v` says of a pack: its object count and whether
// any is stored as a delta.
struct PackShape {
  std::size_t objects = 0;
  bool deltas = false;
};
PackShape shape_of(const std::string& pack) {
  const std::string out = test::run_checked({"git", "verify-pack", "-v", pack});
  PackShape shape;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("chain length") != std::string::npos) shape.deltas = true;
    if (line.starts_with("non delta: ")) shape.objects = std::stoul(line.substr(11));
  }
  return shape;
}

class RevisionFetch : public test::TransportTest {
 protected:
  fs::path clone() const { return sync_dir / "repository"; }

  // Publishes the first revision on `remote` (one pack), fetches it into a
  // new clone, publishes the next (loose objects, as a push leaves them)
  // and fetches again; returns the next revision's commit.
  std::string clone_then_publish_next(const fs::path& remote, const std::string& url) {
    auto repo = test::SnapshotRepo::init(remote, /*bare=*/true, test::ObjectStorage::Packed);
    repo.commit(test::render_snapshot(event("rev-1")));
    git_repository_set_head(repo.handle(), "refs/heads/main");
    auto first = fetch_from_sources(sync_dir, config_for(url));
    EXPECT_TRUE(first) << first.error().message;
    return test::SnapshotRepo::open(remote).commit(test::render_snapshot(next_revision("rev-2")));
  }

  // The next revision arrived as exactly one new pack of whole objects, and
  // its snapshot reads back whole.
  void expect_one_whole_pack(const std::set<std::string>& before, const std::string& next) {
    const std::set<std::string> after = pack_files(clone());
    ASSERT_EQ(after.size(), before.size() + 1);
    std::string added;
    for (const auto& p : after) {
      if (!before.contains(p)) added = p;
    }
    const PackShape shape = shape_of(added);
    EXPECT_FALSE(shape.deltas) << added;
    EXPECT_GT(shape.objects, 3u) << "the commit, its trees and the rewritten JSON files";
    EXPECT_EQ(loose_objects(clone()), 0u);
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, clone().c_str()), 0);
    GitRepository repo(raw);
    auto validated = validate_commit(repo.get(), next, "G01", {1});
    ASSERT_TRUE(validated) << validated.error().message;
    EXPECT_EQ(validated->revision, "rev-2");
  }
};

TEST_F(RevisionFetch, OverHttpsTheThinPacksDeltasAreStoredWhole) {
  test::HttpsGitServer server;
  trust_ca(server.ca_file());
  const std::string next = clone_then_publish_next(server.repo_root() / "access-sync.git",
                                                   server.url("access-sync.git"));
  const auto before = pack_files(clone());
  auto fetched = fetch_from_sources(sync_dir, config_for(server.url("access-sync.git")));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, next);
  expect_one_whole_pack(before, next);
  const auto fetch = reports_of("fetch");
  ASSERT_FALSE(fetch.empty());
  EXPECT_TRUE(fetch.back().done);
  EXPECT_GT(fetch.back().total_objects, 3u);
}

TEST_F(RevisionFetch, FromALocalPathTheObjectsAreCopiedAndADamagedOneNeverArrives) {
  const fs::path remote = data / "source.git";
  const std::string url = "file://" + remote.string();
  const std::string next = clone_then_publish_next(remote, url);
  auto before = pack_files(clone());
  auto fetched = fetch_from_sources(sync_dir, config_for(url));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, next);
  expect_one_whole_pack(before, next);
  const auto fetch = reports_of("fetch");
  ASSERT_FALSE(fetch.empty());
  EXPECT_GT(fetch.back().total_objects, 3u) << "the copy reports as a transfer does";

  // A revision whose participant file is damaged in the source's store:
  // neither the copy nor the transport takes it.
  const std::string damaged = test::SnapshotRepo::open(remote).commit(test::render_snapshot(next_revision("rev-3")));
  const std::string blob =
      test::run_checked({"git", "--git-dir", remote.string(), "rev-parse", damaged + ":peserta.json"}).substr(0, 40);
  const fs::path file = remote / "objects" / blob.substr(0, 2) / blob.substr(2);
  // In its place, the loose file of the previous revision's gates.json.
  const std::string other =
      test::run_checked({"git", "--git-dir", remote.string(), "rev-parse", next + ":gates.json"}).substr(0, 40);
  fs::remove(file);
  fs::copy_file(remote / "objects" / other.substr(0, 2) / other.substr(2), file);
  before = pack_files(clone());
  auto refused = fetch_from_sources(sync_dir, config_for(url));
  EXPECT_FALSE(refused);
  EXPECT_EQ(pack_files(clone()), before);
  EXPECT_EQ(loose_objects(clone()), 0u);
  EXPECT_EQ(test::run_checked({"git", "-C", clone().string(), "rev-parse", "refs/remotes/origin/main"}).substr(0, 40),
            next);
}

// A thin pack whose bases the repository lacks: the handler cannot resolve
// it and hands it to libgit2's indexer, which fails as it always has; no
// pack is left behind.
TEST_F(RevisionFetch, APackThatCannotBeResolvedGoesToLibgit2sIndexer) {
  const fs::path source = data / "source.git";
  auto repo = test::SnapshotRepo::init(source, /*bare=*/true);
  const std::string first = repo.commit(test::render_snapshot(event("rev-1")));
  const std::string second = repo.commit(test::render_snapshot(next_revision("rev-2")));
  const fs::path thin = data / "thin.pack";
  test::run_checked({"sh", "-c", "printf '%s\\n^%s\\n' " + second + " " + first + " | git --git-dir '" +
                                     source.string() + "' pack-objects --revs --thin --stdout > '" + thin.string() + "'"});
  std::ifstream in(thin, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});

  const fs::path empty = data / "empty";
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_init(&raw, empty.c_str(), 0), 0);
  GitRepository target(raw);
  ASSERT_TRUE(install_received_pack_handler(target.get()));
  ASSERT_TRUE(install_received_pack_handler(target.get())) << "a second call changes nothing";
  git_odb* raw_odb = nullptr;
  ASSERT_EQ(git_repository_odb(&raw_odb, target.get()), 0);
  GitOdb odb(raw_odb);
  git_odb_writepack* writepack = nullptr;
  ASSERT_EQ(git_odb_write_pack(&writepack, odb.get(), nullptr, nullptr), 0);
  git_indexer_progress stats{};
  EXPECT_EQ(writepack->append(writepack, bytes.data(), bytes.size(), &stats), 0);
  EXPECT_NE(writepack->commit(writepack, &stats), 0);
  writepack->free(writepack);
  EXPECT_TRUE(fs::is_empty(empty / ".git" / "objects" / "pack"));
}

}  // namespace
}  // namespace gate
