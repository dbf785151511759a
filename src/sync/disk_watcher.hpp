#pragma once
// The disk watcher: looks at the drives every 10 s and pushes
// "access-sync://disk" with the described repositories whenever the list of
// repository paths found changes (a stick plugged in or pulled out). A new
// commit on a disk that stays plugged in, a changed label or a change of the
// station's configuration is no change. The first look happens at once, so
// a disk present at start-up is reported straight away; an empty list at
// start-up is no change and reports nothing.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.hpp"
#include "platform/drives.hpp"

namespace gate {

inline constexpr std::chrono::milliseconds kDiskWatchPeriod{10000};

// One look. `previous` holds the path list of the last look (empty at the
// start). When the list changed it becomes the new `previous`; then, unless
// the configuration cannot be read, the candidates are described, a
// non-empty list is logged ("Disk sinkronisasi terdeteksi: …") and the list
// is emitted. Returns whether it emitted.
bool watch_disks_once(const AppState& app, DriveSource& drives, std::vector<std::string>& previous);

// Looks every `period` until `stop` is requested.
void watch_sync_disks(const AppState& app, DriveSource& drives, std::chrono::milliseconds period,
                      std::stop_token stop);

// A watcher on a thread of its own, stopped and joined when it goes away.
class DiskWatcher {
 public:
  DiskWatcher(AppState app, std::shared_ptr<DriveSource> drives, std::chrono::milliseconds period = kDiskWatchPeriod);
  ~DiskWatcher();
  DiskWatcher(const DiskWatcher&) = delete;
  DiskWatcher& operator=(const DiskWatcher&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace gate
