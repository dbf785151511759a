// Redaction, progress throttling and cancellation, and the SSH pieces that
// need no server: user and host derivation, credential choice, fingerprints
// and known-hosts.json.
#include <gtest/gtest.h>

#include <git2.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "support/common/temp_dir.hpp"
#include "sync/progress.hpp"
#include "diagnostics/redact.hpp"
#include "sync/ssh_auth.hpp"
#include "sync_log_helpers.hpp"

namespace gate {
namespace {

TEST(Redaction, UrlsWithUserInfoAndKeysNeverPassThrough) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"failed to fetch https://user:s3cret@git.example.invalid/a.git now",
       "failed to fetch <url> now"},
      {"git@10.0.0.1:access-sync.git unreachable", "git@10.0.0.1:access-sync.git unreachable"},
      {"http://plain.example/x.git", "http://plain.example/x.git"},
      {"a\n\n b", "a b"},
      {"  \t lead and trail \r\n", "lead and trail"},
      {"ssh://git@host:22/x\u00a0next", "<url> next"},  // U+00A0 separates words too
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret_text(c.in), c.out) << c.in;
  EXPECT_EQ(redact_secret_text("bad key -----BEGIN OPENSSH PRIVATE KEY-----\nabc"),
            "<pesan disembunyikan: memuat material kunci>");
}

TEST(Redaction, ConfiguredPasswordsAreHiddenByValue) {
  const std::vector<std::string> secrets = url_secrets(
      {"https://ops:pa ss@git.example.invalid/a.git", "https://u:p%40ss%20x@h/b.git", "git@host:c.git"});
  EXPECT_EQ(secrets, (std::vector<std::string>{"pa ss", "p%40ss%20x", "p@ss x"}));
  EXPECT_EQ(redact_secret_text("cannot reach https://ops:pa ss@git.example.invalid/a.git now", secrets),
            "cannot reach <url> now");
  EXPECT_EQ(redact_secret_text("auth failed for 'p@ss x' at h", secrets), "auth failed for '***' at h");
  EXPECT_EQ(redact_secret_text("nothing secret here", secrets), "nothing secret here");
}

TEST(Redaction, UserInformationOfUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> password;
    std::string masked;
    std::string stripped;
  };
  const Case cases[] = {
      {"https://ops:s3cret@h.example/a.git", "s3cret", "https://ops:***@h.example/a.git", "https://h.example/a.git"},
      {"https://ops:pa ss@w@h:8443/a.git?x", "pa ss@w", "https://ops:***@h:8443/a.git?x", "https://h:8443/a.git?x"},
      {"https://token@h/a.git", std::nullopt, "https://token@h/a.git", "https://h/a.git"},
      {"https://ops:@h/a.git", std::nullopt, "https://ops:@h/a.git", "https://h/a.git"},
      {"https://h/a@b.git", std::nullopt, "https://h/a@b.git", "https://h/a@b.git"},
      {"ssh://git@h:22/srv/a.git", std::nullopt, "ssh://git@h:22/srv/a.git", "ssh://h:22/srv/a.git"},
      {"git@h:a.git", std::nullopt, "git@h:a.git", "git@h:a.git"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_password(c.url), c.password) << c.url;
    EXPECT_EQ(mask_url_password(c.url), c.masked) << c.url;
    EXPECT_EQ(strip_url_userinfo(c.url), c.stripped) << c.url;
  }
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_cancel_flag().store(false);
    install_progress_sink([this](const SyncProgress& p) { reports.push_back(p); });
  }
  void TearDown() override {
    install_progress_sink(nullptr);
    sync_cancel_flag().store(false);
  }
  std::vector<SyncProgress> reports;
};

TEST_F(ProgressTest, ThrottleSendsFirstReportAndThenOnePer250ms) {
  using namespace std::chrono_literals;
  ProgressThrottle throttle("fetch");
  const auto t0 = ProgressThrottle::Clock::now();
  TransferStats stats{10, 2, 3, 4096};
  EXPECT_TRUE(on_transfer_progress(throttle, stats, t0));
  EXPECT_TRUE(on_transfer_progress(throttle, stats, t0 + 100ms));
  EXPECT_TRUE(on_transfer_progress(throttle, stats, t0 + 249ms));
  EXPECT_TRUE(on_transfer_progress(throttle, stats, t0 + 250ms));
  EXPECT_TRUE(on_transfer_progress(throttle, stats, t0 - 1s)) << "a clock that went back publishes nothing";
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (SyncProgress{"fetch", 4096, 3, 2, 10, false}));
  EXPECT_EQ(to_json(reports[0]).dump(),
            R"({"phase":"fetch","received_bytes":4096,"received_objects":3,"indexed_objects":2,"total_objects":10,"done":false})");

  // A re-entrant call (the sink reporting back into the same transfer)
  // publishes nothing.
  ProgressThrottle inner("clone");
  install_progress_sink([&](const SyncProgress& p) {
    reports.push_back(p);
    inner.offer(SyncProgress{"clone", 1, 1, 1, 1, false}, t0 + 10s);
  });
  reports.clear();
  inner.offer(SyncProgress{"clone", 0, 0, 0, 0, false}, t0);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ProgressTest, CancelFlagStopsEvenThrottledCallsAndIsConsumedOnce) {
  using namespace std::chrono_literals;
  ProgressThrottle throttle("clone");
  const auto t0 = ProgressThrottle::Clock::now();
  EXPECT_TRUE(on_transfer_progress(throttle, {}, t0));
  request_sync_cancel();
  EXPECT_FALSE(on_transfer_progress(throttle, {}, t0 + 1ms)) << "throttled, still stops";
  EXPECT_TRUE(sync_cancel_flag().load()) << "the callback only reads the flag";
  EXPECT_TRUE(take_sync_cancel());
  EXPECT_FALSE(take_sync_cancel());
  EXPECT_TRUE(on_transfer_progress(throttle, {}, t0 + 2ms));
}

TEST_F(ProgressTest, CheckoutReportsStepsAndNeverStops) {
  ProgressThrottle throttle("checkout");
  request_sync_cancel();
  checkout_progress_callback("meta.json", 3, 9, &throttle);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (SyncProgress{"checkout", 0, 3, 0, 9, false}));
  EXPECT_EQ(boundary_progress("seed", true), (SyncProgress{"seed", 0, 0, 0, 0, true}));
}

TEST(ProgressSink, FailingSinkSilencesProgressButNotTheCaller) {
  // A poisoned sink stays poisoned for the life of the process, so this runs
  // in a child process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_progress_sink([](const SyncProgress&) { throw std::runtime_error("emit failed"); });
        publish_sync_progress(boundary_progress("fetch", false));  // returns normally
        int seen = 0;
        install_progress_sink([&](const SyncProgress&) { ++seen; });
        publish_sync_progress(boundary_progress("fetch", true));
        std::exit(seen == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SshUrl, UserAndHostComeFromTheAuthorityOnly) {
  struct Case {
    const char* url;
    const char* user;
    const char* host;
  };
  const Case cases[] = {
      {"ssh://git@git.example.com:2222/org/access-sync.git", "git", "git.example.com"},
      {"ssh://deploy@git.example.com:2222/x.git", "deploy", "git.example.com"},
      {"deploy@10.1.2.3:access-sync.git", "deploy", "10.1.2.3"},
      {"ssh://git.example.com/org/x.git", "git", "git.example.com"},
      {"ssh://git.example.com", "git", "git.example.com"},
      {"ssh://git@[::1]:2222/x.git", "git", "::1"},
      {"ssh://[fe80::1]/x.git", "git", "fe80::1"},
      {"git@[::1]:x.git", "git", "::1"},
      {"ssh://git@host.example/path/with@at/x.git", "git", "host.example"},
      {"ops@host.example:team@x/repo.git", "ops", "host.example"},
      {"ssh://user:pw@host.example/x.git", "git", "host.example"},
      {"ssh://@host.example/x.git", "git", "host.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssh_user_for_url(c.url), c.user) << c.url;
    EXPECT_EQ(ssh_host_for_url(c.url), c.host) << c.url;
  }
}

TEST(SshCredentials, ChoiceFollowsWhatTheServerAllows) {
  const unsigned key = GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_SSH_MEMORY;
  auto a = choose_ssh_credential("deploy", key, "git", true, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<SshKeyAnswer>(*a).user, "deploy");
  a = choose_ssh_credential(std::string_view(""), key, "ops", true, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<SshKeyAnswer>(*a).user, "ops") << "empty URL user: the derived one";
  a = choose_ssh_credential(std::nullopt, GIT_CREDENTIAL_USERNAME, "git", false, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<SshUsernameAnswer>(*a).user, "git") << "a URL without user still connects";

  EXPECT_EQ(choose_ssh_credential("u", GIT_CREDENTIAL_USERPASS_PLAINTEXT, "git", true, 0).error(),
            "Server SSH tidak menerima autentikasi kunci.");
  EXPECT_EQ(choose_ssh_credential("u", key, "git", false, 0).error(),
            "Sumber SSH dikonfigurasi tetapi private key belum diisi.");
  EXPECT_EQ(choose_ssh_credential("u", key, "git", true, 1).error(),
            "Server SSH menolak private key yang dikonfigurasi.");
}

TEST(HostKeys, FingerprintIsPlainLowercaseHex) {
  std::array<unsigned char, 32> digest{};
  digest[0] = 0x00;
  digest[1] = 0x0f;
  digest[2] = 0xa0;
  digest[3] = 0xff;
  const std::string fp = format_host_key_fingerprint(digest);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_TRUE(fp.starts_with("000fa0ff"));
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(HostKeys, FirstUsePinsThenAChangedKeyIsRefused) {
  test::TempDir dir;
  const auto mark = test::log_mark();
  const std::string a(64, 'a');
  const std::string b = "0123456789abcdef" + std::string(48, 'b');
  ASSERT_TRUE(check_host_fingerprint(dir.path(), "git.example.com", a));
  EXPECT_EQ(load_known_hosts(dir.path()).at("git.example.com"), a);
  EXPECT_FALSE(test::find_logged("Kunci host SSH git.example.com dipercaya pertama kali (sidik jari aaaaaaaaaaaaaaaa…) dan dicatat.", mark).empty());
  EXPECT_TRUE(check_host_fingerprint(dir.path(), "git.example.com", a));

  auto refused = check_host_fingerprint(dir.path(), "git.example.com", b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Kunci host SSH berubah; koneksi ditolak. Hubungi tim server.");
  EXPECT_FALSE(test::find_logged("Kunci host SSH git.example.com BERUBAH — tercatat aaaaaaaaaaaaaaaa…, sekarang "
                                 "0123456789abcdef…. Koneksi ditolak.",
                                 mark)
                   .empty());
  EXPECT_EQ(load_known_hosts(dir.path()).at("git.example.com"), a) << "the old pin stays";
  const std::string text = test::read_text(dir / "known-hosts.json");
  EXPECT_EQ(text, "{\n  \"git.example.com\": \"" + a + "\"\n}");
}

TEST(HostKeys, BrokenFileCountsAsEmptyAndShortPinsShowWhole) {
  test::TempDir dir;
  const auto mark = test::log_mark();
  test::write_text(dir / "known-hosts.json", "{not json");
  EXPECT_TRUE(load_known_hosts(dir.path()).empty());
  ASSERT_TRUE(check_host_fingerprint(dir.path(), "h", std::string(64, 'c')));
  EXPECT_EQ(load_known_hosts(dir.path()).size(), 1u) << "rewritten with the one new entry";

  test::write_text(dir / "known-hosts.json", R"({"h": "abc"})");
  ASSERT_FALSE(check_host_fingerprint(dir.path(), "h", std::string(64, 'c')));
  EXPECT_FALSE(test::find_logged("tercatat abc…, sekarang cccccccccccccccc…", mark).empty());
}

TEST(HostKeys, RaceForAnUnknownHostHasOneWinnerAndTheLogSaysSo) {
  // Connections to one host name with different keys (two mirrors on other
  // ports) meet the host as unknown at once: one pin is recorded and logged
  // as trusted, every other connection is refused and logged as a change.
  test::TempDir dir;
  const auto mark = test::log_mark();
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      if (check_host_fingerprint(dir.path(), "race.example", std::string(64, static_cast<char>('a' + i)))) {
        accepted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  const auto all = test::logged_messages();
  int trusted = 0;
  int changed = 0;
  for (std::size_t i = mark; i < all.size(); ++i) {
    if (all[i].starts_with("Kunci host SSH race.example dipercaya pertama kali")) ++trusted;
    if (all[i].starts_with("Kunci host SSH race.example BERUBAH")) ++changed;
  }
  EXPECT_EQ(trusted, 1);
  EXPECT_EQ(changed, kThreads - 1);
}

TEST(HostKeys, TemporaryFilesOfACrashedWriteGoAtTheNextWrite) {
  test::TempDir dir;
  test::write_text(dir / ".known-hosts.json.1a2b3c4d.tmp", "{\"half\": ");
  test::write_text(dir / ".other.json.1a2b3c4d.tmp", "not ours");
  ASSERT_TRUE(check_host_fingerprint(dir.path(), "h", std::string(64, 'f')));
  EXPECT_FALSE(std::filesystem::exists(dir / ".known-hosts.json.1a2b3c4d.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".other.json.1a2b3c4d.tmp"));

  // A write that fails lets the connection proceed and says so.
  const auto mark = test::log_mark();
  std::filesystem::remove(dir / "known-hosts.json");
  std::filesystem::create_directory(dir / "known-hosts.json");
  EXPECT_TRUE(check_host_fingerprint(dir.path(), "other", std::string(64, 'f')));
  EXPECT_FALSE(
      test::find_logged("Kunci host SSH other dipercaya pertama kali (sidik jari ffffffffffffffff…) tetapi gagal "
                        "dicatat: ",
                        mark)
          .empty());
  EXPECT_TRUE(test::find_logged("dan dicatat.", mark).empty());
}

TEST(HostKeys, ConcurrentFirstUsesKeepEveryPin) {
  test::TempDir dir;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 4; ++j) {
        (void)check_host_fingerprint(dir.path(), "host-" + std::to_string(i) + "-" + std::to_string(j),
                                     std::string(64, 'e'));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_known_hosts(dir.path()).size(), 32u);
}

}  // namespace
}  // namespace gate
