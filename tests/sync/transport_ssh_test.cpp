// Clone, fetch and probe against a real sshd with git-shell on 127.0.0.1:
// key authentication from memory and host-key pinning.
#include <gtest/gtest.h>

#include "support/gitserver/git_servers.hpp"
#include "sync/ssh_auth.hpp"
#include "transport_fixture.hpp"
#include "support/common/hang_bound.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

class SshTransport : public test::TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    server = std::make_unique<test::SshGitServer>();
    repo = server->repo_root() / "access-sync.git";
    test::create_bare_repo(repo);
    commit = test::commit_to_bare(repo, {{"meta.json", "{\"revision\":\"r1\"}"}}, "revisi r1");
  }

  SyncConfig ssh_config(const std::string& url) const {
    SyncConfig c = config_for(url);
    c.ssh_private_key = server->client_private_key();
    return c;
  }

  std::unique_ptr<test::SshGitServer> server;
  fs::path repo;
  std::string commit;
};

TEST_F(SshTransport, CloneAndFetchPinTheHostOnFirstUse) {
  const std::string url = server->url("access-sync.git");
  auto fetched = fetch_from_sources(sync_dir, ssh_config(url));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, commit);
  const auto pins = load_known_hosts(sync_dir);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins.at("127.0.0.1"), server->host_key_sha256()) << "SHA-256 of the host key blob";
  EXPECT_FALSE(logged("Kunci host SSH 127.0.0.1 dipercaya pertama kali (sidik jari " +
                      server->host_key_sha256().substr(0, 16) + "…) dan dicatat.")
                   .empty());

  const std::string second = test::commit_to_bare(repo, {{"meta.json", "{\"revision\":\"r2\"}"}}, "revisi r2");
  fetched = fetch_from_sources(sync_dir, ssh_config(url));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->commit, second);

  const auto probe = probe_source(sync_dir, ssh_config(url), url, 1);
  EXPECT_TRUE(probe.reachable) << probe.error.value_or("");
  EXPECT_EQ(probe.transport, "ssh");
  EXPECT_EQ(probe.commit, second);
}

TEST_F(SshTransport, AnotherKeyOnAPinnedHostIsRefusedWhateverThePort) {
  ASSERT_TRUE(probe_source(sync_dir, ssh_config(server->url("access-sync.git")), server->url("access-sync.git"), 0)
                  .reachable);
  // A second server on the same host, another port, another host key: the
  // port is not part of the pinned name, so the pin applies and refuses.
  test::SshGitServer other;
  test::create_bare_repo(other.repo_root() / "access-sync.git");
  test::commit_to_bare(other.repo_root() / "access-sync.git", {{"a", "b"}}, "x");
  SyncConfig config = ssh_config(other.url("access-sync.git"));
  config.ssh_private_key = other.client_private_key();
  auto fetched = fetch_from_sources(sync_dir, config);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message,
            "Clone awal gagal dari seluruh 1 sumber — sumber ke-1: Kunci host SSH berubah; koneksi ditolak. Hubungi "
            "tim server.");
  EXPECT_FALSE(logged("Kunci host SSH 127.0.0.1 BERUBAH — tercatat " + server->host_key_sha256().substr(0, 16) +
                      "…, sekarang " + other.host_key_sha256().substr(0, 16) + "…. Koneksi ditolak.")
                   .empty());
  EXPECT_EQ(load_known_hosts(sync_dir).at("127.0.0.1"), server->host_key_sha256()) << "the pin is kept";
}

TEST_F(SshTransport, KeyProblemsEndTheConnectionWithTheirOwnTexts) {
  const std::string url = server->url("access-sync.git");
  ASSERT_TRUE(fetch_from_sources(sync_dir, ssh_config(url)));

  // No key configured: the fetch stage names the connection failure.
  auto no_key = fetch_from_sources(sync_dir, config_for(url));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message,
            "Semua 1 sumber repository gagal dihubungi — sumber ke-1: Koneksi ke remote gagal: Sumber SSH "
            "dikonfigurasi tetapi private key belum diisi.");

  // A key the server does not accept is offered once, not in a loop.
  test::TempDir keys;
  test::run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys / "stranger").string()});
  SyncConfig stranger = config_for(url);
  stranger.ssh_private_key = test::read_text(keys / "stranger");
  const auto start = std::chrono::steady_clock::now();
  const auto refused = probe_source(sync_dir, stranger, url, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::kHangBound);
  EXPECT_FALSE(refused.reachable);
  EXPECT_EQ(refused.error, "Server SSH menolak private key yang dikonfigurasi.");
  EXPECT_EQ(test::read_text(keys / "stranger").find("PRIVATE KEY") != std::string::npos, true);
}

TEST_F(SshTransport, UrlWithoutUserLogsInAsTheDerivedUser) {
  const std::string url = server->url_with_user("access-sync.git", "");
  const auto probe = probe_source(sync_dir, ssh_config(url), url, 0);
  if (server->login_user() == "git") {
    EXPECT_TRUE(probe.reachable) << probe.error.value_or("");
  } else {
    // The account "git" does not exist here: the server saw the derived
    // user, refused it, and the connection ended without asking again.
    EXPECT_FALSE(probe.reachable);
    EXPECT_EQ(probe.error, "Server SSH menolak private key yang dikonfigurasi.");
    EXPECT_NE(server->log_text().find("Invalid user git from 127.0.0.1"), std::string::npos) << server->log_text();
  }
}

TEST(SshPasswordOnlyServer, KeyAuthenticationNotOfferedIsNamed) {
  configure_libgit2();
  test::TempDir data;
  test::SshGitServer server(test::SshServerOptions{.password_only = true});
  SyncConfig config;
  config.repository_url = server.url("access-sync.git");
  config.ssh_private_key = server.client_private_key();
  const auto probe = probe_source(data.path(), config, config.repository_url, 0);
  EXPECT_FALSE(probe.reachable);
  EXPECT_EQ(probe.error, "Server SSH tidak menerima autentikasi kunci.");
}

}  // namespace
}  // namespace gate
