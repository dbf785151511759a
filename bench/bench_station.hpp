#pragma once
// The Release station as the benchmarks drive it: a private home whose
// config.json provisions gate G01 to a local bare repository holding the
// event's first revision (polling once an hour, no telemetry, no attendance
// exchange, so nothing runs beside what the benchmark asks), the station
// started there and waited for until its start-up pass has activated that
// revision, and its end with its watchdog's.
//
//   gate::test::StationHome home;
//   gate::test::ProcessSweeper sweeper;
//   auto origin = gate::bench::provision_station(home, spec, "bench-x");
//   auto station = gate::test::Station::start(home, {"--headless"});
//   gate::test::LoopbackClient client = ... gate::bench::operator_address(station) ...;
//   gate::bench::wait_for_revision(client, spec.revision);
//   ...
//   gate::bench::stop_station(station, home);
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/station/station.hpp"

namespace gate::bench {

// Writes the repository (in the home's output folder) and config.json;
// returns the repository, which later revisions may be committed to.
inline test::SnapshotRepo provision_station(test::StationHome& home, const test::SnapshotSpec& spec,
                                            const std::string& device_id) {
  home.env["VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY"] = "1";
  const std::filesystem::path sync_dir = home.sync_dir();
  std::filesystem::create_directories(sync_dir);
  const std::filesystem::path origin_dir = home.output_dir() / "origin.git";
  auto origin = test::SnapshotRepo::init(origin_dir, true, test::ObjectStorage::Packed);
  origin.commit(test::render_snapshot(spec));
  git_repository_set_head(origin.handle(), "refs/heads/main");
  std::ofstream config(sync_dir / "config.json");
  config << nlohmann::json{{"repositoryUrl", "file://" + origin_dir.string()},
                           {"repositoryMirrors", nlohmann::json::array()},
                           {"gateId", "G01"},
                           {"deviceId", device_id},
                           {"pollIntervalSeconds", 3600},
                           {"telemetryEnabled", false},
                           {"attendanceSyncEnabled", false}}
                .dump();
  return origin;
}

// Where the station serves its operator UI, from the line it prints.
inline test::OperatorAddress operator_address(const test::Station& station) {
  std::optional<test::OperatorAddress> address;
  if (!test::eventually([&] { return (address = test::parse_operator_line(station.out())).has_value(); },
                        std::chrono::seconds(300))) {
    die("the station printed no operator line: " + station.err(), 2);
  }
  return *address;
}

// The sync status's active revision and whether a pass runs.
inline std::pair<std::string, bool> sync_status(test::LoopbackClient& client) {
  auto r = client.invoke("get_sync_status");
  if (!r.ok()) die("get_sync_status: " + r.body, 2);
  const auto& v = r.value();
  const auto revision = v.contains("active_revision") && v["active_revision"].is_string()
                            ? v["active_revision"].get<std::string>()
                            : std::string();
  return {revision, v.value("syncing", false)};
}

// Whether `revision` became the active one with no pass running within the
// time.
inline bool revision_active_within(test::LoopbackClient& client, const std::string& revision,
                                   std::chrono::seconds timeout) {
  return test::eventually(
      [&] {
        const auto [active, syncing] = sync_status(client);
        return active == revision && !syncing;
      },
      timeout);
}

// Ends the station (SIGTERM, SIGKILL after a minute) and the watchdog it
// started.
inline void stop_station(test::Station& station, const test::StationHome& home) {
  station.signal(SIGTERM);
  if (!station.wait_exit(std::chrono::seconds(60))) {
    station.signal(SIGKILL);
    (void)station.wait_exit(std::chrono::seconds(10));
  }
  if (const auto watchdog = test::pid_in_watchdog_log(home, "pengawas berjalan")) {
    if (!test::wait_process_gone(*watchdog, std::chrono::seconds(10))) ::kill(*watchdog, SIGKILL);
    ::waitpid(*watchdog, nullptr, 0);
  }
}

}  // namespace gate::bench
