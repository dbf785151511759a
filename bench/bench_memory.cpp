// Memory of the real station across many activations, on an event shaped
// like a real one: the benchmarks' event (bench_event.hpp: 100,000
// participants, 40 gates) with a photo of 2 KiB of random bytes for every
// participant.
//
// A private home holds a provisioned config.json whose repository is a local
// packed repository with the event's first revision. The Release
// `gate-station --headless` is started on it; its start-up pass clones and
// activates that revision. Then, one at a time, a realistic next revision is
// committed to the repository (a few participants renamed, one card
// replaced, photos unchanged; every JSON file names the new revision) and
// activated by `sync_now` over the loopback transport. Each fetch adds a
// pack to the clone, so the passes that find 8 packs also compact it.
//
// The station is then stopped, several revisions are published while it is
// away, and it is started again: its start-up validates the active commit
// and its first pass fetches all of them at once and activates the last.
//
// Printed, each beside its target:
//   idle      RssAnon of the idle station after the 1st and after the last
//             activation; target: after the last <= 1.25 x after the 1st
//   passes    VmHWM over every pass (the peak is reset before each), the
//             highest of them and that of the pass that also compacted the
//             clone; target for each: <= the line, idle RssAnon after the
//             1st activation + 2.5 x the snapshot's JSON bytes
//   pending   VmHWM of the restarted station from its start to the end of
//             the pass that fetched the pending revisions (start-up
//             validation included); target: <= the same line
//   child     the peak resident size of the process that built the
//             compacted store, as the station logged it (no target: the
//             machine carries it beside the station for the compaction),
//             and the pack bytes before and after the last compaction
// and the RssAnon after every activation, so a climb shows its shape.
//
// Usage: bench_memory [activations] [pending]   (default 20 activations, of
// which the 7th finds 8 packs and compacts; 4 pending revisions at the
// restart)
// To profile the station's heap, BENCH_STATION_ENV adds variables to the
// station's environment only ("%n" in a value becomes the start's number,
// 1 or 2), for example
//   BENCH_STATION_ENV="LD_PRELOAD=/usr/lib/heaptrack/libheaptrack_preload.so
//                      DUMP_HEAPTRACK_OUTPUT=/tmp/station-%n.raw"
// (heaptrack_interpret < /tmp/station-1.raw | gzip > station-1.gz makes
// what heaptrack_print reads).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "support/git/snapshot_builder.hpp"
#include "support/gitserver/git_servers.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/station/station.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gate::bench::seconds_since;

namespace {

// A broken set-up ends the run with status 2 (a missed target never does).
[[noreturn]] void die(const std::string& what) { gate::bench::die(what, 2); }

constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/<pid>/status in bytes (the kernel gives kB).
std::uint64_t status_bytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  die("no " + field + " for pid " + std::to_string(pid));
}

// Resets the process's peak resident size (VmHWM) to its current one.
void reset_peak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  if (!out) die("cannot reset the peak of pid " + std::to_string(pid));
}

std::size_t pack_count(const fs::path& clone) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(clone / ".git" / "objects" / "pack", ec)) {
    if (entry.path().extension() == ".pack") ++n;
  }
  return n;
}

std::size_t json_bytes(const gate::test::SnapshotFiles& files) {
  std::size_t n = 0;
  for (const auto& [path, file] : files.files) {
    if (path.ends_with(".json")) n += file.bytes.size();
  }
  return n;
}

// The next revision as an organiser publishes it during the event: a few
// participants renamed, one card replaced (peserta.json and the configured
// gate's ACL), the photos as they were.
void next_revision(gate::test::SnapshotSpec& spec, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "rev-mem-%04d", number);
  spec.revision = text;
  std::snprintf(text, sizeof text, "2024-05-01T%02d:%02d:00Z", 8 + number / 60, number % 60);
  spec.generated_at = text;
  const std::size_t count = spec.participants.size();
  for (std::size_t k = 0; k < 5; ++k) {
    auto& p = spec.participants[(static_cast<std::size_t>(number) * 7919 + k * 20011) % count];
    p.name = "Peserta Berganti Nama " + std::to_string(number) + "-" + std::to_string(k);
  }
  // Participant index i holds the rfid card listed at the same index of G01's ACL.
  const std::size_t index = (static_cast<std::size_t>(number) * 104729) % count;
  auto& holder = spec.participants[index];
  holder.rfid = {"04B2" + std::to_string(1000000 + number) + "F6"};
  auto& entry = spec.acls.at(spec.gates.front().id).entries.at(index);
  if (entry.participant_id != holder.id) die("the configured gate's ACL is not in participant order");
  entry.credential = holder.rfid.front();
}

// NAME=VALUE words of BENCH_STATION_ENV for the station's start number
// `start` ("%n" in a value replaced by it).
std::map<std::string, std::optional<std::string>> extra_station_env(int start) {
  std::map<std::string, std::optional<std::string>> env;
  const char* raw = std::getenv("BENCH_STATION_ENV");
  if (raw == nullptr) return env;
  std::istringstream words(raw);
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) die("BENCH_STATION_ENV: not NAME=VALUE: " + word);
    const std::string given = word.substr(eq + 1);
    const std::string number = std::to_string(start);
    std::string value;
    for (std::size_t at = 0; at < given.size(); ++at) {
      if (given.compare(at, 2, "%n") == 0) {
        value += number;
        ++at;
      } else {
        value += given[at];
      }
    }
    env[word.substr(0, eq)] = std::move(value);
  }
  return env;
}

// The sync status's active revision and whether a pass runs.
std::pair<std::string, bool> status_of(gate::test::LoopbackClient& client) {
  auto r = client.invoke("get_sync_status");
  if (!r.ok()) die("get_sync_status: " + r.body);
  const auto& v = r.value();
  const auto revision = v.contains("active_revision") && v["active_revision"].is_string()
                            ? v["active_revision"].get<std::string>()
                            : std::string();
  return {revision, v.value("syncing", false)};
}

// The last message of the station's diagnostics log holding `mark`.
std::optional<std::string> last_logged(const fs::path& sync_dir, std::string_view mark) {
  std::ifstream in(sync_dir / "logs" / "diagnostics.jsonl");
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object() || !entry.contains("message") || !entry["message"].is_string()) continue;
    std::string message = entry["message"].get<std::string>();
    if (message.find(mark) != std::string::npos) found = std::move(message);
  }
  return found;
}

// The station's operator address, once it has printed it.
gate::test::LoopbackClient connect(const gate::test::Station& station) {
  std::optional<gate::test::OperatorAddress> address;
  if (!gate::test::eventually([&] { return (address = gate::test::parse_operator_line(station.out())).has_value(); },
                              std::chrono::seconds(120))) {
    die("the station printed no operator line: " + station.err());
  }
  return gate::test::LoopbackClient(address->port, address->token);
}

// Waits until the revision is active and no pass runs.
void await_active(gate::test::LoopbackClient& client, const std::string& revision, const std::string& what) {
  if (!gate::test::eventually(
          [&] {
            const auto [active, syncing] = status_of(client);
            return active == revision && !syncing;
          },
          std::chrono::seconds(600))) {
    die(what + " did not activate " + revision);
  }
}

// Ends the station (SIGTERM, then SIGKILL) and its watchdog.
void stop(gate::test::Station& station, const gate::test::StationHome& home) {
  station.signal(SIGTERM);
  if (!station.wait_exit(std::chrono::seconds(60))) {
    station.signal(SIGKILL);
    (void)station.wait_exit(std::chrono::seconds(10));
  }
  if (const auto watchdog = gate::test::pid_in_watchdog_log(home, "pengawas berjalan")) {
    if (!gate::test::wait_process_gone(*watchdog, std::chrono::seconds(10))) ::kill(*watchdog, SIGKILL);
    ::waitpid(*watchdog, nullptr, 0);
  }
}

// config.json of a station provisioned to gate G01 of `url`.
void write_config(const fs::path& sync_dir, const std::string& url) {
  std::ofstream config(sync_dir / "config.json", std::ios::trunc);
  config << nlohmann::json{{"repositoryUrl", url},
                           {"repositoryMirrors", nlohmann::json::array()},
                           {"gateId", "G01"},
                           {"deviceId", "bench-memory"},
                           {"pollIntervalSeconds", 3600},
                           {"telemetryEnabled", false},
                           {"attendanceSyncEnabled", false}}
                .dump();
  if (!config.flush()) die("cannot write config.json");
}

const char* verdict(bool met) { return met ? "OK" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  int activations = 20;
  if (argc > 1) activations = std::clamp(std::atoi(argv[1]), 1, 200);
  int pending = 4;
  if (argc > 2) pending = std::clamp(std::atoi(argv[2]), 1, 50);
  const auto run_start = Clock::now();
  gate::test::ensure_libgit2();

  gate::test::StationHome home;
  home.env["VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY"] = "1";
  gate::test::ProcessSweeper sweeper;  // whatever a station leaves behind ends with the bench
  const fs::path sync_dir = home.sync_dir();
  fs::create_directories(sync_dir);

  // The station fetches over git's smart HTTP protocol, as provisioned
  // stations do (over TLS there; the station's libgit2 trusts only the
  // system's CA bundle, so the test server speaks plain HTTP); the local
  // path is used for one restart only.
  gate::test::HttpsGitServer server({.plain_http = true});
  const fs::path origin_dir = server.repo_root() / "access-sync.git";
  const std::string http_url = server.url("access-sync.git");
  const std::string local_url = "file://" + origin_dir.string();

  gate::test::GeneratedSpec event = gate::bench::benchmark_event();
  event.photos = event.participants;
  event.photo_noise = true;
  gate::test::SnapshotSpec spec = gate::test::generated_snapshot(event);
  spec.revision = "rev-mem-0000";
  auto origin = gate::test::SnapshotRepo::init(origin_dir, true, gate::test::ObjectStorage::Packed);
  origin.commit(gate::test::render_snapshot(spec));
  git_repository_set_head(origin.handle(), "refs/heads/main");
  write_config(sync_dir, http_url);
  gate::test::Station station = gate::test::Station::start(home, {"--headless"}, extra_station_env(1));
  {
    gate::test::LoopbackClient client = connect(station);
    // The start-up pass clones and activates the first revision.
    await_active(client, spec.revision, "the start-up pass");
  }
  int pid = station.pid();
  const std::uint64_t after_start = status_bytes(pid, "RssAnon");
  std::printf("station home: %zu participants, ACL %zu entries, %zu photos of %zu random bytes; start-up pass "
              "activated %s (RssAnon %.1f MiB, %.0f s into the run)\n",
              event.participants, event.configured_acl, event.photos, event.photo_bytes, spec.revision.c_str(),
              after_start / kMiB, seconds_since(run_start));

  std::size_t snapshot_json = 0;
  std::vector<std::uint64_t> idle;
  std::uint64_t idle_total_first = 0;  // VmRSS after the 1st activation
  std::uint64_t highest_peak = 0;
  int highest_pass = 0;
  std::optional<std::uint64_t> compaction_peak;
  int compaction_pass = 0;
  gate::test::LoopbackClient client = connect(station);
  std::printf("activation  packs before  pass s  RssAnon MiB  RssFile MiB  VmHWM of the pass MiB\n");
  int published = 0;
  for (int a = 1; a <= activations; ++a) {
    next_revision(spec, ++published);
    const gate::test::SnapshotFiles files = gate::test::render_snapshot(spec);
    snapshot_json = json_bytes(files);
    origin.commit(files);

    const std::size_t packs = pack_count(sync_dir / "repository");
    reset_peak(pid);
    const auto pass_start = Clock::now();
    auto r = client.invoke("sync_now");
    if (r.status == 0) {
      // No answer within the client's 120 s (a compacting pass on a busy
      // machine): the pass goes on; its end shows in the status.
      await_active(client, spec.revision, "sync_now");
    } else if (!r.ok() || !r.value().value("activated", false)) {
      die("sync_now of " + spec.revision + ": " + r.body);
    }
    const double pass_s = seconds_since(pass_start);
    const std::uint64_t peak = status_bytes(pid, "VmHWM");
    idle.push_back(status_bytes(pid, "RssAnon"));
    if (a == 1) idle_total_first = status_bytes(pid, "VmRSS");
    if (peak > highest_peak) {
      highest_peak = peak;
      highest_pass = a;
    }
    const bool compacted = pack_count(sync_dir / "repository") < packs;
    if (compacted && !compaction_peak) {
      compaction_peak = peak;
      compaction_pass = a;
    }
    std::printf("%10d  %12zu  %6.1f  %11.1f  %11.1f  %21.1f%s\n", a, packs, pass_s, idle.back() / kMiB,
                status_bytes(pid, "RssFile") / kMiB, peak / kMiB, compacted ? "  (compacted)" : "");
    std::fflush(stdout);
  }
  stop(station, home);
  if (!compaction_peak && activations >= 8) die("no pass compacted the clone");

  // Revisions published while the station is away: its first pass after the
  // start fetches them all at once.
  const auto restart_with_pending = [&](int start, const std::string& url) {
    for (int k = 0; k < pending; ++k) {
      next_revision(spec, ++published);
      origin.commit(gate::test::render_snapshot(spec));
    }
    write_config(sync_dir, url);
    const auto restart = Clock::now();
    station = gate::test::Station::start(home, {"--headless"}, extra_station_env(start));
    pid = station.pid();
    std::uint64_t peak = 0;
    {
      gate::test::LoopbackClient restarted = connect(station);
      await_active(restarted, spec.revision, "the start-up pass after a restart");
      peak = status_bytes(pid, "VmHWM");
    }
    std::printf("restart with %d pending revisions from %s: %s active %.1f s after the start, VmHWM %.1f MiB, "
                "RssAnon %.1f MiB\n",
                pending, url.starts_with("file:") ? "a local path" : "HTTP", spec.revision.c_str(),
                seconds_since(restart), peak / kMiB, status_bytes(pid, "RssAnon") / kMiB);
    std::fflush(stdout);
    stop(station, home);
    return peak;
  };
  const std::uint64_t pending_peak = restart_with_pending(2, http_url);
  const std::uint64_t local_pending_peak = restart_with_pending(3, local_url);

  const double first = idle.front() / kMiB;
  const double last = idle.back() / kMiB;
  const double ratio = last / first;
  const double json = snapshot_json / kMiB;
  const double limit = first + 2.5 * json;
  std::printf("snapshot JSON: %.1f MiB\n", json);
  std::printf("idle RssAnon: after activation 1 %.1f MiB, after activation %d %.1f MiB = %.2f x (target <= 1.25) %s\n",
              first, activations, last, ratio, verdict(ratio <= 1.25));
  std::printf("the line: idle RssAnon after activation 1 + 2.5 x snapshot JSON = %.1f MiB; the idle VmRSS after "
              "activation 1 (file pages included, as in VmHWM) %.1f MiB\n",
              limit, idle_total_first / kMiB);
  const auto above = [&](std::uint64_t peak) {
    const double over = peak / kMiB - idle_total_first / kMiB;
    char text[96];
    std::snprintf(text, sizeof text, "%.1f MiB above the idle VmRSS = %.2f x snapshot JSON", over, over / json);
    return std::string(text);
  };
  std::printf("VmHWM of every pass: the highest %.1f MiB (activation %d; target <= %.1f MiB) %s; %s\n",
              highest_peak / kMiB, highest_pass, limit, verdict(highest_peak / kMiB <= limit),
              above(highest_peak).c_str());
  if (compaction_peak) {
    std::printf("VmHWM of the compacting pass (activation %d): %.1f MiB (target <= %.1f MiB) %s; %s\n",
                compaction_pass, *compaction_peak / kMiB, limit, verdict(*compaction_peak / kMiB <= limit),
                above(*compaction_peak).c_str());
  } else {
    std::printf("no pass compacted the clone (fewer than 8 activations)\n");
  }
  std::printf("VmHWM of the restarted station through its pass of %d pending revisions over HTTP (start-up "
              "validation included): %.1f MiB (target <= %.1f MiB) %s; %s\n",
              pending, pending_peak / kMiB, limit, verdict(pending_peak / kMiB <= limit), above(pending_peak).c_str());
  std::printf("the same from a local path: %.1f MiB (target <= %.1f MiB) %s; %s\n", local_pending_peak / kMiB, limit,
              verdict(local_pending_peak / kMiB <= limit), above(local_pending_peak).c_str());
  constexpr std::string_view kChildPeak = "puncak memorinya ";
  if (const auto child = last_logged(sync_dir, kChildPeak)) {
    std::printf("peak resident size of the compaction's child process (beside the station, no target): %.1f MiB\n",
                std::strtod(child->c_str() + child->find(kChildPeak) + kChildPeak.size(), nullptr));
  } else {
    std::printf("peak resident size of the compaction's child process: not logged\n");
  }
  if (const auto sizes = last_logged(sync_dir, "Pemadatan selesai")) std::printf("last compaction: %s\n", sizes->c_str());
  std::printf("run time %.0f s\n", seconds_since(run_start));
  return 0;
}
