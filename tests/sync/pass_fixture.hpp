#pragma once
// Shared set-up of the sync-pass tests: an access-sync directory wired into
// a fresh AppState (gate G1 configured), a bare "remote" repository reached
// through file:// that receives snapshot commits on main, and sinks that
// record every status event and progress report.
#include <gtest/gtest.h>

#include <git2.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.hpp"
#include "state/events.hpp"
#include "snapshot/snapshot.hpp"
#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"
#include "sync/git_handles.hpp"
#include "sync/progress.hpp"
#include "sync/sync_pass.hpp"
#include "state/sync_state.hpp"
#include "sync/sync_status.hpp"
#include "sync/sync_support.hpp"
#include "sync/transport.hpp"
#include "sync_log_helpers.hpp"

namespace gate {

// Readable failure output for the records the tests compare.
inline void PrintTo(const SyncState& state, std::ostream* os) { *os << encode_sync_state(state); }
inline void PrintTo(const SyncNowResult& result, std::ostream* os) { *os << to_json(result).dump(); }

}  // namespace gate

namespace gate::test {

// The small snapshot with another revision name (and so other content).
inline SnapshotFiles small_files(const std::string& revision = "rev-0001") {
  SnapshotSpec spec = small_snapshot();
  spec.revision = revision;
  return render_snapshot(spec);
}

inline std::string head_of(const std::filesystem::path& repo_dir) {
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, repo_dir.c_str()) != 0) return "";
  GitRepository repo(raw);
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo.get(), "HEAD") != 0) return "";
  return oid_hex(oid);
}

// Every file and link of a working tree (its .git folder aside): relative
// path → content, or "-> target" for a link.
inline std::map<std::string, std::string> working_files(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[relative] = read_text(it->path());
    }
  }
  return out;
}

inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(path)) return out;
  std::string text = read_text(path);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

class SyncPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_libgit2();
    mark = log_mark();
    sync_dir = data / "access-sync";
    ASSERT_TRUE(prepare_sync_dirs(sync_dir));
    remote_dir = data / "remote.git";
    remote = std::make_unique<SnapshotRepo>(SnapshotRepo::init(remote_dir, true));
    SyncConfig config;
    config.repository_url = remote_url();
    config.gate_id = "G1";
    app = make_app_state(config);
    **app.sync_dir->lock() = sync_dir;
    sync_cancel_flag().store(false);
    install_event_sink([this](std::string_view name, const nlohmann::ordered_json& payload) {
      std::function<void(const nlohmann::ordered_json&)> hook;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (name == kStatusEvent) statuses.push_back(payload);
        hook = on_status;
      }
      cv.notify_all();
      if (name == kStatusEvent && hook) hook(payload);
    });
    install_progress_sink([this](const SyncProgress& p) {
      std::function<void(const SyncProgress&)> hook;
      {
        std::lock_guard<std::mutex> lock(mutex);
        progress.push_back(p);
        hook = on_progress;
      }
      if (hook) hook(p);
    });
  }

  void TearDown() override {
    install_event_sink(nullptr);
    install_progress_sink(nullptr);
    sync_cancel_flag().store(false);
  }

  std::string remote_url() const { return "file://" + remote_dir.string(); }

  // Commits the files to the remote's main branch (HEAD names main).
  std::string publish(const SnapshotFiles& files, const std::string& message = "snapshot") {
    const std::string id = remote->commit(files, message);
    git_repository_set_head(remote->handle(), "refs/heads/main");
    return id;
  }

  // Moves the remote's main back to an older commit (a force-push).
  void reset_remote_main(const std::string& commit) {
    git_oid oid;
    git_oid_fromstr(&oid, commit.c_str());
    git_reference* ref = nullptr;
    ASSERT_EQ(git_reference_create(&ref, remote->handle(), "refs/heads/main", &oid, 1, nullptr), 0);
    git_reference_free(ref);
  }

  SyncState shared_state() { return **app.sync_state->lock(); }
  SyncState file_state() { return load_sync_state(sync_state_path(sync_dir)); }
  void set_shared_state(const SyncState& s) { **app.sync_state->lock() = s; }
  std::string active_revision_in_slot() {
    auto guard = app.snapshot->lock();
    return (*guard)->snapshot ? (*guard)->snapshot->revision : std::string();
  }
  void set_gate(const std::string& gate) { (*app.config->lock())->gate_id = gate; }

  std::size_t status_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses.size();
  }
  // Waits until at least `count` status events arrived (generous bound).
  bool wait_for_statuses(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return statuses.size() >= count; });
  }
  std::vector<std::string> journal() { return file_lines(sync_dir / "activations.jsonl"); }
  std::string logged(std::string_view needle) const { return find_logged(needle, mark); }

  TempDir data;
  std::filesystem::path sync_dir;
  std::filesystem::path remote_dir;
  std::unique_ptr<SnapshotRepo> remote;
  AppState app;
  std::size_t mark = 0;

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<nlohmann::ordered_json> statuses;
  std::vector<SyncProgress> progress;
  std::function<void(const nlohmann::ordered_json&)> on_status;
  std::function<void(const SyncProgress&)> on_progress;
};

}  // namespace gate::test
