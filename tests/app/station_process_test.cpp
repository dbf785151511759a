// The gate-station executable as a process: its start-up lines, refused
// starts, orderly exits on the termination signals, single instance and the
// watchdog relaunching a killed station. Each test runs in a private home
// and ends every process it led to.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/station/station.hpp"
#include "state/sync_state.hpp"
#include "support/common/hang_bound.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Line = std::tuple<std::string, std::string, std::string>;  // level, stage, message

// The start-up sequence's own lines in diagnostics.jsonl, split into the
// runs of the station (each run counts its entries from 1). Entries of the
// background work the start-up sets going, and of the readers it calls, are
// left out; so is the notice about the administrator password, which
// depends on the build's setting. An error entry is a refused start's.
std::vector<std::vector<Line>> startup_lines(const StationHome& home) {
  static const std::vector<std::string> prefixes = {
      "Log diagnostik aktif di ",  "libgit2 siap ",           "Perangkat ini diberi identitas ",
      "Konfigurasi dimuat ",       "Gate belum diprovisioning", "Belum ada snapshot aktif ",
      "Snapshot aktif dimuat ",    "Direktori access-sync: ",  "Autostart ",
      "Izin akses di direktori data ",
  };
  std::vector<std::vector<Line>> runs;
  const fs::path file = home.sync_dir() / "logs" / "diagnostics.jsonl";
  if (!fs::exists(file)) return runs;
  std::istringstream in(read_text(file));
  for (std::string text; std::getline(in, text);) {
    const auto entry = nlohmann::json::parse(text);
    if (entry["seq"] == 1) runs.emplace_back();
    const std::string message = entry["message"];
    const bool ours = entry["level"] == "error" && entry["stage"] == "startup";
    if (!ours && std::none_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return message.starts_with(p); })) {
      continue;
    }
    runs.back().emplace_back(entry["level"], entry["stage"], message);
  }
  return runs;
}

bool watchdog_logged(const StationHome& home, const std::string& message) {
  for (const auto& m : watchdog_log_messages(home)) {
    if (m == message) return true;
  }
  return false;
}

std::map<std::string, std::string> transport_variables(int pid) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : process_environment_of(pid)) {
    if (name.starts_with("GATE_STATION_")) out[name] = value;
  }
  return out;
}

class StationProcess : public ::testing::Test {
 protected:
  fs::path config_file() const { return home_.sync_dir() / "config.json"; }

  // Starts a station and waits until its start-up has completed (the
  // count-th watchdog of this home is running).
  Station start_ready(std::size_t count, const std::vector<std::string>& args = {}) {
    Station station = Station::start(home_, args);
    EXPECT_TRUE(wait_for_watchdog_started(home_, count)) << station.err();
    return station;
  }

  // Stops a station with `sig` and checks the orderly exit: status 0, the
  // marker, and its watchdog ending quietly.
  void stop_orderly(Station& station, int sig) {
    const auto watchdog = pid_in_watchdog_log(home_, "pengawas berjalan");
    station.signal(sig);
    EXPECT_EQ(station.wait_exit(test::kHangBound), 0) << station.err();
    EXPECT_EQ(read_text(home_.sync_dir() / "clean-exit"), "clean\n");
    const std::string quiet = "pid " + std::to_string(station.pid()) + " keluar dengan wajar; pengawas selesai";
    EXPECT_TRUE(eventually([&] { return watchdog_logged(home_, quiet); })) << quiet;
    ASSERT_TRUE(watchdog);
    EXPECT_TRUE(wait_process_gone(*watchdog, test::kHangBound));
  }

  StationHome home_;
  ProcessSweeper sweeper_;  // declared last: ends the processes before the home goes
};

TEST_F(StationProcess, FirstStartThenRestartsEachEndedInOrderByASignal) {
  Station first = start_ready(1);
  const auto saved = nlohmann::json::parse(read_text(config_file()));
  const std::string device = saved["deviceId"];
  ASSERT_EQ(device.size(), 36u);
  const std::string url = saved["repositoryUrl"];

  // The watchdog runs in a session of its own with the documented command line.
  const auto watchdog = pid_in_watchdog_log(home_, "pengawas berjalan");
  ASSERT_TRUE(watchdog);

  // Without a display the loopback transport is chosen, and the choice is in
  // the environment the watchdog inherited from the station.
  const auto first_vars = transport_variables(*watchdog);
  ASSERT_EQ(first_vars.size(), 3u);
  EXPECT_EQ(first_vars.at("GATE_STATION_TRANSPORT"), "loopback");
  EXPECT_EQ(first_vars.at("GATE_STATION_TOKEN").size(), 64u);
  // The port the transport took, not the 0 asked for, as the station printed
  // it (the line comes once the start-up has finished, which may be after
  // the watchdog started).
  const std::string line = "Operator UI: http://127.0.0.1:" + first_vars.at("GATE_STATION_PORT") +
                           "/?token=" + first_vars.at("GATE_STATION_TOKEN") + "\n";
  EXPECT_TRUE(eventually([&] { return first.out().find(line) != std::string::npos; })) << first.out();
  // Serving over loopback, neither the station nor its watchdog has loaded
  // anything of the desktop window.
  EXPECT_EQ(window_libraries_mapped(first.pid()), std::vector<std::string>());
  EXPECT_EQ(window_libraries_mapped(*watchdog), std::vector<std::string>());

  EXPECT_EQ(process_cmdline(*watchdog), (std::vector<std::string>{station_executable().string(), "--gate-watchdog",
                                                                  std::to_string(first.pid()),
                                                                  home_.sync_dir().string()}));
  EXPECT_EQ(::getsid(*watchdog), *watchdog);
  // The station blocks the termination signals and ignores SIGPIPE; the
  // watchdog must not inherit that (a SIGTERM must still end it).
  const auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
  EXPECT_EQ(blocked_signals(first.pid()) & bit(SIGTERM), bit(SIGTERM));
  EXPECT_EQ(blocked_signals(*watchdog), 0u);
  EXPECT_EQ(ignored_signals(*watchdog) & bit(SIGPIPE), 0u);

  // Start at login: the desktop entry starts this executable by its path.
  const std::string entry = read_text(home_.config_home() / "autostart" / "id.velastor.gate-desktop.desktop");
  EXPECT_NE(entry.find("\nExec=" + station_executable().string() + "\n"), std::string::npos) << entry;

  stop_orderly(first, SIGTERM);

  // The flag anywhere but first, or written otherwise, starts the station.
  Station second = start_ready(2, {"--GATE-WATCHDOG"});
  const auto second_watchdog = pid_in_watchdog_log(home_, "pengawas berjalan");
  ASSERT_TRUE(second_watchdog);
  EXPECT_NE(transport_variables(*second_watchdog)["GATE_STATION_TOKEN"], first_vars.at("GATE_STATION_TOKEN"));
  stop_orderly(second, SIGINT);
  Station third = start_ready(3, {"--headless", "--gate-watchdog", "1"});
  EXPECT_EQ(window_libraries_mapped(third.pid()), std::vector<std::string>());
  stop_orderly(third, SIGHUP);

  const std::string sync_dir = home_.sync_dir().string();
  const Line a{"info", "startup", "Log diagnostik aktif di " + sync_dir + "/logs/diagnostics.jsonl"};
  const Line b{"info", "git", "libgit2 siap — validasi kepemilikan repository dinonaktifkan (dukungan disk FAT/exFAT)."};
  const Line c{"info", "startup",
               "Perangkat ini diberi identitas device=Some(\"" + device +
                   "\") — beberapa perangkat dapat melayani satu gate, dan ini yang membedakannya."};
  const Line d{"info", "startup",
               "Konfigurasi dimuat — gate=None device=Some(\"" + device + "\") url=" + url +
                   " interval=60s skemaDidukung=[1]"};
  const Line e{"warn", "startup", "Gate belum diprovisioning; gate fail-closed sampai administrator mengisi ID gate."};
  const Line h{"debug", "startup", "Direktori access-sync: " + sync_dir};
  const Line i{"info", "startup", "Autostart terdaftar — aplikasi ikut berjalan saat login."};
  const auto runs = startup_lines(home_);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<Line>{a, b, c, d, e, h, i}));
  EXPECT_EQ(runs[1], (std::vector<Line>{a, b, d, e, h}));
  EXPECT_EQ(runs[2], runs[1]);

  EXPECT_EQ(nlohmann::json::parse(read_text(config_file()))["deviceId"], device);
  EXPECT_FALSE(fs::exists(home_.sync_dir() / "watchdog-restarts"));
}

TEST_F(StationProcess, ProvisionedStartFollowsTheClonesHeadAndReportsTheSnapshot) {
  const std::string config =
      R"({"repositoryUrl": "https://petugas:rahasia@git.example.invalid/access-sync.git", "gateId": " G9 ",)"
      R"( "deviceId": "dev-1", "pollIntervalSeconds": 5, "supportedSchemaVersions": [1, 2],)"
      R"( "telemetryEnabled": false, "attendanceSyncEnabled": false})";
  write_text(config_file(), config);
  SnapshotRepo repo = SnapshotRepo::init(home_.sync_dir() / "repository");
  const std::string head = repo.commit(render_snapshot(small_snapshot()));
  repo.checkout(head);
  // Copied in by hand with loose modes, which the first start takes back.
  fs::permissions(home_.data_dir(), fs::perms(0755));
  fs::permissions(config_file(), fs::perms(0666));

  struct Case {
    std::optional<std::string> active_before;
    std::optional<std::string> active_after;
  };
  const std::vector<Case> cases = {
      {std::string(40, '0'), head},      // differs from HEAD: follows it
      {std::nullopt, std::nullopt},      // no active commit: left alone
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SyncState state;
    state.active_commit = cases[n].active_before;
    state.last_result = "failed";
    write_text(home_.sync_dir() / "sync-state.json", encode_sync_state(state));

    Station station = start_ready(n + 1);
    const auto loaded = decode_sync_state(read_text(home_.sync_dir() / "sync-state.json"));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->active_commit, cases[n].active_after);
    stop_orderly(station, SIGTERM);
  }

  EXPECT_EQ(read_text(config_file()), config);  // normalised in memory only
  EXPECT_EQ(fs::status(config_file()).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(home_.data_dir()).permissions(), fs::perms(0700));
  const auto runs = startup_lines(home_);
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_EQ(runs[0].size(), 7u) << testing::PrintToString(runs[0]);
  EXPECT_EQ(std::get<0>(runs[0][1]), "warn");
  EXPECT_NE(std::get<2>(runs[0][1]).find("access-sync/config.json (0666)"), std::string::npos) << std::get<2>(runs[0][1]);
  // The second start finds nothing to tighten (and autostart registered).
  EXPECT_EQ(runs[1].size(), 5u) << testing::PrintToString(runs[1]);
  auto lines = runs[0];
  lines.erase(lines.begin() + 1);
  EXPECT_EQ(std::get<1>(lines[1]), "git");
  EXPECT_EQ(lines[2], (Line{"info", "startup",
                            "Konfigurasi dimuat — gate=Some(\"G9\") device=Some(\"dev-1\") url=<url> interval=10s "
                            "skemaDidukung=[1, 2]"}));
  EXPECT_EQ(std::get<0>(lines[3]), "warn");
  EXPECT_TRUE(std::get<2>(lines[3]).starts_with("Belum ada snapshot aktif yang dapat dimuat ([")) << std::get<2>(lines[3]);
  EXPECT_TRUE(std::get<2>(lines[3]).ends_with("); gate fail-closed sampai sinkronisasi berhasil."));
  EXPECT_EQ(std::get<2>(lines[4]), "Direktori access-sync: " + home_.sync_dir().string());
  EXPECT_EQ(std::get<2>(lines[5]), "Autostart terdaftar — aplikasi ikut berjalan saat login.");
}

TEST_F(StationProcess, RefusedStartsKeepTheirFilesAndStartNoWatchdog) {
  const std::string bad_config = R"({"repositoryUrl": "https://git.example/a.git", "gateId": "G1", "gateId": "G2"})";
  write_text(home_.output_dir() / "blocker", "a file where a folder belongs");
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;  // in the line on standard error
  };
  const std::vector<Case> cases = {
      {"unreadable config.json", [&] { write_text(config_file(), bad_config); }, {}, "config.json tidak valid: "},
      {"data directory cannot be made", [] {}, {{"XDG_DATA_HOME", (home_.output_dir() / "blocker" / "data").string()}},
       "Not a directory"},
      {"ledger cannot be opened", [&] { fs::create_directories(home_.data_dir() / "access-gate.db"); }, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.data_home());
    c.prepare();
    Station station = Station::start(home_, {}, c.env);
    EXPECT_EQ(station.wait_exit(seconds(30)), 1);
    const std::string err = station.err();
    EXPECT_NE(err.find("gate-station: start-up failed: " + c.error), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(home_.sync_dir() / "logs" / "watchdog.log"));
    EXPECT_FALSE(fs::exists(home_.sync_dir() / "clean-exit"));
  }
  // The unreadable file was left as it was.
  write_text(config_file(), bad_config);
  Station again = Station::start(home_);
  EXPECT_EQ(again.wait_exit(seconds(30)), 1);
  EXPECT_EQ(read_text(config_file()), bad_config);
  const auto runs = startup_lines(home_);
  ASSERT_FALSE(runs.empty());
  ASSERT_EQ(runs.back().size(), 3u);
  EXPECT_EQ(std::get<0>(runs.back()[2]), "error");
  EXPECT_TRUE(std::get<2>(runs.back()[2]).starts_with("config.json tidak valid: "));
  EXPECT_NE(std::get<2>(runs.back()[2]).find("gateId"), std::string::npos);
}

TEST_F(StationProcess, AutostartThatCannotBeRegisteredIsLoggedAndTheStartGoesOn) {
  write_text(home_.config_home() / "autostart", "a file where the folder belongs");
  Station station = start_ready(1);
  const auto runs = startup_lines(home_);
  ASSERT_EQ(runs.size(), 1u);
  const Line last = runs[0].back();
  EXPECT_EQ(std::get<0>(last), "warn");
  EXPECT_TRUE(std::get<2>(last).starts_with("Autostart gagal didaftarkan: " + home_.config_home().string()))
      << std::get<2>(last);
  stop_orderly(station, SIGTERM);
}

TEST_F(StationProcess, SecondStartLeavesOneStationAlsoAfterACrash) {
  Station running = start_ready(1);
  Station second = Station::start(home_, {"--headless"});
  EXPECT_EQ(second.wait_exit(test::kHangBound), 0) << second.err();
  EXPECT_EQ(second.out(), "gate-station: the station is already running (pid " + std::to_string(running.pid()) + ").\n");
  EXPECT_TRUE(process_alive(running.pid()));

  // A crash leaves the socket behind; with the watchdog gone first, nothing
  // starts the station again.
  const auto watchdog = pid_in_watchdog_log(home_, "pengawas berjalan");
  ASSERT_TRUE(watchdog);
  ::kill(*watchdog, SIGKILL);
  ASSERT_TRUE(wait_process_gone(*watchdog, test::kHangBound));
  running.signal(SIGKILL);
  EXPECT_EQ(running.wait_exit(test::kHangBound), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(home_.data_dir() / "instance.sock"));
  EXPECT_FALSE(fs::exists(home_.sync_dir() / "clean-exit"));

  Station next = start_ready(2);
  Station another = Station::start(home_);
  EXPECT_EQ(another.wait_exit(test::kHangBound), 0) << another.err();
  EXPECT_NE(another.out().find("already running (pid " + std::to_string(next.pid()) + ")"), std::string::npos);
  stop_orderly(next, SIGTERM);
}

TEST_F(StationProcess, WatchdogRelaunchesAKilledStationTheWayItRan) {
  Station station = start_ready(1, {"--headless", "--port", "45123"});
  const auto watchdog = pid_in_watchdog_log(home_, "pengawas berjalan");
  ASSERT_TRUE(watchdog);
  // What the station put into its environment, as its watchdog inherited it.
  const auto vars = transport_variables(*watchdog);
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars.at("GATE_STATION_TRANSPORT"), "loopback");
  EXPECT_EQ(vars.at("GATE_STATION_PORT"), "45123");

  const auto before = std::chrono::system_clock::now();
  station.signal(SIGKILL);
  EXPECT_EQ(station.wait_exit(test::kHangBound), 128 + SIGKILL);
  ASSERT_TRUE(eventually([&] { return pid_in_watchdog_log(home_, "aplikasi dijalankan ulang").has_value(); }));
  const auto after = std::chrono::system_clock::now();
  const int relaunched = *pid_in_watchdog_log(home_, "aplikasi dijalankan ulang");

  const std::string killed = "pid " + std::to_string(station.pid());
  EXPECT_EQ(watchdog_log_messages(home_),
            (std::vector<std::string>{"pengawas berjalan (pid " + std::to_string(*watchdog) + ")",
                                      killed + " mati tidak wajar; menjalankan ulang dalam 3s",
                                      "aplikasi dijalankan ulang (pid " + std::to_string(relaunched) + ")"}));
  const std::string record = read_text(home_.sync_dir() / "watchdog-restarts");
  const auto to_s = [](auto t) {
    return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  };
  const long long start = std::stoll(record);
  EXPECT_GE(start, to_s(before));
  EXPECT_LE(start, to_s(after));
  EXPECT_EQ(record, std::to_string(start) + " 1\n");

  // No arguments, the same environment: it serves the same way again.
  EXPECT_EQ(process_cmdline(relaunched), std::vector<std::string>{station_executable().string()});
  EXPECT_EQ(transport_variables(relaunched), vars);
  EXPECT_TRUE(wait_process_gone(*watchdog, test::kHangBound));

  // The relaunched station starts a watchdog of its own and ends in order.
  ASSERT_TRUE(wait_for_watchdog_started(home_, 2));
  ::kill(relaunched, SIGTERM);
  EXPECT_TRUE(wait_process_gone(relaunched, test::kHangBound));
  EXPECT_EQ(read_text(home_.sync_dir() / "clean-exit"), "clean\n");
  const std::string quiet = "pid " + std::to_string(relaunched) + " keluar dengan wajar; pengawas selesai";
  EXPECT_TRUE(eventually([&] { return watchdog_logged(home_, quiet); })) << quiet;
  EXPECT_EQ(read_text(home_.sync_dir() / "watchdog-restarts"), record);
}

TEST_F(StationProcess, WatchdogFlagWithoutUsableArgumentsEndsAtOnce) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--gate-watchdog"},
                                              {"--gate-watchdog", "abc", home_.sync_dir().string()},
                                              {"--gate-watchdog", std::to_string(::getpid())}}) {
    Station watchdog = Station::start(home_, args);
    EXPECT_EQ(watchdog.wait_exit(test::kHangBound), 0);
    EXPECT_EQ(watchdog.out() + watchdog.err(), "");
  }
  EXPECT_FALSE(fs::exists(home_.data_home()));
}

}  // namespace
}  // namespace gate::test
