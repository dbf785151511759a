// Snapshot validation over a generated event: 100,000 participants with two
// credentials each, 40 gates, an ACL of 100,000 entries for the configured
// gate and members in the others, 10,000 photos.
//
// The commit is written as one pack (as a clone holds it). Prints the
// validation time from a commit tree and from a working tree, the
// floor (the same JSON bytes parsed with a do-nothing SAX handler, measured
// in the same run), their ratio (target ≤ 2.0), the peak resident memory
// growth of one validation (target ≤ 2 × the JSON bytes) and the lookup time
// of the decision's tables (target p99 ≤ 5 µs).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "snapshot/snapshot.hpp"
#include "support/git/snapshot_builder.hpp"
#include "bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using gate::bench::seconds_since;

// Each callback returns true, which tells the parser to carry on, so a parse runs through the
// whole text and builds nothing. The parser still splits the text into tokens and decodes strings
// and numbers before it calls back, and that work is the floor. Only parse_error returns false,
// which makes sax_parse return false and main exit with 2.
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

// The caller passes the field with its colon, as in "VmRSS:". std::stoull skips the blanks after
// it and stops before the "kB" unit, so the result is in KiB. A field that is not found gives 0.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  }
  return 0;
}

// Writing 5 to clear_refs sets VmHWM back to the current resident size. The flush pushes the write
// to the kernel before the stream state is tested, since a refused write would otherwise show only
// when the stream closes. False is not fatal: main marks the printed figure instead.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Takes a copy, so sorting leaves the caller's run order alone. An even count gives the upper of
// the two middle values: 4 runs pick index 2. The vector must not be empty, which main ensures by
// running at least once.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  // std::atoi gives 0 for text that is not a number, and the lower bound turns that into one run.
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  gate::test::ensure_libgit2();

  // The process id keeps benchmarks running at the same time in separate directories; a leftover
  // directory with the same id is removed first.
  const fs::path dir = fs::temp_directory_path() / ("bench-snapshot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  const gate::test::GeneratedSpec g = gate::bench::event_spec();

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

  // Copies of the JSON files stay in memory, so the floor times parsing alone, without file or
  // object reads.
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
  // The sizes above must be taken before this. Freed heap can stay resident, so malloc_trim hands
  // it back to the system.
  files = {};
  malloc_trim(0);

  std::printf("snapshot: %zu participants, %zu gates, ACL %zu entries, %zu photos\n", g.participants, g.gates,
              g.configured_acl, g.photos);
  std::printf("JSON bytes: %.1f MiB (peserta.json %.1f MiB, acl/G01.json %.1f MiB, %zu JSON files)\n",
              json_bytes / 1048576.0, peserta_bytes / 1048576.0, acl_bytes / 1048576.0, json_files.size());
  std::printf("fixture builder: render %.2f s, commit %.2f s, working tree %.2f s\n", render_s, commit_s, tree_s);

  // Parts of the commit-tree cost: loading the JSON blobs, and the photo checks.
  {
    auto source = gate::open_commit_tree(repo.handle(), commit);
    std::vector<std::string> paths = {"meta.json", "gates.json", "peserta.json"};
    // Gate numbers are padded to two digits: 9 gives acl/G09.json and 10 gives acl/G10.json.
    for (std::size_t i = 1; i <= g.gates; ++i) paths.push_back("acl/G" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".json");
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

  // "profile" / "profile-tree": validations from one source only, for a
  // profiler.
  if (argc > 2 && (std::string(argv[2]) == "profile" || std::string(argv[2]) == "profile-tree")) {
    const bool from_commit = std::string(argv[2]) == "profile";
    int status = 0;
    // Each pass opens its source afresh, as the measured runs below do. A failed validation ends
    // the loop with status 2, and the directory is still removed.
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
  std::vector<double> floor_runs, commit_runs, tree_runs;
  // Floor, commit tree and working tree take turns within each run, so a slow spell of the machine
  // tends to touch all three rather than skew one side of the ratio.
  for (int r = 0; r < runs; ++r) {
    t = Clock::now();
    for (const std::string& bytes : json_files) {
      NullSax sax;
      if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax)) return 2;
    }
    floor_runs.push_back(seconds_since(t));

    // The inner block ends before the clock is read, so the time covers opening the source,
    // validating, and destroying both the result and the source.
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
  const double floor_s = median(floor_runs);
  const double commit_v = median(commit_runs);
  const double tree_v = median(tree_runs);
  std::printf("floor (do-nothing SAX over the same JSON bytes): %.1f ms (median of %d)\n", floor_s * 1e3, runs);
  std::printf("validation, commit tree:  %.1f ms  ratio %.2f (target <= 2.0) %s\n", commit_v * 1e3,
              commit_v / floor_s, commit_v / floor_s <= 2.0 ? "OK" : "MISSED");
  std::printf("validation, working tree: %.1f ms  ratio %.2f (target <= 2.0) %s\n", tree_v * 1e3, tree_v / floor_s,
              tree_v / floor_s <= 2.0 ? "OK" : "MISSED");

  // Peak resident memory of one validation, kept alive as an installed snapshot.
  json_files.clear();
  // clear() frees the strings but keeps the vector's own array, hence the shrink. Memory left free
  // but resident would count in the baseline below and could be reused by validation, hiding part
  // of its growth.
  json_files.shrink_to_fit();
  malloc_trim(0);
  std::shared_ptr<const gate::ActiveSnapshot> active;
  for (const bool from_commit : {true, false}) {
    // The previous pass's snapshot must go before the baseline is read. Otherwise it would count
    // in the baseline and be freed at the assignment below, making the retained figure too small.
    active.reset();
    malloc_trim(0);
    const bool peak_reset = reset_peak();
    const std::uint64_t before = status_kib("VmRSS:");
    {
      gate::ActiveSnapshotSlot slot;
      if (from_commit) {
        auto source = gate::open_commit_tree(repo.handle(), commit);
        gate::install_active_snapshot(slot, std::move(*gate::validate_snapshot(*source, "G01", {1})));
      } else {
        gate::install_active_snapshot(
            slot, std::move(*gate::validate_snapshot(gate::WorkingTreeSource(dir / "tree"), "G01", {1})));
      }
      // Sharing ownership here keeps the snapshot alive once the slot goes. The lookups further
      // down use the one from the last pass, the working tree.
      active = slot.snapshot;
    }
    const std::uint64_t peak = status_kib("VmHWM:");
    const std::uint64_t after = status_kib("VmRSS:");
    // Converting before subtracting keeps a shrinking size from wrapping round as unsigned. For
    // example, 100000 KiB before and 151200 KiB at the peak give 52428800 bytes, or 50.0 MiB; over
    // 40 MiB of JSON that is a ratio of 1.25.
    const double growth = (static_cast<double>(peak) - static_cast<double>(before)) * 1024.0;
    std::printf("peak RSS growth, %s: %.1f MiB = %.2f x JSON bytes (target <= 2.0) %s; retained %.1f MiB%s\n",
                from_commit ? "commit tree " : "working tree", growth / 1048576.0, growth / json_bytes,
                growth / json_bytes <= 2.0 ? "OK" : "MISSED",
                (static_cast<double>(after) - static_cast<double>(before)) / 1024.0,
                peak_reset ? "" : " (peak reset unavailable)");
  }

  // Lookups as the decision makes them: a known card, an unknown token
  // (every table misses), an other-gate card and an owner-only card.
  std::vector<std::string> tokens;
  // The fixed seed gives the same token sequence on each run.
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const int n = static_cast<int>(rng() % 100000) + 1;
    char id[16];
    std::snprintf(id, sizeof id, "%06d", n);
    // Each form gets 50,000 tokens. With n = 42 they read 04A1000042F6, UNKNOWN-000042,
    // QR-P000042-7c1e and E000042.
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
    // The first table that holds the token ends the search, so a token found nowhere costs four
    // lookups, the longest path.
    if (auto a = active->acl.find(normalized)) {
      hits += active->participants.find(a->participant_id) ? 1 : 0;
    } else if (auto o = active->other_gates.find(normalized)) {
      // Adds the number of gates listed, so the hit total can exceed the number of tokens.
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
  // Multiplying before dividing keeps the index exact: 200,000 sorted times give index 198,000.
  const double p99 = lookup_ns[lookup_ns.size() * 99 / 100];
  std::printf("lookup (normalise + tables, %zu tokens, %zu hits): p50 %.0f ns, p99 %.0f ns (target p99 <= 5000 ns) %s\n",
              tokens.size(), hits, p50, p99, p99 <= 5000 ? "OK" : "MISSED");

  active.reset();
  // With an error code, remove_all does not throw on a file system error, so a failed cleanup
  // leaves the exit status alone.
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Missed targets show only in the printed lines; the status is 0 for them too.
  return 0;
}
