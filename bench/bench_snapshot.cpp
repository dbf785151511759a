// Snapshot validation over two generated events of 100,000 participants with
// two credentials each, 40 gates and 10,000 photos:
//   - "configured gate only": the configured gate's ACL holds the rfid card of
//     every participant (100,000 entries), each other gate 2,500 qr cards;
//   - "every gate": every gate's ACL lists both cards of each participant it
//     names: 200,000 entries for the configured gate, 7,000 for each other
//     gate (3,500 participants round-robin), so the table of other gates'
//     cards holds 200,000 credentials, as many as the ACL.
//
// The commit is written as one pack (as a clone holds it). Prints, per
// shape, the validation time from a commit tree and from a working tree
// beside two floors measured in the same run: the same JSON bytes parsed
// with a do-nothing SAX handler (ratio target <= 2.0) and git itself reading
// the commit's blobs (`git cat-file --batch`, inflated: the JSON blobs, and
// all blobs with the photos); then the peak resident memory growth of one
// validation (target <= 2 x the JSON bytes) and the lookup time of the
// decision's tables (target p99 <= 5 us).
//
// Usage: bench_snapshot [runs [today|every-gate [profile|profile-tree]]]
// (profile: validations of one shape from one source only, for a profiler).
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <git2.h>

#include "diagnostics/log.hpp"
#include "snapshot/snapshot.hpp"
#include "support/git/snapshot_builder.hpp"
#include "bench_event.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct NullSax {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  }
  return 0;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The ids of the commit's blobs (JSON files and photos apart), one a line.
struct BlobIds {
  std::string json;
  std::string all;
};

BlobIds blob_ids(git_repository* repo, const std::string& commit) {
  git_oid oid;
  git_commit* c = nullptr;
  git_tree* tree = nullptr;
  BlobIds out;
  if (git_oid_fromstr(&oid, commit.c_str()) != 0 || git_commit_lookup(&c, repo, &oid) != 0 ||
      git_commit_tree(&tree, c) != 0) {
    std::fprintf(stderr, "bench_snapshot: cannot read the commit\n");
    std::exit(2);
  }
  git_tree_walk(
      tree, GIT_TREEWALK_PRE,
      [](const char*, const git_tree_entry* entry, void* payload) {
        if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
        auto& ids = *static_cast<BlobIds*>(payload);
        char hex[GIT_OID_HEXSZ + 1];
        git_oid_tostr(hex, sizeof hex, git_tree_entry_id(entry));
        const std::string line = std::string(hex) + "\n";
        const std::string_view name = git_tree_entry_name(entry);
        if (name.size() > 5 && name.substr(name.size() - 5) == ".json") ids.json += line;
        ids.all += line;
        return 0;
      },
      &out);
  git_tree_free(tree);
  git_commit_free(c);
  return out;
}

// Seconds `git cat-file --batch` takes to print the listed objects (read
// from the pack and inflated; the output goes to /dev/null).
double git_cat_file_seconds(const fs::path& git_dir, const fs::path& id_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, id_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string dir_arg = "--git-dir=" + git_dir.string();
  char* argv[] = {const_cast<char*>("git"), const_cast<char*>(dir_arg.c_str()), const_cast<char*>("cat-file"),
                  const_cast<char*>("--batch"), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "git", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "bench_snapshot: cannot start git\n");
    std::exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_snapshot: git cat-file failed\n");
    std::exit(2);
  }
  return s;
}

}  // namespace


namespace {

struct Shape {
  const char* key;   // command-line name
  const char* name;  // in the report
  gate::test::GeneratedSpec spec;
};

std::vector<Shape> shapes() {
  const gate::test::GeneratedSpec today = gate::bench::benchmark_event();
  gate::test::GeneratedSpec every = today;
  every.other_members = 3500;
  every.both_credentials = true;
  return {{"today", "configured gate only", today}, {"every-gate", "every gate", every}};
}

// Prints a figure beside its ratio target.
const char* verdict(double ratio) { return ratio <= 2.0 ? "OK" : "MISSED"; }

int run_shape(const Shape& shape, int runs, const std::string& profile) {
  const gate::test::GeneratedSpec& g = shape.spec;
  const fs::path dir = fs::temp_directory_path() / ("bench-snapshot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  auto t = Clock::now();
  gate::test::SnapshotFiles files = gate::test::render_snapshot(gate::test::generated_snapshot(g));
  const double render_s = seconds_since(t);
  t = Clock::now();
  // Packed, as the station's clone holds what it fetched.
  gate::test::SnapshotRepo repo =
      gate::test::SnapshotRepo::init(dir / "repo.git", true, gate::test::ObjectStorage::Packed);
  const std::string commit = repo.commit(files);
  const double commit_s = seconds_since(t);
  t = Clock::now();
  gate::test::write_working_tree(files, dir / "tree");
  const double tree_s = seconds_since(t);

  std::vector<std::string> json_files;
  std::uint64_t json_bytes = 0;
  for (const auto& [path, file] : files.files) {
    if (path.size() > 5 && path.substr(path.size() - 5) == ".json") {
      json_files.push_back(file.bytes);
      json_bytes += file.bytes.size();
    }
  }
  const std::uint64_t peserta_bytes = files.bytes("peserta.json").size();
  const std::uint64_t acl_bytes = files.bytes("acl/G01.json").size();
  const std::uint64_t other_acl_bytes = files.bytes("acl/G02.json").size();
  files = {};
  malloc_trim(0);

  std::printf("\n== shape \"%s\" (%s)\n", shape.key, shape.name);
  std::printf("snapshot: %zu participants, %zu gates, %zu photos, ACL entries: configured gate %zu, each other gate %zu\n",
              g.participants, g.gates, g.photos, g.both_credentials ? 2 * g.configured_acl : g.configured_acl,
              g.both_credentials ? 2 * g.other_members : g.other_members);
  std::printf("JSON bytes: %.1f MiB = %.1f MB (peserta.json %.1f MiB, acl/G01.json %.1f MiB, acl/G02.json %.2f MiB, "
              "%zu JSON files)\n",
              json_bytes / 1048576.0, json_bytes / 1e6, peserta_bytes / 1048576.0, acl_bytes / 1048576.0,
              other_acl_bytes / 1048576.0, json_files.size());
  std::printf("fixture builder: render %.2f s, commit %.2f s, working tree %.2f s\n", render_s, commit_s, tree_s);

  // Parts of the commit-tree cost: loading the JSON blobs, and the photo checks.
  {
    auto source = gate::open_commit_tree(repo.handle(), commit);
    std::vector<std::string> paths = {"meta.json", "gates.json", "peserta.json"};
    for (std::size_t i = 1; i <= g.gates; ++i) {
      paths.push_back("acl/G" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".json");
    }
    t = Clock::now();
    std::size_t loaded = 0;
    for (const auto& p : paths) loaded += source->read_bytes(p, gate::kParticipantsLimit)->view().size();
    const double load_s = seconds_since(t);
    t = Clock::now();
    std::size_t available = 0;
    for (std::size_t i = 1; i <= g.photos; ++i) {
      char path[32];
      std::snprintf(path, sizeof path, "photos/P%06zu.jpg", i);
      available += source->photo_available(path) ? 1 : 0;
    }
    std::printf("commit tree parts: load %zu JSON bytes %.1f ms, %zu photo checks %.1f ms\n", loaded, load_s * 1e3,
                available, seconds_since(t) * 1e3);
  }

  if (!profile.empty()) {
    const bool from_commit = profile == "profile";
    int status = 0;
    for (int r = 0; r < runs && status == 0; ++r) {
      if (from_commit) {
        auto source = gate::open_commit_tree(repo.handle(), commit);
        if (!gate::validate_snapshot(*source, "G01", {1})) status = 2;
      } else if (!gate::validate_snapshot(gate::WorkingTreeSource(dir / "tree"), "G01", {1})) {
        status = 2;
      }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
  }

  const BlobIds ids = blob_ids(repo.handle(), commit);
  {
    std::ofstream(dir / "json-ids.txt") << ids.json;
    std::ofstream(dir / "all-ids.txt") << ids.all;
  }
  std::vector<double> floor_runs, git_json_runs, git_all_runs, commit_runs, tree_runs;
  for (int r = 0; r < runs; ++r) {
    t = Clock::now();
    for (const std::string& bytes : json_files) {
      NullSax sax;
      if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax)) return 2;
    }
    floor_runs.push_back(seconds_since(t));
    git_json_runs.push_back(git_cat_file_seconds(dir / "repo.git", dir / "json-ids.txt"));
    git_all_runs.push_back(git_cat_file_seconds(dir / "repo.git", dir / "all-ids.txt"));

    t = Clock::now();
    {
      auto source = gate::open_commit_tree(repo.handle(), commit);
      auto v = gate::validate_snapshot(*source, "G01", {1});
      if (!v) {
        std::printf("validation failed: %s\n", v.error().display().c_str());
        return 2;
      }
    }
    commit_runs.push_back(seconds_since(t));

    t = Clock::now();
    {
      auto v = gate::validate_snapshot(gate::WorkingTreeSource(dir / "tree"), "G01", {1});
      if (!v) return 2;
    }
    tree_runs.push_back(seconds_since(t));
  }
  // Ratios per run (each validation against the floors measured just
  // before it), then their median, best and spread.
  std::vector<double> commit_ratio, tree_ratio, commit_git;
  for (int r = 0; r < runs; ++r) {
    commit_ratio.push_back(commit_runs[r] / floor_runs[r]);
    tree_ratio.push_back(tree_runs[r] / floor_runs[r]);
    commit_git.push_back(commit_runs[r] / git_json_runs[r]);
  }
  const auto spread = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "median %.2f, best %.2f, spread %.2f-%.2f", median(v), *lo, *lo, *hi);
    return std::string(text);
  };
  std::printf("floor 1, do-nothing SAX over the same JSON bytes: %.1f ms (median of %d runs)\n",
              median(floor_runs) * 1e3, runs);
  std::printf("floor 2, git cat-file --batch: the %zu JSON blobs %.1f ms, all %zu blobs %.1f ms\n", json_files.size(),
              median(git_json_runs) * 1e3,
              static_cast<std::size_t>(std::count(ids.all.begin(), ids.all.end(), '\n')), median(git_all_runs) * 1e3);
  std::printf("validation, commit tree:  %.1f ms; ratio to floor 1 %s (target <= 2.0) %s; to git on the JSON blobs %s\n",
              median(commit_runs) * 1e3, spread(commit_ratio).c_str(), verdict(median(commit_ratio)),
              spread(commit_git).c_str());
  std::printf("validation, working tree: %.1f ms; ratio to floor 1 %s (target <= 2.0) %s\n", median(tree_runs) * 1e3,
              spread(tree_ratio).c_str(), verdict(median(tree_ratio)));

  // Peak resident memory of one validation, kept alive as an installed
  // snapshot, in a fresh process (nothing of the runs above is resident
  // there: no mapped pack window, no allocator cache).
  json_files.clear();
  json_files.shrink_to_fit();
  malloc_trim(0);
  for (const bool from_commit : {true, false}) {
    const std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --peak " +
                                (from_commit ? "commit '" : "tree '") + dir.string() + "' " + commit;
    FILE* child = ::popen(command.c_str(), "r");
    double growth_kib = 0, retained_kib = 0, maxrss_kib = 0;
    const int got = child == nullptr ? 0 : std::fscanf(child, "%lf %lf %lf", &growth_kib, &retained_kib, &maxrss_kib);
    if (child == nullptr || ::pclose(child) != 0 || got != 3) {
      std::printf("peak RSS: the measuring process failed\n");
      return 2;
    }
    const double growth = growth_kib * 1024.0;
    std::printf("peak RSS growth, %s: %.1f MiB = %.2f x JSON bytes (target <= 2.0) %s; retained %.1f MiB; "
                "whole process peak %.1f MiB\n",
                from_commit ? "commit tree " : "working tree", growth / 1048576.0, growth / json_bytes,
                verdict(growth / json_bytes), retained_kib / 1024.0, maxrss_kib / 1024.0);
  }
  std::shared_ptr<const gate::ActiveSnapshot> active;
  {
    gate::ActiveSnapshotSlot slot;
    gate::install_active_snapshot(slot,
                                  std::move(*gate::validate_snapshot(gate::WorkingTreeSource(dir / "tree"), "G01", {1})));
    active = slot.snapshot;
  }

  // Lookups as the decision makes them: a known card, an unknown token
  // (every table misses), a qr card and an entityId.
  std::vector<std::string> tokens;
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const int n = static_cast<int>(rng() % g.participants) + 1;
    char id[16];
    std::snprintf(id, sizeof id, "%06d", n);
    switch (i % 4) {
      case 0: tokens.push_back(std::string("04A1") + id + "F6"); break;
      case 1: tokens.push_back(std::string("UNKNOWN-") + id); break;
      case 2: tokens.push_back(std::string("QR-P") + id + "-7c1e"); break;
      default: tokens.push_back(std::string("E") + id); break;
    }
  }
  std::vector<double> lookup_ns;
  lookup_ns.reserve(tokens.size());
  std::size_t hits = 0;
  for (const std::string& token : tokens) {
    const auto start = Clock::now();
    const std::string normalized = gate::normalize_credential(token);
    if (auto a = active->acl.find(normalized)) {
      hits += active->participants.find(a->participant_id) ? 1 : 0;
    } else if (auto o = active->other_gates.find(normalized)) {
      hits += o->gates.size();
    } else if (auto w = active->owners.find(normalized)) {
      hits += active->participants.find(*w) ? 1 : 0;
    } else if (auto p = active->participants.find_by_id_or_entity(normalized)) {
      hits += 1;
    }
    lookup_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::sort(lookup_ns.begin(), lookup_ns.end());
  const double p50 = lookup_ns[lookup_ns.size() / 2];
  const double p99 = lookup_ns[lookup_ns.size() * 99 / 100];
  std::printf("lookup (normalise + tables, %zu tokens, %zu hits): p50 %.0f ns, p99 %.0f ns (target p99 <= 5000 ns) %s\n",
              tokens.size(), hits, p50, p99, p99 <= 5000 ? "OK" : "MISSED");

  active.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// The measuring process: one validation installed, then "<growth of the
// peak over the start> <retained growth> <whole peak>" in KiB.
int measure_peak(const std::string& kind, const fs::path& dir, const std::string& commit) {
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, (dir / "repo.git").c_str()) != 0) return 2;
  malloc_trim(0);
  reset_peak();
  const std::uint64_t before = status_kib("VmRSS:");
  gate::ActiveSnapshotSlot slot;
  if (kind == "commit") {
    auto source = gate::open_commit_tree(repo, commit);
    auto v = gate::validate_snapshot(*source, "G01", {1});
    if (!v) return 2;
    gate::install_active_snapshot(slot, std::move(*v));
  } else {
    auto v = gate::validate_snapshot(gate::WorkingTreeSource(dir / "tree"), "G01", {1});
    if (!v) return 2;
    gate::install_active_snapshot(slot, std::move(*v));
  }
  const std::uint64_t peak = status_kib("VmHWM:");
  const std::uint64_t after = status_kib("VmRSS:");
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(peak - before),
              static_cast<unsigned long long>(after - before), static_cast<unsigned long long>(peak));
  git_repository_free(repo);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--peak") {
    gate::test::ensure_libgit2();
    return measure_peak(argv[2], argv[3], argv[4]);
  }
  int runs = 5;
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string profile = argc > 3 ? argv[3] : "";
  gate::test::ensure_libgit2();
  for (const Shape& shape : shapes()) {
    if (!only.empty() && only != shape.key) continue;
    if (const int status = run_shape(shape, runs, profile); status != 0) return status;
  }
  return 0;
}
