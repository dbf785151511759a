// The sync operations at event scale against git's own floors, each pair
// measured interleaved in the same run (the order alternates), medians of
// the runs, the load average printed beside every figure.
//
// The event: 100,000 participants, each with a photo of 2 KiB of random
// bytes (as incompressible as real pictures), 40 gates; the remote holds it
// as one pack. A next revision changes a few participants and rewrites every
// JSON file (each carries the revision); the photos stay.
//
// - First clone + activation (a sync pass into an empty data directory),
//   from the HTTPS test git server (nginx + git http-backend, which packs on
//   its side) and from a local path, beside `git clone` + validation + sync;
//   target <= 1.5 x. Locally the floor is git's own local clone with object
//   copies (`git clone --no-hardlinks <path>`): the station never links its
//   clone's files to the source's.
// - Revision pass (a sync pass that activates the next revision), from both
//   sources, beside `git fetch` + validation + `git checkout` + sync into a
//   clone that git made; target <= 1.3 x.
// - Seeding with activation from a disk repository, beside
//   `git clone --bare --no-local` + validation + sync; target <= 1.5 x.
//
// - Compaction of the clone once it holds 8 packs (the first clone and
//   seven revisions fetched over HTTPS), beside `git clone --bare
//   --no-local` of the same clone (the same work: every reachable object
//   into one new pack) + the flush; target <= 1.5 x, judged only when the
//   floor's spread is below the margin. With the pack sizes and the peak
//   resident size of the compaction's child, and how long a `sync_now`
//   whose pass compacts takes to answer beside the whole pass.
//   BENCH_SYNC_COMPACTOR names another compactor program (an older build).
//
// - The fetch of a next revision with libgit2's flushes of the fetched pack
//   and its index (on during the station's transfers) and without,
//   interleaved: what they cost.
//
// The station flushes its file system once per activation (syncfs); every
// floor ends with the same flush. Validation is the station's own over the
// floor's commit.
//
// Usage: bench_sync [runs] [clone] [pass] [seed] [compact] [https|local]   (default 3 runs, every
// part from both sources)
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
#include "sync/activation.hpp"
#include "sync/compaction.hpp"
#include "sync/content_hash.hpp"
#include "sync/durable_writes.hpp"
#include "sync/disk_reader.hpp"
#include "sync/git_handles.hpp"
#include "sync/seeding.hpp"
#include "sync/sync_pass.hpp"
#include "sync/sync_support.hpp"
#include "sync/transfer_fsync.hpp"
#include "sync/transport.hpp"
#include "sync/untracked_check.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gate::bench::die;
using gate::bench::seconds_since;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + "/" + five;
}

// One run of a pair, the order alternating with the run's number so that
// a load that changes during the run hits both sides alike.
void interleaved(int run, const std::function<void()>& floor_run, const std::function<void()>& station_run) {
  if (run % 2 == 0) {
    floor_run();
    station_run();
  } else {
    station_run();
    floor_run();
  }
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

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

double validate_in(const fs::path& repo_dir, const std::string& commit) {
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, repo_dir.c_str()) != 0) die("cannot open " + repo_dir.string());
  gate::GitRepository repo(raw);
  const auto t = Clock::now();
  if (!gate::validate_commit(repo.get(), commit, "G01", {1})) die("validation failed in " + repo_dir.string());
  return seconds_since(t);
}

double flush(const fs::path& path) {
  const auto t = Clock::now();
  if (!gate::flush_file_system(path)) die("syncfs failed");
  return seconds_since(t);
}

std::string head_commit(const fs::path& repo_dir) {
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, repo_dir.c_str()) != 0) die("cannot open " + repo_dir.string());
  gate::GitRepository repo(raw);
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo.get(), "HEAD") != 0) die("no HEAD in " + repo_dir.string());
  return gate::oid_hex(oid);
}

// One floor run: its parts and their sum.
struct Floor {
  double git_s = 0, validation_s = 0, sync_s = 0;
  double total() const { return git_s + validation_s + sync_s; }
};

struct Source {
  std::string name;        // "HTTPS", "local path"
  std::string url;         // for the station
  std::string git_source;  // for the git command
  std::string clone_flags; // extra flags of the floor's clone
};

struct Figures {
  std::vector<double> station, floor, git, validation, sync;
  std::set<std::string> loads;
  void add(double station_s, const Floor& f) {
    station.push_back(station_s);
    floor.push_back(f.total());
    git.push_back(f.git_s);
    validation.push_back(f.validation_s);
    sync.push_back(f.sync_s);
    loads.insert(load_average());
  }
  void print(const std::string& what, const std::string& floor_name, double target) const {
    const double ratio = median(station) / median(floor);
    std::string load_text;
    for (const auto& l : loads) load_text += (load_text.empty() ? "" : " ") + l;
    std::printf("%s: %.2f s; floor %.2f s (%s %.2f + validation %.2f + sync %.2f); ratio %.2f (target <= %.1f) %s; "
                "median of %zu, load %s\n",
                what.c_str(), median(station), median(floor), floor_name.c_str(), median(git), median(validation),
                median(sync), ratio, target, ratio <= target ? "OK" : "MISSED", station.size(), load_text.c_str());
    std::fflush(stdout);
  }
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

Floor floor_clone(const Source& source, const fs::path& target) {
  fs::remove_all(target);
  Floor f;
  auto t = Clock::now();
  run("git clone -q " + source.clone_flags + " " + quoted(source.git_source) + " " + quoted(target.string()));
  f.git_s = seconds_since(t);
  f.validation_s = validate_in(target, head_commit(target));
  f.sync_s = flush(target);
  return f;
}

// Where a pass spends its time: its steps one by one (the fetch, with the
// clone when there is none yet; validation; content hash; checkout; flush),
// printed on one line.
void pass_steps(const fs::path& sync_dir, const Source& source) {
  const gate::SyncConfig config = station_config(source.url);
  auto t = Clock::now();
  auto fetched = gate::fetch_from_sources(sync_dir, config);
  if (!fetched) die("fetch failed: " + fetched.error().display());
  const double fetch_s = seconds_since(t);
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, (sync_dir / "repository").c_str()) != 0) die("cannot open the clone");
  gate::GitRepository repo(raw);
  t = Clock::now();
  if (!gate::validate_commit(repo.get(), fetched->commit, "G01", {1})) die("validation failed");
  const double validation_s = seconds_since(t);
  t = Clock::now();
  if (!gate::snapshot_content_hash(repo.get(), fetched->commit)) die("hash failed");
  const double hash_s = seconds_since(t);
  t = Clock::now();
  if (!gate::checkout_snapshot(repo.get(), fetched->commit, gate::CheckoutReach::ChangedPaths)) die("checkout failed");
  const double checkout_s = seconds_since(t);
  t = Clock::now();
  if (!gate::flush_clone_writes(sync_dir)) die("flush failed");
  const double flush_s = seconds_since(t);
  std::printf("  where it goes, from %s: fetch %.2f s, validation %.2f s, content hash %.3f s, checkout %.2f s, "
              "flush %.2f s; load %s\n",
              source.name.c_str(), fetch_s, validation_s, hash_s, checkout_s, flush_s, load_average().c_str());
  std::fflush(stdout);
}

// The checkout of a next revision on the same clone, three ways, each run
// from the revision before: forced with libgit2's removal of untracked
// files (its walk stats every file), forced alone, and what the station
// does (the untracked look, then a forced checkout of the paths that change
// and of the files that no longer match the index); with the look's own
// time.
void checkout_figures(const fs::path& clone_dir, const std::string& before, const std::string& after, int runs) {
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, clone_dir.c_str()) != 0) die("cannot open " + clone_dir.string());
  gate::GitRepository repo(raw);
  const auto libgit2_checkout = [&repo](const std::string& commit, unsigned strategy) {
    git_oid oid;
    git_object* target = nullptr;
    if (git_oid_fromstr(&oid, commit.c_str()) != 0 || git_object_lookup(&target, repo.get(), &oid, GIT_OBJECT_COMMIT) != 0) {
      die("no commit " + commit);
    }
    gate::GitObject owned(target);
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = strategy;
    options.disable_filters = 1;
    const auto t = Clock::now();
    if (git_checkout_tree(repo.get(), owned.get(), &options) != 0 || git_repository_set_head_detached(repo.get(), &oid) != 0) {
      die("checkout failed");
    }
    return seconds_since(t);
  };
  std::vector<double> removal_s, forced_s, station_s, look_s;
  for (int r = 0; r < std::max(runs, 3); ++r) {
    (void)libgit2_checkout(before, GIT_CHECKOUT_FORCE);
    removal_s.push_back(libgit2_checkout(after, GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED));
    (void)libgit2_checkout(before, GIT_CHECKOUT_FORCE);
    forced_s.push_back(libgit2_checkout(after, GIT_CHECKOUT_FORCE));
    (void)libgit2_checkout(before, GIT_CHECKOUT_FORCE);
    auto t = Clock::now();
    if (!gate::checkout_snapshot(repo.get(), after, gate::CheckoutReach::ChangedPaths)) die("checkout failed");
    station_s.push_back(seconds_since(t));
    t = Clock::now();
    if (gate::working_tree_has_untracked(repo.get())) die("the look found untracked files in a clean clone");
    look_s.push_back(seconds_since(t));
  }
  std::printf("  checkout of the next revision: forced with libgit2's untracked removal %.0f ms, forced alone %.0f ms, "
              "the station's (untracked look + forced over the changed paths) %.0f ms, the look alone %.0f ms; median of %zu, load %s\n",
              median(removal_s) * 1e3, median(forced_s) * 1e3, median(station_s) * 1e3, median(look_s) * 1e3,
              look_s.size(), load_average().c_str());
  std::fflush(stdout);
}

// What libgit2's flushing of the fetched pack and its index costs a fetch
// of the next revision: the station's fetch with it and without,
// interleaved, each fetching a revision of its own.
void transfer_fsync_figures(const fs::path& sync_dir, const Source& source, const fs::path& remote,
                            const gate::test::GeneratedSpec& g, int runs, int& revision) {
  const gate::SyncConfig config = station_config(source.url);
  std::vector<double> with_s, without_s;
  for (int r = 0; r < std::max(runs, 3); ++r) {
    for (const bool on : {r % 2 == 0, r % 2 != 0}) {
      publish(remote, g, ++revision);
      gate::set_transfer_fsync(on);
      const auto t = Clock::now();
      auto fetched = gate::fetch_from_sources(sync_dir, config);
      (on ? with_s : without_s).push_back(seconds_since(t));
      if (!fetched) die("fetch failed: " + fetched.error().display());
    }
  }
  gate::set_transfer_fsync(true);
  std::printf("  fetch of the next revision from %s: with libgit2's flushes %.0f ms, without %.0f ms (%+.0f ms); "
              "median of %zu, load %s\n",
              source.name.c_str(), median(with_s) * 1e3, median(without_s) * 1e3,
              (median(with_s) - median(without_s)) * 1e3, with_s.size(), load_average().c_str());
  std::fflush(stdout);
}

void bench_first_clone(const fs::path& dir, const std::vector<Source>& sources, int runs) {
  for (const auto& source : sources) {
    Figures figures;
    for (int r = 0; r < runs; ++r) {
      Floor f;
      double station_s = 0;
      const auto floor_run = [&] {
        f = floor_clone(source, dir / "floor-clone");
        fs::remove_all(dir / "floor-clone");
      };
      const auto station_run = [&] {
        Station station(dir / "station-clone", source.url);
        station_s = station.pass();
        fs::remove_all(dir / "station-clone");
      };
      interleaved(r, floor_run, station_run);
      figures.add(station_s, f);
    }
    figures.print("first clone + activation from " + source.name, "git clone " + source.clone_flags, 1.5);
    const fs::path sync_dir = dir / "steps" / "access-sync";
    fs::remove_all(sync_dir.parent_path());
    if (!gate::prepare_sync_dirs(sync_dir)) die("cannot prepare " + sync_dir.string());
    pass_steps(sync_dir, source);
    fs::remove_all(sync_dir.parent_path());
  }
}

void bench_revision_pass(const fs::path& dir, const fs::path& remote, const gate::test::GeneratedSpec& g,
                         const std::vector<Source>& sources, int runs, int& revision) {
  for (const auto& source : sources) {
    Station station(dir / "station-pass", source.url);
    (void)station.pass();
    const fs::path floor_dir = dir / "floor-pass";
    (void)floor_clone(source, floor_dir);
    Figures figures;
    std::vector<double> git_fetch_s, git_checkout_s;
    for (int r = 0; r < runs; ++r) {
      const std::string commit = publish(remote, g, ++revision);
      Floor f;
      double station_s = 0;
      const auto floor_run = [&] {
        auto t = Clock::now();
        run("git -C " + quoted(floor_dir.string()) + " fetch -q origin");
        git_fetch_s.push_back(seconds_since(t));
        run("git -C " + quoted(floor_dir.string()) + " checkout -q --force --detach " + commit);
        f.git_s = seconds_since(t);
        git_checkout_s.push_back(f.git_s - git_fetch_s.back());
        f.validation_s = validate_in(floor_dir, commit);
        f.sync_s = flush(floor_dir);
      };
      const auto station_run = [&] { station_s = station.pass(); };
      interleaved(r, floor_run, station_run);
      figures.add(station_s, f);
    }
    figures.print("revision pass from " + source.name, "git fetch + git checkout", 1.3);
    std::printf("  floor's git: fetch %.2f s, checkout %.2f s\n", median(git_fetch_s), median(git_checkout_s));
    const std::string before = publish(remote, g, ++revision);
    (void)station.pass();
    const std::string after = publish(remote, g, ++revision);
    pass_steps(station.sync_dir, source);
    transfer_fsync_figures(station.sync_dir, source, remote, g, runs, revision);
    if (&source == &sources.back()) checkout_figures(station.sync_dir / "repository", before, after, runs);
    fs::remove_all(floor_dir);
    fs::remove_all(dir / "station-pass");
  }
}

void bench_seeding(const fs::path& dir, const fs::path& disk, int runs) {
  gate::set_disk_reader_program(fs::path(GATE_STATION_EXE));
  const gate::SyncConfig config = station_config("https://git.example.invalid/velastor/access-sync.git");
  Figures figures;
  for (int r = 0; r < runs; ++r) {
    Floor f;
    double station_s = 0;
    const auto floor_run = [&] {
      const fs::path bare = dir / "floor-seed.git";
      fs::remove_all(bare);
      auto t = Clock::now();
      run("git clone -q --bare --no-local " + quoted(disk.string()) + " " + quoted(bare.string()));
      f.git_s = seconds_since(t);
      f.validation_s = validate_in(bare, head_commit(bare));
      f.sync_s = flush(bare);
      fs::remove_all(bare);
    };
    const auto station_run = [&] {
      const fs::path sync_dir = dir / "station-seed" / "access-sync";
      fs::remove_all(sync_dir.parent_path());
      if (!gate::prepare_sync_dirs(sync_dir)) die("cannot prepare " + sync_dir.string());
      const auto t = Clock::now();
      auto seeded = gate::seed_repository_from_disk(sync_dir, config, disk, /*activate=*/true);
      station_s = seconds_since(t);
      if (!seeded) die("seeding failed: " + seeded.error().display());
      fs::remove_all(sync_dir.parent_path());
    };
    interleaved(r, floor_run, station_run);
    figures.add(station_s, f);
  }
  figures.print("seeding with activation from a disk", "git clone --bare --no-local", 1.5);
}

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
      run("git clone -q --bare --no-local " + quoted((kept / "repository").string()) + " " + quoted(bare.string()));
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
  std::set<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      runs = std::max(1, std::atoi(arg.c_str()));
    } else {
      parts.insert(arg);
    }
  }
  const auto wanted = [&parts](const char* part) {
    return !(parts.contains("clone") || parts.contains("pass") || parts.contains("seed") || parts.contains("compact")) ||
           parts.contains(part);
  };

  const fs::path dir = fs::temp_directory_path() / ("bench-sync-" + std::to_string(::getpid()));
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

  std::vector<Source> sources;
  if (!parts.contains("local")) {
    sources.push_back({"HTTPS", server.url("access-sync.git"), server.url("access-sync.git"), ""});
  }
  if (!parts.contains("https")) {
    sources.push_back({"a local path", "file://" + remote.string(), remote.string(), "--no-hardlinks"});
  }
  int revision = 0;
  if (wanted("clone")) bench_first_clone(dir, sources, runs);
  if (wanted("pass")) bench_revision_pass(dir, remote, g, sources, runs, revision);
  if (wanted("seed")) bench_seeding(dir, remote, runs);
  if (wanted("compact")) bench_compaction(dir, remote, g, sources.front(), std::max(runs, 3), revision);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
