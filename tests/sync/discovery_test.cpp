// Gate discovery and the source probe against real git servers (HTTPS and
// SSH on 127.0.0.1), and offline discovery from what a disk seeding left in
// the clone.
#include <gtest/gtest.h>

#include "disk_fixture.hpp"
#include "support/common/env_guard.hpp"
#include "support/gitserver/git_servers.hpp"
#include "sync/commands.hpp"
#include "sync/discovery.hpp"
#include "diagnostics/redact.hpp"
#include "sync/seeding.hpp"
#include "sync/ssh_auth.hpp"
#include "sync/sync_support.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::small_snapshot;

// The snapshot served: G1 with every optional field, G2 without some.
test::SnapshotFiles served_files(const std::string& revision = "rev-0001") {
  auto files = test::render_snapshot(test::revision(small_snapshot(), revision));
  files.edit_json("gates.json", [](nlohmann::json& j) {
    for (auto& g : j["gates"]) {
      if (g["id"] == "G1") {
        g["location"] = "Lobi Timur";
        g["date"] = "2024-05-02";
        g["checkinStart"] = "07:00";
        g["checkoutStart"] = "16:00";
      }
    }
  });
  return files;
}

std::string publish(const fs::path& bare, const test::SnapshotFiles& files) {
  test::create_bare_repo(bare);
  return test::SnapshotRepo::open(bare).commit(files, "snapshot rev-0001");
}

std::string unreachable_url() {
  return "https://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/access-sync.git";
}

class Discovery : public test::StationDiskTest {
 protected:
  void SetUp() override {
    StationDiskTest::SetUp();
    env.set("VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY", nullptr);
  }
  void serve_https() {
    https = std::make_unique<test::HttpsGitServer>();
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, https->ca_file().c_str(), nullptr), 0);
    tip = publish(https->repo_root() / "access-sync.git", served_files());
  }

  test::EnvGuard env;
  test::EventRecorder events;
  std::unique_ptr<test::HttpsGitServer> https;
  std::string tip;
};

TEST_F(Discovery, OnlineDiscoveryListsTheGatesOfTheCandidateSourceAndSavesNothing) {
  serve_https();
  const SyncConfig saved = **app.config->lock();
  DiscoverGatesArgs args;
  args.repository_url = "  " + https->url("access-sync.git") + " ";
  args.repository_mirrors = std::vector<std::string>{};

  auto found = discover_gates_command(app, args);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->dump(),
            "{\"revision\":\"rev-0001\",\"commit\":\"" + tip +
                "\",\"gates\":[{\"id\":\"G1\",\"code\":\"GU\",\"name\":\"Gerbang Utama\",\"gate_type\":\"entrance\","
                "\"mode\":\"checkin_checkout\",\"location\":\"Lobi Timur\",\"date\":\"2024-05-02\","
                "\"checkin_start\":\"07:00\",\"checkout_start\":\"16:00\"},{\"id\":\"G2\",\"code\":\"AU\","
                "\"name\":\"Aula\",\"gate_type\":\"hall\",\"mode\":\"checkin_only\",\"location\":null,\"date\":null,"
                "\"checkin_start\":null,\"checkout_start\":null}]}");
  EXPECT_FALSE(logged("Discovery — 2 gate ditawarkan dari commit " + tip + " (revisi rev-0001) melalui " +
                      https->url("access-sync.git"))
                   .empty());
  EXPECT_EQ(**app.config->lock(), saved) << "the candidate is never kept";
  EXPECT_FALSE(fs::exists(sync_dir / "config.json"));
  EXPECT_FALSE(fs::exists(sync_dir / "sync-state.json"));
  EXPECT_TRUE(events.of(kStatusEvent).empty());
  EXPECT_TRUE(acquire_sync_lock(sync_dir / "sync.lock")) << "released";

  // Offline afterwards: the clone's remote default branch answers.
  args = DiscoverGatesArgs{};
  args.local_only = true;
  auto offline = discover_gates(app, args);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(offline->commit, tip);
}

TEST_F(Discovery, UnreachableSourcesNameEachFailure) {
  DiscoverGatesArgs args;
  const std::string down = unreachable_url();
  args.repository_url = down;
  auto found = discover_gates(app, args);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("Clone awal gagal dari seluruh 1 sumber — sumber ke-1: ")) << found.error();
}

TEST_F(Discovery, CandidateTakesTheOperatorsEntriesOverTheSavedOnes) {
  SyncConfig saved = station_config();
  saved.repository_mirrors = {"https://mirror.example.invalid/a.git"};
  saved.ssh_private_key = "SAVED KEY";
  saved.ssh_key_passphrase = "saved pass";

  DiscoverGatesArgs blank_key;
  blank_key.ssh_private_key = "  \n ";
  blank_key.ssh_key_passphrase = "ignored";
  auto kept = discovery_candidate(saved, blank_key);
  ASSERT_TRUE(kept) << kept.error();
  SyncConfig expected = saved;
  normalize_config(expected);
  EXPECT_EQ(kept->ssh_private_key, expected.ssh_private_key);
  EXPECT_EQ(kept->ssh_key_passphrase, "saved pass");

  DiscoverGatesArgs new_key;
  new_key.ssh_private_key = " NEW KEY\n";
  new_key.repository_mirrors = std::vector<std::string>{};
  auto replaced = discovery_candidate(saved, new_key);
  ASSERT_TRUE(replaced) << replaced.error();
  expected.ssh_private_key = " NEW KEY\n";
  expected.ssh_key_passphrase.reset();
  normalize_config(expected);
  EXPECT_EQ(replaced->ssh_private_key, expected.ssh_private_key) << "the key text as a save would keep it";
  EXPECT_FALSE(replaced->ssh_key_passphrase) << "no passphrase given: none";
  EXPECT_TRUE(replaced->repository_mirrors.empty());

  const struct {
    std::optional<std::string> url;
    std::optional<std::vector<std::string>> mirrors;
    std::string message;
  } refusals[] = {
      {"   ", std::nullopt, "URL repository tidak boleh kosong."},
      {"http://git.example.invalid/a.git", std::nullopt, "URL repository harus menggunakan HTTPS atau SSH."},
      {std::nullopt, std::vector<std::string>{"ftp://x/a.git"},
       "Mirror ke-1: URL repository harus menggunakan HTTPS atau SSH."},
  };
  for (const auto& r : refusals) {
    DiscoverGatesArgs args;
    args.repository_url = r.url;
    args.repository_mirrors = r.mirrors;
    auto refused = discover_gates_command(app, args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.message);
  }
}

TEST_F(Discovery, RefusedAtOnceWhileAnotherOperationHoldsTheClone) {
  auto held = acquire_sync_lock(sync_dir / "sync.lock");
  ASSERT_TRUE(held);
  DiscoverGatesArgs args;
  args.local_only = true;
  auto refused = discover_gates_command(app, args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Sinkronisasi sedang berjalan; coba lagi sebentar lagi.");
}

TEST_F(Discovery, OfflineDiscoveryReadsTheSeededCloneOnly) {
  DiscoverGatesArgs offline;
  offline.local_only = true;
  offline.repository_url = unreachable_url();  // never contacted

  auto no_clone = discover_gates(app, offline);
  ASSERT_FALSE(no_clone);
  EXPECT_TRUE(no_clone.error().starts_with("Repository lokal tidak dapat dibuka: ")) << no_clone.error();

  fs::create_directories(clone_dir());
  test::SnapshotRepo::init(clone_dir(), false);
  auto empty = discover_gates(app, offline);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Clone lokal masih kosong — muat snapshot dari disk terlebih dahulu.");

  fs::remove_all(clone_dir());
  const fs::path disk = dir / "stick" / "access-sync.git";
  const std::string seeded = test::commit_snapshot(disk, small_snapshot());
  ASSERT_TRUE(seed_repository_from_disk(sync_dir, station_config(), disk, false));
  auto found = discover_gates(app, offline);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->commit, seeded);
  ASSERT_EQ(found->gates.size(), 2u);
  EXPECT_EQ(found->gates[0].id, "G1");
  EXPECT_FALSE(logged("Discovery — 2 gate ditawarkan dari commit " + seeded + " (revisi rev-0001) melalui "
                      "clone lokal (disk)")
                   .empty());
}

TEST_F(Discovery, OverSshWithTheKeyBeingEntered) {
  test::SshGitServer ssh;
  const std::string commit = publish(ssh.repo_root() / "access-sync.git", served_files());
  DiscoverGatesArgs args;
  args.repository_url = ssh.url("access-sync.git");
  args.ssh_private_key = ssh.client_private_key();
  auto found = discover_gates(app, args);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->commit, commit);
  EXPECT_EQ(found->gates.size(), 2u);
  EXPECT_EQ(load_known_hosts(sync_dir).at("127.0.0.1"), ssh.host_key_sha256()) << "pinned on first use";
  EXPECT_FALSE((**app.config->lock()).ssh_private_key) << "the key entered is not saved";
}

TEST_F(Discovery, ProbeListsEverySourceInConfiguredOrder) {
  serve_https();
  test::SshGitServer ssh;
  const std::string ssh_tip = publish(ssh.repo_root() / "access-sync.git", served_files("rev-0002"));
  const std::string down = unreachable_url();
  {
    auto config = app.config->lock();
    (*config)->repository_url = https->url("access-sync.git");
    (*config)->repository_mirrors = {ssh.url("access-sync.git"), down};
    (*config)->ssh_private_key = ssh.client_private_key();
  }
  auto probes = probe_repository_sources_command(app);
  ASSERT_TRUE(probes) << probes.error();
  ASSERT_EQ(probes->size(), 3u);
  const struct {
    std::string url;
    bool mirror;
    const char* transport;
    bool reachable;
    std::optional<std::string> commit;
  } expected[] = {{https->url("access-sync.git"), false, "https", true, tip},
                  {redact_secret_text(ssh.url("access-sync.git")), true, "ssh", true, ssh_tip},
                  {down, true, "https", false, std::nullopt}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& p = (*probes)[i];
    EXPECT_EQ(p["url"], expected[i].url);
    EXPECT_EQ(p["position"], i);
    EXPECT_EQ(p["is_mirror"], expected[i].mirror);
    EXPECT_EQ(p["transport"], expected[i].transport);
    EXPECT_EQ(p["reachable"], expected[i].reachable);
    EXPECT_GE(p["elapsed_seconds"].get<double>(), 0.0);
    if (expected[i].commit) {
      EXPECT_EQ(p["commit"], *expected[i].commit);
      EXPECT_TRUE(p["error"].is_null());
    } else {
      EXPECT_TRUE(p["commit"].is_null());
      EXPECT_TRUE(p["error"].is_string());
    }
  }
  EXPECT_FALSE(fs::exists(clone_dir() / ".git")) << "probing fetches nothing";
}

}  // namespace
}  // namespace gate
