// Sources that hold a transfer on purpose: a drip feed, a reference list
// that never ends, a handshake that never completes. Every transfer is
// bounded, and a clone or fetch stops on the operator's cancel in every
// phase. Each operation runs on a thread of its own with a generous bound;
// when it overruns, the source is stopped so the thread ends and the test
// fails instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/test_point.hpp"
#include "support/common/file_wait.hpp"
#include "support/gitserver/git_servers.hpp"
#include "support/gitserver/hostile_sources.hpp"
#include "transport_fixture.hpp"

namespace gate {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Only ends a hung transfer (or a wait for a phase that never comes): each
// transfer below ends within a second or two on an idle machine, and a
// loaded one may take many times that.
constexpr milliseconds kBound = 120s;

const std::string kAnyKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nunused\n-----END OPENSSH PRIVATE KEY-----\n";

std::string url_on(const std::string& scheme, int port) {
  const std::string user = scheme == "ssh" ? "git@" : "";
  return scheme + "://" + user + "127.0.0.1:" + std::to_string(port) + "/access-sync.git";
}

// printf format text for bytes that may hold NUL and line feeds.
std::string printf_format(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\0') {
      out += "\\000";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A forced SSH command: the first reference line, then more lines from
// `more` (shell text) until the connection is gone or the file "stop" in
// `dir` exists. The server's sessions outlive a stopped server, so a test
// ends them through that file.
class RefListCommand {
 public:
  explicit RefListCommand(const std::string& more) {
    // The login user of the server reads the script, looks for "stop" and
    // leaves "started" (the folder is sticky, so it cannot remove the rest).
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_all |
                                                  std::filesystem::perms::sticky_bit);
    const auto script = dir_ / "refs.sh";
    test::write_text(script, ": > '" + started().string() + "'\n" +
                                 "printf '" + printf_format(test::ref_list_first_line()) + "' || exit 0\n" +
                                 "while [ ! -e '" + (dir_ / "stop").string() + "' ]; do " + more + " done\n");
    command_ = "/bin/sh " + script.string();
  }
  const std::string& command() const { return command_; }
  void stop() const { test::write_text(dir_ / "stop", ""); }
  // Waits until a login ran the command (it sends the reference list).
  bool wait_started() const { return test::wait_for_file(started(), kBound); }

 private:
  std::filesystem::path started() const { return dir_ / "started"; }
  test::TempDir dir_;
  std::string command_;
};

// The endless reference list, a few MB/s.
std::string endless_lines() {
  const std::string line = test::ref_list_line();
  return "yes '" + line.substr(0, line.size() - 1) + "' | head -n 2000 || exit 0; sleep 0.01;";
}

// One reference line every 200 ms: slow, but never slow enough for the
// default low-speed bound within a test.
std::string slow_lines() { return "printf '" + printf_format(test::ref_list_line()) + "' || exit 0; sleep 0.2;"; }

// The station's connections as its socket stream reports them at its test
// points: handshakes sent ("connecting") and connections made
// ("connected"), counted from the last reset.
class Connections {
 public:
  static Connections& counted() {
    static Connections connections;
    return connections;
  }
  static void on_point(std::string_view point, std::string_view) {
    Connections& c = counted();
    {
      std::lock_guard lock(c.mutex_);
      if (point == "connecting") {
        ++c.connecting_;
      } else if (point == "connected") {
        ++c.connected_;
      } else {
        return;
      }
    }
    c.changed_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    connecting_ = connected_ = 0;
  }
  // True once the station sent a handshake (or made a connection) since the
  // reset; false after kBound, which only ends a hung test.
  bool wait_connecting() { return wait_for(connecting_); }
  bool wait_connected() { return wait_for(connected_); }

 private:
  bool wait_for(const int& count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return count > 0; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int connecting_ = 0;
  int connected_ = 0;
};

class HostileSources : public test::TransportTest {
 protected:
  void SetUp() override {
    test::TransportTest::SetUp();
    Connections::counted().reset();
    install_test_point_handler(&Connections::on_point);
  }
  void TearDown() override {
    install_test_point_handler(nullptr);
    test::TransportTest::TearDown();
  }

  template <class T>
  struct Timed {
    T value;
    milliseconds took;
  };

  // Runs `op` on its own thread; `stop` ends the source when `op` overran.
  template <class Op>
  auto bounded(Op op, const std::function<void()>& stop) -> Timed<decltype(op())> {
    const auto start = std::chrono::steady_clock::now();
    auto future = std::async(std::launch::async, [&] {
      auto value = op();
      return Timed<decltype(op())>{std::move(value), std::chrono::duration_cast<milliseconds>(
                                                         std::chrono::steady_clock::now() - start)};
    });
    if (future.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the transfer was still running after " << kBound.count() << " ms";
      stop();
    }
    return future.get();
  }

  // Raises the cancel flag once `reached` returns (the transfer is in the
  // phase under test) while `op` runs.
  template <class Op>
  auto cancelled_when(const std::function<void()>& reached, Op op, const std::function<void()>& stop) {
    std::thread canceller([&reached] {
      reached();
      request_sync_cancel();
    });
    auto result = bounded(op, stop);
    canceller.join();
    return result;
  }

  SourceProbe probe(const std::string& url) {
    SyncConfig config = config_for(url);
    config.ssh_private_key = kAnyKey;
    return probe_source(sync_dir, config, url, 0);
  }
};

TEST_F(HostileSources, DripFeedIsEndedByTheLowSpeedBound) {
  // A byte every 100 ms never leaves a read waiting for the whole bound, so
  // only fewer than 1 KiB per bound ends it: in the handshake of TLS and SSH
  // as in an HTTP reply.
  set_stream_timeouts(StreamTimeouts{15s, 600ms});
  struct Case {
    std::string scheme;
    std::string bytes;
  };
  const std::vector<Case> cases = {{"http", "HTTP/1.1 200 OK\r\nX-Drip: "},
                                   {"https", std::string("\x16\x03\x03\x40\x00", 5)},
                                   {"ssh", "SSH-2.0-drip"}};
  for (const auto& c : cases) {
    test::DrippingListener drip(c.bytes, 100ms);
    const std::string url = url_on(c.scheme, drip.port());
    const auto probed = bounded([&] { return probe(url); }, [&] { drip.stop(); });
    EXPECT_FALSE(probed.value.reachable) << c.scheme;
    EXPECT_EQ(probed.value.error, "failed to read from 127.0.0.1: timed out after 600 ms") << c.scheme;
    EXPECT_GE(probed.took, 550ms) << c.scheme;

    SyncConfig config = config_for(url);
    config.ssh_private_key = kAnyKey;
    const auto cloned = bounded([&] { return fetch_from_sources(sync_dir, config); }, [&] { drip.stop(); });
    ASSERT_FALSE(cloned.value) << c.scheme;
    EXPECT_EQ(cloned.value.error().message,
              "Clone awal gagal dari seluruh 1 sumber — sumber ke-1: failed to read from 127.0.0.1: timed out "
              "after 600 ms")
        << c.scheme;
  }
}

TEST_F(HostileSources, CancelStopsACloneInEveryPhase) {
  // The bounds stay at their defaults (15 s, 60 s): only the cancel can end
  // these transfers within the test's bound.
  test::FullBacklogListener backlog;
  test::SilentListener silent;
  test::DrippingListener drip("HTTP/1.1 200 OK\r\nX-Drip: ", 100ms);
  const RefListCommand slow(slow_lines());
  test::SshGitServer slow_refs(test::SshServerOptions{.force_command = slow.command()});
  // The phase is reached once the station's connection is in it: its
  // handshake sent into the full backlog, its connection made to the silent
  // or dripping source, the forced command sending its list.
  const auto connecting = [] { EXPECT_TRUE(Connections::counted().wait_connecting()) << "never connected"; };
  const auto connected = [] { EXPECT_TRUE(Connections::counted().wait_connected()) << "never connected"; };
  const auto logged_in = [&] { EXPECT_TRUE(slow.wait_started()) << "the forced command never ran"; };
  struct Case {
    std::string phase;
    std::string url;
    std::string key;
    std::function<void()> reached;
    std::function<void()> stop;
  };
  const std::vector<Case> cases = {
      {"connect", url_on("http", backlog.port()), kAnyKey, connecting, [] {}},
      {"TLS handshake", url_on("https", silent.port()), kAnyKey, connected, [] {}},
      {"SSH handshake", url_on("ssh", silent.port()), kAnyKey, connected, [] {}},
      {"HTTP reference list", url_on("http", drip.port()), kAnyKey, connected, [&] { drip.stop(); }},
      {"SSH reference list", slow_refs.url("access-sync.git"), slow_refs.client_private_key(), logged_in,
       [&] { slow.stop(); }},
  };
  for (const auto& c : cases) {
    SyncConfig config = config_for(c.url);
    config.ssh_private_key = c.key;
    const auto mark_before = test::log_mark();
    Connections::counted().reset();
    const auto result =
        cancelled_when(c.reached, [&] { return fetch_from_sources(sync_dir, config); }, c.stop);
    ASSERT_FALSE(result.value) << c.phase;
    EXPECT_EQ(result.value.error().message, "Unduhan awal dibatalkan oleh operator.") << c.phase;
    EXPECT_FALSE(sync_cancel_flag().load()) << c.phase << ": the cancellation is consumed";
    EXPECT_FALSE(test::find_logged("Unduhan awal dibatalkan oleh operator.", mark_before).empty()) << c.phase;
  }
}

TEST_F(HostileSources, CancelWhileConnectingEndsThatSourceAndTheMirrorServes) {
  test::HttpsGitServer server;
  trust_ca(server.ca_file());
  const auto repo = server.repo_root() / "access-sync.git";
  test::create_bare_repo(repo);
  const std::string commit = test::commit_to_bare(repo, {{"meta.json", "{}"}}, "r1");
  ASSERT_TRUE(fetch_from_sources(sync_dir, config_for(server.url("access-sync.git"))));

  test::SilentListener silent;
  const SyncConfig config = config_for(url_on("https", silent.port()), {server.url("access-sync.git")});
  Connections::counted().reset();
  const auto result = cancelled_when(
      [] { EXPECT_TRUE(Connections::counted().wait_connected()); },
      [&] { return fetch_from_sources(sync_dir, config); }, [] {});
  ASSERT_TRUE(result.value) << result.value.error().message;
  EXPECT_TRUE(result.value->from_mirror);
  EXPECT_EQ(result.value->commit, commit);
  EXPECT_FALSE(logged("Kegagalan sebelumnya: sumber ke-1: Sinkronisasi dibatalkan oleh operator.").empty());
  EXPECT_FALSE(sync_cancel_flag().load());

  // A probe is not a transfer the operator cancels: it neither stops on the
  // flag nor consumes it.
  request_sync_cancel();
  const auto probed = probe_source(sync_dir, config, server.url("access-sync.git"), 1);
  EXPECT_TRUE(probed.reachable) << probed.error.value_or("");
  EXPECT_TRUE(sync_cancel_flag().load());
}

TEST_F(HostileSources, EndlessReferenceListIsCutAtTheBound) {
  set_transfer_limits(TransferLimits{1024 * 1024, default_transfer_limits().min_free_disk_bytes});
  const std::string text = "Daftar referensi dari 127.0.0.1 melebihi batas 1 MiB; transfer dihentikan.";

  test::EndlessRefServer http;
  const auto probed = bounded([&] { return probe(http.url()); }, [&] { http.stop(); });
  EXPECT_FALSE(probed.value.reachable);
  EXPECT_EQ(probed.value.error, text);
  const auto cloned =
      bounded([&] { return fetch_from_sources(sync_dir, config_for(http.url())); }, [&] { http.stop(); });
  ASSERT_FALSE(cloned.value);
  EXPECT_EQ(cloned.value.error().message, "Clone awal gagal dari seluruh 1 sumber — sumber ke-1: " + text);
  EXPECT_FALSE(std::filesystem::exists(sync_dir / "repository")) << "the failed clone leaves nothing";

  // Over SSH the socket belongs to libssh2; the connection's monitor counts
  // the bytes from the kernel and ends it.
  const RefListCommand endless(endless_lines());
  test::SshGitServer ssh(test::SshServerOptions{.force_command = endless.command()});
  SyncConfig config = config_for(ssh.url("access-sync.git"));
  config.ssh_private_key = ssh.client_private_key();
  const auto over_ssh =
      bounded([&] { return probe_source(sync_dir, config, config.repository_url, 0); }, [&] { endless.stop(); });
  EXPECT_FALSE(over_ssh.value.reachable);
  EXPECT_EQ(over_ssh.value.error, text);
}

TEST_F(HostileSources, SlowReferenceListIsEndedByItsTimeBound) {
  // Dripped faster than the low-speed bound asks (the socket bounds stay at
  // their defaults), the reference list never grows near its size bound: only
  // the time bound of the phase before pack data ends it.
  set_transfer_limits(TransferLimits{default_transfer_limits().max_ref_advertisement_bytes,
                                     default_transfer_limits().min_free_disk_bytes, 1500ms});
  const std::string text = "Daftar referensi dari 127.0.0.1 tidak selesai dalam 1500 ms; transfer dihentikan.";
  test::DrippingListener drip("HTTP/1.1 200 OK\r\nX-Drip: ", 100ms);
  const RefListCommand slow(slow_lines());
  test::SshGitServer ssh(test::SshServerOptions{.force_command = slow.command()});
  struct Case {
    std::string name;
    std::string url;
    std::string key;
    std::function<void()> stop;
  };
  const std::vector<Case> cases = {
      {"HTTP", url_on("http", drip.port()), kAnyKey, [&] { drip.stop(); }},
      {"SSH", ssh.url("access-sync.git"), ssh.client_private_key(), [&] { slow.stop(); }},
  };
  for (const auto& c : cases) {
    SyncConfig config = config_for(c.url);
    config.ssh_private_key = c.key;
    const auto probed = bounded([&] { return probe_source(sync_dir, config, c.url, 0); }, c.stop);
    EXPECT_FALSE(probed.value.reachable) << c.name;
    EXPECT_EQ(probed.value.error, text) << c.name;
    EXPECT_GE(probed.took, 1400ms) << c.name;

    const auto cloned = bounded([&] { return fetch_from_sources(sync_dir, config); }, c.stop);
    ASSERT_FALSE(cloned.value) << c.name;
    EXPECT_EQ(cloned.value.error().message, "Clone awal gagal dari seluruh 1 sumber — sumber ke-1: " + text)
        << c.name;
  }
}

}  // namespace
}  // namespace gate
