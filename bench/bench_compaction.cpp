// Compaction at event scale against git doing the same work, interleaved
// (the order alternates), medians of the runs, the load average beside every
// figure.
//
// The event: 100,000 participants, each with a photo of 2 KiB of random
// bytes (as incompressible as real pictures), 40 gates; a next revision
// changes a few participants and rewrites every JSON file (each carries the
// revision); the photos stay. The station's sync pass runs in this process
// against the HTTPS test git server (nginx + git http-backend).
//
// The clone, once it holds 8 packs (the first clone and seven revisions),
// is compacted beside `git clone --bare --no-local` of the same clone (the
// same work: every reachable object into one new pack) + the flush; target
// <= 1.5 x, judged only when the floor's spread is below the margin. With
// the pack sizes and the peak resident size of the compaction's child, and
// how long a `sync_now` whose pass compacts takes to answer beside the
// whole pass. BENCH_SYNC_COMPACTOR names another compactor program (an
// older build).
//
// Usage: bench_compaction [runs]   (default 3)
// BENCH_SYNC_PHOTO_BYTES changes the photo size.
#include <git2.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "bench_event.hpp"
#include "bench_support.hpp"
#include "platform/file_system_flush.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/gitserver/git_servers.hpp"
#include "diagnostics/log.hpp"
#include "sync/compaction.hpp"
#include "sync/git_handles.hpp"
#include "sync/sync_pass.hpp"
#include "sync/sync_support.hpp"
#include "sync/transport.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gate::bench::die;
using gate::bench::interleaved;
using gate::bench::load_average;
using gate::bench::median;
using gate::bench::quoted;
using gate::bench::run_shell;
using gate::bench::seconds_since;



// The benchmarks' event with a photo of random bytes for everyone.
gate::test::GeneratedSpec event_spec() {
  gate::test::GeneratedSpec g = gate::bench::benchmark_event();
  g.photos = g.participants;
  if (const char* bytes = std::getenv("BENCH_SYNC_PHOTO_BYTES")) g.photo_bytes = std::strtoul(bytes, nullptr, 10);
  g.photo_noise = true;
  return g;
}

// Revision `n` of the event: a few participants renamed, every JSON file
// rewritten with the revision, the photos unchanged.
gate::test::SnapshotFiles revision_files(const gate::test::GeneratedSpec& g, int n) {
  gate::test::SnapshotSpec spec = gate::test::generated_snapshot(g);
  char revision[16];
  std::snprintf(revision, sizeof revision, "rev-%04d", n);
  spec.revision = revision;
  for (std::size_t k = 0; k < 5 && n > 0; ++k) {
    spec.participants[(static_cast<std::size_t>(n) * 7919 + k * 104729) % spec.participants.size()].name +=
        " (r" + std::to_string(n) + ")";
  }
  return gate::test::render_snapshot(spec);
}

// A commit of revision `n` on main of the bare remote: the first as one
// pack, later ones as the few loose objects they add.
std::string publish(const fs::path& remote, const gate::test::GeneratedSpec& g, int n) {
  auto repo = n == 0 ? gate::test::SnapshotRepo::init(remote, true, gate::test::ObjectStorage::Packed)
                     : gate::test::SnapshotRepo::open(remote, gate::test::ObjectStorage::Loose);
  const std::string commit = repo.commit(revision_files(g, n));
  git_repository_set_head(repo.handle(), "refs/heads/main");
  return commit;
}

double flush(const fs::path& path) {
  const auto t = Clock::now();
  if (!gate::flush_file_system(path)) die("syncfs failed");
  return seconds_since(t);
}

struct Source {
  std::string name;        // "HTTPS"
  std::string url;         // for the station
  std::string git_source;  // for the git command
  std::string clone_flags; // extra flags of git's clone
};

gate::SyncConfig station_config(const std::string& url) {
  gate::SyncConfig c = gate::default_sync_config();
  c.repository_url = url;
  c.repository_mirrors.clear();
  c.gate_id = "G01";
  return c;
}

struct Station {
  fs::path sync_dir;
  gate::AppState app;
  Station(const fs::path& root, const std::string& url)
      : sync_dir(root / "access-sync"), app(gate::make_app_state(station_config(url))) {
    fs::remove_all(root);
    if (!gate::prepare_sync_dirs(sync_dir)) die("cannot prepare " + sync_dir.string());
    **app.sync_dir->lock() = sync_dir;
  }
  double pass() {
    const auto t = Clock::now();
    const gate::SyncNowResult r = gate::perform_sync(app, gate::SyncTrigger::Manual);
    const double s = seconds_since(t);
    if (!r.activated) die("the pass did not activate: " + r.error_message.value_or("?"));
    return s;
  }
};

std::uint64_t pack_bytes(const fs::path& objects_dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(objects_dir / "pack")) {
    if (entry.path().extension() == ".pack") total += entry.file_size();
  }
  return total;
}

// The last message of the in-memory log that holds `needle`.
std::string last_logged(std::string_view needle) {
  gate::DiagnosticLogQuery query;
  query.limit = gate::kDiagnosticsCapacity;
  const auto page = gate::get_diagnostic_log(query);
  for (const auto& entry : page["entries"]) {  // newest first
    const auto message = entry["message"].get<std::string>();
    if (message.find(needle) != std::string::npos) return message;
  }
  return "";
}

std::string runs_text(const std::vector<double>& v) {
  std::string out;
  for (const double x : v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.2f", out.empty() ? "" : " ", x);
    out += buf;
  }
  return out;
}

// (max - min) / median.
double spread(const std::vector<double>& v) {
  return (*std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end())) / median(v);
}

void bench_compaction(const fs::path& dir, const fs::path& remote, const gate::test::GeneratedSpec& g,
                      const Source& source, int runs, int& revision) {
  const char* other = std::getenv("BENCH_SYNC_COMPACTOR");
  gate::set_compactor_program(fs::path(other != nullptr ? other : GATE_STATION_EXE));
  Station station(dir / "station-compact", source.url);
  const fs::path clone = station.sync_dir / "repository";
  (void)station.pass();
  while (gate::count_pack_files(clone).files + 1 < gate::kCompactionPackThreshold) {
    publish(remote, g, ++revision);
    (void)station.pass();
  }
  // One more revision fetched: the clone holds 8 packs, not compacted yet.
  publish(remote, g, ++revision);
  if (!gate::fetch_from_sources(station.sync_dir, station_config(source.url))) die("fetch failed");
  const gate::PackFileCount before = gate::count_pack_files(clone);
  const gate::SyncState state = **station.app.sync_state->lock();
  const fs::path kept = dir / "compact-kept";
  fs::copy(station.sync_dir, kept, fs::copy_options::recursive);

  std::vector<double> station_s, floor_s;
  std::uint64_t floor_pack = 0, station_pack = 0;
  std::set<std::string> loads;
  double peak_mb = 0;
  for (int r = 0; r < runs; ++r) {
    const auto floor_run = [&] {
      const fs::path bare = dir / "floor-compact.git";
      fs::remove_all(bare);
      const auto t = Clock::now();
      run_shell("git clone -q --bare --no-local " + quoted((kept / "repository").string()) + " " + quoted(bare.string()));
      (void)flush(bare);
      floor_s.push_back(seconds_since(t));
      floor_pack = pack_bytes(bare / "objects");
      fs::remove_all(bare);
    };
    const auto station_run = [&] {
      const fs::path sync_dir = dir / "station-compacting" / "access-sync";
      fs::remove_all(sync_dir.parent_path());
      fs::create_directories(sync_dir.parent_path());
      fs::copy(kept, sync_dir, fs::copy_options::recursive);
      const auto t = Clock::now();
      gate::compact_repository(sync_dir, state);
      station_s.push_back(seconds_since(t));
      if (gate::count_pack_files(sync_dir / "repository").files != 1) {
        die("the compaction left several packs: " + last_logged("Pemadatan"));
      }
      station_pack = pack_bytes(sync_dir / "repository" / ".git" / "objects");
      const std::string peak = last_logged("puncak memorinya");
      if (const auto at = peak.rfind(' ', peak.size() - 5); at != std::string::npos) {
        peak_mb = std::max(peak_mb, std::atof(peak.c_str() + at + 1));
      }
      fs::remove_all(sync_dir.parent_path());
    };
    interleaved(r, floor_run, station_run);
    loads.insert(load_average());
  }
  std::string load_text;
  for (const auto& l : loads) load_text += (load_text.empty() ? "" : " ") + l;
  const double target = 1.5;
  const double ratio = median(station_s) / median(floor_s);
  const double margin = std::abs(ratio - target) / target;
  const double floor_spread = spread(floor_s);
  char verdict[160];
  if (floor_spread > margin) {
    std::snprintf(verdict, sizeof verdict, "NOT JUDGED (the floor's spread %.0f %% exceeds the margin %.0f %%)",
                  floor_spread * 100, margin * 100);
  } else {
    std::snprintf(verdict, sizeof verdict, "%s", ratio <= target ? "OK" : "MISSED");
  }
  std::printf("compaction of %llu packs (%.1f MiB): %.2f s; floor %.2f s (git clone --bare --no-local + sync); "
              "ratio %.2f (target <= %.1f) %s; runs station %s s, floor %s s; load %s\n",
              static_cast<unsigned long long>(before.files), before.bytes / 1048576.0, median(station_s),
              median(floor_s), ratio, target, verdict, runs_text(station_s).c_str(),
              runs_text(floor_s).c_str(), load_text.c_str());
  std::printf("  new pack %.1f MiB (git's %.1f MiB); peak resident size of the compaction's child %.1f MiB\n",
              station_pack / 1048576.0, floor_pack / 1048576.0, peak_mb);
  std::fflush(stdout);

  // A sync_now whose pass compacts: its answer, and the end of the pass.
  publish(remote, g, ++revision);
  const auto t = Clock::now();
  double answered_s = -1;
  const gate::SyncNowResult r = gate::perform_sync(station.app, gate::SyncTrigger::Manual,
                                                   [&](const gate::SyncNowResult&) { answered_s = seconds_since(t); });
  const double pass_s = seconds_since(t);
  if (!r.activated || answered_s < 0) die("the pass did not activate and compact");
  std::printf("  sync_now on a compacting pass: answered after %.2f s, the pass (with its compaction) ended after "
              "%.2f s; load %s\n",
              answered_s, pass_s, load_average().c_str());
  std::fflush(stdout);
  fs::remove_all(kept);
  fs::remove_all(dir / "station-compact");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      runs = std::max(1, std::atoi(arg.c_str()));
    }
  }

  const fs::path dir = fs::temp_directory_path() / ("bench-compaction-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // git's commands read no configuration of this machine's users.
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  gate::configure_libgit2();

  gate::test::HttpsGitServer server;
  git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, server.ca_file().c_str(), nullptr);
  ::setenv("GIT_SSL_CAINFO", server.ca_file().c_str(), 1);
  const fs::path remote = server.repo_root() / "access-sync.git";
  const gate::test::GeneratedSpec g = event_spec();
  auto t = Clock::now();
  publish(remote, g, 0);
  std::printf("event: %zu participants, %zu gates, %zu photos of %zu random bytes, one pack (written in %.1f s)\n",
              g.participants, g.gates, g.photos, g.photo_bytes, seconds_since(t));
  std::fflush(stdout);

  const Source source{"HTTPS", server.url("access-sync.git"), server.url("access-sync.git"), ""};
  int revision = 0;
  bench_compaction(dir, remote, g, source, runs, revision);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
