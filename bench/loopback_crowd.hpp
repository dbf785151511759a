#pragma once
// bench_loopback's crowd: the Release station (`gate-station --headless`,
// provisioned from a small event over file://) while a local process opens
// connections without the token, each sending nothing and held until the
// station closes it (support/loopback/crowd.hpp). Throughout, the operator
// calls evaluate_credential every 50 ms, each call on a fresh connection (a
// browser's kept-alive connections close after 5 s idle, so the card after
// a pause comes on a new one).
//
//   without crowd  10 s of calls before the crowd and 10 s after it: the
//                  floor of the same calls on this machine
//   crowd          20 s at 2,000 new connections a second; 5 s in, 300
//                  authenticated event streams are opened in a quick loop
//
// Targets: under the crowd no call fails and their p99 <= 100 ms; all 300
// streams are answered. Beside them: the station's most open descriptors
// and its peak resident size. Not judged (and says why) when the crowd
// could not be opened at its rate on this machine or calls fail without it;
// the p99 alone is not judged when the calls without the crowd already miss
// the bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/open_files.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/loopback/crowd.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/loopback/raw_connection.hpp"
#include "support/station/station.hpp"

namespace gate::bench::crowd {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr unsigned kCrowdPerSecond = 2000;
inline constexpr auto kCrowdTime = 20s;
inline constexpr auto kFloorTime = 10s;  // before and after the crowd
inline constexpr auto kCallEvery = 50ms;
inline constexpr auto kStreamsAfter = 5s;
inline constexpr std::size_t kStreams = 300;
inline constexpr double kTargetP99Ms = 100;
// An answer that takes longer than this counts as failed.
inline constexpr auto kCallGiveUp = 10s;

struct Call {
  bool ok = false;
  double ms = 0;
  std::string why;  // of a failure
};

// Reads until the peer closes, `until` has arrived, or `deadline`; false
// when the deadline passed first.
inline bool read_until(int fd, std::string& in, std::string_view until, Clock::time_point deadline) {
  char buffer[16384];
  while (until.empty() || in.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// One evaluate_credential on a new connection, closed after the answer.
inline Call fresh_call(std::uint16_t port, const std::string& token, const std::string& card) {
  const std::string body =
      nlohmann::json{{"cmd", "evaluate_credential"}, {"args", {{"value", card}, {"credentialType", "rfid"}}}}.dump();
  const std::string request = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto start = Clock::now();
  Call out;
  const int fd = test::connect_to_loopback(port);
  if (fd < 0) {
    out.why = std::string("connect: ") + std::strerror(errno);
    return out;
  }
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    out.why = std::string("send: ") + std::strerror(errno);
  } else if (!read_until(fd, answer, {}, start + kCallGiveUp)) {
    out.why = "no answer within 10 s";
  } else if (answer.empty()) {
    out.why = "closed without an answer";
  } else if (!answer.starts_with("HTTP/1.1 200") || answer.find("\"ok\":true") == std::string::npos) {
    out.why = "answer: " + answer.substr(0, answer.find("\r\n"));
  } else {
    out.ok = true;
  }
  ::close(fd);
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return out;
}

struct Calls {
  std::vector<double> ms;  // of the answered ones
  std::size_t made = 0, failed = 0;
  std::vector<std::string> why;  // the first few failures
  void add(const Call& call) {
    ++made;
    if (call.ok) {
      ms.push_back(call.ms);
    } else {
      ++failed;
      if (why.size() < 5) why.push_back(call.why);
    }
  }
};

// Calls every kCallEvery until `until`.
using CardOf = std::function<std::string(std::size_t)>;  // the rfid card of participant n (from 1)

// Calls every kCallEvery until `until`, with the next participant's card.
inline void call_until(Clock::time_point until, std::uint16_t port, const std::string& token, const CardOf& card,
                       std::size_t cards, std::size_t& n, Calls& into) {
  auto next = Clock::now();
  while (next < until) {
    std::this_thread::sleep_until(next);
    into.add(fresh_call(port, token, card(1 + n++ % cards)));
    next += kCallEvery;
  }
}

// 300 event streams opened in a quick loop; how many were answered within
// 10 s of the last one's request. They stay open until `close` is called.
class Streams {
 public:
  std::size_t open(std::uint16_t port, const std::string& token) {
    const std::string head = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    for (std::size_t i = 0; i < kStreams; ++i) {
      const int fd = test::connect_to_loopback(port);
      if (fd < 0) continue;
      fds_.push_back(fd);
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    const auto deadline = Clock::now() + 10s;
    std::size_t served = 0;
    for (const int fd : fds_) {
      std::string in;
      if (read_until(fd, in, ": connected", deadline) && in.find(": connected") != std::string::npos) ++served;
    }
    return served;
  }
  void close() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }
  ~Streams() { close(); }

 private:
  std::vector<int> fds_;
};

inline std::size_t open_descriptors(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

inline double peak_resident_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

inline void print_calls(const char* label, const Calls& calls) {
  if (calls.ms.empty()) {
    std::printf("  %-14s %zu calls, all failed\n", label, calls.made);
    return;
  }
  const auto p = percentiles(calls.ms);
  std::printf("  %-14s %zu calls, %zu failed, p50 %.1f ms, p99 %.1f ms\n", label, calls.made, calls.failed, p.p50, p.p99);
  for (const auto& why : calls.why) std::printf("                 failed: %s\n", why.c_str());
}

inline void run(const CardOf& card) {
  (void)raise_open_file_limit();  // the crowd's side holds thousands of connections
  test::ensure_libgit2();
  test::StationHome home;
  home.env["VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY"] = "1";
  test::ProcessSweeper sweeper;  // whatever a station leaves behind ends with the bench
  const test::GeneratedSpec event;  // a small event: the crowd does not depend on its size
  test::SnapshotSpec spec = test::generated_snapshot(event);
  const auto origin_dir = home.output_dir() / "origin.git";
  auto origin = test::SnapshotRepo::init(origin_dir, true);
  origin.commit(test::render_snapshot(spec));
  git_repository_set_head(origin.handle(), "refs/heads/main");
  std::filesystem::create_directories(home.sync_dir());
  {
    std::ofstream config(home.sync_dir() / "config.json");
    config << nlohmann::json{{"repositoryUrl", "file://" + origin_dir.string()},
                             {"repositoryMirrors", nlohmann::json::array()},
                             {"gateId", "G01"},
                             {"deviceId", "bench-loopback"},
                             {"pollIntervalSeconds", 3600},
                             {"telemetryEnabled", false},
                             {"attendanceSyncEnabled", false}}
                  .dump();
  }
  test::Station station = test::Station::start(home, {"--headless"});
  std::optional<test::OperatorAddress> where;
  if (!test::eventually([&] { return (where = test::parse_operator_line(station.out())).has_value(); }, 120s)) {
    die("the station printed no operator line: " + station.err());
  }
  const int pid = station.pid();
  // The start-up pass activates the event; then a card is permitted.
  if (!test::eventually(
          [&] {
            test::LoopbackClient client(where->port, where->token);
            const auto r = client.invoke("evaluate_credential", {{"value", card(1)}, {"credentialType", "rfid"}});
            return r.ok() && r.value().value("outcome", "") == "permit";
          },
          120s)) {
    die("the station does not permit the event's cards");
  }

  std::printf("crowd: %u new connections a second without the token for %lld s, each sending nothing; the "
              "operator's evaluate_credential every %lld ms on a fresh connection (load average %.1f on %u cores)\n",
              kCrowdPerSecond, static_cast<long long>(kCrowdTime.count()), static_cast<long long>(kCallEvery.count()),
              load_average(), std::thread::hardware_concurrency());
  std::size_t n = 0;
  Calls floor, crowded;
  call_until(Clock::now() + kFloorTime, where->port, where->token, card, event.participants, n, floor);

  std::atomic<bool> crowd_on{true};
  std::size_t most_descriptors = 0;
  std::thread sampler([&] {
    while (crowd_on) {
      most_descriptors = std::max(most_descriptors, open_descriptors(pid));
      std::this_thread::sleep_for(100ms);
    }
  });
  Streams streams;
  std::size_t served = 0;
  const auto crowd_start = Clock::now();
  std::size_t opened = 0, refused = 0;
  {
    test::Crowd crowd(where->port, kCrowdPerSecond);
    std::thread opener([&] {
      std::this_thread::sleep_until(crowd_start + kStreamsAfter);
      served = streams.open(where->port, where->token);
    });
    call_until(crowd_start + kCrowdTime, where->port, where->token, card, event.participants, n, crowded);
    opener.join();
    crowd.stop();
    opened = crowd.opened();
    refused = crowd.failed();
  }
  const double crowd_seconds = std::chrono::duration<double>(Clock::now() - crowd_start).count();
  crowd_on = false;
  sampler.join();
  streams.close();
  const double load_during = load_average();
  call_until(Clock::now() + kFloorTime, where->port, where->token, card, event.participants, n, floor);

  const double rate = opened / crowd_seconds;
  std::printf("  the crowd opened %zu connections in %.1f s (%.0f a second), %zu could not connect; load average "
              "%.1f at its end\n",
              opened, crowd_seconds, rate, refused, load_during);
  print_calls("without crowd", floor);
  print_calls("under crowd", crowded);
  std::printf("  station: at most %zu open descriptors, peak resident size %.1f MiB\n", most_descriptors,
              peak_resident_mib(pid));

  // The crowd must have run at its rate for anything to be judged; the
  // calls also need a floor below their bound.
  const double floor_p99 = floor.ms.empty() ? 0 : percentiles(floor.ms).p99;
  const double crowded_p99 = crowded.ms.empty() ? 1e9 : percentiles(crowded.ms).p99;
  char why[160] = "";
  if (rate < 0.9 * kCrowdPerSecond) {
    std::snprintf(why, sizeof why, "the crowd reached only %.0f of %u connections a second on this machine", rate,
                  kCrowdPerSecond);
  }
  std::printf("  operator's calls under the crowd: %zu failed, p99 %.1f ms (target 0 failed, p99 <= %.0f ms; "
              "without the crowd %zu failed, p99 %.1f ms): ",
              crowded.failed, crowded_p99, kTargetP99Ms, floor.failed, floor_p99);
  if (why[0] != '\0') {
    std::printf("not judged: %s\n", why);
  } else if (floor.failed > 0) {
    std::printf("not judged: calls fail without the crowd too\n");
  } else if (crowded.failed > 0) {
    std::printf("MISSED\n");
  } else if (floor_p99 > kTargetP99Ms) {
    std::printf("none failed; p99 not judged: the calls alone miss the bound on this machine\n");
  } else {
    std::printf("%s\n", crowded_p99 <= kTargetP99Ms ? "OK" : "MISSED");
  }
  std::printf("  event streams opened during the crowd: %zu of %zu answered (target all): ", served, kStreams);
  if (why[0] != '\0') {
    std::printf("not judged: %s\n", why);
  } else {
    std::printf("%s\n", served == kStreams ? "OK" : "MISSED");
  }
  station.signal(SIGTERM);
  if (!station.wait_exit(60s)) station.signal(SIGKILL);
}

}  // namespace gate::bench::crowd
