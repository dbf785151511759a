// The disk side of access sync, measured on this machine:
//
// - Seeding the 100,000-participant snapshot (40 gates, 10,000 photos, the
//   repository written as one pack) from a local bare repository into an
//   empty clone, beside the floor of `git clone --bare --no-local` of the
//   same repository measured in the same run. Target: ≤ 1.5 × the floor.
//   The seeding activates the copied commit when activation is built into
//   this tree, and says so; otherwise it measures the copy alone.
// - The drive scan with descriptions (detect_disk_sources) over 26 stand-in
//   drives holding the three candidate folders each, every repository
//   packed. Target: ≤ 50 ms.
//
// Usage: bench_disks [runs] [seed|detect]   (default 3 seeding runs, 20
// scans, both parts)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "diagnostics/log.hpp"
#include "platform/drives.hpp"
#include "bench_event.hpp"
#include "support/git/snapshot_builder.hpp"
#include "sync/activation.hpp"
#include "sync/disk_commands.hpp"
#include "sync/disk_reader.hpp"
#include "sync/seeding.hpp"
#include "sync/transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class StandInDrives final : public gate::DriveSource {
 public:
  explicit StandInDrives(std::vector<gate::DriveInfo> drives) : drives_(std::move(drives)) {}
  std::vector<gate::DriveInfo> list_drives() override { return drives_; }

 private:
  std::vector<gate::DriveInfo> drives_;
};

bool activation_built() {
  const fs::path dir = fs::temp_directory_path() / ("bench-disks-probe-" + std::to_string(::getpid()));
  gate::SyncState state;
  auto r = gate::validate_and_activate(dir, {1}, state, std::string(40, '0'), "G01", "seed");
  return r || r.error().category != "internal";
}

gate::SyncConfig station_config() {
  gate::SyncConfig c = gate::default_sync_config();
  c.repository_url = "https://git.example.invalid/velastor/access-sync.git";
  c.repository_mirrors.clear();
  c.gate_id = "G01";
  return c;
}

// Seeding from a local bare repository beside the floor; false on failure.
bool bench_seeding(const fs::path& dir, int runs, const gate::SyncConfig& config) {
  const gate::test::GeneratedSpec g = gate::bench::benchmark_event();
  const fs::path disk = dir / "stick" / "access-sync.git";
  {
    auto repo = gate::test::SnapshotRepo::init(disk, true, gate::test::ObjectStorage::Packed);
    repo.commit(gate::test::render_snapshot(gate::test::generated_snapshot(g)));
    git_repository_set_head(repo.handle(), "refs/heads/main");
  }
  const bool activate = activation_built();
  std::printf("seeding: %zu participants, %zu gates, %zu photos in one pack; %s\n", g.participants, g.gates,
              g.photos,
              activate ? "seeding includes the activation"
                       : "activation is not built into this tree: the seeding is measured without it");

  std::vector<double> floor_s, seed_s;
  for (int i = 0; i < runs; ++i) {
    const fs::path bare = dir / ("floor-" + std::to_string(i) + ".git");
    const std::string command = "git clone -q --bare --no-local '" + disk.string() + "' '" + bare.string() + "'";
    auto t = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "git clone failed\n");
      return false;
    }
    floor_s.push_back(seconds_since(t));
    fs::remove_all(bare);

    const fs::path sync_dir = dir / ("station-" + std::to_string(i)) / "access-sync";
    fs::create_directories(sync_dir / "repository");
    t = Clock::now();
    auto seeded = gate::seed_repository_from_disk(sync_dir, config, disk, activate);
    seed_s.push_back(seconds_since(t));
    if (!seeded) {
      std::fprintf(stderr, "seeding failed: %s\n", seeded.error().display().c_str());
      return false;
    }
    fs::remove_all(sync_dir.parent_path());
  }
  const double floor = median(floor_s);
  const double seeding = median(seed_s);
  std::printf("git clone --bare --no-local (floor): %.2f s\n", floor);
  std::printf("seeding into an empty clone%s: %.2f s  ratio %.2f  (target <= 1.50)\n",
              activate ? " with activation" : "", seeding, seeding / floor);
  return true;
}

// detect_disk_sources over 26 stand-in drives with three repositories each.
void bench_detect(const fs::path& dir, const gate::SyncConfig& config) {
  const auto small = gate::test::render_snapshot(gate::test::small_snapshot());
  std::vector<gate::DriveInfo> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const fs::path root = dir / "drives" / std::string(1, letter);
    // Packed, as a repository cloned or pushed onto a disk holds its objects.
    constexpr auto packed = gate::test::ObjectStorage::Packed;
    gate::test::SnapshotRepo::init(root / "access-sync.git", true, packed).commit(small);
    gate::test::SnapshotRepo::init(root / "access-sync", false, packed).commit(small);
    gate::test::SnapshotRepo::init(root / "velastor" / "access-sync.git", true, packed).commit(small);
    drives.push_back(gate::DriveInfo{root, std::string(1, letter) + ":", letter > 'C'});
  }
  StandInDrives source(drives);
  gate::AppState app = gate::make_app_state(config);
  std::vector<double> scan_s, cpu_s;
  std::size_t described = 0;
  for (int i = 0; i < 20; ++i) {
    const double cpu = process_cpu_seconds();
    const auto t = Clock::now();
    auto found = gate::detect_disk_sources(app, source);
    scan_s.push_back(seconds_since(t));
    cpu_s.push_back(process_cpu_seconds() - cpu);
    described = found ? found->size() : 0;
  }
  // The processor time beside the wall time tells a busy machine apart.
  std::printf("detect over 26 stand-in drives, %zu repositories described: median %.1f ms (processor %.1f ms)  "
              "(target <= 50 ms)\n",
              described, median(scan_s) * 1e3, median(cpu_s) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string part = argc > 2 ? argv[2] : "";
  gate::configure_libgit2();
  // Disks are read by a helper process: the station's own, not this program
  // started again.
  gate::set_disk_reader_program(fs::path(GATE_STATION_EXE));
  const fs::path dir = fs::temp_directory_path() / ("bench-disks-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const gate::SyncConfig config = station_config();
  bool ok = true;
  if (part != "detect") ok = bench_seeding(dir, runs, config);
  if (ok && part != "seed") bench_detect(dir, config);
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
