/*
 * Polls the drives and pushes an event when the list of repository paths differs from the one of
 * the look before. watch_sync_disks owns that list and repeats watch_disks_once until a stop is
 * requested. DiskWatcher runs the loop on a thread it stops and joins, while spawn_disk_watcher
 * runs it on a detached one.
 */
#include "sync/disk_watcher.hpp"

#include <condition_variable>
#include <mutex>

#include "state/events.hpp"
#include "diagnostics/log.hpp"
#include "sync/commands.hpp"
#include "sync/disk_commands.hpp"

namespace gate {

bool watch_disks_once(const AppState& app, DriveSource& drives, std::vector<std::string>& previous) {
  std::vector<std::string> paths;
  for (const auto& candidate : disk_source_candidates(drives.list_drives())) {
    paths.push_back(path_text(candidate.path));
  }
  // The comparison includes the order: the same two paths listed the other way round count as a
  // change.
  if (paths == previous) return false;
  previous = std::move(paths);

  auto sources = detect_disk_sources(app, drives);
  if (!sources) return false;  // the change counts as seen
  if (!sources->empty()) {
    std::string listed;
    for (const auto& s : *sources) {
      if (!listed.empty()) listed += ", ";
      listed += s.volume_label + " (" + s.path + ")";
    }
    log_diagnostic(Level::Info, stage::kStartup, "Disk sinkronisasi terdeteksi: " + listed);
  }
  // An empty list is emitted too, so listeners learn that the last disk is gone.
  emit_event(kDiskEvent, to_json(*sources));
  return true;
}

void watch_sync_disks(const AppState& app, DriveSource& drives, std::chrono::milliseconds period,
                      std::stop_token stop) {
  std::vector<std::string> previous;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    watch_disks_once(app, drives, previous);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate stays false, so a spurious wake-up cannot cut the pause short: it ends after
    // the period or at a stop request.
    wake.wait_for(lock, stop, period, [] { return false; });
  }
}

DiskWatcher::DiskWatcher(AppState app, std::shared_ptr<DriveSource> drives, std::chrono::milliseconds period)
    : thread_([app = std::move(app), drives = std::move(drives), period](std::stop_token stop) {
        watch_sync_disks(app, *drives, period, stop);
      }) {}

DiskWatcher::~DiskWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void spawn_disk_watcher(const AppState& app) {
  // A default stop_token can never report a stop, so this loop has no end of its own; app is
  // copied because the thread outlives the call.
  std::thread([app] { watch_sync_disks(app, *system_drive_source(), kDiskWatchPeriod, std::stop_token()); })
      .detach();
}

}  // namespace gate
