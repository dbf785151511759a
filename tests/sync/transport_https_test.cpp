// Clone, fetch and probe against a real HTTPS git server (nginx, fcgiwrap
// and git http-backend on 127.0.0.1).
#include <gtest/gtest.h>

#include <atomic>

#include "support/gitserver/git_servers.hpp"
#include "sync/git_handles.hpp"
#include "sync_log_helpers.hpp"
#include "transport_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

class HttpsTransport : public test::TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    trust_ca(server.ca_file());
    primary = server.repo_root() / "access-sync.git";
    test::create_bare_repo(primary);
    first_commit = test::commit_to_bare(primary, {{"meta.json", "{\"revision\":\"r1\"}"}}, "revisi r1");
  }

  // An address on 127.0.0.1 where nothing listens.
  static std::string refused_url() {
    return "https://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/access-sync.git";
  }

  bool remote_ref_exists(const std::string& name) {
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, (sync_dir / "repository").c_str()) != 0) return false;
    GitRepository repo(raw);
    git_reference* ref = nullptr;
    const bool found = git_reference_lookup(&ref, repo.get(), name.c_str()) == 0;
    git_reference_free(ref);
    return found;
  }

  test::HttpsGitServer server;
  fs::path primary;
  std::string first_commit;
};

TEST_F(HttpsTransport, CloneThenFetchFollowsTheDefaultBranchAndPrunes) {
  test::commit_to_bare(primary, {{"x", "1"}}, "topic", "topic");
  auto fetched = fetch_from_sources(sync_dir, config_for(server.url("access-sync.git")));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, first_commit);
  EXPECT_EQ(fetched->url, server.url("access-sync.git"));
  EXPECT_FALSE(fetched->from_mirror);
  EXPECT_FALSE(logged("Fetch selesai — branch=refs/heads/main commit=" + first_commit +
                                 " subject=revisi r1")
                   .empty());
  EXPECT_FALSE(logged("Clone awal dari sumber ke-1 ke " + (sync_dir / "repository").string()).empty());
  EXPECT_TRUE(remote_ref_exists("refs/remotes/origin/topic"));

  const auto clone = reports_of("clone");
  ASSERT_GE(clone.size(), 2u);
  EXPECT_EQ(clone.front(), boundary_progress("clone", false));
  EXPECT_EQ(clone.back(), boundary_progress("clone", true));
  const auto fetch = reports_of("fetch");
  ASSERT_GE(fetch.size(), 2u);
  EXPECT_EQ(fetch.front(), boundary_progress("fetch", false));
  EXPECT_TRUE(fetch.back().done);

  // A new revision arrives with the next fetch into the existing clone; a
  // branch deleted on the server disappears from the clone.
  const std::string second = test::commit_to_bare(primary, {{"meta.json", "{\"revision\":\"r2\"}"}}, "revisi r2");
  test::run_checked({"git", "--git-dir", primary.string(), "branch", "-D", "topic"});
  fetched = fetch_from_sources(sync_dir, config_for(server.url("access-sync.git")));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, second);
  EXPECT_FALSE(remote_ref_exists("refs/remotes/origin/topic"));
  EXPECT_FALSE(logged("Membuka clone lokal di ").empty());
}

TEST_F(HttpsTransport, MirrorServesWhenThePrimaryIsDown) {
  const std::string down = refused_url();
  auto fetched = fetch_from_sources(sync_dir, config_for(down, {server.url("access-sync.git")}));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_TRUE(fetched->from_mirror);
  EXPECT_EQ(fetched->url, server.url("access-sync.git"));
  EXPECT_EQ(fetched->commit, first_commit);
  const std::string warn = logged("Sumber utama tidak dapat dihubungi; mirror ke-1 dipakai untuk siklus "
                                             "ini. Kegagalan sebelumnya: sumber ke-1: Koneksi ke remote gagal: ");
  EXPECT_FALSE(warn.empty());
  EXPECT_NE(warn.find("Connection refused"), std::string::npos) << warn;
  EXPECT_EQ(warn.find(" | "), std::string::npos) << "only the primary failed: " << warn;
}

TEST_F(HttpsTransport, EveryUnreachableSourceIsNamedInOrder) {
  const std::string a = refused_url();
  const std::string b = server.url("missing.git");
  const std::string c = "https://user:hunter2@127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/x.git";
  auto clone = fetch_from_sources(sync_dir, config_for(a, {b, c}));
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().category, "git");
  const std::string& text = clone.error().message;
  EXPECT_TRUE(text.starts_with("Clone awal gagal dari seluruh 3 sumber — sumber ke-1: ")) << text;
  const auto p2 = text.find(" | sumber ke-2: ");
  const auto p3 = text.find(" | sumber ke-3: ");
  EXPECT_NE(p2, std::string::npos) << text;
  EXPECT_NE(p3, std::string::npos) << text;
  EXPECT_LT(p2, p3);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(logged("Clone awal gagal dari seluruh 3 sumber"), text);

  // With a clone in place the same sources fail in the fetch stage.
  ASSERT_TRUE(fetch_from_sources(sync_dir, config_for(server.url("access-sync.git"))));
  auto fetch = fetch_from_sources(sync_dir, config_for(a, {b, c}));
  ASSERT_FALSE(fetch);
  const std::string& f = fetch.error().message;
  EXPECT_TRUE(f.starts_with("Semua 3 sumber repository gagal dihubungi — sumber ke-1: Koneksi ke remote gagal: "))
      << f;
  EXPECT_NE(f.find(" | sumber ke-2: Koneksi ke remote gagal: "), std::string::npos) << f;
  EXPECT_NE(f.find(" | sumber ke-3: Koneksi ke remote gagal: "), std::string::npos) << f;
  EXPECT_EQ(f.find("hunter2"), std::string::npos) << f;

  // A clone whose .git cannot be opened is set aside and cloned afresh.
  fs::remove_all(sync_dir / "repository" / ".git");
  test::write_text(sync_dir / "repository" / ".git", "gitdir: /nonexistent/path\n");
  auto open = fetch_from_sources(sync_dir, config_for(server.url("access-sync.git")));
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_FALSE(logged("clone disisihkan ke " + (sync_dir / "repository.interrupted").string()).empty());
}

// A fetch tells the server what the clone has by walking the clone's
// history: an older commit that cannot be read fails it, and the clone is
// taken afresh (the set-aside copy waits for the next activation).
TEST_F(HttpsTransport, AFetchFailingOnTheClonesOwnHistoryClonesAfresh) {
  const fs::path git_dir = sync_dir / "repository" / ".git";
  test::commit_to_bare(primary, {{"meta.json", "{\"revision\":\"r2\"}"}}, "revisi r2");
  ASSERT_TRUE(fetch_from_sources(sync_dir, config_for(server.url("access-sync.git"))));
  // The clone's objects as loose files, so that one can be cut short.
  const fs::path packs = data / "packs";
  fs::rename(git_dir / "objects" / "pack", packs);
  fs::create_directories(git_dir / "objects" / "pack");
  for (const auto& entry : fs::directory_iterator(packs)) {
    if (entry.path().extension() != ".pack") continue;
    test::run_checked({"sh", "-c", "git unpack-objects -q < '" + entry.path().string() + "'"}, {},
                      sync_dir / "repository");
  }
  fs::resize_file(git_dir / "objects" / first_commit.substr(0, 2) / first_commit.substr(2), 0);

  const std::string third = test::commit_to_bare(primary, {{"meta.json", "{\"revision\":\"r3\"}"}}, "revisi r3");
  auto fetched = fetch_from_sources(sync_dir, config_for(server.url("access-sync.git")));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, third);
  EXPECT_FALSE(logged("Clone lokal tidak dapat dibaca (riwayat commit tidak terbaca: ").empty());
  EXPECT_TRUE(fs::exists(sync_dir / "repository.damaged"));
}

TEST_F(HttpsTransport, EmptyRemoteAndUnadvertisedDefaultBranch) {
  test::create_bare_repo(server.repo_root() / "empty.git");
  auto empty = fetch_from_sources(sync_dir, config_for(server.url("empty.git")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "Semua 1 sumber repository gagal dihubungi — sumber ke-1: Repository remote tidak memuat branch apa pun "
            "— kemungkinan besar masih kosong dan belum ada snapshot yang diterbitkan.");

  // HEAD names a branch that does not exist; only master carries commits.
  const fs::path odd = server.repo_root() / "odd.git";
  test::create_bare_repo(odd, "trunk");
  const std::string master = test::commit_to_bare(odd, {{"meta.json", "{}"}}, "only master", "master");
  fs::remove_all(sync_dir / "repository");
  auto fetched = fetch_from_sources(sync_dir, config_for(server.url("odd.git")));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, master);
  EXPECT_FALSE(logged("Fetch selesai — branch=(tidak diiklankan) commit=" + master).empty());
}

TEST_F(HttpsTransport, CancelDuringCloneEndsTheWholeFetch) {
  test::commit_random_files(primary, 8, 4096, "payload");
  fs::copy(primary, server.repo_root() / "mirror.git", fs::copy_options::recursive);
  cancel_at_first_transfer_report("clone");
  auto fetched =
      fetch_from_sources(sync_dir, config_for(server.url("access-sync.git"), {server.url("mirror.git")}));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "Unduhan awal dibatalkan oleh operator.");
  EXPECT_TRUE(logged("Clone awal dari sumber ke-2").empty()) << "no mirror is tried";
  EXPECT_FALSE(sync_cancel_flag().load()) << "the cancellation is consumed";
  EXPECT_EQ(reports_of("clone").back(), boundary_progress("clone", true));
}

TEST_F(HttpsTransport, CancelDuringFetchEndsThatSourceOnly) {
  ASSERT_TRUE(fetch_from_sources(sync_dir, config_for(server.url("access-sync.git"))));
  const std::string latest = test::commit_random_files(primary, 8, 4096, "payload");
  fs::copy(primary, server.repo_root() / "mirror.git", fs::copy_options::recursive);
  cancel_at_first_transfer_report("fetch");
  auto fetched =
      fetch_from_sources(sync_dir, config_for(server.url("access-sync.git"), {server.url("mirror.git")}));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_TRUE(fetched->from_mirror);
  EXPECT_EQ(fetched->commit, latest);
  EXPECT_FALSE(logged("Kegagalan sebelumnya: sumber ke-1: Sinkronisasi dibatalkan oleh operator.").empty());
  EXPECT_FALSE(sync_cancel_flag().load());
}

TEST_F(HttpsTransport, ProbeReportsEachSource) {
  const auto good = probe_source(sync_dir, config_for(""), server.url("access-sync.git"), 0);
  EXPECT_TRUE(good.reachable) << good.error.value_or("");
  EXPECT_EQ(good.commit, first_commit);
  EXPECT_FALSE(good.is_mirror);
  EXPECT_EQ(good.transport, "https");
  EXPECT_FALSE(good.error);
  EXPECT_GT(good.elapsed_seconds, 0.0);

  const std::string secret_url =
      "https://ops:hunter2@127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/access-sync.git";
  const auto bad = probe_source(sync_dir, config_for(""), secret_url, 2);
  EXPECT_FALSE(bad.reachable);
  EXPECT_TRUE(bad.is_mirror);
  EXPECT_EQ(bad.position, 2u);
  EXPECT_FALSE(bad.commit);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.url, "<url>");
  EXPECT_EQ(bad.error->find("hunter2"), std::string::npos);
  const auto j = to_json(bad);
  EXPECT_TRUE(j.dump().starts_with(R"({"url":"<url>","position":2,"is_mirror":true,"transport":"https","reachable":false,"elapsed_seconds":)"))
      << j.dump();
  EXPECT_TRUE(j["commit"].is_null());

  const auto unparsable = probe_source(sync_dir, config_for(""), "not a url at all", 1);
  EXPECT_FALSE(unparsable.reachable);
  EXPECT_TRUE(unparsable.error);
}

TEST_F(HttpsTransport, LowDiskStopsTheTransferAndLeavesNoPartialPack) {
  const auto plenty = std::optional<std::uint64_t>(std::uint64_t{64} << 30);
  const auto low = std::optional<std::uint64_t>(std::uint64_t{100} << 20);
  const std::string low_text =
      "Ruang disk tersisa 100 MiB, kurang dari 512 MiB yang harus tetap kosong; transfer dihentikan.";

  // Too little room before the clone starts: nothing is fetched.
  set_disk_space_probe([&](const fs::path&) { return low; });
  auto clone = fetch_from_sources(sync_dir, config_for(server.url("access-sync.git")));
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().message, "Clone awal gagal dari seluruh 1 sumber — sumber ke-1: " + low_text);
  EXPECT_FALSE(fs::exists(sync_dir / "repository"));

  // The room runs out while the pack arrives: the fetch stops and the pack
  // written so far is gone.
  set_disk_space_probe(nullptr);
  ASSERT_TRUE(fetch_from_sources(sync_dir, config_for(server.url("access-sync.git"))));
  const std::string latest = test::commit_random_files(primary, 8, 256 * 1024, "payload");
  std::atomic<int> asked{0};
  set_disk_space_probe([&](const fs::path& dir) {
    EXPECT_EQ(dir, sync_dir);
    return asked.fetch_add(1) == 0 ? plenty : low;
  });
  auto fetched = fetch_from_sources(sync_dir, config_for(server.url("access-sync.git")));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message,
            "Semua 1 sumber repository gagal dihubungi — sumber ke-1: Fetch gagal: " + low_text);
  EXPECT_GE(asked.load(), 2) << "asked before the transfer and while the pack arrived";
  for (const auto& entry : fs::directory_iterator(sync_dir / "repository" / ".git" / "objects" / "pack")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with("pack-") && (name.ends_with(".pack") || name.ends_with(".idx"))) << name;
  }
  EXPECT_EQ(reports_of("fetch").back().done, true);

  set_disk_space_probe(nullptr);
  fetched = fetch_from_sources(sync_dir, config_for(server.url("access-sync.git")));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, latest);
}

TEST_F(HttpsTransport, EveryStartReportGetsOneDoneReport) {
  ASSERT_TRUE(fetch_from_sources(sync_dir, config_for(server.url("access-sync.git"))));
  const SyncProgress start = boundary_progress("fetch", false);
  const SyncProgress done = boundary_progress("fetch", true);

  // Sources that fail before any transfer: refused connections.
  reports.clear();
  ASSERT_FALSE(fetch_from_sources(sync_dir, config_for(refused_url(), {refused_url()})));
  EXPECT_EQ(reports_of("fetch"), (std::vector<SyncProgress>{start, done, start, done}));

  // A clone without its remote.
  test::run_checked({"git", "-C", (sync_dir / "repository").string(), "remote", "remove", "origin"});
  reports.clear();
  auto missing = fetch_from_sources(sync_dir, config_for(server.url("access-sync.git")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with(
      "Semua 1 sumber repository gagal dihubungi — sumber ke-1: Remote origin tidak ditemukan: "))
      << missing.error().message;
  EXPECT_EQ(reports_of("fetch"), (std::vector<SyncProgress>{start, done}));
}

}  // namespace
}  // namespace gate
