// A real headless station against clients without the token that try to
// starve it: endless header lines, a crowd dripping its headers byte by
// byte, idle connections, a crowd larger than its file descriptors, and a
// crowd that never ends. Throughout, the operator's calls are answered, the
// process keeps its memory and stays the same process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/open_files.hpp"
#include "shell/loopback_server.hpp"
#include "support/loopback/crowd.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/loopback/raw_connection.hpp"
#include "support/station/station.hpp"

namespace gate::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

// The soft and hard "Max open files" of another process.
OpenFileLimit open_files_of(int pid) {
  rlimit limit{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  return {limit.rlim_cur, limit.rlim_max};
}

std::size_t descriptors_of(int pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// How long an operator's call may take while the attack runs. A server the
// crowd can starve answers only once the crowd is gone (the head deadline
// at the earliest, or never while it keeps dripping); this one answers at
// once. The bound stays below the head deadline, so an answer within it did
// not wait for the deadline to clear the crowd, and leaves a loaded machine
// seconds for what takes milliseconds.
constexpr auto kOperatorBound = kRequestHeadDeadline - 1s;

// The operator's calls while the attack runs: each answered, the slowest.
Clock::duration slowest_call(const OperatorAddress& where, int calls) {
  Clock::duration slowest{};
  for (int i = 0; i < calls; ++i) {
    LoopbackClient operator_client(where.port, where.token);  // a new connection each time
    const auto start = Clock::now();
    const auto r = operator_client.invoke("get_gate_config");
    slowest = std::max(slowest, Clock::now() - start);
    EXPECT_TRUE(r.ok()) << r.status << " " << r.body;
  }
  return slowest;
}

TEST(LoopbackHostile, ClientsWithoutTheTokenCannotStarveTheStation) {
  StationHome home;
  ProcessSweeper sweeper;
  // The station starts with a soft limit below its hard one and raises it.
  const auto ours = open_file_limit();
  ASSERT_TRUE(ours);
  rlimit lowered{std::min<rlim_t>(256, ours->hard), ours->hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Station station = Station::start(home, {"--headless"});
  rlimit restored{ours->soft, ours->hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &restored), 0);
  (void)raise_open_file_limit();  // room for the crowd on this side

  ASSERT_TRUE(eventually([&] { return parse_operator_line(station.out()).has_value() || !process_alive(station.pid()); },
                         60s));
  const auto where = parse_operator_line(station.out());
  ASSERT_TRUE(where) << station.out() << station.err();
  const int pid = station.pid();
  const auto limit = open_files_of(pid);
  EXPECT_EQ(limit.soft, limit.hard);
  ASSERT_LT(slowest_call(*where, 1), 10s);  // warmed up

  // Peak memory is counted from here.
  { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
  const std::uint64_t baseline_kib = status_kib(pid, "VmRSS");

  // 8 clients sending header lines for ever; each is cut off.
  constexpr std::size_t kEndless = 8;
  constexpr std::size_t kGiveUpBytes = 256u << 20;
  std::vector<std::size_t> endless_sent(kEndless, 0);
  std::vector<std::thread> endless;
  for (std::size_t i = 0; i < kEndless; ++i) {
    endless.emplace_back([&, i] {
      RawConnection c(where->port);
      const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
      if (!c.send("POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(where->port) + "\r\n")) return;
      while (endless_sent[i] < kGiveUpBytes && c.send(line)) endless_sent[i] += line.size();
    });
  }
  // 40 clients dripping a header byte every 250 ms, and 300 idle ones.
  std::vector<std::unique_ptr<RawConnection>> drip, idle;
  for (int i = 0; i < 40; ++i) {
    drip.push_back(std::make_unique<RawConnection>(where->port));
    drip.back()->send("GET / HTTP/1.1\r\n");
  }
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(where->port));
  std::atomic<bool> dripping{true};
  std::atomic<std::size_t> drip_closed{0};
  std::thread dripper([&] {
    std::vector<bool> closed(drip.size(), false);
    while (dripping && drip_closed < drip.size()) {
      for (std::size_t i = 0; i < drip.size(); ++i) {
        if (closed[i]) continue;
        if (closed_by_server(drip[i]->fd()) || !drip[i]->send("X")) {
          closed[i] = true;
          ++drip_closed;
        }
      }
      std::this_thread::sleep_for(250ms);
    }
  });

  EXPECT_LT(slowest_call(*where, 10), kOperatorBound) << "while the crowd drips";
  for (auto& t : endless) t.join();
  for (std::size_t i = 0; i < kEndless; ++i) EXPECT_LT(endless_sent[i], kGiveUpBytes) << "endless client " << i;
  // The drip crowd is closed at the head deadline.
  EXPECT_TRUE(eventually([&] { return drip_closed == drip.size(); }, kRequestHeadDeadline + 30s));
  dripping = false;
  dripper.join();
  EXPECT_TRUE(eventually([&] { return closed_by_server(idle.back()->fd()); }, kRequestHeadDeadline + 30s));
  EXPECT_LT(slowest_call(*where, 3), kOperatorBound) << "after the drip";

  // More connections than the station has descriptors left.
  const std::size_t in_use = descriptors_of(pid);
  const rlimit tight{in_use + 32, in_use + 32};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 1000; ++i) crowd.push_back(std::make_unique<RawConnection>(where->port));
  EXPECT_LT(slowest_call(*where, 5), kOperatorBound) << "past the descriptor limit";
  crowd.clear();
  idle.clear();
  drip.clear();

  const std::uint64_t peak_kib = status_kib(pid, "VmHWM");
  EXPECT_LT(peak_kib, baseline_kib + 128 * 1024) << "baseline " << baseline_kib << " KiB";
  EXPECT_TRUE(process_alive(pid));
  const std::string out = station.out();
  EXPECT_EQ(out.find("Operator UI:"), out.rfind("Operator UI:")) << "the station was started again";
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(30s), 0) << station.err();
}

// The state letter of /proc/<pid>/stat ('T' for a stopped process).
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

std::size_t listen_backlog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  std::size_t n = 128;
  in >> n;
  return n;
}

// A crowd of connections that send nothing never pushes out the operator:
// calls on fresh connections are answered while it runs; an operator's
// connection has its grace to send its head while more of the crowd than
// the bound arrives behind it; and a call and event streams whose heads have
// arrived are served however much of the crowd comes behind them.
TEST(LoopbackHostile, ACrowdNeverPushesOutTheOperator) {
  StationHome home;
  ProcessSweeper sweeper;
  (void)raise_open_file_limit();  // room for the crowd on this side
  Station station = Station::start(home, {"--headless"});
  ASSERT_TRUE(eventually([&] { return parse_operator_line(station.out()).has_value() || !process_alive(station.pid()); },
                         60s));
  const auto where = parse_operator_line(station.out());
  ASSERT_TRUE(where) << station.out() << station.err();
  const int pid = station.pid();
  ASSERT_TRUE(LoopbackClient(where->port, where->token).invoke("get_gate_config").ok());

  Crowd crowd(where->port, 1000);
  ASSERT_TRUE(eventually([&] { return crowd.opened() > 2 * kMaxUnauthorisedConnections; }, kHangBound));
  for (int i = 0; i < 10; ++i) {
    LoopbackClient operator_client(where->port, where->token);  // a new connection each time
    const auto r = operator_client.invoke("get_gate_config");
    EXPECT_TRUE(r.ok()) << "call " << i << ": " << r.status << " " << r.body;
  }

  // From here the station is stopped while connections wait in its
  // backlog, so they all reach it at once, in this order.
  crowd.pause();
  auto stop_station = [&] {
    station.signal(SIGSTOP);
    return eventually([&] { return process_state(pid) == 'T'; }, kHangBound);
  };
  const std::string call_body = R"({"cmd":"get_gate_config","args":{}})";
  const std::string call = "POST /ipc HTTP/1.1\r\n" + station_headers(where->port, where->token) +
                           "Connection: close\r\nContent-Length: " + std::to_string(call_body.size()) + "\r\n\r\n" +
                           call_body;
  const std::string stream_head = "GET /events HTTP/1.1\r\n" + station_headers(where->port, where->token) + "\r\n";
  auto connected = [](RawConnection& stream) {
    return stream.read_until(": connected", kHangBound).find(": connected") != std::string::npos;
  };

  // An operator whose head comes only once the station has taken more of
  // the crowd behind it than the bound: it has its grace.
  ASSERT_TRUE(stop_station());
  RawConnection late(where->port);
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (std::size_t i = 0; i < 4 * kMaxUnauthorisedConnections; ++i) {
    burst.push_back(std::make_unique<RawConnection>(where->port));
  }
  RawConnection last(where->port);
  ASSERT_TRUE(last.send(stream_head));
  station.signal(SIGCONT);
  ASSERT_TRUE(connected(last));
  ASSERT_TRUE(late.send(call));
  const std::string late_answer = late.read_until_closed(kHangBound);
  EXPECT_EQ(raw_status(late_answer), 200) << late_answer.substr(0, 200);

  // A call and 300 event streams whose heads have all arrived, with more
  // of the crowd behind them than the station keeps within the grace (as
  // far as the backlog takes them): each is served.
  ASSERT_TRUE(stop_station());
  RawConnection early(where->port);
  ASSERT_TRUE(early.send(call));
  constexpr std::size_t kStreams = 300;
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawConnection>(where->port));
    ASSERT_TRUE(streams.back()->send(stream_head));
  }
  const std::size_t backlog = listen_backlog();
  const std::size_t behind = std::min(kMaxConnectionsInGrace + kMaxUnauthorisedConnections,
                                      backlog > kStreams + 64 ? backlog - kStreams - 64 : 0);
  burst.clear();
  for (std::size_t i = 0; i < behind; ++i) burst.push_back(std::make_unique<RawConnection>(where->port));
  station.signal(SIGCONT);
  crowd.resume();

  const std::string answer = early.read_until_closed(kHangBound);
  EXPECT_EQ(raw_status(answer), 200) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer.substr(0, 200);
  std::size_t served = 0;
  for (auto& stream : streams) served += connected(*stream) ? 1 : 0;
  EXPECT_EQ(served, kStreams);
  crowd.stop();
  EXPECT_TRUE(process_alive(pid));
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(30s), 0) << station.err();
}

}  // namespace
}  // namespace gate::test
