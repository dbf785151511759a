// The bounds of the socket stream: a connect that never completes and a
// server that accepts and never answers, over plain HTTP, HTTPS and SSH. The
// bounds are shortened here; the defaults are checked as values.
#include <gtest/gtest.h>

#include <chrono>

#include "support/gitserver/git_servers.hpp"
#include "transport_fixture.hpp"

namespace gate {
namespace {

using namespace std::chrono_literals;

class TransportBounds : public test::TransportTest {
 protected:
  // Probes `url` and returns the probe and how long it took.
  std::pair<SourceProbe, std::chrono::milliseconds> timed_probe(const std::string& url) {
    SyncConfig config = config_for(url);
    config.ssh_private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\nunused\n-----END OPENSSH PRIVATE KEY-----\n";
    const auto start = std::chrono::steady_clock::now();
    SourceProbe probe = probe_source(sync_dir, config, url, 0);
    return {probe, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
};

TEST(TransportBoundsDefaults, FifteenSecondsToConnectAndSixtyPerReadOrWrite) {
  const StreamTimeouts t = stream_timeouts();
  EXPECT_EQ(t.connect, 15000ms);
  EXPECT_EQ(t.io, 60000ms);
  EXPECT_EQ(kLowSpeedBytes, 1024u) << "at least 1 KiB per 60 s";
  EXPECT_EQ(kStreamWakeInterval, 250ms);
  EXPECT_EQ(default_transfer_limits(), (TransferLimits{16u << 20, 512u << 20}));
  EXPECT_EQ(transfer_limits(), default_transfer_limits());
  configure_libgit2();
  int owner_validation = 1;
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_OWNER_VALIDATION, &owner_validation), 0);
  EXPECT_EQ(owner_validation, 0);
}

TEST_F(TransportBounds, ConnectThatNeverCompletesIsGivenUp) {
  test::FullBacklogListener listener;
  set_stream_timeouts(StreamTimeouts{400ms, 60s});
  for (const std::string scheme : {"http", "https"}) {
    const auto [probe, took] = timed_probe(scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/a.git");
    EXPECT_FALSE(probe.reachable) << scheme;
    ASSERT_TRUE(probe.error) << scheme;
    EXPECT_NE(probe.error->find("failed to connect to 127.0.0.1: timed out after 400 ms"), std::string::npos)
        << *probe.error;
    EXPECT_GE(took, 350ms) << scheme;
  }
  const auto [ssh, took] = timed_probe("ssh://git@127.0.0.1:" + std::to_string(listener.port()) + "/a.git");
  EXPECT_FALSE(ssh.reachable);
  ASSERT_TRUE(ssh.error);
  EXPECT_NE(ssh.error->find("timed out after 400 ms"), std::string::npos) << *ssh.error;
}

TEST_F(TransportBounds, SilentServerIsGivenUpAfterTheReadBound) {
  test::SilentListener listener;
  set_stream_timeouts(StreamTimeouts{15s, 500ms});
  const std::string port = std::to_string(listener.port());

  const auto [http, http_took] = timed_probe("http://127.0.0.1:" + port + "/a.git");
  EXPECT_FALSE(http.reachable);
  ASSERT_TRUE(http.error);
  EXPECT_NE(http.error->find("failed to read from 127.0.0.1: timed out after 500 ms"), std::string::npos)
      << *http.error;
  EXPECT_GE(http_took, 450ms);

  // TLS runs over the same stream: the handshake waits for the server hello.
  const auto [https, https_took] = timed_probe("https://127.0.0.1:" + port + "/a.git");
  EXPECT_FALSE(https.reachable);
  ASSERT_TRUE(https.error);
  EXPECT_NE(https.error->find("timed out after 500 ms"), std::string::npos) << *https.error;
  EXPECT_GE(https_took, 450ms);

  // SSH reads the socket itself; the silence monitor shuts it down.
  const auto [ssh, ssh_took] = timed_probe("ssh://git@127.0.0.1:" + port + "/a.git");
  EXPECT_FALSE(ssh.reachable);
  ASSERT_TRUE(ssh.error);
  EXPECT_EQ(*ssh.error, "failed to read from 127.0.0.1: timed out after 500 ms");
  EXPECT_GE(ssh_took, 450ms);

  // The same bound ends a fetch: every source is named with its failure.
  auto fetched = fetch_from_sources(sync_dir, config_for("http://127.0.0.1:" + port + "/a.git"));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message,
            "Clone awal gagal dari seluruh 1 sumber — sumber ke-1: failed to read from 127.0.0.1: timed out after "
            "500 ms");
}

}  // namespace
}  // namespace gate
