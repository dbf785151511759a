// The disk side of access sync, measured on this machine: the drive scan
// with descriptions (detect_disk_sources) over 26 stand-in drives holding
// the three candidate folders each, every repository packed. Target:
// <= 50 ms. (Seeding from a disk is measured by bench_sync, against git
// doing the same work.)
//
// Usage: bench_disks   (20 scans)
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
#include "support/git/snapshot_builder.hpp"
#include "sync/disk_commands.hpp"
#include "sync/disk_reader.hpp"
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

int main() {
  gate::configure_libgit2();
  // Disks are read by a helper process: the station's own, not this program
  // started again.
  gate::set_disk_reader_program(fs::path(GATE_STATION_EXE));
  const fs::path dir = fs::temp_directory_path() / ("bench-disks-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  gate::SyncConfig config = gate::default_sync_config();
  config.repository_url = "https://git.example.invalid/velastor/access-sync.git";
  config.repository_mirrors.clear();
  config.gate_id = "G01";
  bench_detect(dir, config);
  fs::remove_all(dir);
  return 0;
}
