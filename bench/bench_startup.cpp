// Start-up of the real station to its first served request, on the
// benchmarks' event (bench_event.hpp: 100,000 participants, an ACL of
// 100,000 entries for the configured gate G01, 10,000 photos), beside the
// validation of the same snapshot alone in process.
//
// Once: a private home (HOME and the XDG folders in a temporary folder)
// with a provisioned config.json whose repository is a local packed
// repository holding the event, and a sync pass that clones it and
// activates the snapshot (sync-state.json, checked-out working tree).
//
// Per run, alternating so that both see the same machine:
//   start-up    the Release `gate-station --headless` is spawned on a free
//               port with a known token; the clock stops at the first answer
//               to POST /ipc evaluate_credential that permits a card of the
//               snapshot (the request is sent again until the port accepts);
//               the station is then ended with SIGTERM (SIGKILL when it does
//               not end) and its watchdog awaited
//   validation  the floor: a new process of this program that only
//               validates the active commit in the same clone
//               (validate_commit, as the start-up runs it), timed from its
//               spawn to the line that reports it, so that it pays the
//               start of a process and the first touch of its memory as a
//               station does; also timed inside it, and in this process.
//               The same process is also timed with glibc's heap on
//               transparent huge pages (glibc.malloc.hugetlb=1), to show
//               what the first touch of small pages costs
//   load        load_active_snapshot: the validation and then the check that
//               the working tree is that commit, which the station makes
//               only after it serves
// Target: start-up <= 1.2 x the validation process (medians), judged only
// when the validation process's runs spread over less than the margin the
// target leaves (0.2 x its median). Beside them the CPU time and the minor
// page faults of both at the first answer and at the report. The
// diagnostics lines of the median start-up are printed with their offsets
// from the spawn (and the line that ends the working-tree check, which comes
// after the first answer), with the station's memory at its first answer,
// so a miss shows where the time went.
//
// Usage: bench_startup [runs]   (default 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <git2.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "config/sync_config.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/station/station.hpp"
#include "sync/activation.hpp"
#include "sync/commands.hpp"
#include "sync/git_handles.hpp"
#include "sync/sync_pass.hpp"
#include "state/sync_state.hpp"
#include "sync/sync_support.hpp"
#include "sync/transport.hpp"
#include "bench_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gate::bench::load_average;
using gate::bench::median;
using gate::bench::seconds_since;

namespace {

// A broken set-up ends the run with status 2 (a missed target never does).
[[noreturn]] void die(const std::string& what) { gate::bench::die(what, 2); }

constexpr const char* kToken = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";
constexpr const char* kValidateOnce = "--validate-once";  // <sync dir> <commit>: prints its milliseconds
constexpr const char* kCard = "04A1004242F6";  // the rfid card of participant 4242
constexpr double kTarget = 1.2;  // start-up / validation process

// A port nothing listens on right now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Ends the station (SIGTERM, then SIGKILL) and waits for its watchdog, so
// that the next start finds no process of this one.
void stop_station(gate::test::Station& station, const gate::test::StationHome& home) {
  station.signal(SIGTERM);
  if (!station.wait_exit(std::chrono::seconds(30))) {
    std::fprintf(stderr, "bench_startup: the station did not end on SIGTERM; killing it\n");
    station.signal(SIGKILL);
    (void)station.wait_exit(std::chrono::seconds(10));
  }
  if (const auto watchdog = gate::test::pid_in_watchdog_log(home, "pengawas berjalan")) {
    if (!gate::test::wait_process_gone(*watchdog, std::chrono::seconds(10))) ::kill(*watchdog, SIGKILL);
    ::waitpid(*watchdog, nullptr, 0);
  }
}

// The CPU time (all threads) and the minor page faults of a process so far.
struct ProcessCost {
  double cpu_ms = 0;
  double minor_faults = 0;
};

// From /proc/<pid>/stat (CPU time in clock ticks, 10 ms on most kernels).
ProcessCost cost_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string word; fields >> word;) f.push_back(word);
  if (f.size() < 13) return {};
  const double tick_ms = 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) * tick_ms, std::stod(f[7])};
}

// This process's own, from getrusage.
ProcessCost own_cost() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<double>(usage.ru_minflt)};
}

struct StartRun {
  double seconds = 0;
  double spawn_wall = 0;  // Unix seconds at the spawn
  std::string memory;     // the station's VmRSS and VmHWM at its first answer
  ProcessCost cost;       // the station's at its first answer
};

// "VmRSS ... VmHWM ..." of a running process.
std::string memory_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:") || line.starts_with("VmHWM:")) {
      const auto value = line.find_first_not_of(" \t", 6);
      out += (out.empty() ? "" : ", ") + line.substr(0, 5) + " " + line.substr(value);
    }
  }
  return out;
}

// One start of the station to its first permitted scan.
StartRun start_to_first_answer(const gate::test::StationHome& home) {
  const std::uint16_t port = free_port();
  const std::string body =
      nlohmann::json{{"cmd", "evaluate_credential"}, {"args", {{"value", kCard}, {"credentialType", "rfid"}}}}.dump();
  const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(1));
  client.set_read_timeout(std::chrono::seconds(120));

  StartRun run;
  run.spawn_wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto start = Clock::now();
  gate::test::Station station = gate::test::Station::start(
      home, {"--headless"}, {{"GATE_STATION_PORT", std::to_string(port)}, {"GATE_STATION_TOKEN", kToken}});
  std::string failure;
  for (;;) {
    auto res = client.Post("/ipc", headers, body, "application/json");
    if (res) {
      run.seconds = seconds_since(start);
      run.memory = memory_of(station.pid());
      run.cost = cost_of(station.pid());
      if (res->status != 200 || res->body.find("\"outcome\":\"permit\"") == std::string::npos) {
        failure = "the first answer did not permit: " + res->body;
      }
      break;
    }
    if (station.wait_exit(std::chrono::milliseconds(0))) {
      failure = "the station ended before it answered: " + station.err();
      break;
    }
    if (seconds_since(start) > 120) {
      failure = "no answer within 120 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  client.stop();
  stop_station(station, home);
  if (!failure.empty()) die(failure);
  return run;
}

// validate_commit of the active commit, as the start-up runs it.
double validation_alone(const fs::path& sync_dir, const std::string& commit) {
  git_repository* raw = nullptr;
  const auto start = Clock::now();
  if (git_repository_open(&raw, (sync_dir / "repository").c_str()) != 0) die("cannot open the clone");
  gate::GitRepository repo(raw);
  auto validated = gate::validate_commit(repo.get(), commit, "G01", {1});
  if (!validated) die("validation: " + validated.error().display());
  return seconds_since(start);
}

struct FreshValidation {
  double process = 0;  // from the spawn to its report
  double inside = 0;   // the validation as the process timed it
  ProcessCost cost;    // the process's at its report
};

// validation_alone in a new process of this program (the start of a process
// and the first touch of all its memory included, as in a station that just
// started).
FreshValidation validation_in_fresh_process(const fs::path& sync_dir, const std::string& commit,
                                            bool huge_pages) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GLIBC_TUNABLES=")) env_text.emplace_back(*e);
  }
  if (huge_pages) env_text.emplace_back("GLIBC_TUNABLES=glibc.malloc.hugetlb=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto report = gate::bench::run_self_to_first_line({kValidateOnce, sync_dir.string(), commit}, envp.data(),
                                                          "validation in a fresh process failed");
  // The clock stopped at the report's line, not at the process's exit.
  FreshValidation run;
  run.process = report.seconds;
  std::istringstream fields(report.line);
  fields >> run.inside >> run.cost.cpu_ms >> run.cost.minor_faults;
  run.inside /= 1e3;
  return run;
}

double snapshot_load(const fs::path& sync_dir, const gate::SyncConfig& config) {
  const auto start = Clock::now();
  auto loaded = gate::load_active_snapshot(sync_dir, config);
  if (!loaded) die("load: " + loaded.error().display());
  return seconds_since(start);
}

// The diagnostics lines written from the run's spawn to its first answer,
// with their offsets from the spawn; a run of lines of one stage shows its
// first and last line only.
void print_startup_lines(const fs::path& sync_dir, const StartRun& run) {
  struct Line {
    double at;
    std::string stage, message;
  };
  std::vector<Line> lines;
  std::ifstream in(sync_dir / "logs" / "diagnostics.jsonl");
  bool check_seen = false;
  for (std::string text; std::getline(in, text);) {
    const auto entry = nlohmann::json::parse(text, nullptr, false);
    if (!entry.is_object() || !entry.contains("timestamp")) continue;
    const double at = entry["timestamp"].get<double>() - run.spawn_wall;
    std::string message = entry.value("message", "");
    // After the first answer, only the line that ends this start's check.
    const bool check_end = !check_seen && message.starts_with("Working tree clone ");
    if (at < 0 || (at > run.seconds + 0.05 && !check_end)) continue;
    check_seen = check_seen || check_end;
    if (message.size() > 90) message = message.substr(0, 87) + "...";
    lines.push_back({at, entry.value("stage", ""), message});
  }
  std::printf("diagnostics of the median start-up (ms after the spawn; first answer at %.0f ms; %s):\n",
              run.seconds * 1e3, run.memory.c_str());
  auto print = [](const Line& l) { std::printf("  %7.0f  %-8s %s\n", l.at * 1e3, l.stage.c_str(), l.message.c_str()); };
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end].stage == lines[i].stage) ++end;
    print(lines[i]);
    if (end - i > 2) std::printf("           %-8s ... %zu more lines ...\n", "", end - i - 2);
    if (end - i > 1) print(lines[end - 1]);
    i = end;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == kValidateOnce) {
    gate::configure_libgit2();
    const double ms = validation_alone(argv[2], argv[3]) * 1e3;
    const ProcessCost cost = own_cost();
    std::printf("%.3f %.1f %.0f\n", ms, cost.cpu_ms, cost.minor_faults);
    std::fflush(stdout);  // the report is the end of the measured span, the exit is not
    return 0;
  }
  int runs = 5;
  if (argc > 1) runs = std::clamp(std::atoi(argv[1]), 1, 51);
  // The station's repository is a local one (before any thread starts).
  ::setenv("VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY", "1", 1);
  gate::configure_libgit2();

  gate::test::StationHome home;
  home.env["VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY"] = "1";
  gate::test::ProcessSweeper sweeper;  // whatever a station leaves behind ends with the bench
  const fs::path sync_dir = home.sync_dir();
  if (!gate::prepare_sync_dirs(sync_dir)) die("cannot prepare " + sync_dir.string());

  auto t = Clock::now();
  const gate::test::GeneratedSpec event = gate::bench::benchmark_event();
  auto origin =
      gate::test::SnapshotRepo::init(home.output_dir() / "origin.git", true, gate::test::ObjectStorage::Packed);
  const std::string commit = origin.commit(gate::test::render_snapshot(gate::test::generated_snapshot(event)));
  git_repository_set_head(origin.handle(), "refs/heads/main");

  gate::SyncConfig config = gate::default_sync_config();
  config.repository_url = "file://" + (home.output_dir() / "origin.git").string();
  config.gate_id = "G01";
  config.device_id = "bench-device";
  config.telemetry_enabled = false;
  config.attendance_sync_enabled = false;
  if (auto st = gate::save_config(config, sync_dir / "config.json"); !st) die("config: " + st.error());
  {
    gate::AppState app = gate::make_app_state(config);
    **app.sync_dir->lock() = sync_dir;
    const gate::SyncNowResult first = gate::perform_sync(app, gate::SyncTrigger::Scheduled);
    if (!first.activated) die("activation: " + first.error_message.value_or("?"));
  }
  if (gate::load_sync_state(gate::sync_state_path(sync_dir)).active_commit != commit) die("not the active commit");
  std::printf("station home: %zu participants, ACL %zu entries, %zu photos, snapshot activated (built in %.1f s)\n",
              event.participants, event.configured_acl, event.photos, seconds_since(t));

  std::vector<StartRun> starts;
  std::vector<double> startup_runs, validation_runs, load_runs, process_runs, inside_runs, huge_runs;
  std::vector<double> station_cpu, station_faults, process_cpu, process_faults;
  for (int r = 0; r < runs; ++r) {
    starts.push_back(start_to_first_answer(home));
    startup_runs.push_back(starts.back().seconds);
    station_cpu.push_back(starts.back().cost.cpu_ms);
    station_faults.push_back(starts.back().cost.minor_faults);
    const FreshValidation fresh = validation_in_fresh_process(sync_dir, commit, false);
    huge_runs.push_back(validation_in_fresh_process(sync_dir, commit, true).process);
    process_runs.push_back(fresh.process);
    inside_runs.push_back(fresh.inside);
    process_cpu.push_back(fresh.cost.cpu_ms);
    process_faults.push_back(fresh.cost.minor_faults);
    validation_runs.push_back(validation_alone(sync_dir, commit));
    load_runs.push_back(snapshot_load(sync_dir, config));
  }
  const double startup_s = median(startup_runs);
  const double process_s = median(process_runs);
  const double ratio = startup_s / process_s;
  std::printf("medians of %d: the validation process %.0f ms from its spawn to its report (validating %.0f ms "
              "inside it; %.0f ms in this warm process); validation and working-tree check %.0f ms\n",
              runs, process_s * 1e3, median(inside_runs) * 1e3, median(validation_runs) * 1e3,
              median(load_runs) * 1e3);
  // The floor's own noise: when its runs spread over more than the margin
  // the target leaves above it, a verdict would be the noise's.
  const double spread_s = *std::max_element(process_runs.begin(), process_runs.end()) -
                          *std::min_element(process_runs.begin(), process_runs.end());
  const double margin_s = (kTarget - 1.0) * process_s;
  std::printf("start-up to the first served request: %.0f ms = %.2f x the validation process (target <= %.1f; "
              "floor %.0f ms, its runs spreading %.0f ms against a margin of %.0f ms; load average %s) %s\n",
              startup_s * 1e3, ratio, kTarget, process_s * 1e3, spread_s * 1e3, margin_s * 1e3, load_average().c_str(),
              spread_s > margin_s ? "not judged: the floor spreads more than the margin" : ratio <= kTarget ? "OK"
                                                                                                       : "MISSED");
  std::printf("at the first answer (medians): the station %.0f ms of CPU (all threads), %.0f minor page faults; "
              "the validation process at its report %.0f ms of CPU, %.0f minor page faults\n",
              median(station_cpu), median(station_faults), median(process_cpu), median(process_faults));
  const double huge_s = median(huge_runs);
  std::printf("the validation process with its heap on huge pages: %.0f ms (start-up = %.2f x it)\n",
              huge_s * 1e3, startup_s / huge_s);
  std::sort(starts.begin(), starts.end(), [](const StartRun& a, const StartRun& b) { return a.seconds < b.seconds; });
  print_startup_lines(sync_dir, starts[starts.size() / 2]);
  return 0;
}
