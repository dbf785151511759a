// evaluate_credential over the loopback transport beside the same call in
// process, on the benchmarks' event (event_spec.hpp: 100,000 participants,
// an ACL of 100,000 entries for the configured gate).
//
// Each sample is a random permitted card. Per round, four ways alternate so
// that all see the same machine:
//   in process     evaluate_credential called directly
//   over loopback  POST /ipc {"cmd":"evaluate_credential",...} with the
//                  bearer token on one keep-alive connection (no Nagle); the
//                  bridge runs it on its command thread
//   bridge only    Bridge::invoke, waiting for the reply (the command-thread
//                  hop without HTTP)
//   bare HTTP      a round trip to a second cpp-httplib server whose handler
//                  does nothing: the floor of any HTTP transport here
// Round 1 runs without a ledger (the decision is still answered; the failed
// row is only logged), so the transport's share is not buried in fsync
// noise; round 2 with the real ledger (WAL, synchronous FULL), as the gate
// runs. Target: transport overhead (loopback p99 minus in-process p99)
// <= 150 us.
//
// Usage: bench_loopback [samples-per-round]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge.hpp"
#include "app/state/app_state.hpp"
#include "audit/audit_store.hpp"
#include "shell/loopback_server.hpp"
#include "decision/decision.hpp"
#include "snapshot/snapshot.hpp"
#include "support/git/snapshot_builder.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using gate::bench::percentiles;
using gate::bench::Percentiles;
using gate::bench::seconds_since;
using Clock = std::chrono::steady_clock;

using gate::bench::die;

namespace {

std::string card(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "04A1%06zuF6", n);
  return buf;
}

// Microseconds that `fn` takes.
template <class Fn>
double time_us(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Round {
  Percentiles in_process, loopback, bridge_only, bare_http;
};

struct Setup {
  gate::AppState state;
  gate::Bridge* bridge = nullptr;
  httplib::Client* station = nullptr;
  httplib::Client* bare = nullptr;
  std::string token;
};

Round run_round(Setup& s, std::size_t samples, std::mt19937& rng) {
  const httplib::Headers headers = {{"Authorization", "Bearer " + s.token}};
  std::vector<double> direct, wire, hop, floor;
  const std::size_t warmup = samples / 10;
  for (std::size_t i = 0; i < samples + warmup; ++i) {
    const bool keep = i >= warmup;
    const double d = time_us([&] {
      auto decision = gate::evaluate_credential(s.state, card(1 + rng() % 100000), gate::CredentialType::Rfid);
      if (!decision || decision->outcome != gate::Outcome::Permit) die("in-process call did not permit");
    });
    const std::string body = nlohmann::json{{"cmd", "evaluate_credential"},
                                            {"args", {{"value", card(1 + rng() % 100000)}, {"credentialType", "rfid"}}}}
                                 .dump();
    const double w = time_us([&] {
      auto res = s.station->Post("/ipc", headers, body, "application/json");
      if (!res || res->status != 200 || res->body.find("\"outcome\":\"permit\"") == std::string::npos) {
        die("loopback call did not permit: " + (res ? res->body : std::string("no response")));
      }
    });
    const nlohmann::json args = {{"value", card(1 + rng() % 100000)}, {"credentialType", "rfid"}};
    const double h = time_us([&] {
      std::promise<gate::BridgeReply> promise;
      auto reply = promise.get_future();
      s.bridge->invoke("evaluate_credential", args, [&promise](gate::BridgeReply r) { promise.set_value(std::move(r)); });
      if (!reply.get().ok) die("bridge call failed");
    });
    const double b = time_us([&] {
      auto res = s.bare->Post("/ipc", body, "application/json");
      if (!res || res->status != 200) die("bare HTTP call failed");
    });
    if (keep) {
      direct.push_back(d);
      wire.push_back(w);
      hop.push_back(h);
      floor.push_back(b);
    }
  }
  return {percentiles(direct), percentiles(wire), percentiles(hop), percentiles(floor)};
}

void report(const char* name, const Round& r) {
  std::printf("%s\n", name);
  auto line = [&](const char* what, const Percentiles& p) {
    std::printf("  %-16s p50 %9.1f us   p99 %9.1f us\n", what, p.p50, p.p99);
  };
  line("in process", r.in_process);
  line("over loopback", r.loopback);
  line("bridge only", r.bridge_only);
  line("bare HTTP", r.bare_http);
  const double overhead = r.loopback.p99 - r.in_process.p99;
  std::printf("  transport overhead at p99: %.1f us (target <= 150 us): %s; of it the bridge hop %.1f us, "
              "the bare HTTP round trip %.1f us\n",
              overhead, overhead <= 150 ? "OK" : "MISSED", r.bridge_only.p99 - r.in_process.p99, r.bare_http.p99);
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t samples = 5000;
  if (argc > 1) samples = std::max<std::size_t>(200, std::strtoull(argv[1], nullptr, 10));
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
  Setup s{gate::make_app_state(config)};
  *s.state.sync_dir->lock().value() = sync_dir;
  gate::install_active_snapshot(*s.state.snapshot->lock().value(), std::move(*validated));

  gate::Bridge bridge(s.state);
  auto server = gate::LoopbackServer::bind({});
  if (!server) die(server.error());
  (*server)->serve(bridge);
  httplib::Client station("127.0.0.1", (*server)->port());

  httplib::Server bare_server;
  bare_server.set_tcp_nodelay(true);
  bare_server.set_keep_alive_max_count(1000000);
  bare_server.Post("/ipc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true,\"value\":null}", "application/json");
  });
  const int bare_port = bare_server.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare_server.listen_after_bind(); });
  while (!bare_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client bare("127.0.0.1", bare_port);
  for (httplib::Client* c : {&station, &bare}) {
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
  }
  s.bridge = &bridge;
  s.station = &station;
  s.bare = &bare;
  s.token = (*server)->token();

  std::mt19937 rng(7);
  std::printf("evaluate_credential, %zu samples per way and round (load average %.1f on %u cores)\n", samples,
              load_average(), std::thread::hardware_concurrency());
  report("1. without a ledger", run_round(s, samples, rng));
  auto db = gate::open_audit_db(dir / "access-gate.db", "bench-device");
  if (!db) die("ledger: " + db.error());
  *s.state.db->lock().value() = *db;
  report("2. with the ledger", run_round(s, samples, rng));

  station.stop();
  bare.stop();
  (*server)->stop();
  bridge.stop();
  bare_server.stop();
  bare_thread.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
