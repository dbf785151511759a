#pragma once
// Shared set-up of the disk tests: a station (shared state with an
// access-sync directory and a configured gate), snapshot repositories written
// as an operator's disk would hold them, a drive list the test controls, and
// recorders for the events and progress reports the code under test sends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "state/events.hpp"
#include "platform/disk_space.hpp"
#include "platform/drives.hpp"
#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"
#include "sync/activation.hpp"
#include "sync/progress.hpp"
#include "state/sync_state.hpp"
#include "sync/sync_status.hpp"
#include "sync/transfer_watch.hpp"
#include "sync/transport.hpp"
#include "sync_log_helpers.hpp"

namespace gate::test {

// Drives the test sets; safe to change while a watcher reads them.
class FixedDrives final : public DriveSource {
 public:
  std::vector<DriveInfo> list_drives() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return drives_;
  }
  void set(std::vector<DriveInfo> drives) {
    std::lock_guard<std::mutex> lock(mutex_);
    drives_ = std::move(drives);
  }

 private:
  std::mutex mutex_;
  std::vector<DriveInfo> drives_;
};

// Every event emitted while it lives.
class EventRecorder {
 public:
  EventRecorder() {
    install_event_sink([this](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.emplace_back(std::string(name), payload);
      changed_.notify_all();
    });
  }
  ~EventRecorder() { install_event_sink(nullptr); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<nlohmann::ordered_json> of(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, payload] : events_) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }
  // Waits until `count` events of `name` arrived; false after `timeout`.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.first == name ? 1 : 0;
      return n >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// Progress reports published while it lives.
class ProgressRecorder {
 public:
  ProgressRecorder() {
    install_progress_sink([this](const SyncProgress& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(p);
      if (cancel_at_first_transfer_ && !p.done && (p.received_objects > 0 || p.total_objects > 0)) {
        cancel_at_first_transfer_ = false;
        request_sync_cancel();
      }
      if (cancel_at_start_ && !p.done) {
        cancel_at_start_ = false;
        request_sync_cancel();
      }
    });
  }
  ~ProgressRecorder() { install_progress_sink(nullptr); }
  ProgressRecorder(const ProgressRecorder&) = delete;
  ProgressRecorder& operator=(const ProgressRecorder&) = delete;

  std::vector<SyncProgress> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // Raises the cancel flag at the first report of a running transfer.
  void cancel_at_first_transfer() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_at_first_transfer_ = true;
  }
  // Raises the cancel flag at the report that opens the next transfer.
  void cancel_at_start() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_at_start_ = true;
  }

 private:
  std::mutex mutex_;
  std::vector<SyncProgress> reports_;
  bool cancel_at_first_transfer_ = false;
  bool cancel_at_start_ = false;
};

// The snapshot with another revision (and so other content).
inline SnapshotSpec revision(SnapshotSpec spec, const std::string& name) {
  spec.revision = name;
  return spec;
}

// Commits the rendered spec on `ref` of the repository at `path` (created,
// bare or with a working tree, when missing); returns the commit id.
inline std::string commit_snapshot(const std::filesystem::path& path, const SnapshotSpec& spec, bool bare = true,
                                   const std::string& ref = "refs/heads/main",
                                   const std::string& message = "snapshot") {
  SnapshotRepo repo = std::filesystem::exists(path) ? SnapshotRepo::open(path) : SnapshotRepo::init(path, bare);
  return repo.commit(render_snapshot(spec), message, ref);
}

// Points the repository's HEAD at `refname`.
inline void set_head(const std::filesystem::path& path, const std::string& refname) {
  SnapshotRepo repo = SnapshotRepo::open(path);
  ASSERT_EQ(git_repository_set_head(repo.handle(), refname.c_str()), 0);
}

// A station: shared state with its access-sync directory and gate G1.
class StationDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_libgit2();
    sync_cancel_flag().store(false);
    sync_dir = dir / "data" / "access-sync";
    std::filesystem::create_directories(sync_dir);
    app = make_app_state(station_config());
    **app.sync_dir->lock() = sync_dir;
    mark = log_mark();
  }
  void TearDown() override {
    sync_cancel_flag().store(false);
    set_disk_space_probe(nullptr);
    set_transfer_limits(default_transfer_limits());
  }

  static SyncConfig station_config() {
    SyncConfig c = default_sync_config();
    c.repository_url = "https://git.example.invalid/velastor/access-sync.git";
    c.repository_mirrors.clear();
    c.gate_id = "G1";
    c.gate_code = "GU";
    c.device_id = "3f8e7f2a-9d7c-4e0b-8a55-1c2d3e4f5a6b";
    return c;
  }

  void set_active_commit(const std::optional<std::string>& commit) { (*app.sync_state->lock())->active_commit = commit; }
  std::string logged(std::string_view needle) const { return find_logged(needle, mark); }
  std::filesystem::path clone_dir() const { return sync_dir / "repository"; }

  TempDir dir;
  std::filesystem::path sync_dir;
  AppState app;
  std::size_t mark = 0;
};

}  // namespace gate::test
