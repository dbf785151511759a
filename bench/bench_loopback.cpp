// The loopback transport's cost per call, on the benchmarks' event
// (event_spec.hpp: 100,000 participants, an ACL of 100,000 entries for the
// configured gate), without a ledger so that fsync noise does not bury the
// transport's share.
//
// Every sample of every way is one round trip on one kept-alive TCP
// connection (no Nagle) written and read by hand, so each way pays the same
// client. Per iteration the ways alternate in a new random order, so all see
// the same machine:
//   in process       evaluate_credential called directly (no transport)
//   bridge hop       Bridge::invoke of evaluate_credential, waiting for the
//                    reply: the hand-over to the command thread and back
//                    that every command pays, without HTTP
//   evaluate         POST /ipc {"cmd":"evaluate_credential",...} with the
//                    bearer token, a random permitted card
//   gate config      POST /ipc {"cmd":"get_gate_config"}: a command that
//                    touches no disk
//   bare (evaluate)  a bare Boost.Beast server on its own thread answering
//   bare (config)    the same request with the same reply bytes as the
//                    station: the floor of any server of this library here
//   TCP echo         the request's bytes echoed by a plain TCP server: the
//                    floor of any round trip here
// A run takes `samples` of each way; the figures are the median over the
// runs. Target: each command's p99 over the bare server's p99 for the same
// bytes <= 150 us. The difference is judged only when the floor holds
// still: when the bare server's p99 spreads over the runs by more than the
// margin, or lies above the station's by more than it, the noise of the
// floor is larger than what is measured, and the bench says so instead.
//
// Then the crowd (loopback_crowd.hpp): the Release station under 2,000
// connections a second without the token.
//
// Usage: bench_loopback [calls|crowd] [samples-per-run] [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"
#include "state/app_state.hpp"
#include "bench_support.hpp"
#include "decision/decision.hpp"
#include "shell/loopback_server.hpp"
#include "loopback_crowd.hpp"
#include "snapshot/snapshot.hpp"
#include "support/git/snapshot_builder.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using gate::bench::die;
using gate::bench::percentiles;
using gate::bench::Percentiles;
using gate::bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

std::string card(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "04A1%06zuF6", n);
  return buf;
}

template <class Fn>
double time_us(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One kept-alive connection, written and read by hand.
class Wire {
 public:
  explicit Wire(std::uint16_t port) : fd_(connect_to(port)) {}
  ~Wire() { ::close(fd_); }

  // Sends `request` and reads one answer; returns its body.
  std::string call(const std::string& request) {
    send(request);
    for (;;) {
      const auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = in_.find("Content-Length: ");
        if (at == std::string::npos || at > end) die("answer without Content-Length: " + in_.substr(0, end));
        const std::size_t length = std::strtoull(in_.c_str() + at + 16, nullptr, 10);
        if (in_.size() >= end + 4 + length) {
          if (in_.compare(0, 12, "HTTP/1.1 200") != 0) die("answer: " + in_.substr(0, end));
          std::string body = in_.substr(end + 4, length);
          in_.erase(0, end + 4 + length);
          return body;
        }
      }
      receive();
    }
  }
  // Sends `bytes` and reads as many back.
  void echo(const std::string& bytes) {
    send(bytes);
    while (in_.size() < bytes.size()) receive();
    in_.clear();
  }

 private:
  void send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) die("send failed");
  }
  void receive() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) die("the server closed the connection");
    in_.append(buffer, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string in_;
};

// A bare Boost.Beast server on a thread of its own: every request is read
// whole and answered 200 with the reply bytes for its path.
class BareServer {
 public:
  BareServer(std::string evaluate_reply, std::string config_reply)
      : evaluate_(std::move(evaluate_reply)), config_(std::move(config_reply)), io_(1), acceptor_(io_) {
    const net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(net::ip::tcp::socket socket, const BareServer& server) : stream(std::move(socket)), server(server) {}
    void read() {
      request = {};
      http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->answer();
      });
    }
    void answer() {
      response = {http::status::ok, request.version()};
      response.set(http::field::content_type, "application/json");
      response.set(http::field::cache_control, "no-store");
      response.body() = request.target() == "/evaluate" ? server.evaluate_ : server.config_;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::async_write(stream, response, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->read();
      });
    }
    beast::tcp_stream stream;
    const BareServer& server;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, net::ip::tcp::socket socket) {
      if (ec) return;
      socket.set_option(net::ip::tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket), *this)->read();
      accept();
    });
  }
  std::string evaluate_, config_;
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A plain TCP echo server for one connection.
class EchoServer {
 public:
  EchoServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      die("echo server: bind failed");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buffer[65536];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    });
  }
  ~EchoServer() {
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string post(std::uint16_t port, const std::string& path, const std::string& token, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
         token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string evaluate_body(std::size_t n) {
  return nlohmann::json{{"cmd", "evaluate_credential"}, {"args", {{"value", card(n)}, {"credentialType", "rfid"}}}}
      .dump();
}

enum Way { kInProcess, kBridgeHop, kEvaluate, kConfig, kBareEvaluate, kBareConfig, kEcho, kWays };
constexpr const char* kWayNames[kWays] = {"in process",    "bridge hop",    "evaluate", "gate config",
                                          "bare (evaluate)", "bare (config)", "TCP echo"};

struct Run {
  Percentiles way[kWays];
};

struct Rig {
  gate::AppState* state = nullptr;
  gate::Bridge* bridge = nullptr;
  std::uint16_t station_port = 0, bare_port = 0;
  std::string token;
  Wire* station = nullptr;
  Wire* bare = nullptr;
  Wire* echo = nullptr;
};

Run run_once(Rig& r, std::size_t samples, std::mt19937& rng) {
  std::vector<double> taken[kWays];
  const std::string config_request = post(r.station_port, "/ipc", r.token, R"({"cmd":"get_gate_config","args":{}})");
  const std::string bare_config = post(r.bare_port, "/config", r.token, R"({"cmd":"get_gate_config","args":{}})");
  const std::size_t warmup = samples / 10;
  std::array<int, kWays> order;
  for (int w = 0; w < kWays; ++w) order[w] = w;
  for (std::size_t i = 0; i < samples + warmup; ++i) {
    double t[kWays];
    const std::string in_process_card = card(1 + rng() % 100000);
    const nlohmann::json args = {{"value", card(1 + rng() % 100000)}, {"credentialType", "rfid"}};
    const std::string body = evaluate_body(1 + rng() % 100000);
    const std::string evaluate = post(r.station_port, "/ipc", r.token, body);
    const std::string bare_evaluate = post(r.bare_port, "/evaluate", r.token, body);
    // A new order every time: what a way leaves running behind it (the
    // station's decision log) falls on every other way alike.
    std::shuffle(order.begin(), order.end(), rng);
    for (const int way : order) {
      switch (way) {
        case kInProcess:
          t[way] = time_us([&] {
            auto decision = gate::evaluate_credential(*r.state, in_process_card, gate::CredentialType::Rfid);
            if (!decision || decision->outcome != gate::Outcome::Permit) die("in-process call did not permit");
          });
          break;
        case kBridgeHop:
          t[way] = time_us([&] {
            std::promise<gate::BridgeReply> promise;
            auto reply = promise.get_future();
            r.bridge->invoke("evaluate_credential", args,
                             [&promise](gate::BridgeReply b) { promise.set_value(std::move(b)); });
            if (!reply.get().ok) die("bridge call failed");
          });
          break;
        case kEvaluate:
          t[way] = time_us([&] {
            if (r.station->call(evaluate).find("\"outcome\":\"permit\"") == std::string::npos) {
              die("loopback call did not permit");
            }
          });
          break;
        case kConfig:
          t[way] = time_us([&] { r.station->call(config_request); });
          break;
        case kBareEvaluate:
          t[way] = time_us([&] { r.bare->call(bare_evaluate); });
          break;
        case kBareConfig:
          t[way] = time_us([&] { r.bare->call(bare_config); });
          break;
        case kEcho:
          t[way] = time_us([&] { r.echo->echo(evaluate); });
          break;
      }
    }
    if (i >= warmup) {
      for (int w = 0; w < kWays; ++w) taken[w].push_back(t[w]);
    }
  }
  Run out;
  for (int w = 0; w < kWays; ++w) out.way[w] = percentiles(std::move(taken[w]));
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double median_p99(const std::vector<Run>& runs, Way way) {
  std::vector<double> p99;
  for (const auto& run : runs) p99.push_back(run.way[way].p99);
  return median(std::move(p99));
}

constexpr double kMarginUs = 150;

void run_calls(std::size_t samples, std::size_t runs) {
  gate::test::ensure_libgit2();

  const fs::path dir = gate::bench::fresh_bench_dir("loopback");
  const fs::path sync_dir = dir / "access-sync";
  const auto t = Clock::now();
  gate::test::write_working_tree(gate::test::render_snapshot(gate::test::generated_snapshot(gate::bench::benchmark_event())),
                                 sync_dir / "repository");
  auto validated = gate::validate_snapshot(gate::WorkingTreeSource(sync_dir / "repository"), "G01", {1});
  if (!validated) die("validation: " + validated.error().display());
  std::printf("snapshot: %zu participants, configured ACL %zu entries (written and validated in %.1f s)\n",
              validated->participants.size(), validated->acl.size(), seconds_since(t));

  gate::SyncConfig config = gate::default_sync_config();
  config.gate_id = "G01";
  config.device_id = "bench-device";
  gate::AppState state = gate::make_app_state(config);
  *state.sync_dir->lock().value() = sync_dir;
  gate::install_active_snapshot(*state.snapshot->lock().value(), std::move(*validated));

  gate::Bridge bridge(state);
  auto server = gate::LoopbackServer::bind({});
  if (!server) die(server.error());
  (*server)->serve(bridge);
  Wire station((*server)->port());
  const std::string token = (*server)->token();

  // The bare server answers with the station's own reply bytes.
  const std::string evaluate_reply = station.call(post((*server)->port(), "/ipc", token, evaluate_body(1)));
  const std::string config_reply =
      station.call(post((*server)->port(), "/ipc", token, R"({"cmd":"get_gate_config","args":{}})"));
  BareServer bare_server(evaluate_reply, config_reply);
  Wire bare(bare_server.port());
  EchoServer echo_server;
  {
    Wire echo(echo_server.port());
    Rig rig{&state, &bridge, (*server)->port(), bare_server.port(), token, &station, &bare, &echo};

    std::mt19937 rng(7);
    std::printf("%zu runs of %zu samples per way, interleaved (load average %.1f on %u cores); reply bytes: "
                "evaluate %zu, gate config %zu\n",
                runs, samples, gate::bench::crowd::load_average(), std::thread::hardware_concurrency(), evaluate_reply.size(),
                config_reply.size());
    std::vector<Run> all;
    for (std::size_t n = 0; n < runs; ++n) {
      all.push_back(run_once(rig, samples, rng));
      std::printf("run %zu:", n + 1);
      for (int w = 0; w < kWays; ++w) std::printf("  %s p99 %.1f", kWayNames[w], all.back().way[w].p99);
      std::printf(" us\n");
    }
    std::printf("median of %zu runs\n", runs);
    for (int w = 0; w < kWays; ++w) {
      std::vector<double> p50;
      for (const auto& run : all) p50.push_back(run.way[w].p50);
      std::printf("  %-16s p50 %9.1f us   p99 %9.1f us\n", kWayNames[w], median(p50), median_p99(all, Way(w)));
    }
    for (auto [command, floor] : {std::pair{kEvaluate, kBareEvaluate}, std::pair{kConfig, kBareConfig}}) {
      std::vector<double> over, floors;
      for (const auto& run : all) {
        over.push_back(run.way[command].p99 - run.way[floor].p99);
        floors.push_back(run.way[floor].p99);
      }
      const double overhead = median(over);
      const double spread = *std::max_element(floors.begin(), floors.end()) - *std::min_element(floors.begin(), floors.end());
      std::printf("  %s over the bare server at p99: %.1f us (target <= %.0f us; floor: bare %.1f us spreading %.1f us "
                  "over the runs, TCP echo %.1f us): ",
                  kWayNames[command], overhead, kMarginUs, median_p99(all, floor), spread, median_p99(all, kEcho));
      if (spread > kMarginUs) {
        std::printf("not judged: the floor's p99 spreads more than the margin\n");
      } else if (overhead < -kMarginUs) {
        std::printf("not judged: the floor's p99 lies above the station's by more than the margin\n");
      } else {
        std::printf("%s\n", overhead <= kMarginUs ? "OK" : "MISSED");
      }
    }
    std::printf("  of which the bridge's hand-over (bridge hop over in process) at p99: %.1f us\n",
                median_p99(all, kBridgeHop) - median_p99(all, kInProcess));
  }
  (*server)->stop();
  bridge.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t samples = 5000, runs = 5;
  bool calls = true, crowd = true;
  std::vector<std::size_t> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "calls") {
      crowd = false;
    } else if (word == "crowd") {
      calls = false;
    } else {
      numbers.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (numbers.size() > 0) samples = std::max<std::size_t>(1000, numbers[0]);
  if (numbers.size() > 1) runs = std::max<std::size_t>(3, numbers[1]);
  if (calls) run_calls(samples, runs);
  if (crowd) gate::bench::crowd::run(card);
  return 0;
}
