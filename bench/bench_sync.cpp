// The sync operations of the real station, driven as an operator drives
// them, against git doing the same work, each pair measured interleaved in
// the same run (the order alternates), medians of the runs, the load average
// printed beside every figure.
//
// The event: 40 gates, a photo of 2 KiB of random bytes (as incompressible as
// real pictures) per participant; the remote holds the first revision as one
// pack. A next revision renames 5 participants and so rewrites every JSON
// file (each carries the revision); the photos stay. It reaches the remote as
// a push of that size leaves it there: loose objects.
//
// The station is the Release `gate-station --headless` in a private home,
// provisioned with the remote (HTTPS: the test git server, nginx + git
// http-backend; or its local path as a file:// URL) and driven over its
// loopback transport.
//
// - Revision pass, at 50,000 and 100,000 participants, from both sources:
//   `sync_now` that activates the next revision, from the request to the
//   answer, beside `git fetch` + the station's validation in a process of
//   its own + `git checkout` + `sync -f`, on a clone git made of the same
//   remote; target <= 1.3 x. The parts are printed beside their floors: the
//   station's fetch, validation and activation (content hash, bindings,
//   checkout, flush, journal) from the times of its own diagnostics lines.
// - First clone + activation, at the largest size: a station started on an
//   empty data directory, from its spawn to its active snapshot, beside
//   `git clone` (`--no-hardlinks` from a local path: the station never links
//   its files to the source's) + validation + `sync -f`; target <= 1.5 x.
// - Seeding with activation from a disk repository, at the largest size:
//   `seed_from_disk` of a station that has no clone yet, beside the same
//   work done by git: a copy of the disk's object files
//   (`git clone --no-hardlinks --no-checkout`) + validation + `git checkout`
//   + `sync -f`; target <= 1.5 x.
//
// A figure is judged only when the floor holds still enough to tell: when
// the spread of the floor's runs (the middle half of them; all of them when
// there are fewer than 5), carried into the ratio, is wider than the
// distance from the ratio to its target, the line says so instead of "OK"
// or "MISSED".
//
// Usage: bench_sync [runs] [clone] [pass] [seed] [https|local]
//   (default: 5 revision passes, 3 clones and seedings, every part from both
//   sources). BENCH_SYNC_PARTICIPANTS lists the sizes of the revision pass
//   ("50000,100000"); BENCH_SYNC_PHOTO_BYTES changes the photo size; with
//   BENCH_SYNC_LINES set, the diagnostics lines of the median pass or seeding
//   follow.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/gitserver/git_servers.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/station/station.hpp"
#include "sync/activation.hpp"
#include "sync/git_handles.hpp"
#include "sync/transport.hpp"

extern char** environ;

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

constexpr const char* kValidateOnce = "--validate-once";  // <repository> <commit>: prints its milliseconds


double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}


double timed(const std::string& command) {
  const auto t = Clock::now();
  run_shell(command);
  return seconds_since(t);
}

std::string thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// ---- the event ------------------------------------------------------------

gate::test::GeneratedSpec event_spec(std::size_t participants) {
  gate::test::GeneratedSpec g = gate::bench::benchmark_event();
  g.participants = participants;
  g.configured_acl = participants;
  g.photos = participants;
  if (const char* bytes = std::getenv("BENCH_SYNC_PHOTO_BYTES")) g.photo_bytes = std::strtoul(bytes, nullptr, 10);
  g.photo_noise = true;
  return g;
}

std::string revision_name(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "rev-%04d", n);
  return text;
}

// Revision `n` of the event: 5 participants renamed, every JSON file
// rewritten with the revision, the photos unchanged.
gate::test::SnapshotFiles revision_files(const gate::test::GeneratedSpec& g, int n) {
  gate::test::SnapshotSpec spec = gate::test::generated_snapshot(g);
  spec.revision = revision_name(n);
  for (std::size_t k = 0; k < 5 && n > 0; ++k) {
    spec.participants[(static_cast<std::size_t>(n) * 7919 + k * 104729) % spec.participants.size()].name +=
        " (r" + std::to_string(n) + ")";
  }
  return gate::test::render_snapshot(spec);
}

// The bare remote of one event: revision 0 as one pack, later revisions as
// the loose objects they add.
struct Remote {
  fs::path path;
  gate::test::GeneratedSpec spec;
  int revision = 0;
  std::string commit;

  Remote(fs::path where, const gate::test::GeneratedSpec& g) : path(std::move(where)), spec(g) {
    const auto t = Clock::now();
    auto repo = gate::test::SnapshotRepo::init(path, true, gate::test::ObjectStorage::Packed);
    commit = repo.commit(revision_files(spec, 0));
    git_repository_set_head(repo.handle(), "refs/heads/main");
    std::printf("event: %s participants, %zu gates, %zu photos of %zu random bytes, one pack (written in %.0f s)\n",
                thousands(g.participants).c_str(), g.gates, g.photos, g.photo_bytes, seconds_since(t));
    std::fflush(stdout);
  }
  // Publishes the next revision on main; returns its commit.
  const std::string& publish() {
    auto repo = gate::test::SnapshotRepo::open(path, gate::test::ObjectStorage::Loose);
    commit = repo.commit(revision_files(spec, ++revision));
    return commit;
  }
  std::string revision_text() const { return revision_name(revision); }
};

// ---- the floor's validation ------------------------------------------------

// The station's validation of `commit` in `repository`; in milliseconds.
double validation_alone(const fs::path& repository, const std::string& commit) {
  git_repository* raw = nullptr;
  const auto start = Clock::now();
  if (git_repository_open(&raw, repository.c_str()) != 0) die("cannot open " + repository.string());
  gate::GitRepository repo(raw);
  if (!gate::validate_commit(repo.get(), commit, "G01", {1})) die("validation failed in " + repository.string());
  return seconds_since(start) * 1e3;
}

// The same validation in a new process of this program, from its spawn to
// the line that reports it: the start of a process and the first touch of
// its memory are paid as a station pays them.
double validation_process(const fs::path& repository, const std::string& commit) {
  return gate::bench::run_self_to_first_line({kValidateOnce, repository.string(), commit}, environ,
                                             "the validation process failed")
      .seconds;
}

// ---- the station ------------------------------------------------------------

// A station process in a private home, provisioned to one repository.
class StationUnderTest {
 public:
  StationUnderTest(const std::string& repository_url, const fs::path& ca_file) : ca_file_(ca_file) {
    home_.env["VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY"] = "1";
    fs::create_directories(home_.sync_dir());
    std::ofstream config(home_.sync_dir() / "config.json");
    config << nlohmann::json{{"repositoryUrl", repository_url},
                             {"repositoryMirrors", nlohmann::json::array()},
                             {"gateId", "G01"},
                             {"deviceId", "bench-sync"},
                             {"pollIntervalSeconds", 3600},
                             {"telemetryEnabled", false},
                             {"attendanceSyncEnabled", false}}
                  .dump();
  }
  ~StationUnderTest() { stop(); }

  // Starts the station; returns once its transport answers. libgit2 reads
  // the authorities it trusts from the system's bundle only: the station
  // runs in a mount namespace of its own where the test server's CA stands
  // in that place.
  void start() {
    station_.emplace(gate::test::Station::start_command(
        home_, {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"", ca_file_.string(),
                gate::test::station_executable().string(), "--headless"}));
    std::optional<gate::test::OperatorAddress> address;
    if (!gate::test::eventually([&] { return (address = gate::test::parse_operator_line(station_->out())).has_value(); },
                                std::chrono::seconds(120))) {
      die("the station printed no operator line: " + station_->err());
    }
    client_.emplace(address->port, address->token);
  }

  nlohmann::json status() {
    auto r = client_->invoke("get_sync_status");
    if (!r.ok()) die("get_sync_status: " + r.body);
    return r.value();
  }

  // Waits until no pass runs and the active revision is `revision`.
  void wait_active(const std::string& revision) {
    std::string last;
    if (!gate::test::eventually(
            [&] {
              const auto s = status();
              last = s.dump();
              return !s.value("syncing", false) && s["active_revision"].is_string() &&
                     s["active_revision"].get<std::string>() == revision;
            },
            std::chrono::seconds(900))) {
      die("the station did not activate " + revision + ": " + last);
    }
  }

  // Waits until the start-up pass has ended (whatever its outcome).
  void wait_idle_after_attempt() {
    if (!gate::test::eventually(
            [&] {
              const auto s = status();
              return !s.value("syncing", false) && !s["last_attempt_at"].is_null();
            },
            std::chrono::seconds(300))) {
      die("the station's start-up pass did not end");
    }
  }

  // sync_now, from the request to the answer; it must activate.
  double sync_now() {
    const auto t = Clock::now();
    auto r = client_->invoke("sync_now");
    const double s = seconds_since(t);
    if (!r.ok() || !r.value().value("activated", false)) die("sync_now did not activate: " + r.body);
    return s;
  }

  // seed_from_disk with activation, from the request to the answer.
  double seed(const fs::path& disk) {
    const auto t = Clock::now();
    auto r = client_->invoke("seed_from_disk", {{"path", disk.string()}, {"activate", true}});
    const double s = seconds_since(t);
    if (!r.ok() || !r.value().value("activated", false)) die("seed_from_disk did not activate: " + r.body);
    return s;
  }

  void stop() {
    if (!station_) return;
    client_.reset();
    station_->signal(SIGTERM);
    if (!station_->wait_exit(std::chrono::seconds(60))) {
      station_->signal(SIGKILL);
      (void)station_->wait_exit(std::chrono::seconds(10));
    }
    if (const auto watchdog = gate::test::pid_in_watchdog_log(home_, "pengawas berjalan")) {
      if (!gate::test::wait_process_gone(*watchdog, std::chrono::seconds(10))) ::kill(*watchdog, SIGKILL);
      ::waitpid(*watchdog, nullptr, 0);
    }
    station_.reset();
  }

  fs::path sync_dir() const { return home_.sync_dir(); }

  // The diagnostics lines written since `since` (wall clock): time and text.
  std::vector<std::pair<double, std::string>> lines_since(double since) const {
    std::vector<std::pair<double, std::string>> out;
    std::ifstream in(home_.sync_dir() / "logs" / "diagnostics.jsonl");
    for (std::string text; std::getline(in, text);) {
      const auto entry = nlohmann::json::parse(text, nullptr, false);
      if (!entry.is_object() || !entry.contains("timestamp") || !entry["timestamp"].is_number()) continue;
      const double at = entry["timestamp"].get<double>();
      if (at + 0.002 >= since) out.emplace_back(at, entry.value("message", ""));
    }
    return out;
  }

 private:
  gate::test::StationHome home_;
  fs::path ca_file_;
  std::optional<gate::test::Station> station_;
  std::optional<gate::test::LoopbackClient> client_;
};

// The parts of one pass, from the times of the station's diagnostics lines:
// the fetch (the cycle's start to "Fetch selesai"), the validation (its
// start and end lines) and the activation (the end of the validation to
// "Snapshot diaktifkan": content hash, bindings, checkout, flush).
struct PassParts {
  double fetch = 0, validation = 0, activation = 0;
  std::vector<std::pair<double, std::string>> lines;  // offsets from the request
};

PassParts pass_parts(const StationUnderTest& station, double since) {
  std::optional<double> cycle, fetched, validating, valid, activated;
  PassParts parts;
  for (const auto& [at, message] : station.lines_since(since)) {
    parts.lines.emplace_back(at - since, message);
    if (!cycle && message.starts_with("Siklus #") && message.find(" dimulai") != std::string::npos) cycle = at;
    if (cycle && !fetched && message.starts_with("Fetch selesai")) fetched = at;
    if (fetched && !validating && message.starts_with("Mulai validasi snapshot")) validating = at;
    if (validating && !valid && message.starts_with("Snapshot valid dalam")) valid = at;
    if (valid && !activated && message.starts_with("Snapshot diaktifkan")) activated = at;
  }
  if (!activated) die("the station's diagnostics do not show the pass's parts");
  parts.fetch = *fetched - *cycle;
  parts.validation = *valid - *validating;
  parts.activation = *activated - *valid;
  return parts;
}

// The diagnostics lines of one pass with their offsets from the request.
void print_lines(const std::vector<std::pair<double, std::string>>& lines) {
  for (const auto& [at, message] : lines) {
    std::printf("    %7.0f ms  %s\n", at * 1e3, message.size() > 110 ? (message.substr(0, 107) + "...").c_str() : message.c_str());
  }
}

// ---- figures ---------------------------------------------------------------

struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const { return gate::bench::median(values); }
  // The width of the middle half of the runs (all of them up to 4 runs),
  // over the median: how far one run may land from another.
  double spread() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const std::size_t quarter = v.size() >= 5 ? v.size() / 4 : 0;
    return (v[v.size() - 1 - quarter] - v[quarter]) / median();
  }
};

struct Loads {
  std::set<std::string> seen;
  void note() { seen.insert(load_average()); }
  std::string text() const {
    std::string out;
    for (const auto& l : seen) out += (out.empty() ? "" : " ") + l;
    return out;
  }
};

// "<what>: station S s = R x floor F s (target <= T) VERDICT; median of N, floor spread P %, load …".
// The verdict is given only when the floor's spread, carried into the
// ratio, is narrower than the distance from the ratio to the target.
void print_judged(const std::string& what, const Series& station, const Series& floor, double target,
                  const Loads& loads) {
  const double ratio = station.median() / floor.median();
  const double uncertainty = ratio * floor.spread();
  const double margin = std::abs(target - ratio);
  std::string verdict;
  if (floor.values.size() < 3) {
    verdict = "not judged: fewer than 3 runs";
  } else if (uncertainty > margin) {
    char text[160];
    std::snprintf(text, sizeof text, "not judged: the floor's spread (%.0f %%, +-%.2f on the ratio) exceeds the margin %.2f",
                  floor.spread() * 100, uncertainty, margin);
    verdict = text;
  } else {
    verdict = ratio <= target ? "OK" : "MISSED";
  }
  std::printf("%s: station %.2f s = %.2f x floor %.2f s (target <= %.1f) %s; median of %zu, floor spread %.0f %%, "
              "load %s\n",
              what.c_str(), station.median(), ratio, floor.median(), target, verdict.c_str(), station.values.size(),
              floor.spread() * 100, loads.text().c_str());
  std::fflush(stdout);
}

struct Source {
  std::string name;        // "HTTPS", "a local path"
  std::string url;         // for the station
  std::string git_source;  // for the git command
  std::string clone_flags; // extra flags of the floor's clone
};

std::vector<Source> sources_of(const gate::test::HttpsGitServer& server, const Remote& remote, bool https,
                               bool local) {
  std::vector<Source> out;
  const std::string name = remote.path.filename().string();
  if (https) out.push_back({"HTTPS", server.url(name), server.url(name), ""});
  if (local) out.push_back({"a local path", "file://" + remote.path.string(), remote.path.string(), "--no-hardlinks"});
  return out;
}

std::string git_in(const fs::path& dir) { return "git -C " + quoted(dir.string()) + " "; }

// With BENCH_SYNC_LINES set: the diagnostics lines of the station's median
// run, offsets from its request.
void print_median_lines(const Series& station_s, const std::vector<std::vector<std::pair<double, std::string>>>& runs) {
  if (std::getenv("BENCH_SYNC_LINES") != nullptr) {
    const auto median_run = std::find(station_s.values.begin(), station_s.values.end(), station_s.median());
    std::printf("  the station's diagnostics of its median run:\n");
    print_lines(runs[static_cast<std::size_t>(median_run - station_s.values.begin())]);
  }
  std::fflush(stdout);
}

// ---- the parts ---------------------------------------------------------------

void bench_revision_pass(const fs::path& dir, const gate::test::HttpsGitServer& server, Remote& remote,
                         const Source& source, int runs) {
  StationUnderTest station(source.url, server.ca_file());
  station.start();
  station.wait_active(remote.revision_text());
  const fs::path floor_dir = dir / "floor-pass";
  fs::remove_all(floor_dir);
  run_shell("git clone -q " + source.clone_flags + " " + quoted(source.git_source) + " " + quoted(floor_dir.string()));

  Series station_s, floor_s, fetch_s, validation_s, activation_s, git_fetch_s, validation_process_s,
      checkout_s;
  std::vector<std::vector<std::pair<double, std::string>>> run_lines;
  Loads loads;
  for (int r = 0; r < runs; ++r) {
    const std::string commit = remote.publish();
    const std::string revision = remote.revision_text();
    const auto floor_run = [&] {
      const double fetch = timed(git_in(floor_dir) + "fetch -q origin");
      const double validation = validation_process(floor_dir, commit);
      const double checkout =
          timed(git_in(floor_dir) + "checkout -q --force --detach " + commit) + timed("sync -f " + quoted(floor_dir.string()));
      git_fetch_s.add(fetch);
      validation_process_s.add(validation);
      checkout_s.add(checkout);
      floor_s.add(fetch + validation + checkout);
    };
    const auto station_run = [&] {
      const double since = wall_now();
      station_s.add(station.sync_now());
      PassParts parts = pass_parts(station, since);
      fetch_s.add(parts.fetch);
      validation_s.add(parts.validation);
      activation_s.add(parts.activation);
      run_lines.push_back(std::move(parts.lines));
    };
    interleaved(r, floor_run, station_run);
    loads.note();
  }
  station.stop();
  fs::remove_all(floor_dir);

  print_judged("revision pass, " + thousands(remote.spec.participants) + " participants, from " + source.name,
               station_s, floor_s, 1.3, loads);
  std::printf("  fetch       %.2f s   floor git fetch %.2f s\n", fetch_s.median(), git_fetch_s.median());
  std::printf("  validation  %.2f s   floor the validation in a process of its own %.2f s\n", validation_s.median(),
              validation_process_s.median());
  std::printf("  activation  %.2f s   floor git checkout + sync -f %.2f s\n", activation_s.median(),
              checkout_s.median());
  print_median_lines(station_s, run_lines);
}

void bench_first_clone(const fs::path& dir, const gate::test::HttpsGitServer& server, const Remote& remote,
                       const Source& source, int runs) {
  Series station_s, floor_s;
  Loads loads;
  const fs::path floor_dir = dir / "floor-clone";
  for (int r = 0; r < runs; ++r) {
    const auto floor_run = [&] {
      fs::remove_all(floor_dir);
      const double clone =
          timed("git clone -q " + source.clone_flags + " " + quoted(source.git_source) + " " + quoted(floor_dir.string()));
      const double validation = validation_process(floor_dir, remote.commit);
      const double flush = timed("sync -f " + quoted(floor_dir.string()));
      floor_s.add(clone + validation + flush);
      fs::remove_all(floor_dir);
    };
    const auto station_run = [&] {
      StationUnderTest station(source.url, server.ca_file());
      const auto t = Clock::now();
      station.start();
      station.wait_active(remote.revision_text());
      station_s.add(seconds_since(t));
    };
    interleaved(r, floor_run, station_run);
    loads.note();
  }
  print_judged("first clone + activation, " + thousands(remote.spec.participants) + " participants, from " +
                   source.name + " (floor: git clone " + source.clone_flags + " + validation + sync -f)",
               station_s, floor_s, 1.5, loads);
}

void bench_seeding(const fs::path& dir, const gate::test::HttpsGitServer& server, const Remote& remote, int runs) {
  Series station_s, floor_s;
  std::vector<std::vector<std::pair<double, std::string>>> run_lines;
  Loads loads;
  const fs::path floor_dir = dir / "floor-seed";
  for (int r = 0; r < runs; ++r) {
    const auto floor_run = [&] {
      fs::remove_all(floor_dir);
      const double copy = timed("git clone -q --no-hardlinks --no-checkout " + quoted(remote.path.string()) + " " +
                                quoted(floor_dir.string()));
      const double validation = validation_process(floor_dir, remote.commit);
      const double checkout = timed(git_in(floor_dir) + "checkout -q --force --detach " + remote.commit) +
                              timed("sync -f " + quoted(floor_dir.string()));
      floor_s.add(copy + validation + checkout);
      fs::remove_all(floor_dir);
    };
    const auto station_run = [&] {
      // A station whose repository cannot be reached: its start-up pass
      // fails at once and the next waits for its back-off.
      StationUnderTest station("https://127.0.0.1:9/unreachable.git", server.ca_file());
      station.start();
      station.wait_idle_after_attempt();
      const double since = wall_now();
      station_s.add(station.seed(remote.path));
      run_lines.push_back(station.lines_since(since));
      for (auto& [at, message] : run_lines.back()) at -= since;
    };
    interleaved(r, floor_run, station_run);
    loads.note();
  }
  print_judged("seeding with activation from a disk, " + thousands(remote.spec.participants) +
                   " participants (floor: git clone --no-hardlinks --no-checkout + validation + git checkout + "
                   "sync -f)",
               station_s, floor_s, 1.5, loads);
  print_median_lines(station_s, run_lines);
}

std::vector<std::size_t> pass_sizes() {
  std::vector<std::size_t> out;
  const char* text = std::getenv("BENCH_SYNC_PARTICIPANTS");
  std::istringstream in(text != nullptr ? text : "50000,100000");
  for (std::string word; std::getline(in, word, ',');) {
    if (const auto n = std::strtoul(word.c_str(), nullptr, 10); n > 0) out.push_back(n);
  }
  if (out.empty()) die("BENCH_SYNC_PARTICIPANTS names no size");
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == kValidateOnce) {
    gate::configure_libgit2();
    std::printf("%.3f\n", validation_alone(argv[2], argv[3]));
    std::fflush(stdout);  // the report ends the measured span, the exit does not
    return 0;
  }
  std::optional<int> runs;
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
    return !(parts.contains("clone") || parts.contains("pass") || parts.contains("seed")) || parts.contains(part);
  };
  // The station trusts the test server's CA only inside a mount namespace,
  // which takes root.
  const bool https = !parts.contains("local") && ::geteuid() == 0;
  if (!parts.contains("local") && !https) std::printf("HTTPS parts skipped: they need root\n");
  const bool local = !parts.contains("https");

  gate::test::ensure_libgit2();
  gate::configure_libgit2();
  gate::test::ProcessSweeper sweeper;  // whatever a station leaves behind ends with the bench
  const fs::path dir = fs::temp_directory_path() / ("bench-sync-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // git's commands read no configuration of this machine's users.
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

  gate::test::HttpsGitServer server;
  ::setenv("GIT_SSL_CAINFO", server.ca_file().c_str(), 1);

  const std::vector<std::size_t> sizes = pass_sizes();
  for (const std::size_t participants : sizes) {
    const bool largest = participants == sizes.back();
    if (!wanted("pass") && !largest) continue;
    Remote remote(server.repo_root() / ("access-sync-" + std::to_string(participants) + ".git"),
                  event_spec(participants));
    for (const auto& source : sources_of(server, remote, https, local)) {
      if (wanted("pass")) bench_revision_pass(dir, server, remote, source, runs.value_or(5));
    }
    if (!largest) {
      fs::remove_all(remote.path);
      continue;
    }
    for (const auto& source : sources_of(server, remote, https, local)) {
      if (wanted("clone")) bench_first_clone(dir, server, remote, source, runs.value_or(3));
    }
    if (wanted("seed")) bench_seeding(dir, server, remote, runs.value_or(3));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
