// Memory of the real station across many activations, on the benchmarks'
// event (bench_event.hpp: 100,000 participants, 40 gates, 10,000 photos).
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
// Printed, each beside its target:
//   idle      RssAnon of the idle station after the 1st and after the last
//             activation; target: after the last <= 1.25 x after the 1st
//   peak      VmHWM over a pass that also compacted the clone (the peak is
//             reset before the pass); target: <= idle after the 1st
//             + 2.5 x the snapshot's JSON bytes
//   child     the peak resident size of the process that built the
//             compacted store, as the station logged it (no target: the
//             machine carries it beside the station for the compaction),
//             and the pack bytes before and after the last compaction
// and the RssAnon after every activation, so a climb shows its shape.
//
// Usage: bench_memory [activations]   (default 20, at least 8 so that one
// pass compacts)
// To profile the station's heap, BENCH_STATION_ENV adds variables to the
// station's environment only, for example
//   BENCH_STATION_ENV="LD_PRELOAD=/usr/lib/heaptrack/libheaptrack_preload.so
//                      DUMP_HEAPTRACK_OUTPUT=/tmp/station.raw"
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

#include <nlohmann/json.hpp>

#include "support/git/snapshot_builder.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/station/station.hpp"
#include "bench_station.hpp"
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

// NAME=VALUE words of BENCH_STATION_ENV.
std::map<std::string, std::optional<std::string>> extra_station_env() {
  std::map<std::string, std::optional<std::string>> env;
  const char* raw = std::getenv("BENCH_STATION_ENV");
  if (raw == nullptr) return env;
  std::istringstream words(raw);
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) die("BENCH_STATION_ENV: not NAME=VALUE: " + word);
    env[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return env;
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

}  // namespace

int main(int argc, char** argv) {
  int activations = 20;
  if (argc > 1) activations = std::clamp(std::atoi(argv[1]), 8, 200);
  const auto run_start = Clock::now();
  gate::test::ensure_libgit2();

  gate::test::StationHome home;
  gate::test::ProcessSweeper sweeper;  // whatever a station leaves behind ends with the bench
  const fs::path sync_dir = home.sync_dir();

  const gate::test::GeneratedSpec event = gate::bench::benchmark_event();
  gate::test::SnapshotSpec spec = gate::test::generated_snapshot(event);
  spec.revision = "rev-mem-0000";
  auto origin = gate::bench::provision_station(home, spec, "bench-memory");

  gate::test::Station station = gate::test::Station::start(home, {"--headless"}, extra_station_env());
  const auto address = gate::bench::operator_address(station);
  gate::test::LoopbackClient client(address.port, address.token);
  // The start-up pass clones and activates the first revision.
  if (!gate::bench::revision_active_within(client, spec.revision, std::chrono::seconds(300))) {
    die("the start-up pass did not activate " + spec.revision);
  }
  const int pid = station.pid();
  const std::uint64_t after_start = status_bytes(pid, "RssAnon");
  std::printf("station home: %zu participants, ACL %zu entries, %zu photos; start-up pass activated %s "
              "(RssAnon %.1f MiB, %.0f s into the run)\n",
              event.participants, event.configured_acl, event.photos, spec.revision.c_str(), after_start / kMiB,
              seconds_since(run_start));

  std::size_t snapshot_json = 0;
  std::vector<std::uint64_t> idle;
  std::uint64_t idle_total_first = 0;  // VmRSS after the 1st activation
  std::optional<std::uint64_t> compaction_peak;
  int compaction_pass = 0;
  std::printf("activation  packs before  pass s  RssAnon MiB  RssFile MiB  VmHWM of the pass MiB\n");
  for (int a = 1; a <= activations; ++a) {
    next_revision(spec, a);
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
      if (!gate::bench::revision_active_within(client, spec.revision, std::chrono::seconds(600))) {
        die("sync_now of " + spec.revision + " did not end");
      }
    } else if (!r.ok() || !r.value().value("activated", false)) {
      die("sync_now of " + spec.revision + ": " + r.body);
    }
    const double pass_s = seconds_since(pass_start);
    const std::uint64_t peak = status_bytes(pid, "VmHWM");
    idle.push_back(status_bytes(pid, "RssAnon"));
    if (a == 1) idle_total_first = status_bytes(pid, "VmRSS");
    const bool compacted = pack_count(sync_dir / "repository") < packs;
    if (compacted && !compaction_peak) {
      compaction_peak = peak;
      compaction_pass = a;
    }
    std::printf("%10d  %12zu  %6.1f  %11.1f  %11.1f  %21.1f%s\n", a, packs, pass_s, idle.back() / kMiB,
                status_bytes(pid, "RssFile") / kMiB, peak / kMiB, compacted ? "  (compacted)" : "");
    std::fflush(stdout);
  }

  gate::bench::stop_station(station, home);
  if (!compaction_peak) die("no pass compacted the clone");

  const double first = idle.front() / kMiB;
  const double last = idle.back() / kMiB;
  const double ratio = last / first;
  std::printf("snapshot JSON: %.1f MiB\n", snapshot_json / kMiB);
  std::printf("idle RssAnon: after activation 1 %.1f MiB, after activation %d %.1f MiB = %.2f x (target <= 1.25) %s\n",
              first, activations, last, ratio, ratio <= 1.25 ? "OK" : "MISSED");
  const double limit = first + 2.5 * (snapshot_json / kMiB);
  const double peak = *compaction_peak / kMiB;
  std::printf("VmHWM over the compacting pass (activation %d): %.1f MiB (target <= %.1f MiB = idle RssAnon after "
              "activation 1 + 2.5 x snapshot JSON) %s; against the idle VmRSS after activation 1 (%.1f MiB, file "
              "pages included as in VmHWM): %.1f MiB above it = %.2f x snapshot JSON\n",
              compaction_pass, peak, limit, peak <= limit ? "OK" : "MISSED", idle_total_first / kMiB,
              peak - idle_total_first / kMiB, (peak - idle_total_first / kMiB) / (snapshot_json / kMiB));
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
